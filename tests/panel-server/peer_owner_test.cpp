// Who may connect: the owner of the socket at a connection's other end, as the kernel tells it, and the
// server closing every connection of another user, or of one it cannot tell, before reading a byte.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>

#include "panel-server/peer_owner.hpp"
#include "server_fixture.hpp"

namespace panel_server::testing {
namespace {

using http::PeerOwners;

constexpr uid_t kNobody = 65534;

bool as_root() { return ::geteuid() == 0; }

// A socket the kernel files under `owner` (made while the thread's file-system uid is that user), connected
// to `to`.
tcp::socket connect_as(uid_t owner, const tcp::endpoint& to) {
  static asio::io_context ioc;
  tcp::socket s(ioc);
  const auto own = ::geteuid();
  if (owner != own) ::setfsuid(owner);
  s.open(to.protocol());
  if (owner != own) ::setfsuid(own);
  s.connect(to);
  return s;
}

// A listener on `address`, a client of `owner` connected to it, and the server's end of that connection.
struct Pair {
  asio::io_context ioc;
  tcp::acceptor listener{ioc};
  std::optional<tcp::socket> client;
  std::optional<tcp::socket> served;

  Pair(const std::string& address, uid_t owner, const std::string& dial = {}) {
    const auto at = asio::ip::make_address(address);
    listener.open(at.is_v4() ? tcp::v4() : tcp::v6());
    if (at.is_v6()) listener.set_option(asio::ip::v6_only(false));
    listener.bind({at, 0});
    listener.listen();
    client.emplace(
        connect_as(owner, {asio::ip::make_address(dial.empty() ? address : dial), listener.local_endpoint().port()}));
    served.emplace(listener.accept());
  }
  common::TextResult<uid_t> owner(PeerOwners& owners) {
    return owners.owner(served->local_endpoint(), served->remote_endpoint());
  }
};

bool has_ipv6_loopback() {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  beast::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

TEST(PeerOwner, TellsTheOwnerOfTheSocketAtTheOtherEnd) {
  struct Case {
    std::string listen, dial;
    uid_t owner;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "", ::geteuid()},
      // An IPv6 socket that dialled the IPv4 address (as dual-stack clients do): the kernel names it by the
      // mapped addresses.
      {"127.0.0.1", "::ffff:127.0.0.1", ::geteuid()},
  };
  if (has_ipv6_loopback()) {
    cases.push_back({"::1", "", ::geteuid()});
    cases.push_back({"::", "127.0.0.1", ::geteuid()});  // an IPv4 client of a dual-stack listener
    cases.push_back({"::", "::ffff:127.0.0.1", ::geteuid()});
  }
  if (as_root()) {
    const auto n = cases.size();
    for (std::size_t i = 0; i < n; ++i) cases.push_back({cases[i].listen, cases[i].dial, kNobody});
  }
  PeerOwners owners;  // one netlink socket for every question
  for (const auto& c : cases) {
    Pair p(c.listen, c.owner, c.dial);
    auto got = p.owner(owners);
    ASSERT_TRUE(got) << c.listen << " " << c.dial << ": " << got.error();
    EXPECT_EQ(*got, c.owner) << c.listen << " " << c.dial;
  }
}

TEST(PeerOwner, WhatTheKernelCannotVouchForIsAReasonNotAUser) {
  PeerOwners owners;
  {
    // Closed by its program after sending: the kernel keeps the end, files it under root and no file.
    Pair p("127.0.0.1", as_root() ? kNobody : ::geteuid());
    asio::write(*p.client, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    p.client->close();
    std::array<char, 64> buf;
    (void)p.served->read_some(asio::buffer(buf));  // the request, then
    beast::error_code ec;
    (void)p.served->read_some(asio::buffer(buf), ec);  // its end: the client's FIN has come
    EXPECT_EQ(ec, asio::error::eof);
    auto got = p.owner(owners);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the other end's program has closed its socket already");
  }
  {
    // Reset: nothing is left of the other end.
    Pair p("127.0.0.1", ::geteuid());
    p.client->set_option(asio::socket_base::linger(true, 0));
    const auto local = p.served->local_endpoint();
    const auto peer = p.served->remote_endpoint();
    p.client->close();
    auto got = owners.owner(local, peer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no socket of this machine is at 127.0.0.1 (a peer elsewhere, or one gone already)");
  }
  {
    // A peer on another machine.
    Pair p("127.0.0.1", ::geteuid());
    auto got = owners.owner(p.served->local_endpoint(), {asio::ip::make_address("192.0.2.7"), 40000});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no socket of this machine is at 192.0.2.7 (a peer elsewhere, or one gone already)");
  }
}

TEST(PeerOwner, TheSettingListsUids) {
  struct Case {
    std::string text;
    std::vector<uid_t> uids;
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {"", {}, {}},
      {" ", {}, {}},
      {"1000", {1000}, {}},
      {"1000, 1001 ,0,", {1000, 1001, 0}, {}},
      {"alice,1000,-1,+5,1e3,4294967295,4294967294, 12 34",
       {1000, 4294967294u},
       {"alice", "-1", "+5", "1e3", "4294967295", "12 34"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ignored;
    EXPECT_EQ(http::parse_uid_list(c.text, &ignored), c.uids) << c.text;
    EXPECT_EQ(ignored, c.ignored) << c.text;
  }
}

// Reads what the server sends until it closes: empty when it closed without a byte.
std::string until_closed(tcp::socket& s) {
  std::string got;
  std::array<char, 4096> buf;
  for (;;) {
    beast::error_code ec;
    const auto n = s.read_some(asio::buffer(buf), ec);
    got.append(buf.data(), n);
    if (ec) return got;
  }
}

std::string health_request(std::uint16_t port) {
  return "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

TEST(PeerOwner, TheServerServesItsOwnUserAndTheListedOnesOnly) {
  if (!as_root()) GTEST_SKIP() << "another user's socket needs root";
  struct Case {
    std::vector<uid_t> served;
    uid_t client;
    bool answered;
  };
  const Case cases[] = {
      {{}, ::geteuid(), true},
      {{}, kNobody, false},
      {{::geteuid(), kNobody}, kNobody, true},
      {{kNobody}, ::geteuid(), false},
  };
  for (const auto& c : cases) {
    http::ServerOptions o;
    o.peer_uids = c.served;
    ::testing::internal::CaptureStderr();
    std::string told;
    {
      TestServer t(true, o);
      const tcp::endpoint at{asio::ip::make_address("127.0.0.1"), t.port()};
      for (int i = 0; i < 2; ++i) {
        auto s = connect_as(c.client, at);
        asio::write(s, asio::buffer(health_request(t.port())));
        const auto got = until_closed(s);
        if (c.answered)
          EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << c.client << ": " << got;
        else
          EXPECT_EQ(got, "") << c.client;
      }
      // A served user's request, taken after the refusals: every line they gave is written by now.
      auto served = connect_as(c.served.empty() ? ::geteuid() : c.served[0], at);
      asio::write(served, asio::buffer(health_request(t.port())));
      EXPECT_EQ(read_reply(served).status, 200u);
      told = ::testing::internal::GetCapturedStderr();
    }
    if (c.answered) {
      EXPECT_EQ(told, "") << c.client;
    } else {
      // Said once, however many were refused.
      EXPECT_EQ(told, fmt::format("[API] Refused a connection of uid {}: only uid {} is served\n", c.client,
                                  c.served.empty() ? ::geteuid() : c.served[0]));
    }
  }
}

// A client that sent its request and closed before the server took the connection: the kernel would name
// root as the owner of what is left of its end, so it is refused as unknown.
TEST(PeerOwner, AClientGoneBeforeItIsTakenIsRefused) {
  http::ServerOptions o;
  o.max_connections = 1;  // the acceptor waits while one connection is open
  TestServer t(true, o);
  auto holding = connect(t.port());
  asio::write(holding, asio::buffer(health_request(t.port())));
  EXPECT_EQ(read_reply(holding).status, 200u);  // taken and counted
  auto gone = connect(t.port());
  asio::write(gone, asio::buffer("POST /api/panel/left/mkdir HTTP/1.1\r\nHost: " + t.host() +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"name\":\"x\"}"));
  gone.close();
  ::testing::internal::CaptureStderr();
  holding.close();  // frees the place: the acceptor takes the gone client now
  EXPECT_EQ(get(t.port(), "/api/health").status, 200u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[API] Refused a connection whose user the kernel cannot tell: the other end's program has closed its "
            "socket already; every such connection is refused\n");
  EXPECT_TRUE(t.on_main([&] { return t.backend.calls.empty(); }));
}

}  // namespace
}  // namespace panel_server::testing
