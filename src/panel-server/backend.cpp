#include "panel-server/backend.hpp"

#include <fmt/format.h>

#include <string_view>
#include <type_traits>

#include "common/blocking.hpp"
#include "panel-server/bodies.hpp"

namespace panel_server::backend {
namespace {

using common::Task;

template <class K>
constexpr bool kHandedBack =
    std::is_same_v<K, ApiCmd::OpenNative> || std::is_same_v<K, ApiCmd::ListWindows> ||
    std::is_same_v<K, ApiCmd::CloseExtraWindows> || std::is_same_v<K, ApiCmd::ShowNetworkGraph> ||
    std::is_same_v<K, ApiCmd::TerminalOpen> || std::is_same_v<K, ApiCmd::TerminalInput> ||
    std::is_same_v<K, ApiCmd::TerminalResize> || std::is_same_v<K, ApiCmd::TerminalExpand> ||
    std::is_same_v<K, ApiCmd::SetViewMode> || std::is_same_v<K, ApiCmd::SetSort>;

// The requester may have gone; its answer is then dropped.
template <class T, class V>
void answer(Reply<T>& reply, V&& value) {
  (void)reply.send(TextResult<T>(std::forward<V>(value)));
}
void answer_ok(Reply<void>& reply) { (void)reply.send(TextResult<void>()); }

// Navigation: wait for the operation (its listing included), drop a failure, answer success.
template <class K>
Task<void> navigate(K& k, Task<TextResult<void>> op) {
  (void)co_await std::move(op);
  answer_ok(k.reply);
}

// Entry changes: answer success first, then run and drop the outcome.
template <class K>
Task<void> answer_then_run(K& k, Task<TextResult<void>> op) {
  answer_ok(k.reply);
  (void)co_await std::move(op);
}

// Pass the operation's own outcome through.
template <class K, class T>
Task<void> pass_through(K& k, Task<TextResult<T>> op) {
  auto out = co_await std::move(op);
  (void)k.reply.send(std::move(out));
}

// One overload per handled kind. Each binds its operation's task to a local before awaiting it.
Task<void> run(PanelBackend& b, ApiCmd::GoToLevel& k) {
  auto op = b.go_to_level(k.side, k.level);
  co_await navigate(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::Enter& k) {
  auto op = b.enter(k.side, std::move(k.name));
  co_await navigate(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::GoUp& k) {
  auto op = b.go_up(k.side);
  co_await navigate(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::GoBack& k) {
  auto op = b.go_back(k.side);
  co_await navigate(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::GoForward& k) {
  auto op = b.go_forward(k.side);
  co_await navigate(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::AddTab& k) {
  auto op = b.add_tab(k.side);
  co_await pass_through(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::CloseTab& k) {
  auto op = b.close_tab(k.side, k.id);
  co_await pass_through(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::SwitchTab& k) {
  auto op = b.switch_tab(k.side, k.id);
  co_await pass_through(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::GetDrives& k) {
  answer(k.reply, b.get_drives());
  co_return;
}
Task<void> run(PanelBackend& b, ApiCmd::ActivateSource& k) {
  auto op = b.activate_source(k.side, std::move(k.key));
  co_await pass_through(k, std::move(op));
}
// Work on entries goes to the folder the page named, or nowhere: the panel may have moved since (another tab, a
// terminal), onto another server whose paths read alike. Checked and started in one turn of the main thread.
// A copy or a move names both panels.
bool refused_place(PanelBackend& b, PanelSide side, const std::optional<std::vector<std::string>>& levels,
                   Reply<void>& reply, std::string_view done) {
  if (!levels) return false;
  const auto now = b.read_state(side);
  bool same = !now.showing_selector && now.levels.size() == levels->size();
  for (std::size_t i = 0; same && i < now.levels.size(); ++i) same = now.levels[i].name == (*levels)[i];
  if (same) return false;
  (void)reply.send(TextResult<void>(common::err(fmt::format(
      "The {} panel shows another folder now; nothing was {}. Look at it and try again.", side_name(side), done))));
  return true;
}

Task<void> run(PanelBackend& b, ApiCmd::Delete& k) {
  if (refused_place(b, k.side, k.levels, k.reply, "deleted")) co_return;
  auto op = b.delete_entries(k.side, std::move(k.paths));
  co_await answer_then_run(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::Mkdir& k) {
  if (refused_place(b, k.side, k.levels, k.reply, "created")) co_return;
  auto op = b.mkdir(k.side, std::move(k.name));
  co_await answer_then_run(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::Rename& k) {
  if (refused_place(b, k.side, k.levels, k.reply, "renamed")) co_return;
  auto op = b.rename(k.side, std::move(k.old_path), std::move(k.new_name));
  co_await answer_then_run(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::Copy& k) {
  if (refused_place(b, k.src_side, k.src_levels, k.reply, "copied")) co_return;
  if (refused_place(b, k.dst_side, k.dst_levels, k.reply, "copied")) co_return;
  auto op = b.copy(k.src_side, k.dst_side, std::move(k.paths));
  co_await answer_then_run(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::MoveEntries& k) {
  if (refused_place(b, k.src_side, k.src_levels, k.reply, "moved")) co_return;
  if (refused_place(b, k.dst_side, k.dst_levels, k.reply, "moved")) co_return;
  auto op = b.move_entries(k.src_side, k.dst_side, std::move(k.paths));
  co_await answer_then_run(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::ReadState& k) {
  answer(k.reply, b.read_state(k.side));
  co_return;
}
Task<void> run(PanelBackend& b, ApiCmd::GetConnections& k) {
  answer(k.reply, b.get_connections());
  co_return;
}
Task<void> run(PanelBackend& b, ApiCmd::SaveConnection& k) {
  auto out = co_await b.save_connection(std::move(k.connection));
  (void)k.reply.send(std::move(out));
  co_return;
}
Task<void> run(PanelBackend& b, ApiCmd::DeleteConnection& k) {
  auto out = co_await b.delete_connection(std::move(k.name));
  (void)k.reply.send(std::move(out));
  co_return;
}
Task<void> run(PanelBackend& b, ApiCmd::ConnectTo& k) {
  auto op = b.connect_to(k.side, std::move(k.connection));
  co_await pass_through(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::GoHome& k) {
  auto op = b.go_home(k.side);
  co_await pass_through(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::ToggleFavorite& k) {
  b.toggle_favorite(std::move(k.path));
  answer_ok(k.reply);
  co_return;
}
Task<void> run(PanelBackend& b, ApiCmd::ReadFile& k) {
  auto op = b.read_file(k.side, std::move(k.path));
  co_await pass_through(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::StreamFile& k) {
  auto op = b.stream_file(k.side, std::move(k.path), std::move(k.range));
  co_await pass_through(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::WriteFile& k) {
  auto op = b.write_file(k.side, std::move(k.path), std::move(k.content), std::move(k.stamp));
  co_await pass_through(k, std::move(op));
}
Task<void> run(PanelBackend& b, ApiCmd::UploadFile& k) {
  auto op = k.body ? b.upload_body(k.side, std::move(k.path), std::move(k.body))
                   : b.upload_file(k.side, std::move(k.path), std::move(k.data));
  co_await pass_through(k, std::move(op));
}
Task<void> run(PanelBackend&, ApiCmd::GetFavoritesOnly& k) {
  answer(k.reply, false);
  co_return;
}
Task<void> run(PanelBackend&, ApiCmd::SetFavoritesOnly& k) {
  answer_ok(k.reply);
  co_return;
}

// Handed-back kinds never get here: dispatch_core returns them first.
template <class K>
requires kHandedBack<K> Task<void> run(PanelBackend&, K&) { co_return; }

}  // namespace

Task<std::optional<ApiCmd>> dispatch_core(PanelBackend& b, ApiCmd cmd) {
  // Every backend entry point is reached from here, and the backend owns panel state.
  common::runtime::assert_main_thread();
  // Handed-back kinds leave untouched, reply channel and all.
  const bool handed_back = std::visit([](const auto& k) { return kHandedBack<std::decay_t<decltype(k)>>; }, cmd.kind);
  if (handed_back) co_return std::optional<ApiCmd>(std::move(cmd));

  // A kind without its overload does not compile. The kind lives in `cmd`, which outlives the task.
  auto task = std::visit([&b](auto& k) { return run(b, k); }, cmd.kind);
  co_await std::move(task);
  co_return std::nullopt;
}

Task<TextResult<void>> PanelBackend::upload_body(PanelSide side, std::string path,
                                                 std::shared_ptr<http::UploadBody> body) {
  auto gather = [body = std::move(body)]() -> std::optional<std::string> {
    std::string data;
    if (!body->pump([&data](std::string_view piece) {
          data.append(piece);
          return true;
        }))
      return std::nullopt;
    return data;
  };
  // A body refused on its own is answered by the route; this failure text never reaches the client.
  const auto cut = [](std::string) { return std::string("the upload body did not arrive whole"); };
  auto gathered = co_await common::run_blocking(std::move(gather), cut);
  if (!gathered || !*gathered) co_return common::err(cut({}));
  auto write = upload_file(side, std::move(path), std::move(**gathered));
  co_return co_await std::move(write);
}

}  // namespace panel_server::backend
