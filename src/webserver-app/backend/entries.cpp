#include "webserver-app/console_backend.hpp"

#include <algorithm>

#include "common/path.hpp"
#include "panel-core/nav.hpp"
#include "virtualfs/moves.hpp"
#include "webserver-app/backend/shared.hpp"

namespace varnolt_webserver {

namespace nav = panel_core::nav;
namespace rpc = fm_core::rpc;
using common::Task;
using namespace detail;

namespace {

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Whether a transfer source not on this disk is a folder, from the listing it was picked from (the panel's
// folder `here`, as read).
bool listed_folder(const RouterState& panel, const TextResult<common::path::RequestPath>& here,
                   const common::path::RequestPath& path) {
  if (!here || !path.within(*here) || path.names.size() != here->names.size() + 1) return false;
  const nav::Listing listing = panel.nav_path().active().entries;
  if (!listing) return false;
  for (const auto& e : *listing)
    if (e.is_dir && e.name == path.names.back()) return true;
  return false;
}

common::AppError refused(std::string text) { return common::AppError::message(std::move(text)); }

}  // namespace

Task<TextResult<void>> ConsoleBackend::delete_entries(PanelSide side, std::vector<std::string> paths) {
  auto p = panel(side);
  auto provider = p->active_provider();
  std::vector<std::string> mapped;
  mapped.reserve(paths.size());
  for (const auto& path : paths) {
    auto target = target_of(*p, path);
    // One path no panel could mean refuses the whole list: nothing is deleted.
    if (!target) {
      report(side, "delete", path, refused(std::move(target).error()),
             paths.size() > 1 ? paths : std::vector<std::string>{});
      co_return ok();
    }
    mapped.push_back(std::move(target->path));
  }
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
  if (auto named = common::path::check_name(name); !named) {
    report(side, "mkdir", shown, refused(std::move(named).error()));
    co_return ok();
  }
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
  if (t) {
    if (auto named = common::path::check_name(new_name); !named) t = common::err(std::move(named).error());
  }
  if (!t) {
    report(side, "rename", old_path, refused(std::move(t).error()));
    co_return ok();
  }
  // The provider path ends with the last name after a "/": its parent is what comes before.
  const auto slash = t->path.rfind('/');
  const auto parent = strip_trailing_slashes(slash == std::string::npos ? std::string() : t->path.substr(0, slash));
  auto new_path = parent + "/" + new_name;
  auto renamed = co_await t->provider->rename_entry(std::move(t->path), std::move(new_path));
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
  // Every path is mapped now: the panels may move while the items are copied.
  const auto dst_folder = strip_trailing_slashes(dst->nav_path().active().path);
  const std::string_view operation = move ? "move" : "copy";
  std::vector<virtualfs::moves::Item> items;
  std::vector<std::string> shown;  // the request's path of each item
  items.reserve(paths.size());
  const auto src_folder = read_path(*src, src->absolute_path());
  for (auto& item : paths) {
    // The target takes the source's last name as the source's own form cuts it, "\" and all where it is
    // part of a listed name; a drive's root or "/" has none.
    auto path = read_path(*src, item);
    if (path && path->names.empty()) path = common::err(common::path::check_name("").error());
    if (!path) {
      report(src_side, operation, item, refused(std::move(path).error()));
      continue;
    }
    items.push_back({provider_path(*src, *path), dst_folder + "/" + std::string(path->last_name()),
                     !src_provider->is_local() && listed_folder(*src, src_folder, *path)});
    shown.push_back(std::move(item));
  }
  virtualfs::moves::ItemFailed failed = [&](std::size_t i, virtualfs::moves::Side side, const common::AppError& error) {
    report(side == virtualfs::moves::Side::source ? src_side : dst_side, operation, shown[i], error);
  };
  auto transferring = virtualfs::moves::transfer(src_provider, dst_provider, std::move(items), move, failed);
  co_await std::move(transferring);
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
