#include "webserver-app/console_backend.hpp"

#include "panel-core/nav.hpp"
#include "webserver-app/backend/shared.hpp"

namespace varnolt_webserver {

namespace nav = panel_core::nav;
using common::Task;
using namespace detail;

Task<TextResult<void>> ConsoleBackend::enter(PanelSide side, std::string name) {
  auto p = panel(side);
  p->save_last_selected(p->absolute_path(), name);
  const auto& active = p->nav_path().active();
  const std::string child = active.path == "/" ? "/" + name : active.path + "/" + name;
  auto provider = active.provider;
  if (nav::is_archive(name)) {
    p->nav_path().push(nav::PathLevel(name, "/", nav::mount_archive(child, provider)));
  } else {
    p->nav_path().push(nav::PathLevel(name, child, provider));
  }
  const bool listed = co_await list_or_report(p, side);
  if (listed) p->record_history_snapshot();
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::go_up(PanelSide side) {
  auto p = panel(side);
  if (p->nav_path().pop()) {
    const bool listed = co_await list_or_report(p, side);
    if (listed) p->record_history_snapshot();
  }
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::go_to_level(PanelSide side, std::uint64_t level) {
  auto p = panel(side);
  p->nav_path().truncate_to(level);
  const bool listed = co_await list_or_report(p, side);
  if (listed) p->record_history_snapshot();
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::go_back(PanelSide side) {
  auto p = panel(side);
  auto snapshot = p->history().back();
  if (!snapshot) co_return ok();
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
  p->reset_to_base();
  p->set_showing_selector(true);
  (void)co_await list_or_report(p, side);
  co_return ok();
}

Task<TextResult<void>> ConsoleBackend::add_tab(PanelSide) { co_return ok(); }
Task<TextResult<void>> ConsoleBackend::close_tab(PanelSide, std::uint32_t) { co_return ok(); }
Task<TextResult<void>> ConsoleBackend::switch_tab(PanelSide, std::uint32_t) { co_return ok(); }

}  // namespace varnolt_webserver
