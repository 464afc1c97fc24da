/*
 * Reads the umask once from the kernel's per-process status file and caches it, falling back to
 * 022 when no Umask line is found.
 */
#include "platform/umask.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace platform {

mode_t process_umask() {
  static const mode_t mask = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return static_cast<mode_t>(022);
  }();
  return mask;
}

}  // namespace platform
