#pragma once
// Opening a file with the desktop's default program.
#include <string>

namespace platform {

// Starts the opener (`xdg-open`, or the program named by VARNOLT_OPENER) with the path as its one argument:
// no shell, no waiting, standard input and output on /dev/null, no inherited descriptors beyond standard
// error. A failure to start is ignored.
void open_with_default_app(const std::string& native_path);
// The opener as open_with_default_app picks it, and the same start with a given one.
std::string default_opener();
void open_with(const std::string& program, const std::string& native_path);

}  // namespace platform
