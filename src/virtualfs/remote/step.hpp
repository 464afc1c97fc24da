#pragma once
// How a remote provider runs a blocking step and reports its outcome: a step's failure text, and a step
// that ended without a result (it threw, or was cancelled), both become AppError::Remote with the text
// unchanged.
#include <functional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "common/blocking.hpp"
#include "common/channel.hpp"
#include "fm-core/rpc.hpp"
#include "virtualfs/remote/progress.hpp"

namespace virtualfs::remote {

namespace rpc = fm_core::rpc;

using common::TextResult;

template <class T>
rpc::Result<T> as_remote(TextResult<T> r) {
  if (!r) return common::fail(common::AppError::remote(std::move(r).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// Runs the step on the blocking pool under `limits`.
template <class T>
rpc::Task<rpc::Result<T>> run_step(std::function<TextResult<T>()> step, common::runtime::StepLimits limits) {
  auto wrapped = [step = std::move(step)]() mutable { return as_remote(step()); };
  return common::run_blocking(std::move(wrapped), common::blocking_failure::remote, std::move(limits));
}

inline constexpr const char* kStepWithoutAnswer = "write task ended without an answer";

// As run_step, for a step that reports running totals as it goes: they reach `progress` (when given) on
// this coroutine's thread while the step runs.
template <class T>
rpc::Task<rpc::Result<T>> run_step_reporting(std::function<TextResult<T>(ProgressReport&)> step,
                                             common::runtime::StepLimits limits, rpc::ProgressCallback progress) {
  auto [tx, rx] = common::channel::bounded<std::uint64_t>(100);
  // The step owns the queue's only sender: the queue closes when the step has ended.
  std::function<TextResult<T>()> job = [step = std::move(step), tx = std::move(tx)]() mutable {
    ProgressReport report(std::move(tx));
    return step(report);
  };
  auto [done_tx, done_rx] = common::channel::oneshot<rpc::Result<T>>();
  auto runner = [](std::function<TextResult<T>()> work, common::runtime::StepLimits step_limits,
                   common::channel::OneshotSender<rpc::Result<T>> done) -> rpc::Task<void> {
    auto r = co_await run_step<T>(std::move(work), std::move(step_limits));
    done.send(std::move(r));
  };
  auto ex = co_await boost::asio::this_coro::executor;
  auto running = runner(std::move(job), std::move(limits), std::move(done_tx));
  common::runtime::spawn(ex, std::move(running));
  for (;;) {
    auto total = co_await rx.recv();
    if (!total) break;
    if (progress) progress(*total);
  }
  auto done = co_await done_rx.recv();
  if (!done) co_return common::fail(common::AppError::remote(kStepWithoutAnswer));
  co_return std::move(*done);
}

}  // namespace virtualfs::remote
