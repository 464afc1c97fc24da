/*
 * Reads the listening port from a command-line argument, falling back to the default on anything
 * it cannot take.
 */
#include "webserver-app/port.hpp"

namespace varnolt_webserver {

std::uint16_t parse_port(const char* arg) {
  if (!arg) return kDefaultPort;
  std::string_view s(arg);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultPort;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultPort;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value stays below 655,360 and never wraps, however long the
    // text.
    if (value > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace varnolt_webserver
