/*
 * Tests the terminal scrollback and mirror. TermScrollback keeps a bounded history of numbered
 * chunks. TermMirror, started on a term_bus and an executor, passes what the bus sends into that
 * history and to attached sockets. An attach returns the replay text, the next sequence number and
 * a receiver that yields chunks from that number on, so replay and live output neither overlap nor
 * skip. The coroutine tests send on the bus and then call settle, so the mirror has run before
 * they look.
 */
#include "panel-server/term_mirror.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

namespace asio = boost::asio;
using common::Task;
using common::channel::BroadcastRecv;
using common::runtime::run_sync;
using panel_server::TermChunk;
using panel_server::TermMirror;
using panel_server::TermScrollback;

namespace {

panel_server::TermBytes bytes(std::size_t n, char c) { return std::make_shared<const std::string>(n, c); }

// Yields to the executor twenty times so queued handlers, such as the mirror relaying bus
// messages, run before the caller checks results.
Task<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace

// The limit is 262,144 bytes, since two 131,072-byte chunks stay whole. In the first case 100,000
// + 100,000 + 70,000 = 270,000 exceeds it, so chunk 0 is dropped whole, leaving 170,000. next_seq
// counts every append, kept or not.
TEST(TermScrollback, KeepsNewestWholeChunksWithinTheLimit) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> kept_seqs;
    std::uint64_t total;
  } cases[] = {
      {"over the limit drops the oldest", {100'000, 100'000, 70'000}, {1, 2}, 170'000},
      {"one oversized chunk empties it", {10, 300'000}, {}, 0},
      {"exactly the limit stays whole", {131'072, 131'072}, {0, 1}, 262'144},
      {"a byte over drops a whole chunk", {131'072, 131'072, 1}, {1, 2}, 131'073},
      {"after an oversized chunk it fills again", {300'000, 5}, {1}, 5},
  };
  for (const auto& c : cases) {
    TermScrollback sb;
    char fill = 'a';
    for (auto n : c.sizes) sb.append(bytes(n, fill++));
    std::vector<std::uint64_t> seqs;
    std::string expect;
    for (const auto& ch : sb.chunks) {
      seqs.push_back(ch.seq);
      expect += *ch.data;
    }
    EXPECT_EQ(seqs, c.kept_seqs) << c.what;
    EXPECT_EQ(sb.total_bytes, c.total) << c.what;
    EXPECT_EQ(sb.next_seq, c.sizes.size()) << c.what;
    const auto replay = sb.replay();
    EXPECT_EQ(replay.size(), c.total) << c.what;
    EXPECT_EQ(replay, expect) << c.what;
  }
}

TEST(TermMirror, AttachGivesReplayThenOnlyNewerChunksLive) {
  auto t = []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto bus = panel_server::term_bus();
    auto mirror = TermMirror::start(bus, ex);

    // Nothing yet: empty replay, numbering starts at 0.
    auto first = mirror.attach();
    EXPECT_EQ(first.replay, "");
    EXPECT_EQ(first.next_seq, 0u);

    bus.send("one ");
    bus.send("two ");
    co_await settle();
    // Attaching after two chunks replays both and numbers the next live chunk 2.
    auto second = mirror.attach();
    EXPECT_EQ(second.replay, "one two ");
    EXPECT_EQ(second.next_seq, 2u);

    bus.send("three");
    co_await settle();
    // The first socket sees every chunk live, numbered in order.
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
      auto got = co_await first.rx.recv();
      EXPECT_EQ(got.status, BroadcastRecv<TermChunk>::Status::Value);
      if (got.value) {
        EXPECT_EQ(got.value->seq, seq);
      }
    }
    // The second sees only what its replay lacks.
    auto live = co_await second.rx.recv();
    EXPECT_EQ(live.status, BroadcastRecv<TermChunk>::Status::Value);
    if (!live.value) co_return;
    EXPECT_EQ(live.value->seq, 2u);
    EXPECT_EQ(*live.value->data, "three");
    // Nothing past seq 2 is queued, so chunks 0 and 1, already in the replay, were not also sent
    // live.
    EXPECT_FALSE(second.rx.try_recv().has_value());
    // The scrollback outlives the senders of earlier shells: a later attach still replays everything.
    EXPECT_EQ(mirror.attach().replay, "one two three");
  };
  run_sync(t());
}

TEST(TermMirror, OversizedChunkIsLiveButNotReplayedAndLagIsSurvived) {
  auto t = []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto bus = panel_server::term_bus();
    auto mirror = TermMirror::start(bus, ex);
    auto sock = mirror.attach();
    // 300,000 bytes is over the scrollback limit, so the chunk reaches the socket live but is not
    // kept.
    bus.send(std::string(300'000, 'x'));
    co_await settle();
    auto got = co_await sock.rx.recv();
    EXPECT_EQ(got.status, BroadcastRecv<TermChunk>::Status::Value);
    if (!got.value) co_return;
    EXPECT_EQ(got.value->data->size(), 300'000u);
    EXPECT_EQ(mirror.attach().replay, "");

    // A socket that falls more than 256 chunks behind is told once, then goes on with the newest.
    for (int i = 0; i < 300; ++i) bus.send(std::to_string(i));
    co_await settle();
    // Only the newest kChannelCapacity of the 300 sends stay queued, so the first receive reports
    // Lagged once.
    auto lag = co_await sock.rx.recv();
    EXPECT_EQ(lag.status, BroadcastRecv<TermChunk>::Status::Lagged);
    auto next = co_await sock.rx.recv();
    EXPECT_EQ(next.status, BroadcastRecv<TermChunk>::Status::Value);
    if (!next.value) co_return;
    // The oldest chunk still queued is the one sent at index 300 - kChannelCapacity. A next_seq of
    // 301 counts the oversized chunk as seq 0 plus the 300 small ones.
    EXPECT_EQ(*next.value->data, std::to_string(300 - TermMirror::kChannelCapacity));
    // The scrollback kept every one of them.
    EXPECT_EQ(mirror.attach().next_seq, 301u);
  };
  run_sync(t());
}
