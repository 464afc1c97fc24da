/*
 * Keeps the API server's port in an atomic and tells whether a URL, or a connected peer, reaches
 * it. names_this_server cuts the authority out of the URL, drops userinfo and any IPv6 zone, and
 * takes the written port or the scheme's default. It compares the port first, then the host
 * against localhost names or local numeric addresses. Both checks answer false while the port is
 * still 0.
 */
#include "common/own_server.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>

#include "common/text.hpp"

namespace common::own_server {

namespace {

std::atomic<std::uint16_t> g_port{0};

bool loopback_v4(in_addr a) {
  const auto host = ntohl(a.s_addr);
  return (host >> 24) == 127 || host == 0;
}

// A numeric address (IPv4 in the forms inet_aton reads, or IPv6 without brackets) that reaches this machine.
bool local_address(const std::string& host) {
  in_addr v4{};
  // inet_aton also takes the short and numeric forms, so "127.1" and "2130706433" both count here.
  if (::inet_aton(host.c_str(), &v4) != 0) return loopback_v4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr mapped{};
    // The IPv4 address sits in the last four bytes of ::ffff:a.b.c.d.
    std::memcpy(&mapped.s_addr, v6.s6_addr + 12, 4);
    return loopback_v4(mapped);
  }
  return false;
}

}  // namespace

void set_port(std::uint16_t port) { g_port.store(port); }
std::uint16_t port() { return g_port.load(); }

bool names_this_server(std::string_view url) {
  const auto own = port();
  if (own == 0) return false;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const auto scheme = text::ascii_lower(url.substr(0, scheme_end));
  auto authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    if (const auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
    const auto rest = authority.substr(close + 1);
    if (rest.starts_with(':')) port_text = rest.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  // Any scheme other than https defaults to 80.
  long port_number = scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    port_number = 0;
    for (char c : port_text) {
      // Checking before the next digit keeps the long from overflowing on a long run of digits.
      if (c < '0' || c > '9' || port_number > 65535) return false;
      port_number = port_number * 10 + (c - '0');
    }
  }
  if (port_number != own) return false;
  auto name = text::ascii_lower(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  return local_address(name);
}

bool is_this_server(std::string_view ip, long peer_port) {
  const auto own = port();
  return own != 0 && peer_port == own && local_address(std::string(ip));
}

}  // namespace common::own_server
