#pragma once
// The machine's name as the panels show it, worked out once per process.
#include <optional>
#include <string>

namespace platform {

// The name from a host-name file (trimmed of white space at both ends) when it reads as text and is not
// blank; else the HOSTNAME value when given and valid, non-empty text (used as is); else "Computer".
std::string compute_hostname(const std::string& hostname_file, const std::optional<std::string>& hostname_env);

// compute_hostname("/etc/hostname", $HOSTNAME) on first use; later calls return the same text.
std::string hostname();

}  // namespace platform
