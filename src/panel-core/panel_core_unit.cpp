// Placeholder until the library has sources of its own.
