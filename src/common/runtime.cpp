#include "common/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// A thread's wake-up without a lock: a futex word it sleeps on, set by whoever hands it work. Wakes do not
// count: several before a sleep are one.
class Parker {
 public:
  // True once woken (or a wake came before), false when `wait` passed without one.
  bool park_for(std::chrono::nanoseconds wait) {
    std::uint32_t seen = kEmpty;
    if (!state_.compare_exchange_strong(seen, kParked, std::memory_order_acquire)) return take_wake();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left > std::chrono::nanoseconds::zero()) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
        futex(FUTEX_WAIT_PRIVATE, kParked, &ts);
      }
      if (take_wake()) return true;
      if (std::chrono::steady_clock::now() >= deadline) {
        seen = kParked;
        if (state_.compare_exchange_strong(seen, kEmpty, std::memory_order_acquire)) return false;
        return take_wake();
      }
    }
  }
  void unpark() {
    if (state_.exchange(kWoken, std::memory_order_release) == kParked) futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
  }

 private:
  static constexpr std::uint32_t kEmpty = 0, kWoken = 1, kParked = 2;
  bool take_wake() {
    std::uint32_t seen = kWoken;
    return state_.compare_exchange_strong(seen, kEmpty, std::memory_order_acquire);
  }
  void futex(int op, std::uint32_t value, const timespec* timeout) {
    static_assert(sizeof(state_) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), op, value, timeout, nullptr, 0);
  }
  std::atomic<std::uint32_t> state_{kEmpty};
};

struct PoolJob {
  Job run;
  bool disk = false;
};

// One pool thread's place. Never freed (a late wake may still touch it): a thread that ends leaves it to
// the next one started.
struct Worker {
  Parker parker;
  // Handed over under the pool's lock while the thread is idle; `handed` tells the thread it is there.
  PoolJob job;
  std::atomic<bool> handed{false};
  // When the disk step it runs started; under the pool's lock.
  bool on_disk = false;
  std::chrono::steady_clock::time_point disk_since{};
};

}  // namespace

struct BlockingPool::State {
  std::mutex m;
  // Jobs no thread could take: at the bound, waiting for the next thread that comes free.
  std::deque<PoolJob> jobs;
  // Idle threads, the one that ran last at the back.
  std::vector<Worker*> idle;
  std::vector<Worker*> all;
  std::vector<Worker*> spare;
  std::size_t threads = 0;
  std::size_t started = 0;
  std::size_t limit = BlockingPool::kDefaultThreadLimit;
  std::size_t disk_running = 0;
  // Started once, on the first wait at the bound while disk steps run; sleeps until woken.
  bool watcher_started = false;
  std::condition_variable watcher_cv;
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
using Clock = std::chrono::steady_clock;

// Whether one more thread may start: below the bound, or past it while enough of the running threads are
// disk steps held long enough not to count. Under the lock.
bool may_grow(PoolState& s) {
  if (s.threads < s.limit) return true;
  if (s.threads >= s.limit * BlockingPool::kHeldFactor) return false;
  const auto held_before = Clock::now() - BlockingPool::kHeldAfter;
  std::size_t held = 0;
  for (const Worker* w : s.all)
    if (w->on_disk && w->disk_since <= held_before) ++held;
  return s.threads - held < s.limit;
}

// Gives `job` to `w`, whose thread runs it next. Under the lock.
void assign(PoolState& s, Worker& w, PoolJob job) {
  if (job.disk) {
    w.on_disk = true;
    w.disk_since = Clock::now();
    ++s.disk_running;
  }
  w.job = std::move(job);
  w.handed.store(true, std::memory_order_release);
}

// A new thread's place, already given `job`. Under the lock; the thread is started by `launch`.
Worker& add_worker(PoolState& s, PoolJob job) {
  Worker* w;
  if (!s.spare.empty()) {
    w = s.spare.back();
    s.spare.pop_back();
  } else {
    w = new Worker;
    s.all.push_back(w);
  }
  ++s.threads;
  ++s.started;
  assign(s, *w, std::move(job));
  return *w;
}

void watch_held(PoolState& s);

void run_worker(PoolState& s, Worker& w) {
  std::unique_lock lk(s.m, std::defer_lock);
  for (;;) {
    auto job = std::move(w.job);
    w.handed.store(false, std::memory_order_relaxed);
    try {
      job.run();
    } catch (...) {
      report_escaped(std::current_exception(), "blocking job");
    }
    job.run = Job();
    lk.lock();
    if (w.on_disk) {
      w.on_disk = false;
      --s.disk_running;
    }
    if (!s.jobs.empty()) {
      auto next = std::move(s.jobs.front());
      s.jobs.pop_front();
      assign(s, w, std::move(next));
      if (w.on_disk) watch_held(s);
      lk.unlock();
      continue;
    }
    s.idle.push_back(&w);
    lk.unlock();
    for (;;) {
      const bool woken = w.parker.park_for(BlockingPool::kIdleFor);
      if (w.handed.load(std::memory_order_acquire)) break;
      if (woken) continue;
      lk.lock();
      if (w.handed.load(std::memory_order_relaxed)) {
        lk.unlock();
        break;
      }
      std::erase(s.idle, &w);
      --s.threads;
      s.spare.push_back(&w);
      return;
    }
  }
}

// Starts the thread of a place made by add_worker, outside the lock. A thread the system refuses leaves
// its job to the next thread that comes free.
void launch(PoolState& s, Worker& w) {
  try {
    std::thread([&s, &w] { run_worker(s, w); }).detach();
  } catch (const std::system_error&) {
    report_escaped(std::current_exception(), "blocking pool thread");
    std::lock_guard lk(s.m);
    if (w.on_disk) {
      w.on_disk = false;
      --s.disk_running;
    }
    w.handed.store(false, std::memory_order_relaxed);
    s.jobs.push_front(std::move(w.job));
    --s.threads;
    s.spare.push_back(&w);
  }
}

// While jobs wait at the bound and disk steps run, a disk step that becomes held frees a place, which
// nothing else would notice. The watcher sleeps until the first running disk step turns held, starts a
// thread for each waiting job that may have one, and sleeps again; with no job waiting it sleeps until
// woken here. Under the lock.
void watch_held(PoolState& s) {
  if (s.jobs.empty() || s.disk_running == 0) return;
  if (s.watcher_started) {
    s.watcher_cv.notify_one();
    return;
  }
  s.watcher_started = true;
  ++s.started;
  std::thread([&s] {
    std::unique_lock lk(s.m);
    for (;;) {
      if (s.jobs.empty() || s.disk_running == 0) {
        s.watcher_cv.wait(lk);
        continue;
      }
      std::vector<Worker*> started;
      while (!s.jobs.empty() && may_grow(s)) {
        auto job = std::move(s.jobs.front());
        s.jobs.pop_front();
        started.push_back(&add_worker(s, std::move(job)));
      }
      if (!started.empty()) {
        lk.unlock();
        for (Worker* w : started) launch(s, *w);
        lk.lock();
        continue;
      }
      // The next disk step to turn held; none while every running one is held already.
      auto next = Clock::time_point::max();
      for (const Worker* w : s.all)
        if (w->on_disk && w->disk_since + BlockingPool::kHeldAfter > Clock::now())
          next = std::min(next, w->disk_since + BlockingPool::kHeldAfter);
      if (next == Clock::time_point::max())
        s.watcher_cv.wait(lk);
      else
        s.watcher_cv.wait_until(lk, next);
    }
  }).detach();
}

}  // namespace

void BlockingPool::submit(Job job, bool disk) {
  auto& s = state();
  std::unique_lock lk(s.m);
  if (!s.idle.empty()) {
    Worker& w = *s.idle.back();
    s.idle.pop_back();
    assign(s, w, {std::move(job), disk});
    lk.unlock();
    // After the lock is let go: the woken thread never wakes into it.
    w.parker.unpark();
    return;
  }
  if (may_grow(s)) {
    Worker& w = add_worker(s, {std::move(job), disk});
    lk.unlock();
    launch(s, w);
    return;
  }
  s.jobs.push_back({std::move(job), disk});
  watch_held(s);
}

void BlockingPool::set_thread_limit(std::size_t limit) {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.limit = limit == 0 ? 1 : limit;
}

std::size_t BlockingPool::threads_started() const {
  auto& s = state();
  std::lock_guard lk(s.m);
  return s.started;
}

}  // namespace common::runtime
