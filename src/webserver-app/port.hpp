#pragma once
#include <cstdint>
#include <string_view>

namespace varnolt_webserver {

inline constexpr std::uint16_t kDefaultPort = 8090;

// An optional "+" and one or more decimal digits worth at most 65535; anything else gives 8090.
std::uint16_t parse_port(const char* arg);

}  // namespace varnolt_webserver
