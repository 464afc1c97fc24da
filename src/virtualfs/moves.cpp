#include "virtualfs/moves.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "common/blocking.hpp"
#include "common/path.hpp"
#include "functions/remote/leftovers.hpp"
#include "functions/remote/store.hpp"
#include "functions/remote/writes.hpp"
#include "platform/drives.hpp"
#include "virtualfs/drives_root/drive_list.hpp"
#include "virtualfs/local/batch.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "virtualfs/remote/account.hpp"

namespace virtualfs::moves {

namespace rpc = fm_core::rpc;
namespace leftovers = zandrel_functions::remote;
namespace local = virtualfs::local_rpc;
using common::AppError;
using common::Result;
using common::Task;
using platform::journal::Kind;

namespace {

// Where a local provider path lives on disk, for telling whether two paths name one file.
std::optional<std::string> native_of(const rpc::FileSystemHandle& provider, const std::string& path) {
  if (!provider || !provider->is_local()) return std::nullopt;
  auto native = platform::to_native(local::sanitize_windows_path(path));
  if (!native) return std::nullopt;
  return *native;
}

// Whether two paths name one entry without asking the disk: the same provider and path, or the same
// account and path on one server (each panel that opens a saved connection has a provider of its own).
bool same_entry(const rpc::FileSystemHandle& a, const std::string& pa, const rpc::FileSystemHandle& b,
                const std::string& pb) {
  if (a == b && pa == pb) return true;
  return a && b && remote::same_remote_entry(*a, pa, *b, pb);
}

// What the disk says of an item whose source or target is on it. Blocking.
struct DiskFacts {
  bool folder = false;    // the source is a folder
  bool one_file = false;  // the source and the target are one file
  // A source on this disk: the file it is (for a link, the file it names) and whether its name is a link; else
  // why it cannot be looked at.
  struct stat checked {};
  bool link = false;
  int source_error = 0;
};
DiskFacts disk_facts(const std::optional<std::string>& source, const std::optional<std::string>& target) {
  DiskFacts out;
  struct stat sa {
  }, sb{};
  if (source && ::lstat(source->c_str(), &out.checked) != 0) out.source_error = errno;
  out.link = source && out.source_error == 0 && S_ISLNK(out.checked.st_mode);
  const bool source_there = source && ::stat(source->c_str(), &sa) == 0;
  if (out.link) {
    if (source_there)
      out.checked = sa;
    else
      out.source_error = errno;
  }
  out.folder = source_there && S_ISDIR(sa.st_mode);
  out.one_file =
      source_there && target && ::stat(target->c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return out;
}

// A stream whose first pieces were taken already: they come first, then the rest of the stream.
class PrimedStream final : public rpc::ByteStream {
 public:
  PrimedStream(std::vector<rpc::Bytes> first, rpc::ByteStreamHandle rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}

  Task<Result<rpc::Bytes>> next() override {
    if (at_ < first_.size()) co_return std::move(first_[at_++]);
    if (first_.empty()) co_return rpc::Bytes();  // the stream had ended whole at once
    auto taking = rest_->next();
    co_return co_await std::move(taking);
  }
  Task<Result<std::vector<rpc::Bytes>>> next_pieces() override {
    if (at_ < first_.size()) {
      std::vector<rpc::Bytes> out(std::make_move_iterator(first_.begin() + static_cast<std::ptrdiff_t>(at_)),
                                  std::make_move_iterator(first_.end()));
      at_ = first_.size();
      co_return out;
    }
    if (first_.empty()) co_return std::vector<rpc::Bytes>();
    auto taking = rest_->next_pieces();
    co_return co_await std::move(taking);
  }

 private:
  std::vector<rpc::Bytes> first_;
  std::size_t at_ = 0;
  rpc::ByteStreamHandle rest_;
};

// Disk to disk: the local batch, about 50 ms of items per trip to the pool, so failures are told as the
// work goes on; the target folder is opened once for the whole batch, whatever its name is given to meanwhile.
Task<void> transfer_on_disk(const rpc::FileSystemHandle& src, const rpc::FileSystemHandle& dst,
                            const std::vector<Item>& items, bool move, const ItemFailed& failed) {
  std::vector<local::BatchItem> batch;
  batch.reserve(items.size());
  for (const auto& item : items)
    batch.push_back(
        {item.from, item.target, src == dst && item.from == item.target, local::changes_drive_list(item.target)});
  auto all = std::make_shared<const std::vector<local::BatchItem>>(std::move(batch));
  auto folders = std::make_shared<local::BatchFolders>();
  std::size_t next = 0;
  while (next < all->size()) {
    auto step = [all, next, move, folders] {
      return local::transfer_items(*all, next, move, std::chrono::milliseconds(50), *folders);
    };
    auto done =
        co_await common::run_blocking(std::move(step), common::blocking_failure::message, common::runtime::disk_step());
    if (!done) {
      // The pool could not run the step: every item not yet done fails with its error.
      for (; next < all->size(); ++next) failed(next, Side::target, done.error());
      break;
    }
    for (const auto& f : done->failed) failed(f.index, Side::target, f.error);
    next = done->next;
  }
}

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

// The source stepping aside: on a server, a failure says whether the rename may have been done all the same.
Task<remote::AsideRename> rename_aside(const rpc::FileSystemHandle& src, std::string from, std::string to) {
  if (auto* server = dynamic_cast<remote::RemoteAccount*>(src.get())) {
    auto renaming = server->rename_aside(std::move(from), std::move(to));
    co_return co_await std::move(renaming);
  }
  auto renaming = src->rename_entry(std::move(from), std::move(to));
  auto renamed = co_await std::move(renaming);
  co_return remote::AsideRename{std::move(renamed), false};
}

}  // namespace

rpc::Task<rpc::Result<void>> remove_moved_source(rpc::FileSystemHandle src, std::string from, rpc::FileSystemHandle dst,
                                                 std::string target, std::uint64_t size, bool changed) {
  const std::string aside_path = common::path::hidden_beside(from);
  Aside aside;
  if (auto named = journal_name(*src, aside_path)) {
    auto back = journal_name(*src, from);
    aside.place = named->place;
    // On a server its size tells the next session it is still the source.
    const auto known = named->place.empty() ? std::nullopt : std::optional<std::uint64_t>(size);
    aside.note = leftovers::record_name({Kind::moved, named->place, std::move(named->path), back ? back->path : "",
                                         std::nullopt, known, std::nullopt, std::nullopt});
  }
  auto stepping = rename_aside(src, from, aside_path);
  auto stepped = co_await std::move(stepping);
  if (!stepped.result) {
    // Refused, nothing stepped aside; a rename cut off may have been made: the next session puts it back when
    // the name is free.
    if (stepped.may_have_renamed)
      aside.leave();
    else
      aside.settle();
    if (changed) co_return common::fail_message(kSourceChanged);
    co_return common::fail(std::move(stepped.result).error());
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
  if (src->is_local() && aside.note) {
    // Back only onto a free name, else beside the file that took it (the journal's table, as a start does).
    auto step = [entry = aside.note->entry] { return platform::journal::clean_local(entry).how; };
    auto cleaned =
        co_await common::run_blocking(std::move(step), common::blocking_failure::message, common::runtime::disk_step());
    if (cleaned && *cleaned != platform::journal::Cleaned::How::failed) aside.settle();
    co_return common::fail(std::move(*refusal));
  }
  auto restoring = src->rename_entry(aside_path, from);
  auto restored = co_await std::move(restoring);
  if (restored)
    aside.settle();
  else
    aside.leave();
  co_return common::fail(std::move(*refusal));
}

Task<Result<void>> copy_file_between(rpc::FileSystemHandle src, std::string from, rpc::FileSystemHandle dst,
                                     std::string target, rpc::ByteStreamHandle source) {
  auto* ranged = dynamic_cast<rpc::RangedRead*>(src.get());
  auto* streamed = dynamic_cast<rpc::StreamedWrite*>(dst.get());
  rpc::ByteStreamHandle stream = streamed ? std::move(source) : nullptr;
  if (!stream && ranged && streamed) {
    auto opening = ranged->open_stream(from, 0);
    auto opened = co_await std::move(opening);
    if (!opened) co_return common::fail(std::move(opened).error());
    stream = std::move(*opened);
  }
  if (!stream) {
    // A side that cannot stream: the file is read whole and written whole.
    auto reading = src->read_file(std::move(from), nullptr);
    auto data = co_await std::move(reading);
    if (!data) co_return common::fail(std::move(data).error());
    auto writing = dst->write_file(std::move(target), std::move(*data), std::nullopt, nullptr);
    co_return co_await std::move(writing);
  }
  if (stream->native_fd() < 0 && !stream->writes_at_offsets()) {
    // A source that fails at once (a missing file, a refused transfer) fails before anything is written.
    auto taking = stream->next_pieces();
    auto first = co_await std::move(taking);
    if (!first) co_return common::fail(std::move(first).error());
    stream = std::make_unique<PrimedStream>(std::move(*first), std::move(stream));
  }
  auto writing = streamed->write_stream(std::move(target), std::move(stream), nullptr);
  co_return co_await std::move(writing);
}

Task<void> transfer(rpc::FileSystemHandle src, rpc::FileSystemHandle dst, std::vector<Item> items, bool move,
                    ItemFailed failed) {
  if (src->is_local() && dst->is_local()) {
    auto batch = transfer_on_disk(src, dst, items, move, failed);
    co_await std::move(batch);
    co_return;
  }
  // What the disk says of local sources and targets is asked in one step on the pool.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> natives;
  natives.reserve(items.size());
  for (const auto& item : items) natives.emplace_back(native_of(src, item.from), native_of(dst, item.target));
  auto asking = [natives] {
    std::vector<DiskFacts> out;
    out.reserve(natives.size());
    for (const auto& [a, b] : natives) out.push_back(disk_facts(a, b));
    return out;
  };
  auto asked = co_await common::run_blocking(std::move(asking), common::blocking_failure::message);
  const auto facts = asked ? std::move(*asked) : std::vector<DiskFacts>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& from = items[i].from;
    const auto& target = items[i].target;
    const auto& [src_native, dst_native] = natives[i];
    if (items[i].listed_folder || facts[i].folder) {
      failed(i, Side::target, AppError::message(kFolderNotCopied));
      continue;
    }
    // A move onto itself would write the file and then delete it.
    if (same_entry(src, from, dst, target) || facts[i].one_file) {
      failed(i, Side::target, AppError::message(kSameFile));
      continue;
    }
    if (dst_native && local::changes_drive_list(target)) {
      failed(i, Side::target, AppError::message(utils::kIntoDrivesRoot));
      continue;
    }
    // A source moved away must not have changed while it was copied: it is kept then.
    std::optional<rpc::FileStamp> before;
    auto* stamped = dynamic_cast<rpc::RangedRead*>(src.get());
    if (move && stamped) {
      auto stamping = stamped->file_stamp(from);
      auto stamp = co_await std::move(stamping);
      // A source that cannot be stamped is copied all the same (the copy says why it fails), but kept.
      before = stamp ? *stamp : rpc::FileStamp{~std::uint64_t{0}, -1};
    }
    // A source on this disk is read as the file that was checked, never through a link that took its name.
    rpc::ByteStreamHandle opened;
    if (src_native) {
      if (!asked) {
        failed(i, Side::target, asked.error());
        continue;
      }
      if (facts[i].source_error != 0) {
        failed(i, Side::target, local::disk_error(facts[i].source_error));
        continue;
      }
      auto opening = local::open_checked_stream(*src_native, facts[i].checked, facts[i].link);
      auto checked = co_await std::move(opening);
      if (!checked) {
        failed(i, Side::target, checked.error());
        continue;
      }
      opened = std::move(*checked);
    }
    auto copying = copy_file_between(src, from, dst, target, std::move(opened));
    auto copied = co_await std::move(copying);
    if (!copied) {
      failed(i, Side::target, copied.error());
      continue;
    }
    if (!move) continue;
    bool changed = false;
    if (before) {
      auto stamping = stamped->file_stamp(from);
      auto after = co_await std::move(stamping);
      changed = !after || *after != *before;
    }
    // The same file may be reached by paths that differ (two host names of one server, a folder link, a
    // server serving this disk): the source goes only once the copy is proven another file. A source that
    // cannot be stamped (an archive member) is removed as asked: no server stands between its two names.
    std::vector<std::string> one{from};
    auto removing = before ? remove_moved_source(src, from, dst, target, before->size, changed)
                           : src->delete_entries(std::move(one));
    auto removed = co_await std::move(removing);
    // The copy stays in the target; the source that could not go is told on its side (a move onto itself,
    // like every refusal of the target, on the target's).
    if (!removed) failed(i, removed.error().display() == kSameFile ? Side::target : Side::source, removed.error());
  }
}

}  // namespace virtualfs::moves
