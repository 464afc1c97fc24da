#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "panel-server/ws_session.hpp"
#include "server_fixture.hpp"

namespace panel_server::testing {
namespace {

using namespace std::chrono_literals;

std::size_t client_count(const RegistryHandle& r) {
  std::lock_guard lk(r->mutex);
  return r->registry.clients.size();
}

TEST(EventSocket, GreetingThenEventsWithSortedKeys) {
  TestServer t;
  Notifier n(t.registry);
  auto ws = ws_connect(t.port());
  EXPECT_EQ(ws_read(ws), R"({"event":"terminal_state","open":false,"side":"left"})");
  EXPECT_EQ(ws_read(ws), R"({"event":"terminal_state","open":false,"side":"right"})");
  EXPECT_EQ(ws_read(ws), R"({"event":"terminal_expanded","expanded":false,"side":""})");
  nlohmann::json state = {{"path", "/"}, {"entries", nlohmann::json::array({{{"name", "a"}, {"is_dir", true}}})}};
  n.panel_updated("left", state);
  EXPECT_EQ(ws_read(ws),
            R"({"event":"panel_updated","side":"left","state":{"entries":[{"is_dir":true,"name":"a"}],"path":"/"}})");
  // Flags are kept for later clients; an unknown side changes none.
  n.terminal_state("left", true);
  n.terminal_state("middle", true);
  n.terminal_expanded("right", true);
  EXPECT_EQ(ws_read(ws), R"({"event":"terminal_state","open":true,"side":"left"})");
  EXPECT_EQ(ws_read(ws), R"({"event":"terminal_state","open":true,"side":"middle"})");
  EXPECT_EQ(ws_read(ws), R"({"event":"terminal_expanded","expanded":true,"side":"right"})");
  auto late = ws_connect(t.port());
  EXPECT_EQ(ws_read(late), R"({"event":"terminal_state","open":true,"side":"left"})");
  EXPECT_EQ(ws_read(late), R"({"event":"terminal_state","open":false,"side":"right"})");
  EXPECT_EQ(ws_read(late), R"({"event":"terminal_expanded","expanded":true,"side":"right"})");
  {
    std::lock_guard lk(t.registry->mutex);
    EXPECT_EQ(t.registry->registry.next_id, 2u);
  }
  // The viewer route pushes only to connected clients; a plain GET of the socket path registers nothing.
  EXPECT_EQ(post_json(t.port(), "/api/panel/right/view", R"({"path":"/a.txt"})").status, 200u);
  EXPECT_EQ(ws_read(ws), R"({"event":"open_viewer","mode":"view","path":"/a.txt","side":"right"})");
  EXPECT_EQ(get(t.port(), "/api/ws").status, 400u);
  EXPECT_EQ(client_count(t.registry), 2u);
}

TEST(EventSocket, ClosedClientsArePrunedByTheNextBroadcast) {
  TestServer t;
  Notifier n(t.registry);
  {
    auto ws = ws_connect(t.port());
    for (int i = 0; i < 3; ++i) ws_read(ws);
    ws.close(beast::websocket::close_code::normal);
  }
  auto keep = ws_connect(t.port());
  for (int i = 0; i < 3; ++i) ws_read(keep);
  EXPECT_EQ(client_count(t.registry), 2u);
  EXPECT_TRUE(n.has_clients());
  for (int i = 0; i < 50 && client_count(t.registry) == 2; ++i) {
    n.viewer_closed();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(client_count(t.registry), 1u);
  EXPECT_EQ(ws_read(keep), R"({"event":"close_viewer"})");
}

TEST(EventSocket, AClientThatNeverReadsIsDroppedWithoutHoldingUpOthers) {
  http::ServerOptions opts;
  opts.ws_full_timeout = 300ms;
  TestServer t(true, opts);
  Notifier n(t.registry);
  auto stuck = ws_connect(t.port());  // never reads again
  stuck.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  auto reader = ws_connect(t.port());
  for (int i = 0; i < 3; ++i) ws_read(reader);
  // Large events fill the socket buffers and then the stuck session's 32-frame queue.
  nlohmann::json big = {{"path", std::string(256 * 1024, 'x')}};
  int received = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 80; ++i) {
    n.panel_updated("left", big);
    ws_read(reader);
    ++received;
  }
  EXPECT_EQ(received, 80);
  // The healthy reader was never held up for the stuck one's timeout per event.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 80 * opts.ws_full_timeout);
  for (int i = 0; i < 100 && client_count(t.registry) == 2; ++i) {
    std::this_thread::sleep_for(20ms);
    n.panel_updated("left", nlohmann::json::object());
    ws_read(reader);
  }
  EXPECT_EQ(client_count(t.registry), 1u);
}

TEST(EventSocket, SendsFailAtOnceAfterTheServerStops) {
  std::shared_ptr<ws::Session> session;
  {
    TestServer t;
    auto ws = ws_connect(t.port());
    for (int i = 0; i < 3; ++i) ws_read(ws);
    std::lock_guard lk(t.registry->mutex);
    session = t.registry->registry.clients.begin()->second;
  }
  std::promise<bool> done;
  session->send(std::make_shared<const std::string>("x"), false, [&](bool ok) { done.set_value(ok); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

// A Close frame sent in the same packet as the handshake is read along with it; the session must still see
// it and answer with its own Close (the client sends nothing more, so a lost frame ends in a bare EOF).
TEST(EventSocket, AFrameSentRightBehindTheHandshakeIsNotLost) {
  TestServer t;
  auto s = connect(t.port());
  std::string bytes = "GET /api/ws HTTP/1.1\r\nHost: " + t.host() +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  bytes += std::string("\x88\x82\0\0\0\0\x03\xe8", 8);  // masked Close 1000, zero mask key
  asio::write(s, asio::buffer(bytes));
  s.shutdown(tcp::socket::shutdown_send);
  std::string got;
  beast::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  ASSERT_EQ(ec, asio::error::eof);
  const auto body = got.find("\r\n\r\n");
  ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
  ASSERT_NE(body, std::string::npos);
  std::vector<int> opcodes;
  for (std::size_t i = body + 4; i + 2 <= got.size();) {
    const auto op = static_cast<unsigned char>(got[i]) & 0x0f;
    std::size_t len = static_cast<unsigned char>(got[i + 1]) & 0x7f, at = i + 2;
    if (len == 126) {
      len = (static_cast<unsigned char>(got[i + 2]) << 8) | static_cast<unsigned char>(got[i + 3]);
      at += 2;
    }
    opcodes.push_back(op);
    i = at + len;
  }
  ASSERT_FALSE(opcodes.empty());
  EXPECT_EQ(opcodes.back(), 0x8);
}

// Events pushed without pause from another thread while clients connect: each client reads its greeting
// first, then every event from at most the one under way when it saw the socket open, none skipped.
TEST(EventSocket, AClientThatSeesTheSocketOpenGetsItsGreetingThenEveryLaterEvent) {
  TestServer t;
  Notifier n(t.registry);
  std::atomic<int> pushed{0};
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop) {
      n.view_mode("left", std::to_string(pushed.load() + 1));
      ++pushed;
      std::this_thread::sleep_for(20us);
    }
  });
  // Stopped however the test ends: a failed ASSERT returns early, and a joinable thread would abort the run.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, pusher};
  const auto number = [](const std::string& frame) {
    const auto at = frame.find(R"("mode":")");
    return at == std::string::npos ? -1 : std::stoi(frame.substr(at + 8));
  };
  for (int round = 0; round < 40; ++round) {
    auto ws = ws_connect(t.port());
    const int done_at_open = pushed.load();
    for (const char* greeting : {"terminal_state", "terminal_state", "terminal_expanded"})
      ASSERT_NE(ws_read(ws).find(greeting), std::string::npos) << "round " << round;
    int at = number(ws_read(ws));
    EXPECT_GE(at, 1);
    EXPECT_LE(at, done_at_open + 2) << "round " << round << ": events pushed after the socket opened were lost";
    for (int i = 0; i < 5; ++i) {
      const int next = number(ws_read(ws));
      EXPECT_EQ(next, at + 1) << "round " << round;
      at = next;
    }
    ws.close(beast::websocket::close_code::normal);
  }
}

TEST(Notifier, PushesBeforeInitAreLostAndInitHappensOnce) {
  EXPECT_FALSE(notifier_active());
  notify_terminal_opened("left");  // no effect, no crash
  auto first = make_registry();
  init_notifier(first);
  init_notifier(make_registry());
  ASSERT_NE(notifier(), nullptr);
  EXPECT_EQ(notifier()->registry(), first);
  notify_terminal_expanded("x", true);
  std::lock_guard lk(first->mutex);
  EXPECT_EQ(first->registry.expanded_side, "x");
  EXPECT_TRUE(first->registry.terminal_expanded);
}

}  // namespace
}  // namespace panel_server::testing
