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
  // Every path is mapped now: the panels may move while the items are copied.
  const auto dst_folder = strip_trailing_slashes(dst->nav_path().active().path);
  std::vector<virtualfs::moves::Item> items;
  items.reserve(paths.size());
  for (const auto& item : paths)
    items.push_back({to_provider_path(*src, item), dst_folder + "/" + std::string(common::path::last_name(item)),
                     !src_provider->is_local() && listed_folder(*src, item)});
  const std::string_view operation = move ? "move" : "copy";
  virtualfs::moves::ItemFailed failed = [&](std::size_t i, virtualfs::moves::Side side, const common::AppError& error) {
    report(side == virtualfs::moves::Side::source ? src_side : dst_side, operation, paths[i], error);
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
