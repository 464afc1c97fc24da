#pragma once
// Running one blocking step from a coroutine: the step runs on the blocking pool, and a step that ends
// without a result (it threw, or was stopped) is reported through a failure
// mapping. A step may return a plain value or an Expected; the latter is flattened into the result.
#include <string>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "common/runtime.hpp"

namespace common {

// How a step that ended without a result is reported; each takes the runtime's description of the task.
namespace blocking_failure {
// Local disk reads and writes: `Io` "background task failed".
inline AppError io(std::string) { return AppError::io("background task failed"); }
// Local and archive operations that report the runtime's description itself.
inline AppError message(std::string text) { return AppError::message(std::move(text)); }
// Loading an archive: `Message` "blocking task error: {description}".
inline AppError archive_load(std::string text) { return AppError::message("blocking task error: " + text); }
// Remote providers: `Remote` with the description.
inline AppError remote(std::string text) { return AppError::remote(std::move(text)); }
// Client functions whose failures are display texts: the description, or the local disk's fixed text.
inline std::string text(std::string text) { return text; }
inline std::string background_text(std::string) { return "background task failed"; }
}  // namespace blocking_failure

namespace detail {
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<Expected<T, E>> : std::true_type {};

template <class R, class E>
struct StepValue {
  using type = R;
};
template <class T, class E>
struct StepValue<Expected<T, E>, E> {
  using type = T;
};
}  // namespace detail

// The value a step of type F yields once flattened: an Expected whose error type matches the mapping's
// is unwrapped, anything else is the value itself.
template <class F, class Map>
using BlockingValue =
    typename detail::StepValue<std::invoke_result_t<F&>, std::invoke_result_t<Map&, std::string>>::type;

template <class F, class Map>
Task<Expected<BlockingValue<F, Map>, std::invoke_result_t<Map&, std::string>>> run_blocking(
    F step, Map on_failure, runtime::StepLimits limits = {}) {
  using R = std::invoke_result_t<F&>;
  using E = std::invoke_result_t<Map&, std::string>;
  using T = BlockingValue<F, Map>;
  auto done = co_await runtime::spawn_blocking(std::move(step), std::move(limits));
  if (!done) co_return err(on_failure(std::move(done).error()));
  if constexpr (std::is_same_v<R, Expected<T, E>>) {
    co_return std::move(*done);
  } else if constexpr (std::is_void_v<T>) {
    co_return Expected<void, E>{};
  } else {
    co_return std::move(*done);
  }
}

}  // namespace common
