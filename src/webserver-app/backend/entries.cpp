#include "webserver-app/console_backend.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "common/blocking.hpp"
#include "common/path.hpp"
#include "panel-core/nav.hpp"
#include "platform/drives.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "virtualfs/moves.hpp"
#include "virtualfs/remote/account.hpp"
#include "webserver-app/backend/shared.hpp"

namespace varnolt_webserver {

namespace nav = panel_core::nav;
namespace rpc = fm_core::rpc;
using common::Task;
using namespace detail;
using virtualfs::moves::kSameFile;

namespace {

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Where a local provider path lives on disk, for telling whether two paths name one file.
std::optional<std::string> native_of(const rpc::FileSystemHandle& provider, const std::string& path) {
  if (!provider || !provider->is_local()) return std::nullopt;
  auto native = platform::to_native(virtualfs::local_rpc::sanitize_windows_path(path));
  if (!native) return std::nullopt;
  return *native;
}

// Whether two paths name one entry without asking the disk: the same provider and path, or the same
// account and path on one server (each panel that opens a saved connection has a provider of its own).
bool same_entry(const rpc::FileSystemHandle& a, const std::string& pa, const rpc::FileSystemHandle& b,
                const std::string& pb) {
  if (a == b && pa == pb) return true;
  return a && b && virtualfs::remote::same_remote_entry(*a, pa, *b, pb);
}

// What the disk says of a transfer item whose source or target is local, asked on the pool.
struct DiskFacts {
  bool folder = false;    // the source is a folder
  bool one_file = false;  // the source and the target are one file
};
DiskFacts disk_facts(const std::optional<std::string>& source, const std::optional<std::string>& target) {
  DiskFacts out;
  struct stat sa {
  }, sb{};
  const bool source_there = source && ::stat(source->c_str(), &sa) == 0;
  out.folder = source_there && S_ISDIR(sa.st_mode);
  out.one_file =
      source_there && target && ::stat(target->c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return out;
}

// Whether a transfer source not on this disk is a folder, from the listing it was picked from.
bool listed_folder(const RouterState& panel, const std::string& panel_path) {
  const auto absolute = panel.absolute_path();
  const nav::Listing listing = panel.nav_path().active().entries;
  if (!listing) return false;
  for (const auto& e : *listing)
    if (e.is_dir && (absolute == "/" ? "/" + e.name : absolute + "/" + e.name) == panel_path) return true;
  return false;
}

}  // namespace

Task<TextResult<void>> ConsoleBackend::delete_entries(PanelSide side, std::vector<std::string> paths) {
  auto p = panel(side);
  auto provider = p->active_provider();
  std::vector<std::string> mapped;
  mapped.reserve(paths.size());
  for (const auto& path : paths) mapped.push_back(to_provider_path(*p, path));
  auto sent = mapped;
  auto deleted = co_await provider->delete_entries(std::move(sent));
  if (deleted) {
    (void)co_await list_or_report(p, side);
  } else if (!paths.empty()) {
    // One call covers every path: the event names the one that failed when the provider tells which,
    // else the first, and carries them all.
    const auto failed = std::find(mapped.begin(), mapped.end(), deleted.error().path());
    const auto& named =
        failed == mapped.end() ? paths.front() : paths[static_cast<std::size_t>(failed - mapped.begin())];
    const std::vector<std::string> all = paths.size() > 1 ? paths : std::vector<std::string>{};
    report(side, "delete", named, deleted.error(), all);
  }
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::mkdir(PanelSide side, std::string name) {
  auto p = panel(side);
  auto provider = p->active_provider();
  auto folder = p->nav_path().active().path;
  const auto absolute = p->absolute_path();
  const auto shown = (absolute == "/" ? "" : absolute) + "/" + name;
  auto created = co_await provider->create_directory(std::move(folder), std::move(name), std::nullopt);
  if (created)
    (void)co_await list_or_report(p, side);
  else
    report(side, "mkdir", shown, created.error());
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::rename(PanelSide side, std::string old_path, std::string new_name) {
  auto p = panel(side);
  auto t = target_of(*p, old_path);
  const auto slash = t.path.rfind('/');
  const auto parent = strip_trailing_slashes(slash == std::string::npos ? std::string() : t.path.substr(0, slash));
  auto new_path = parent + "/" + new_name;
  auto renamed = co_await t.provider->rename_entry(std::move(t.path), std::move(new_path));
  if (renamed)
    (void)co_await list_or_report(p, side);
  else
    report(side, "rename", old_path, renamed.error());
  co_return ok();
}

Task<void> ConsoleBackend::transfer(PanelSide src_side, PanelSide dst_side, std::vector<std::string> paths, bool move) {
  auto src = panel(src_side);
  auto dst = panel(dst_side);
  auto src_provider = src->active_provider();
  auto dst_provider = dst->active_provider();
  // Held to the end, whatever the panels show meanwhile (dropped before the providers).
  const auto src_hold = src_provider->hold_work();
  const auto dst_hold = dst_provider->hold_work();
  const auto dst_folder = strip_trailing_slashes(dst->nav_path().active().path);
  const std::string_view operation = move ? "move" : "copy";
  if (src_provider->is_local() && dst_provider->is_local()) {
    // Disk to disk: many items per trip to the pool, each checked as below.
    std::vector<virtualfs::local_rpc::BatchItem> items;
    items.reserve(paths.size());
    for (const auto& item : paths) {
      auto from = to_provider_path(*src, item);
      auto target = dst_folder + "/" + std::string(common::path::last_name(item));
      const bool same_path = src_provider == dst_provider && from == target;
      const bool drive_list = virtualfs::local_rpc::changes_drive_list(target);
      items.push_back({std::move(from), std::move(target), same_path, drive_list});
    }
    co_await transfer_on_disk(dst_side, std::move(paths), std::move(items), move);
    (void)co_await list_or_report(dst, dst_side);
    if (move) (void)co_await list_or_report(src, src_side);
    co_return;
  }
  // Every path is mapped and classified now: the panels may move while the items are copied. What the
  // disk says of local ones is asked in one step on the pool.
  std::vector<std::string> sources;
  std::vector<bool> folders;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> natives;
  sources.reserve(paths.size());
  folders.reserve(paths.size());
  for (const auto& item : paths) {
    sources.push_back(to_provider_path(*src, item));
    folders.push_back(!src_provider->is_local() && listed_folder(*src, item));
    const auto target = dst_folder + "/" + std::string(common::path::last_name(item));
    natives.emplace_back(native_of(src_provider, sources.back()), native_of(dst_provider, target));
  }
  auto asking = [natives] {
    std::vector<DiskFacts> out;
    out.reserve(natives.size());
    for (const auto& [a, b] : natives) out.push_back(disk_facts(a, b));
    return out;
  };
  auto asked = co_await common::run_blocking(std::move(asking), common::blocking_failure::message);
  const auto facts = asked ? std::move(*asked) : std::vector<DiskFacts>(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto name = std::string(common::path::last_name(paths[i]));
    const auto& from = sources[i];
    if (folders[i] || facts[i].folder) {
      report(dst_side, operation, paths[i], common::AppError::message("Folders are not copied"));
      continue;
    }
    auto target = dst_folder + "/" + name;
    // A move onto itself would write the file and then delete it.
    if (same_entry(src_provider, from, dst_provider, target) || facts[i].one_file) {
      report(dst_side, operation, paths[i], common::AppError::message(kSameFile));
      continue;
    }
    auto src_native = native_of(src_provider, from);
    auto dst_native = native_of(dst_provider, target);
    if (dst_native && virtualfs::local_rpc::changes_drive_list(target)) {
      report(dst_side, operation, paths[i], common::AppError::message("Cannot copy into drives root"));
      continue;
    }
    if (src_native && dst_native) {
      // Disk to disk: the file is never held in memory, and a move is whole in move_file.
      auto job = [a = *src_native, b = *dst_native, move] {
        return move ? virtualfs::local_rpc::move_file(a, b) : virtualfs::local_rpc::copy_file_replacing(a, b);
      };
      auto r = co_await common::run_blocking(std::move(job), common::blocking_failure::message);
      if (!r) {
        report(dst_side, operation, paths[i], std::move(r).error());
      } else if (*r != 0) {
        report(dst_side, operation, paths[i], virtualfs::local_rpc::disk_error(*r));
      }
      continue;
    }
    // A source moved away must not have changed while it was copied: it is kept then.
    std::optional<rpc::FileStamp> before;
    auto* stamped = dynamic_cast<rpc::RangedRead*>(src_provider.get());
    if (move && stamped) {
      auto stamping = stamped->file_stamp(from);
      auto stamp = co_await std::move(stamping);
      // A source that cannot be stamped is copied all the same (the copy says why it fails), but kept.
      before = stamp ? *stamp : rpc::FileStamp{~std::uint64_t{0}, -1};
    }
    auto copying = copy_file_between(src_provider, from, dst_provider, std::move(target));
    auto copied = co_await std::move(copying);
    if (!copied) {
      report(dst_side, operation, paths[i], copied.error());
      continue;
    }
    bool changed = false;
    if (move && before) {
      auto stamping = stamped->file_stamp(from);
      auto after = co_await std::move(stamping);
      changed = !after || *after != *before;
    }
    if (move) {
      // The same file may be reached by paths that differ (two host names of one server, a folder link, a
      // server serving this disk): the source goes only once the copy is proven another file. A source that
      // cannot be stamped (an archive member) is removed as asked: no server stands between its two names.
      std::vector<std::string> one{from};
      auto removing = before ? virtualfs::moves::remove_moved_source(src_provider, from, dst_provider,
                                                                     dst_folder + "/" + name, before->size, changed)
                             : src_provider->delete_entries(std::move(one));
      auto removed = co_await std::move(removing);
      // The copy stays in the target; the user is told the source could not go (a move onto itself, like
      // every refusal of the target, on the target's side).
      if (!removed) {
        const bool same = removed.error().display() == kSameFile;
        report(same ? dst_side : src_side, "move", paths[i], removed.error());
      }
    }
  }
  (void)co_await list_or_report(dst, dst_side);
  if (move) (void)co_await list_or_report(src, src_side);
}

Task<TextResult<void>> ConsoleBackend::copy(PanelSide src_side, PanelSide dst_side, std::vector<std::string> paths) {
  co_await transfer(src_side, dst_side, std::move(paths), false);
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::move_entries(PanelSide src_side, PanelSide dst_side,
                                                    std::vector<std::string> paths) {
  co_await transfer(src_side, dst_side, std::move(paths), true);
  co_return ok();
}

}  // namespace varnolt_webserver
