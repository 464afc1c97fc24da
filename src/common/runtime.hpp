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
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <type_traits>

#include "common/expected.hpp"

namespace common {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

namespace runtime {

// The main thread's io_context: owns all panel state; single-threaded.
asio::io_context& main_context();

// Prints "task panicked" style text for an exception that escaped a task; never throws.
void report_escaped(std::exception_ptr e, std::string_view what) noexcept;

// Starts a detached task; an exception escaping it is printed to standard error and never stops the loop.
template <class Executor>
void spawn(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) report_escaped(e, "task");
  });
}
inline void spawn(Task<void> task) { spawn(main_context().get_executor(), std::move(task)); }

// A pool of threads for blocking work that grows when every thread is busy (long blocking jobs such as
// forwarding loops must never starve short ones) and shrinks when threads stay idle.
class BlockingPool {
 public:
  static BlockingPool& instance();
  void submit(std::packaged_task<void()> job);

 private:
  BlockingPool() = default;
  struct State;
  State& state() const;
};

// Process-wide task ids, shared with the failure texts "task {} panicked ...".
std::uint64_t next_task_id() noexcept;

// The failure text of a blocking job, as the runtime words it.
std::string panic_text(std::uint64_t id, std::exception_ptr e);

namespace detail {
template <class R>
struct Outcome {
  using type = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
};
}  // namespace detail

template <class F>
using BlockingResult =
    Expected<typename detail::Outcome<std::invoke_result_t<F&>>::type, std::string>;

// Runs f on the blocking pool and resumes the awaiting coroutine on its own executor. A job that throws
// (allocation failure included) yields "task {id} panicked with message {what}" / "task {id} panicked".
template <class F>
Task<BlockingResult<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Out = BlockingResult<F>;
  auto init = [f = std::move(f)](auto handler) mutable {
    const auto id = next_task_id();
    auto job = [f = std::move(f), handler = std::move(handler), id]() mutable {
      std::optional<Out> out;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          out.emplace(std::monostate{});
        } else {
          out.emplace(f());
        }
      } catch (...) {
        out.emplace(err(panic_text(id, std::current_exception())));
      }
      auto ex = asio::get_associated_executor(handler);
      auto deliver = [handler = std::move(handler), out = std::move(*out)]() mutable { std::move(handler)(std::move(out)); };
      asio::post(ex, std::move(deliver));
    };
    BlockingPool::instance().submit(std::packaged_task<void()>(std::move(job)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Out)>(std::move(init), asio::use_awaitable);
}

// Runs a task to completion on a fresh io_context on this thread (tests and tools).
template <class T>
T run_sync(Task<T> task) {
  asio::io_context ctx;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; out.emplace(0); });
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
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; out.emplace(0); ctx.stop(); });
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
