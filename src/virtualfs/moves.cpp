#include "virtualfs/moves.hpp"

#include <algorithm>
#include <optional>

#include "common/path.hpp"
#include "functions/remote/leftovers.hpp"
#include "functions/remote/store.hpp"
#include "functions/remote/writes.hpp"
#include "platform/drives.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "virtualfs/remote/account.hpp"

namespace virtualfs::moves {

namespace rpc = fm_core::rpc;
namespace leftovers = zandrel_functions::remote;
using platform::journal::Kind;

namespace {

// Where the journal files a name of `provider`: this disk's native path, or the account's key and the
// provider path. None for a provider whose names the journal cannot reach (an archive).
struct JournalName {
  std::string place;
  std::string path;
};
std::optional<JournalName> journal_name(const rpc::FileSystemRpc& provider, const std::string& path) {
  if (provider.is_local()) {
    auto native = platform::to_native(local_rpc::sanitize_windows_path(path));
    if (!native) return std::nullopt;
    return JournalName{{}, *native};
  }
  if (const auto* remote = dynamic_cast<const remote::RemoteAccount*>(&provider))
    return JournalName{remote::account_key(remote->account()), path};
  return std::nullopt;
}

// The source set aside, in the journal with its name to go back to.
struct Aside {
  std::optional<leftovers::Leftover> note;
  std::string place;
  void settle() const {
    if (note) leftovers::settle(*note);
  }
  // Left to the next session to the account (and the journal's next start for this disk's names).
  void leave() const {
    if (note && !place.empty()) leftovers::leftovers_of(place)->add({*note});
  }
};

}  // namespace

rpc::Task<rpc::Result<void>> remove_moved_source(rpc::FileSystemHandle src, std::string from, rpc::FileSystemHandle dst,
                                                 std::string target, std::uint64_t size, bool changed) {
  const std::string aside_path = common::path::hidden_beside(from);
  Aside aside;
  if (auto named = journal_name(*src, aside_path)) {
    auto back = journal_name(*src, from);
    aside.place = named->place;
    aside.note = leftovers::record_name(named->place, Kind::moved, std::move(named->path), back ? back->path : "");
  }
  auto stepping = src->rename_entry(from, aside_path);
  auto stepped = co_await std::move(stepping);
  if (!stepped) {
    // A remote rename cut off may have been made: the next session puts it back when the name is free.
    if (src->is_local())
      aside.settle();
    else
      aside.leave();
    if (changed) co_return common::fail_message(kSourceChanged);
    co_return common::fail(std::move(stepped).error());
  }

  std::optional<common::AppError> refusal;
  auto* ranged = dynamic_cast<rpc::RangedRead*>(dst.get());
  if (!ranged) {
    refusal = common::AppError::message(kSameFile);  // cannot be told apart: kept
  } else {
    auto stamping = ranged->file_stamp(target);
    auto stamp = co_await std::move(stamping);
    if (stamp && changed) {
      refusal = common::AppError::message(kSourceChanged);
    } else if (stamp && stamp->size != size) {
      refusal = common::AppError::message(leftovers::kept_fewer_bytes(stamp->size, size));
    } else if (!stamp) {
      // Gone, or not to be told: a listing of its folder tells which.
      const auto name = std::string(common::path::last_name(target));
      auto listing = dst->list_dir(common::path::parent(target));
      auto listed = co_await std::move(listing);
      const bool gone = listed && std::none_of(listed->begin(), listed->end(),
                                               [&](const rpc::RemoteFileEntry& e) { return e.name == name; });
      refusal = gone      ? common::AppError::message(kSameFile)
                : changed ? common::AppError::message(kSourceChanged)
                          : std::move(stamp).error();
    }
  }
  if (!refusal) {
    std::vector<std::string> one{aside_path};
    auto removing = src->delete_entries(std::move(one));
    auto removed = co_await std::move(removing);
    if (removed) {
      aside.settle();
      co_return rpc::Result<void>{};
    }
    // The copy is whole in the target: the next session removes the aside (its name is taken then only if
    // something else took it; else it goes back, and the file is in both places).
    aside.leave();
    co_return common::fail(std::move(removed).error());
  }
  auto restoring = src->rename_entry(aside_path, from);
  auto restored = co_await std::move(restoring);
  if (restored)
    aside.settle();
  else
    aside.leave();
  co_return common::fail(std::move(*refusal));
}

}  // namespace virtualfs::moves
