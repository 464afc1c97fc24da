#include "webserver-app/console_backend.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "common/blocking.hpp"
#include "common/path.hpp"
#include "functions/remote/writes.hpp"
#include "panel-core/nav.hpp"
#include "platform/drives.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "virtualfs/remote/account.hpp"
#include "webserver-app/backend/shared.hpp"

namespace varnolt_webserver {

namespace nav = panel_core::nav;
namespace rpc = fm_core::rpc;
using common::Task;
using namespace detail;

namespace {

constexpr const char* kSourceChanged = "The source changed while it was copied; it was not deleted";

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

bool same_file(const rpc::FileSystemHandle& a, const std::string& pa, const rpc::FileSystemHandle& b,
               const std::string& pb) {
  if (a == b && pa == pb) return true;
  // Each panel that opens a saved connection has a provider of its own: the same account and path on
  // one server is the same file all the same.
  if (a && b && virtualfs::remote::same_remote_entry(*a, pa, *b, pb)) return true;
  auto na = native_of(a, pa);
  auto nb = native_of(b, pb);
  if (!na || !nb) return false;
  struct stat sa {
  }, sb{};
  if (::stat(na->c_str(), &sa) != 0 || ::stat(nb->c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

constexpr const char* kSameFile = "The source and the target are the same file";

// Whether the folder `source_folder` of `src` is the folder `target_folder` of `dst` under another name
// (two host names of one server, a link to the folder on the server, a server serving this disk): an
// empty hidden file is made in the target folder and looked for in the source folder, then removed.
// Fails when that cannot be told.
Task<common::Result<bool>> one_folder(rpc::FileSystemHandle src, std::string source, rpc::FileSystemHandle dst,
                                      std::string target_folder) {
  const auto marker = zandrel_functions::remote::temporary_beside(target_folder + "/probe");
  const auto name = std::string(common::path::last_name(marker));
  auto writing = dst->write_file(marker, rpc::Bytes(), std::nullopt, nullptr);
  auto written = co_await std::move(writing);
  if (!written) co_return common::fail(std::move(written).error());
  common::Result<bool> found = false;
  if (auto native = native_of(src, source)) {
    struct stat st {};
    found = ::lstat((common::path::parent(*native) + "/" + name).c_str(), &st) == 0;
  } else {
    const auto folder = common::path::parent(source);
    // Asked by name first: some servers leave hidden names out of their listings.
    if (auto* ranged = dynamic_cast<rpc::RangedRead*>(src.get())) {
      auto stamping = ranged->file_stamp((folder == "/" ? "" : folder) + "/" + name);
      auto stamp = co_await std::move(stamping);
      if (stamp) found = true;
    }
    if (found && !*found) {
      // Not found by name: a listing tells a missing name from a failure.
      auto listing = src->list_dir(folder);
      auto listed = co_await std::move(listing);
      if (!listed)
        found = common::fail(std::move(listed).error());
      else
        found =
            std::any_of(listed->begin(), listed->end(), [&](const rpc::RemoteFileEntry& e) { return e.name == name; });
    }
  }
  std::vector<std::string> one{marker};
  auto removing = dst->delete_entries(std::move(one));
  (void)co_await std::move(removing);
  co_return found;
}

// Whether a transfer source is a folder: asked of the disk where it is local, else of the listing it was
// picked from.
bool is_folder(const rpc::FileSystemHandle& provider, const std::string& provider_path, const RouterState& panel,
               const std::string& panel_path) {
  if (auto native = native_of(provider, provider_path)) {
    struct stat st {};
    return ::stat(native->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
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
  // Every path is mapped and classified now: the panels may move while the items are copied.
  std::vector<std::string> sources;
  std::vector<bool> folders;
  sources.reserve(paths.size());
  folders.reserve(paths.size());
  for (const auto& item : paths) {
    sources.push_back(to_provider_path(*src, item));
    folders.push_back(is_folder(src_provider, sources.back(), *src, item));
  }
  // Source folders a move has proved to be other than the target folder, or the reason it could not.
  std::map<std::string, std::optional<common::AppError>> proved;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto name = std::string(common::path::last_name(paths[i]));
    const auto& from = sources[i];
    if (folders[i]) {
      report(dst_side, operation, paths[i], common::AppError::message("Folders are not copied"));
      continue;
    }
    auto target = dst_folder + "/" + name;
    // A move onto itself would write the file and then delete it.
    if (same_file(src_provider, from, dst_provider, target)) {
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
    if (move) {
      // The same file may be reached by paths that differ: a move proves the target is another file
      // before it writes anything, once per source folder.
      const auto folder = common::path::parent(from);
      auto known = proved.find(folder);
      if (known == proved.end()) {
        auto probing = one_folder(src_provider, from, dst_provider, dst_folder);
        auto probed = co_await std::move(probing);
        std::optional<common::AppError> verdict;
        if (!probed)
          verdict = std::move(probed).error();
        else if (*probed)
          verdict = common::AppError::message(kSameFile);
        known = proved.emplace(folder, std::move(verdict)).first;
      }
      if (known->second) {
        report(dst_side, operation, paths[i], *known->second);
        continue;
      }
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
    if (move && before) {
      auto stamping = stamped->file_stamp(from);
      auto after = co_await std::move(stamping);
      if (!after || *after != *before) {
        report(src_side, "move", paths[i], common::AppError::message(kSourceChanged));
        continue;
      }
    }
    if (move) {
      std::vector<std::string> one{from};
      auto removed = co_await src_provider->delete_entries(std::move(one));
      // The copy stays in the target; the user is told the source could not go.
      if (!removed) report(src_side, "move", paths[i], removed.error());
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
