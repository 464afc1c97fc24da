/*
 * Handles the interface routes: health, the event WebSocket, the terminal WebSocket, terminal
 * expansion, view mode and sort, operations, windows and the network graph. Health and the
 * operations routes answer locally. The terminal socket is handed to `st.terminal`. The other
 * routes send an ApiCmd over `cmd_tx` and answer from the reply. The event socket registers its
 * session in the shared registry, under that registry's mutex, before the handshake completes, and
 * removes it again if the handshake fails.
 */
#include "panel-server/routes/handlers.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "panel-server/operations.hpp"
#include "panel-server/routes/support.hpp"
#include "panel-server/ws_session.hpp"

namespace panel_server::routes {

// Always 200 with a fixed body; no state is read.
Task<Response> health(Request&, const ApiState&) { co_return http::json_response(200, "{\"status\":\"ok\"}"); }

Task<Response> ws_handler(Request& req, const ApiState& st) {
  if (!req.is_websocket_upgrade()) co_return http::plain_text(400, "expected a WebSocket handshake");
  // Listed before the handshake is answered, its greeting first in its queue: an event pushed once the
  // client sees the socket open reaches it, after the greeting.
  std::optional<std::uint64_t> id;
  // Runs with the new session before the handshake is answered. It records the registry id so that
  // the failure path below can remove the session.
  http::BeforeOpen enlist = [&st, &id](const std::shared_ptr<ws::Session>& session) {
    std::lock_guard lk(st.registry->mutex);
    auto& r = st.registry->registry;
    id = r.insert(session);
    // The terminal flags are read under the same lock as the insertion, so the greeting matches
    // the state at the moment the session joined.
    for (auto& f : greeting_frames(r.left_terminal_open, r.right_terminal_open, r.terminal_expanded, r.expanded_side))
      session->send(std::make_shared<const std::string>(std::move(f)), false, [](bool) {});
  };
  auto up = co_await req.accept_websocket(std::move(enlist));
  // The handshake failed: a session already registered is removed before the refusal goes out.
  if (!up.session) {
    if (id) {
      std::lock_guard lk(st.registry->mutex);
      st.registry->registry.remove(*id);
    }
    co_return std::move(up.refusal);
  }
  // The reader runs on the session's own executor. This handler then answers 101 and ends.
  common::runtime::spawn(up.session->executor(), ws_reader_task(up.session));
  co_return http::empty_response(101);
}

Task<Response> terminal_ws(Request& req, const ApiState& st) {
  auto side = text_side(req);
  if (!side) co_return std::move(side).error();
  // Without a terminal module the route answers 503 after the side check.
  if (!st.terminal) co_return http::empty_response(503);
  co_return co_await st.terminal->serve(req, *side, st.cmd_tx);
}

Task<Response> set_terminal_expanded(Request& req, const ApiState& st) {
  auto body = co_await json_body<TerminalExpandBody>(req);
  if (!body) co_return std::move(body).error();
  auto side = text_side(req);
  if (!side) co_return std::move(side).error();
  ApiCmd cmd{ApiCmd::TerminalExpand{*side, body->expanded}};
  // If the client disconnects, send_unless stops waiting for queue space. The answer is OK whether
  // or not the command was queued.
  auto gone = req.watch_disconnect();
  auto tx = st.cmd_tx;
  co_await tx.send_unless(std::move(cmd), gone);  // a closed queue drops it quietly
  req.stop_watch();
  co_return http::ok_object();
}

Task<Response> set_view_mode(Request& req, const ApiState& st) {
  auto body = co_await json_body<ViewModeBody>(req);
  if (!body) co_return std::move(body).error();
  auto side = text_side(req);
  if (!side) co_return std::move(side).error();
  const auto& m = body->mode;
  // The four accepted modes; any other mode is refused before a command is built.
  if (m != "list" && m != "small" && m != "large" && m != "cards")
    co_return http::error_object(400, "bad view mode " + common::text::quoted(m));
  auto make = [&](Reply<void> r) { return ApiCmd::SetViewMode{*side, std::move(body->mode), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> set_sort(Request& req, const ApiState& st) {
  auto body = co_await json_body<SortBody>(req);
  if (!body) co_return std::move(body).error();
  auto side = text_side(req);
  if (!side) co_return std::move(side).error();
  const auto& c = body->column;
  if (c != "name" && c != "size" && c != "date")
    co_return http::error_object(400, "bad sort column " + common::text::quoted(c));
  auto make = [&](Reply<void> r) {
    return ApiCmd::SetSort{*side, std::move(body->column), body->descending, std::move(r)};
  };
  co_return co_await void_command(req, st, make);
}

Task<Response> list_operations(Request&, const ApiState&) { co_return http::json_response(200, ops_list_json()); }

Task<Response> cancel_operation(Request& req, const ApiState&) {
  // A malformed id segment is refused; a well-formed id with no such operation answers 404.
  auto id = parse_u64_segment(req.params().at(0));
  if (!id) co_return refusal(id.error());
  if (!ops_cancel(*id)) co_return http::error_object(404, fmt::format("no operation {}", *id));
  co_return http::ok_object();
}

Task<Response> list_windows(Request& req, const ApiState& st) {
  auto [tx, rx] = reply_channel<std::vector<std::string>>();
  ApiCmd cmd{ApiCmd::ListWindows{std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  co_return answer(reply, [](const std::vector<std::string>& v) {
    // The JSON is built by hand, with each name made valid UTF-8 first; for example, names a and b
    // give {"windows":["a","b"]}.
    std::string out = "{\"windows\":[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      http::append_json_string(out, common::text::utf8_lossy(v[i]));
    }
    out += "]}";
    return http::json_response(200, std::move(out));
  });
}

Task<Response> close_extra_windows(Request& req, const ApiState& st) {
  auto [tx, rx] = reply_channel<std::uint64_t>();
  ApiCmd cmd{ApiCmd::CloseExtraWindows{std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  co_return answer(reply,
                   [](std::uint64_t n) { return http::json_response(200, fmt::format("{{\"closed\":{}}}", n)); });
}

Task<Response> show_network_graph(Request& req, const ApiState& st) {
  auto body = co_await json_body<NetworkGraphBody>(req);
  if (!body) co_return std::move(body).error();
  auto make = [&](Reply<void> r) { return ApiCmd::ShowNetworkGraph{std::move(body->peers), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

}  // namespace panel_server::routes
