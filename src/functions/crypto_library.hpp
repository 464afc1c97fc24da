#pragma once
// OpenSSL, shared by the SSH, WebDAV and folder-sync code.

namespace zandrel_functions {

// Sets OpenSSL up once for the whole process, before anything else uses it, and keeps it through exit:
// a pool thread may still close a remote session (an SSH goodbye, a TLS close) while the exit handlers
// run, and OpenSSL's own exit handler would free the locks under it.
void init_crypto_library();

}  // namespace zandrel_functions
