/*
 * Tests the common::channel primitives from coroutines driven by run_sync or by a thread's own
 * io_context: a bounded channel with try_send, awaitable send and recv, a oneshot channel and a
 * broadcast channel that reports lag. Coroutines waiting in send or recv stay parked until the
 * other side acts, and yield_for gives spawned coroutines time to run so the tests can order their
 * waits. Closing from the receiver and dropping every sender each end the exchange in a way the
 * tests observe.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "common/channel.hpp"

namespace asio = boost::asio;
namespace ch = common::channel;
using common::Task;
using common::runtime::run_sync;
using namespace std::chrono_literals;

namespace {
// Suspends the calling coroutine on a steady timer for d, letting other work on the same executor
// run meanwhile.
Task<void> yield_for(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}
}  // namespace

TEST(Bounded, TrySendReportsFullAndClosed) {
  // Capacity 2: two sends fit, the third reports Full until a recv frees a slot.
  auto [tx, rx] = ch::bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), ch::TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), ch::TrySend::Ok);
  EXPECT_EQ(tx.try_send(3), ch::TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(3), ch::TrySend::Ok);
  // Closing from the receiving end makes later try_send report Closed, and the sender side sees
  // the channel as closed.
  rx.close();
  EXPECT_EQ(tx.try_send(4), ch::TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Bounded, WaitingSendersAreServedFirstComeFirstServed) {
  auto t = []() -> Task<std::vector<int>> {
    auto [tx, rx] = ch::bounded<int>(1);
    auto ex = co_await asio::this_coro::executor;
    (void)tx.try_send(0);
    // Four senders with values 1 to 4 are spawned, each waiting in send because the single slot
    // already holds 0.
    for (int i = 1; i <= 4; ++i) {
      // The Sender is taken by value so each detached coroutine keeps its own handle alive until
      // it finishes.
      auto sender = [](ch::Sender<int> s, int v) -> Task<void> { (void)co_await s.send(v); };
      asio::co_spawn(ex, sender(tx, i), asio::detached);
      co_await yield_for(1ms);  // fix the order in which they start waiting
    }
    // A newcomer must not overtake the waiting senders.
    EXPECT_EQ(tx.try_send(99), ch::TrySend::Full);
    std::vector<int> got;
    // Five receives: the 0 already in the slot, then each waiter's value in the order it began
    // waiting.
    for (int i = 0; i < 5; ++i) {
      auto v = co_await rx.recv();
      got.push_back(*v);
    }
    co_return got;
  };
  EXPECT_EQ(run_sync(t()), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Bounded, ClosingReleasesWaitingSendersAndEndsReceiving) {
  auto t = []() -> Task<std::pair<int, bool>> {
    auto [tx, rx] = ch::bounded<int>(1);
    auto ex = co_await asio::this_coro::executor;
    (void)tx.try_send(0);
    // Stays -1 if the detached sender never resumes; otherwise it becomes 1 or 0 from the result
    // of send.
    auto result = std::make_shared<int>(-1);
    auto sender = [](ch::Sender<int> s, std::shared_ptr<int> r) -> Task<void> {
      const bool sent = co_await s.send(7);
      *r = sent ? 1 : 0;
    };
    asio::co_spawn(ex, sender(tx, result), asio::detached);
    // Gives the sender time to start waiting on the full channel before the close.
    co_await yield_for(2ms);
    rx.close();
    co_await yield_for(2ms);
    // And a receiver whose senders are all gone sees the end after draining.
    auto [tx2, rx2] = ch::bounded<int>(4);
    (void)tx2.try_send(5);
    { auto gone = std::move(tx2); }
    // The buffered 5 still arrives after the last sender is gone; only the following recv returns
    // an empty optional.
    auto first = co_await rx2.recv();
    auto end = co_await rx2.recv();
    co_return std::pair{*result, first == 5 && !end.has_value()};
  };
  auto [sent, drained] = run_sync(t());
  // 0 means the waiting send returned false once the receiver closed.
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(drained);
}

// Three threads, each with its own io_context, send 5000 (producer, index) pairs into one channel
// of capacity 64; the consumer checks each producer's indices arrive as 0, 1, 2 and so on without
// gaps.
TEST(Bounded, CrossThreadProducersKeepPerProducerOrder) {
  constexpr int kPerProducer = 5000;
  auto [tx, rx] = ch::bounded<std::pair<int, int>>(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      asio::io_context ctx;
      auto run = [](ch::Sender<std::pair<int, int>> s, int p) -> Task<void> {
        for (int i = 0; i < kPerProducer; ++i) {
          std::pair<int, int> item{p, i};
          co_await s.send(std::move(item));
        }
      };
      asio::co_spawn(ctx, run(std::move(tx), p), asio::detached);
      ctx.run();
    });
  }
  { auto drop = std::move(tx); }
  auto consume = [](ch::Receiver<std::pair<int, int>> rx) -> Task<bool> {
    int next[3] = {0, 0, 0};
    for (;;) {
      auto v = co_await rx.recv();
      // recv ends only when every Sender, the original and the three thread copies, is gone, which
      // is why the original is dropped before consuming.
      if (!v) break;
      if (v->second != next[v->first]) co_return false;
      ++next[v->first];
    }
    co_return next[0] == kPerProducer&& next[1] == kPerProducer&& next[2] == kPerProducer;
  };
  EXPECT_TRUE(run_sync(consume(std::move(rx))));
  for (auto& t : producers) t.join();
}

// Covers a value sent from another thread, a sender dropped before sending, which ends recv with
// no value, and a send after the receiver is gone, which returns false.
TEST(Oneshot, ValueDroppedSenderAndGoneReceiver) {
  auto t = []() -> Task<std::tuple<std::optional<int>, std::optional<int>, bool>> {
    auto [a_tx, a_rx] = ch::oneshot<int>();
    // The thread is joined before recv, so the value is already waiting when the coroutine asks.
    std::thread([tx = std::move(a_tx)]() mutable { tx.send(5); }).join();
    auto a = co_await a_rx.recv();
    auto [b_tx, b_rx] = ch::oneshot<int>();
    { auto dropped = std::move(b_tx); }
    auto b = co_await b_rx.recv();
    auto [c_tx, c_rx] = ch::oneshot<int>();
    { auto gone = std::move(c_rx); }
    co_return std::tuple{a, b, c_tx.send(1)};
  };
  auto [a, b, sent] = run_sync(t());
  EXPECT_EQ(a, 5);
  EXPECT_FALSE(b.has_value());
  EXPECT_FALSE(sent);
}

TEST(Broadcast, LagThenValuesThenClose) {
  auto [tx, rx] = ch::broadcast<int>(2);
  auto late = tx.subscribe();
  // send returns the number of live receivers, here rx and late.
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(tx.send(i), 2u);
  // Five values into a ring of two: the first recv reports Lagged with 3 skipped, then 4 and 5
  // arrive, and after the sender is dropped the next recv reports Closed.
  auto t = [](ch::BroadcastReceiver<int> r, ch::BroadcastSender<int> s) -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto first = co_await r.recv();
    seen.push_back(first.status == ch::BroadcastRecv<int>::Status::Lagged ? "lag" + std::to_string(first.skipped)
                                                                          : "?");
    for (int i = 0; i < 2; ++i) {
      auto next = co_await r.recv();
      seen.push_back(std::to_string(*next.value));
    }
    { auto drop = std::move(s); }
    auto last = co_await r.recv();
    seen.push_back(last.status == ch::BroadcastRecv<int>::Status::Closed ? "closed" : "?");
    co_return seen;
  };
  EXPECT_EQ(run_sync(t(std::move(rx), std::move(tx))), (std::vector<std::string>{"lag3", "4", "5", "closed"}));
}

TEST(Broadcast, SendWithoutReceiversIsRefused) {
  auto [tx, rx] = ch::broadcast<int>(4);
  { auto gone = std::move(rx); }
  // With no receiver left, send returns an empty optional instead of a count.
  EXPECT_FALSE(tx.send(1).has_value());
}
