#include "common/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace common::runtime {

asio::io_context& main_context() {
  static asio::io_context ctx(1);
  return ctx;
}

namespace {
std::atomic<std::thread::id> g_main_thread{};
}

void set_main_thread() noexcept { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() noexcept {
  const auto owner = g_main_thread.load();
  return owner == std::thread::id() || owner == std::this_thread::get_id();
}

std::uint64_t next_task_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string panic_text(std::uint64_t id, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return "task " + std::to_string(id) + " panicked with message " + ex.what();
  } catch (...) {
    return "task " + std::to_string(id) + " panicked";
  }
}

std::string cancelled_text(std::uint64_t id) { return "task " + std::to_string(id) + " was cancelled"; }

namespace {
thread_local const StepLimits* t_step = nullptr;
}

namespace detail {
StepScope::StepScope(const StepLimits& limits) noexcept : previous_(t_step) { t_step = &limits; }
StepScope::~StepScope() { t_step = previous_; }
}  // namespace detail

bool step_stop_requested() noexcept { return t_step && t_step->stop.stop_requested(); }

StepStopHook::StepStopHook(std::function<void()> on_stop) {
  if (t_step && t_step->stop.stop_possible()) callback_.emplace(t_step->stop, std::move(on_stop));
}

void report_escaped(std::exception_ptr e, std::string_view what) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%.*s panicked: %s\n", static_cast<int>(what.size()), what.data(), ex.what());
  } catch (...) {
    std::fprintf(stderr, "%.*s panicked\n", static_cast<int>(what.size()), what.data());
  }
  std::fflush(stderr);
}

struct BlockingPool::State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::packaged_task<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t limit = BlockingPool::kDefaultThreadLimit;
};

BlockingPool::State& BlockingPool::state() const {
  // Never destroyed: detached workers may still be finishing when static destructors run.
  static State* s = new State;
  return *s;
}

BlockingPool& BlockingPool::instance() {
  static BlockingPool pool;
  return pool;
}

void BlockingPool::submit(std::packaged_task<void()> job) {
  auto& s = state();
  bool grow = false;
  {
    std::lock_guard lk(s.m);
    s.jobs.push_back(std::move(job));
    if (s.idle >= s.jobs.size() || s.threads >= s.limit) {
      // At the bound the job waits for the next thread that comes free.
      s.cv.notify_one();
    } else {
      grow = true;
      ++s.threads;
    }
  }
  if (!grow) return;
  std::thread([&s] {
    using namespace std::chrono_literals;
    std::unique_lock lk(s.m);
    for (;;) {
      ++s.idle;
      const bool woke = s.cv.wait_for(lk, 10s, [&] { return !s.jobs.empty(); });
      --s.idle;
      if (!woke) {
        --s.threads;
        return;
      }
      auto next = std::move(s.jobs.front());
      s.jobs.pop_front();
      lk.unlock();
      next();
      lk.lock();
    }
  }).detach();
}

void BlockingPool::set_thread_limit(std::size_t limit) {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.limit = limit == 0 ? 1 : limit;
}

}  // namespace common::runtime
