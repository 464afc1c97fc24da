#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/channel.hpp"
#include "common/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::Task;
using common::runtime::run_sync;

TEST(SpawnBlocking, ResumesOnCallerThreadWithValue) {
  auto t = []() -> Task<bool> {
    const auto me = std::this_thread::get_id();
    auto job = [] { return std::this_thread::get_id(); };
    auto r = co_await common::spawn_blocking(std::move(job));
    co_return r.has_value() && *r != me && std::this_thread::get_id() == me;
  };
  EXPECT_TRUE(run_sync(t()));
}

TEST(SpawnBlocking, ThrownJobsBecomePanicTexts) {
  auto t = []() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = [] () -> int { throw std::runtime_error("boom"); };
    auto b = [] { throw 42; };
    auto c = [] () -> int { throw std::bad_alloc(); };
    auto ra = co_await common::spawn_blocking(std::move(a));
    auto rb = co_await common::spawn_blocking(std::move(b));
    auto rc = co_await common::spawn_blocking(std::move(c));
    for (auto* e : {&ra.error(), &rb.error(), &rc.error()}) out.push_back(*e);
    co_return out;
  };
  auto texts = run_sync(t());
  EXPECT_TRUE(texts[0].starts_with("task ")) << texts[0];
  EXPECT_TRUE(texts[0].ends_with(" panicked with message boom")) << texts[0];
  EXPECT_TRUE(texts[1].ends_with(" panicked")) << texts[1];
  EXPECT_NE(texts[1].find("task "), std::string::npos);
  EXPECT_NE(texts[2].find("panicked with message std::bad_alloc"), std::string::npos) << texts[2];
}

TEST(SpawnBlocking, PoolGrowsSoLongJobsCannotStarveShortOnes) {
  // Many jobs that block until a later job releases them: a fixed small pool would deadlock.
  auto t = []() -> Task<int> {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 16; ++i) {
      auto wait = [gate, done] {
        while (!gate->load()) std::this_thread::sleep_for(1ms);
        ++*done;
      };
      auto task = [](auto job) -> Task<void> { (void)co_await common::spawn_blocking(std::move(job)); };
      asio::co_spawn(ex, task(std::move(wait)), asio::detached);
    }
    auto open = [gate] { gate->store(true); };
    (void)co_await common::spawn_blocking(std::move(open));
    asio::steady_timer timer(ex);
    for (int i = 0; i < 500 && done->load() < 16; ++i) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return done->load();
  };
  EXPECT_EQ(run_sync(t()), 16);
}
