#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/blocking.hpp"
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
    co_return r.has_value() && *r != me&& std::this_thread::get_id() == me;
  };
  EXPECT_TRUE(run_sync(t()));
}

TEST(SpawnBlocking, ThrownJobsBecomePanicTexts) {
  auto t = []() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = []() -> int { throw std::runtime_error("boom"); };
    auto b = [] { throw 42; };
    auto c = []() -> int { throw std::bad_alloc(); };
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

TEST(RunBlocking, FailureMappingsAndFlattening) {
  auto t = []() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto throws = []() -> int { throw std::runtime_error("boom"); };
    auto io = co_await common::run_blocking(throws, common::blocking_failure::io);
    out.push_back(io.error().display());
    auto archive = co_await common::run_blocking(throws, common::blocking_failure::archive_load);
    out.push_back(archive.error().text());
    auto remote = co_await common::run_blocking(throws, common::blocking_failure::remote);
    out.push_back(remote.error().kind() == common::AppError::Kind::Remote ? remote.error().text() : "not remote");
    // A step's own failure passes through unchanged; a value is unwrapped.
    auto failing = []() -> common::Result<int> { return common::fail_message("own failure"); };
    auto own = co_await common::run_blocking(failing, common::blocking_failure::io);
    out.push_back(own.error().text());
    auto fine = []() -> common::Result<int> { return 5; };
    auto value = co_await common::run_blocking(fine, common::blocking_failure::io);
    out.push_back(std::to_string(value.value_or(-1)));
    co_return out;
  };
  auto texts = run_sync(t());
  EXPECT_EQ(texts[0], "background task failed");
  EXPECT_TRUE(texts[1].starts_with("blocking task error: task ")) << texts[1];
  EXPECT_TRUE(texts[1].ends_with(" panicked with message boom")) << texts[1];
  EXPECT_TRUE(texts[2].ends_with(" panicked with message boom")) << texts[2];
  EXPECT_EQ(texts[3], "own failure");
  EXPECT_EQ(texts[4], "5");
}

TEST(RunBlocking, StoppedStepsNeverRunAndARunningOneIsWoken) {
  struct Case {
    const char* name;
    bool stop_first;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"owner stopped before start", true, false},
      {"owner still there", false, true},
  };
  for (const auto& c : cases) {
    std::stop_source owner;
    if (c.stop_first) owner.request_stop();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto step = [ran] {
      ran->store(true);
      return 1;
    };
    common::runtime::StepLimits limits{owner.get_token()};
    auto r = run_sync(common::run_blocking(std::move(step), common::blocking_failure::message, std::move(limits)));
    EXPECT_EQ(ran->load(), c.runs) << c.name;
    EXPECT_EQ(r.has_value(), c.runs) << c.name;
    if (!r) EXPECT_TRUE(r.error().text().ends_with(" was cancelled")) << c.name << ": " << r.error().text();
  }

  // A step blocked where it cannot poll is woken through its hook when the owner stops.
  std::stop_source owner;
  auto woken = std::make_shared<std::atomic<bool>>(false);
  auto hooked = [woken] {
    common::runtime::StepStopHook hook([woken] { woken->store(true); });
    for (int i = 0; i < 10000 && !woken->load(); ++i) std::this_thread::sleep_for(1ms);
  };
  std::thread stopper([&owner] {
    std::this_thread::sleep_for(50ms);
    owner.request_stop();
  });
  common::runtime::StepLimits limits{owner.get_token()};
  auto r = run_sync(common::run_blocking(std::move(hooked), common::blocking_failure::message, std::move(limits)));
  stopper.join();
  EXPECT_TRUE(woken->load());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().ends_with(" was cancelled")) << r.error().text();
  EXPECT_FALSE(common::runtime::step_stop_requested()) << "outside a step nothing is asked to stop";
}

namespace {

// Runs `n` disk steps at once, each sleeping `each`, and waits for all of them.
Task<void> disk_burst(std::size_t n, std::chrono::microseconds each) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < n; ++i) {
    auto step = [each] { std::this_thread::sleep_for(each); };
    auto task = [](auto job, std::shared_ptr<std::atomic<std::size_t>> count) -> Task<void> {
      (void)co_await common::spawn_blocking(std::move(job), common::runtime::disk_step());
      ++*count;
    };
    asio::co_spawn(ex, task(std::move(step), done), asio::detached);
  }
  asio::steady_timer timer(ex);
  while (done->load() < n) {
    timer.expires_after(100us);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

TEST(BlockingPool, BurstsOfStepsReuseIdleThreads) {
  // Threads that ran a burst wait for the next one instead of ending, and steps queued behind others start
  // no thread of their own (the held-step watcher is started once at most): a steady load starts nothing.
  auto& pool = common::runtime::BlockingPool::instance();
  run_sync(disk_burst(8, 2ms));
  const auto before = pool.threads_started();
  for (int i = 0; i < 200; ++i) run_sync(disk_burst(8, 200us));
  // A thread that has handed its result back may not be idle yet when the next burst comes: a few more start.
  EXPECT_LE(pool.threads_started() - before, 16u);

  // A job that throws is told on standard error and leaves its thread to the next job.
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 4; ++i) pool.submit([] { throw std::runtime_error("a job that throws"); });
  for (int i = 0; i < 4; ++i) pool.submit([ran] { ++*ran; });
  for (int i = 0; i < 5000 && ran->load() < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran->load(), 4);
}

TEST(BlockingPool, DiskStepsHeldAtTheBoundLeaveItToOtherSteps) {
  // Disk steps that never end (a mount that stopped answering) fill the bound; another step still runs.
  auto& pool = common::runtime::BlockingPool::instance();
  struct RestoreBound {
    ~RestoreBound() {
      common::runtime::BlockingPool::instance().set_thread_limit(common::runtime::BlockingPool::kDefaultThreadLimit);
    }
  } restore;
  // More than the pool's threads so far (each idle one takes a held step too), and the bound as many.
  std::size_t held_steps = 2;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++held_steps;
  pool.set_thread_limit(held_steps);
  auto t = [](std::size_t n) -> Task<bool> {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < n; ++i) {
      auto held = [gate] {
        while (!gate->load()) std::this_thread::sleep_for(1ms);
      };
      auto task = [](auto job) -> Task<void> {
        (void)co_await common::spawn_blocking(std::move(job), common::runtime::disk_step());
      };
      asio::co_spawn(ex, task(std::move(held)), asio::detached);
    }
    auto other = std::make_shared<std::atomic<bool>>(false);
    auto quick = [other] { other->store(true); };
    auto run_other = [](auto job) -> Task<void> { (void)co_await common::spawn_blocking(std::move(job)); };
    asio::co_spawn(ex, run_other(std::move(quick)), asio::detached);
    // A condition wait; the deadline only keeps a broken pool from hanging the run.
    asio::steady_timer timer(ex);
    for (int i = 0; i < 3000 && !other->load(); ++i) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    gate->store(true);
    co_return other->load();
  };
  EXPECT_TRUE(run_sync(t(held_steps)));
  // The watcher, asleep since, is woken for the next steps held at the bound (set again past the threads
  // there are now, the ones the first round started included).
  std::size_t threads = 2;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  pool.set_thread_limit(threads);
  EXPECT_TRUE(run_sync(t(threads)));
}
