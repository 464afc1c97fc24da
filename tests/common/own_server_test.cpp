/*
 * Tests own_server's checks for whether a URL or an address and port reach this running server.
 * `names_this_server` is given URL texts in many spellings of this machine, and `is_this_server`
 * is given a plain address with a port. Both compare against the port stored by `set_port`.
 * `PortGuard` sets that port for one scope and puts 0 back afterwards, so no test sees another
 * test's port.
 */
#include "common/own_server.hpp"

#include <gtest/gtest.h>

namespace {

namespace own = common::own_server;

struct PortGuard {
  explicit PortGuard(std::uint16_t p) { own::set_port(p); }
  // Putting 0 back matters: the last two checks of DefaultPortsAndNoPortSet expect nothing to
  // match once no port is set.
  ~PortGuard() { own::set_port(0); }
};

// Every spelling a URL parser turns into this machine and our port is caught; other ports, other hosts
// and other machines are not.
TEST(OwnServer, UrlsNamingThisServer) {
  PortGuard guard(8123);
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8123/api/connections", true},
      {"http://127.0.0.1:8123", true},
      {"HTTP://LOCALHOST:8123/dav", true},
      {"http://localhost.:8123/", true},
      {"http://app.localhost:8123/", true},
      {"http://user:pw@127.0.0.1:8123/x", true},
      {"http://127.1:8123/", true},
      {"http://2130706433:8123/", true},
      {"http://0x7f.0.0.1:8123/", true},
      {"http://127.8.9.10:8123/", true},
      {"http://0.0.0.0:8123/", true},
      {"http://[::1]:8123/", true},
      {"http://[::ffff:127.0.0.1]:8123/", true},
      {"http://[::]:8123/", true},
      {"https://127.0.0.1:8123/", true},
      {"http://127.0.0.1:8124/", false},
      {"http://127.0.0.1/", false},
      {"http://192.168.1.10:8123/", false},
      {"http://example.org:8123/", false},
      {"http://localhost.example.org:8123/", false},
      {"http://[::2]:8123/", false},
      {"127.0.0.1:8123", false},  // no URL: refused elsewhere as one
      {"http://127.0.0.1:99999/", false},
  };
  // The URL is streamed into the failure message so a failing row names its own case.
  for (const auto& [url, own_one] : cases) EXPECT_EQ(own::names_this_server(url), own_one) << url;

  EXPECT_TRUE(own::is_this_server("127.0.0.1", 8123));
  EXPECT_TRUE(own::is_this_server("::ffff:127.0.0.1", 8123));
  EXPECT_FALSE(own::is_this_server("127.0.0.1", 8124));
  EXPECT_FALSE(own::is_this_server("10.0.0.1", 8123));
}

TEST(OwnServer, DefaultPortsAndNoPortSet) {
  {
    PortGuard guard(80);
    EXPECT_TRUE(own::names_this_server("http://localhost/"));
    // An https URL with no port means 443, not the 80 set here, so it does not match.
    EXPECT_FALSE(own::names_this_server("https://localhost/"));
  }
  // The guard has gone out of scope, so the port is 0 again and even the loopback address does not
  // match.
  EXPECT_FALSE(own::names_this_server("http://127.0.0.1:8123/"));
  EXPECT_FALSE(own::is_this_server("127.0.0.1", 0));
}

}  // namespace
