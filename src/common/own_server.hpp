#pragma once
// This program's own API server as a remote share would reach it. A WebDAV share that is this server
// would send its requests, with the saved passwords' replies in reach, to our own routes: such a share
// is refused when it is saved or opened, and a request that connects to it anyway is ended.
#include <cstdint>
#include <string_view>

namespace common::own_server {

inline constexpr std::string_view kRefusal = "a WebDAV share cannot be this program's own server";

// The port the API server listens on (127.0.0.1 only); 0 until it is set, and then nothing is refused.
void set_port(std::uint16_t port);
std::uint16_t port();

// Whether an http(s) URL names this server: "localhost" (or a name below it), a loopback or unspecified
// IPv4 address in any form a URL parser accepts (127.1, 2130706433, 0x7f.0.0.1), ::1, :: or a mapped
// IPv4 one, with the server's port (the scheme's default when none is written).
bool names_this_server(std::string_view url);

// Whether a connection's peer (numeric address and port) is this server.
bool is_this_server(std::string_view ip, long port);

}  // namespace common::own_server
