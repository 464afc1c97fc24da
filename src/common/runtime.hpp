#pragma once
// The asynchronous runtime: the main thread's single-threaded io_context, detached tasks on it, and a
// growable pool for blocking work whose results resume the caller on its own executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "common/expected.hpp"

namespace common {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

namespace runtime {

// The main thread's io_context: owns all panel state; single-threaded.
asio::io_context& main_context();

// The thread that owns all panel state, named once by main before the loop starts. Until then (tests that
// drive a context of their own) every thread counts as it.
void set_main_thread() noexcept;
bool on_main_thread() noexcept;
// Debug builds stop at panel state touched from another thread; release builds check nothing.
inline void assert_main_thread() noexcept { assert(on_main_thread() && "panel state touched off the main thread"); }

// Prints "task panicked" style text for an exception that escaped a task; never throws.
void report_escaped(std::exception_ptr e, std::string_view what) noexcept;

// Starts a detached task; an exception escaping it is printed to standard error and never stops the loop.
template <class Executor>
void spawn(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) report_escaped(e, "task");
  });
}

// What may end a blocking step early: its owner asking it to stop (a provider that goes away). A step
// still queued then never runs. How long a step may wait on a server is its protocol's own setting.
struct StepLimits {
  std::stop_token stop;
  // A call on the local disk: nothing ends it early, and a mount that stopped answering holds it for good.
  // Once it has run for BlockingPool::kHeldAfter it no longer takes a place in the pool's bound, so stuck
  // disk steps never keep the steps of every other panel waiting.
  bool disk = false;
};

// The limits of a local disk step.
inline StepLimits disk_step() { return {{}, true}; }

// For code running inside a blocking step (socket layers): whether the step's owner asked it to stop.
// Outside a step, never.
bool step_stop_requested() noexcept;

// Runs `on_stop` (possibly on another thread, at most once) when the running step's owner asks it to
// stop while this object lives: wakes a library call that cannot poll, e.g. by shutting its socket down.
class StepStopHook {
 public:
  explicit StepStopHook(std::function<void()> on_stop);
  StepStopHook(const StepStopHook&) = delete;
  StepStopHook& operator=(const StepStopHook&) = delete;

 private:
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Held by whatever starts steps on behalf of something that can be left (a remote provider): stopping it,
// or destroying it, makes its steps still queued never run and asks running ones to stop. Used on the
// main thread only.
class StepOwner {
 public:
  StepOwner() = default;
  StepOwner(const StepOwner&) = delete;
  StepOwner& operator=(const StepOwner&) = delete;
  ~StepOwner() { source_.request_stop(); }
  std::stop_token token() const { return source_.get_token(); }
  StepLimits limits() const { return {source_.get_token()}; }
  // Stops every step started so far; later steps get a fresh token. While work the user started is held
  // (`hold`), the stop waits until the last hold ends: leaving a panel never cancels a copy.
  void stop_all() {
    if (holds_ > 0) {
      stop_deferred_ = true;
      return;
    }
    source_.request_stop();
    source_ = std::stop_source();
  }
  // Keeps the steps started so far and from now on from `stop_all` until the handle is dropped (on the
  // main thread, before this owner goes).
  std::shared_ptr<void> hold() {
    ++holds_;
    return std::shared_ptr<void>(this, [](void* self) {
      auto* owner = static_cast<StepOwner*>(self);
      if (--owner->holds_ == 0 && std::exchange(owner->stop_deferred_, false)) owner->stop_all();
    });
  }

 private:
  std::stop_source source_;
  int holds_ = 0;
  bool stop_deferred_ = false;
};

namespace detail {
// Installs the limits of the step this thread runs, for the accessors above.
class StepScope {
 public:
  explicit StepScope(const StepLimits& limits) noexcept;
  ~StepScope();
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  const StepLimits* previous_;
};
}  // namespace detail

// A move-only job for the pool: a callable run once, held in one allocation, with nothing shared and no
// result of its own (each caller hands its result back its own way).
class Job {
 public:
  Job() = default;
  // Any callable converts, as to std::function.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  Job(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT(google-explicit-constructor)
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void operator()() { p_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> p_;
};

// A pool of threads for blocking work that grows when every thread is busy (long blocking jobs such as
// forwarding loops must never starve short ones) up to a bound, beyond which jobs wait in a queue, and
// shrinks when threads stay idle. A job goes straight to the idle thread that ran last (its stack and
// caches are warm), which is woken after the pool's lock is let go; threads idle for kIdleFor end.
class BlockingPool {
 public:
  static constexpr std::size_t kDefaultThreadLimit = 256;
  static constexpr std::chrono::seconds kIdleFor{10};
  // A disk step running this long counts as held: its thread leaves the bound, up to kHeldFactor times the
  // bound in all. Short, so a step of the other panel queued behind a burst of stuck ones waits little more
  // than this; a disk step that is merely slow only lets a few more threads start while jobs wait.
  static constexpr std::chrono::milliseconds kHeldAfter{20};
  static constexpr std::size_t kHeldFactor = 4;
  static BlockingPool& instance();
  // `disk`: the job is a local disk call (StepLimits::disk). An exception escaping the job is printed to
  // standard error and never ends its thread.
  void submit(Job job, bool disk = false);
  void set_thread_limit(std::size_t limit);
  // Threads started so far, the held-step watcher included (tests and benchmarks).
  std::size_t threads_started() const;

  struct State;

 private:
  BlockingPool() = default;
  State& state() const;
};

// Process-wide task ids, shared with the failure texts "task {} panicked ...".
std::uint64_t next_task_id() noexcept;

// The failure texts of a blocking job, as the runtime words them.
std::string panic_text(std::uint64_t id, std::exception_ptr e);
std::string cancelled_text(std::uint64_t id);

template <class F>
using BlockingResult = TextResult<std::invoke_result_t<F&>>;

// Runs f on the blocking pool and resumes the awaiting coroutine on its own executor. A job that throws
// (allocation failure included) yields "task {id} panicked with message {what}" / "task {id} panicked";
// one whose owner asked it to stop, "task {id} was cancelled".
template <class F>
Task<BlockingResult<F>> spawn_blocking(F f, StepLimits limits = {}) {
  using R = std::invoke_result_t<F&>;
  using Out = BlockingResult<F>;
  auto init = [f = std::move(f), limits = std::move(limits)](auto handler) mutable {
    const auto id = next_task_id();
    const bool disk = limits.disk;
    auto job = [f = std::move(f), limits = std::move(limits), handler = std::move(handler), id]() mutable {
      std::optional<Out> out;
      if (limits.stop.stop_requested()) {
        out.emplace(err(cancelled_text(id)));
      } else {
        detail::StepScope scope(limits);
        try {
          if constexpr (std::is_void_v<R>) {
            f();
            out.emplace();
          } else {
            out.emplace(f());
          }
        } catch (...) {
          out.emplace(err(panic_text(id, std::current_exception())));
        }
        // What a stopped step hands back is a side effect of being stopped, not its outcome.
        if (limits.stop.stop_requested()) out.emplace(err(cancelled_text(id)));
      }
      auto ex = asio::get_associated_executor(handler);
      auto deliver = [handler = std::move(handler), out = std::move(*out)]() mutable {
        std::move(handler)(std::move(out));
      };
      asio::post(ex, std::move(deliver));
    };
    BlockingPool::instance().submit(std::move(job), disk);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Out)>(std::move(init),
                                                                                    asio::use_awaitable);
}

// Runs a task to completion on a fresh io_context on this thread (tests and tools).
template <class T>
T run_sync(Task<T> task) {
  asio::io_context ctx;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      out.emplace(0);
    });
  } else {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) out.emplace(std::move(v));
    });
  }
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Same, but on the main context (for code that posts to main_context() itself).
template <class T>
T run_on_main(Task<T> task) {
  auto& ctx = main_context();
  ctx.restart();
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      out.emplace(0);
      ctx.stop();
    });
  } else {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) out.emplace(std::move(v));
      ctx.stop();
    });
  }
  ctx.run();
  ctx.restart();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace runtime

using runtime::spawn_blocking;

}  // namespace common
