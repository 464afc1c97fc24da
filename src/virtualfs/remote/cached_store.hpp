#pragma once
// A provider's write on its cached session: the protocol's store runs as a blocking step that reports
// its progress, the names it could not clean join the account's leftovers, and a failure of the
// bytes' own source wins over the write's.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "functions/remote/cached_session.hpp"
#include "functions/remote/writes.hpp"
#include "virtualfs/remote/step.hpp"
#include "virtualfs/remote/write_feed.hpp"

namespace virtualfs::remote {

// Stores the pieces on the session, adding names it could not clean to the account's leftovers.
template <class S>
using StoreOn = std::function<TextResult<void>(S&, const zandrel_functions::remote::PieceSource&,
                                               zandrel_functions::remote::Leftovers&)>;

template <class S>
rpc::Task<rpc::Result<void>> store_on_cached_session(zandrel_functions::remote::SlotRef<S> slot,
                                                     zandrel_functions::remote::Connector<S> connect,
                                                     std::shared_ptr<WriteFeed> feed, StoreOn<S> store,
                                                     common::runtime::StepLimits limits,
                                                     rpc::ProgressCallback progress) {
  std::function<TextResult<void>(ProgressReport&)> step = [slot, connect = std::move(connect), feed,
                                                           store = std::move(store)](ProgressReport& report) {
    auto work = [&](S& session) { return store(session, feed->pieces(report), *slot->leftovers); };
    return zandrel_functions::remote::with_cached_session<void>(slot, connect, work);
  };
  auto written = co_await run_step_reporting<void>(std::move(step), std::move(limits), std::move(progress));
  co_return feed->outcome(std::move(written));
}

}  // namespace virtualfs::remote
