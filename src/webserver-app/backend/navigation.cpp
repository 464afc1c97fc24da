/*
 * Moves a panel through folders and archives: entering a name, going up, to a level, back, forward
 * and home. Each move changes the panel's nav path and then lists it through list_or_report, and a
 * history snapshot is recorded only after a listing that succeeds. Back and forward replay a
 * stored snapshot without recording a new one. Archive-named entries are checked with is_folder,
 * which folders_named_as_archives also uses to mark, segment by segment, which archive-named names
 * are real folders.
 */
#include "webserver-app/console_backend.hpp"

#include <cerrno>
#include <span>

#include "common/error.hpp"
#include "panel-core/nav.hpp"
#include "panel-core/segments.hpp"
#include "webserver-app/backend/shared.hpp"

namespace varnolt_webserver {

namespace nav = panel_core::nav;
namespace rpc = fm_core::rpc;
using common::Task;
using namespace detail;

namespace detail {

// A folder is read from the provider's refusal to stamp it: only an EISDIR failure means a folder,
// so a stamp that succeeds, or fails in any other way, gives no.
Task<bool> is_folder(rpc::FileSystemHandle provider, std::string path) {
  auto* ranged = dynamic_cast<rpc::RangedRead*>(provider.get());
  if (!ranged) co_return false;
  auto stamp = co_await ranged->file_stamp(std::move(path));
  co_return !stamp && stamp.error() == common::AppError::from_errno(EISDIR);
}

Task<std::vector<bool>> folders_named_as_archives(rpc::FileSystemHandle provider,
                                                  std::vector<rpc::PathSegment> segments) {
  // Every entry starts false and stays so from the first archive-named segment that is not a
  // folder onward; for a, b.zip, c.zip where b.zip is a file, the result is false, false, false,
  // with the loop stopping at b.zip.
  std::vector<bool> out(segments.size(), false);
  const std::span<const rpc::PathSegment> all(segments);
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (!nav::is_archive(segments[k].name)) continue;
    // Asks for the path made of the segments up to and including this one.
    auto asking = is_folder(provider, panel_core::build_segments_to_path(all.first(k + 1)));
    const bool folder = co_await std::move(asking);
    if (!folder) break;  // an archive (or nothing): what follows is inside it
    out[k] = true;
  }
  co_return out;
}

}  // namespace detail

Task<TextResult<void>> ConsoleBackend::enter(PanelSide side, std::string name) {
  auto p = panel(side);
  p->save_last_selected(p->absolute_path(), name);
  std::optional<bool> listed_folder;
  std::string child;
  rpc::FileSystemHandle provider;
  {
    const auto& active = p->nav_path().active();
    // At the root the child is "/" plus the name, so no double slash appears.
    child = active.path == "/" ? "/" + name : active.path + "/" + name;
    provider = active.provider;
    // A name listed more than once takes the kind of its last match.
    if (active.entries)
      for (const auto& e : *active.entries)
        if (e.name == name) listed_folder = e.is_dir;
  }
  // A folder is entered as a folder whatever its name; a name the listing does not hold is asked for.
  bool archive = nav::is_archive(name) && !listed_folder.value_or(false);
  // Only a name missing from the listing is asked about; a listed file with an archive name is
  // opened as an archive without asking.
  if (archive && !listed_folder) {
    // The active level's id is kept so that a move the panel makes while the question runs drops
    // this entry.
    const auto at = p->nav_path().active().id();
    auto asking = is_folder(provider, child);
    archive = !co_await std::move(asking);
    if (p->nav_path().active().id() != at) co_return ok();  // the panel went elsewhere meanwhile
  }
  // The folder is entered only once it listed: a folder the server will not list (a PROPFIND refused, say)
  // is never shown empty, and the panel stays where it was.
  auto before = p->nav_path();
  if (archive) {
    // An archive becomes a level at its own root, "/", over a provider mounted from the child
    // path.
    p->nav_path().push(nav::PathLevel(name, "/", nav::mount_archive(child, provider)));
  } else {
    p->nav_path().push(nav::PathLevel(name, child, provider));
  }
  const auto entered = p->nav_path().active().id();
  const bool listed = co_await list_or_report(p, side);
  if (listed) {
    p->record_history_snapshot();
  } else if (p->nav_path().active().id() == entered) {
    p->set_nav_path(std::move(before));
    p->notify_changed();
  }
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::go_up(PanelSide side) {
  auto p = panel(side);
  // Lists only when pop reports that a level was removed.
  if (p->nav_path().pop()) {
    const bool listed = co_await list_or_report(p, side);
    if (listed) p->record_history_snapshot();
  }
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::go_to_level(PanelSide side, std::uint64_t level) {
  auto p = panel(side);
  // Lists whatever truncate_to did, and records history only when that listing succeeds.
  p->nav_path().truncate_to(level);
  const bool listed = co_await list_or_report(p, side);
  if (listed) p->record_history_snapshot();
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::go_back(PanelSide side) {
  auto p = panel(side);
  auto snapshot = p->history().back();
  if (!snapshot) co_return ok();
  // The history target is set from the snapshot before it is moved into the panel; no snapshot is
  // recorded, so stepping back adds no entry.
  p->set_history_target(snapshot->absolute_path());
  p->set_nav_path(std::move(*snapshot));
  (void)co_await list_or_report(p, side);
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::go_forward(PanelSide side) {
  auto p = panel(side);
  auto snapshot = p->history().forward();
  if (!snapshot) co_return ok();
  p->set_history_target(snapshot->absolute_path());
  p->set_nav_path(std::move(*snapshot));
  (void)co_await list_or_report(p, side);
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::go_home(PanelSide side) {
  auto p = panel(side);
  // Home returns to the base level and shows the source selector again.
  p->reset_to_base();
  p->set_showing_selector(true);
  (void)co_await list_or_report(p, side);
  co_return ok();
}

// Tab calls answer ok and change nothing.
Task<TextResult<void>> ConsoleBackend::add_tab(PanelSide) { co_return ok(); }
Task<TextResult<void>> ConsoleBackend::close_tab(PanelSide, std::uint32_t) { co_return ok(); }
Task<TextResult<void>> ConsoleBackend::switch_tab(PanelSide, std::uint32_t) { co_return ok(); }

}  // namespace varnolt_webserver
