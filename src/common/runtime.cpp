#include "common/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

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

namespace {
struct PoolJob {
  std::packaged_task<void()> run;
  bool disk = false;
};
}  // namespace

struct BlockingPool::State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<PoolJob> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t limit = BlockingPool::kDefaultThreadLimit;
  // When each running disk job started, by worker.
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> disk_since;
  std::uint64_t next_worker = 0;
  bool watching = false;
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

namespace {

using PoolState = BlockingPool::State;

// Whether one more thread may start: below the bound, or past it while enough of the running threads are
// disk steps held long enough not to count. Under the lock.
bool may_grow(PoolState& s) {
  if (s.threads < s.limit) return true;
  if (s.threads >= s.limit * BlockingPool::kHeldFactor) return false;
  const auto held_before = std::chrono::steady_clock::now() - BlockingPool::kHeldAfter;
  std::size_t held = 0;
  for (const auto& [worker, since] : s.disk_since)
    if (since <= held_before) ++held;
  return s.threads - held < s.limit;
}

void start_worker(PoolState& s);

// While jobs wait at the bound and disk steps run: a disk step that becomes held frees a place, which nothing
// else would notice. At most one watcher; under the lock.
void watch_held(PoolState& s) {
  if (s.watching || s.disk_since.empty() || s.jobs.empty()) return;
  s.watching = true;
  std::thread([&s] {
    std::unique_lock lk(s.m);
    while (!s.jobs.empty() && !s.disk_since.empty()) {
      lk.unlock();
      std::this_thread::sleep_for(BlockingPool::kHeldAfter / 4);
      lk.lock();
      // The workers started here are not idle yet: one for each job no idle thread will take.
      for (auto waiting = s.jobs.size() > s.idle ? s.jobs.size() - s.idle : 0; waiting > 0 && may_grow(s); --waiting)
        start_worker(s);
    }
    s.watching = false;
  }).detach();
}

void start_worker(PoolState& s) {
  const auto worker = s.next_worker++;
  ++s.threads;
  std::thread([&s, worker] {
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
      if (next.disk) {
        s.disk_since[worker] = std::chrono::steady_clock::now();
        watch_held(s);
      }
      lk.unlock();
      next.run();
      lk.lock();
      s.disk_since.erase(worker);
    }
  }).detach();
}

}  // namespace

void BlockingPool::submit(std::packaged_task<void()> job, bool disk) {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.jobs.push_back({std::move(job), disk});
  if (s.idle >= s.jobs.size()) {
    s.cv.notify_one();
  } else if (may_grow(s)) {
    start_worker(s);
  } else {
    // At the bound the job waits for the next thread that comes free.
    s.cv.notify_one();
    watch_held(s);
  }
}

void BlockingPool::set_thread_limit(std::size_t limit) {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.limit = limit == 0 ? 1 : limit;
}

}  // namespace common::runtime
