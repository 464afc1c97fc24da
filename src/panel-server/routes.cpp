/*
 * Builds the router for the panel API. Each route pairs a verb and a path pattern with a handler
 * from the routes namespace, bound to the shared, read-only ApiState. Most routes go through
 * `add`. The routes that hand back file content or the web interface go through `add_protected`,
 * which runs a header-setting function over whatever the handler answers. The three web-interface
 * routes are registered only when `web_ui` is set, after all API routes.
 */
#include "panel-server/routes.hpp"

#include "panel-server/routes/handlers.hpp"

namespace panel_server {

using common::Task;
using http::Request;
using http::Response;
namespace bhttp = boost::beast::http;

namespace {

using Protect = void (*)(Response&);

// Adds the protective headers to every answer of a route, its refusals included.
Task<Response> protected_call(Task<Response> (*f)(Request&, const ApiState&), Protect protect, Request& req,
                              std::shared_ptr<const ApiState> state) {
  // The handler runs to completion first, so `protect` sees its final reply, whether success or
  // refusal. `state` is held by value in this coroutine's frame, so the ApiState outlives the
  // awaited call even if the router is dropped meanwhile.
  auto reply = co_await f(req, *state);
  protect(reply);
  co_return reply;
}

}  // namespace

// The registration order below is the order the header promises: 41 API routes, then the
// web-interface routes.
std::shared_ptr<http::Router> build_routes(std::shared_ptr<const ApiState> state, bool web_ui) {
  using namespace routes;
  auto router = std::make_shared<http::Router>();
  using F = Task<Response> (*)(Request&, const ApiState&);
  // The lambda captures `router` and `state` by reference, but each route closure copies `state`
  // and `f`. The closures therefore stay valid after build_routes returns, and every closure
  // shares ownership of the one ApiState.
  auto add = [&](bhttp::verb m, std::string_view pattern, F f) {
    router->add(m, pattern, [state, f](Request& req) { return f(req, *state); });
  };
  auto add_protected = [&](bhttp::verb m, std::string_view pattern, F f, Protect protect) {
    // `state` is passed on by shared pointer rather than dereferenced, so protected_call keeps it
    // alive across its suspension.
    router->add(m, pattern, [state, f, protect](Request& req) { return protected_call(f, protect, req, state); });
  };
  // Short names for the four verbs the table uses.
  const auto GET = bhttp::verb::get, POST = bhttp::verb::post, PUT = bhttp::verb::put, DEL = bhttp::verb::delete_;
  add(GET, "/api/health", health);
  add(GET, "/api/ws", ws_handler);
  add(GET, "/api/panel/{side}/terminal/ws", terminal_ws);
  add(POST, "/api/panel/{side}/terminal/expand", set_terminal_expanded);
  add(POST, "/api/panel/{side}/view-mode", set_view_mode);
  add(POST, "/api/panel/{side}/sort", set_sort);
  add(GET, "/api/operations", list_operations);
  add(POST, "/api/operations/{id}/cancel", cancel_operation);
  add(GET, "/api/drives", get_drives);
  add(POST, "/api/panel/{side}/activate", activate_source);
  add(GET, "/api/connections", get_connections);
  add(POST, "/api/connections", save_connection);
  add(DEL, "/api/connections/{name}", delete_connection);
  add(POST, "/api/connect", connect_to);
  add(POST, "/api/favorites/toggle", toggle_favorite);
  add(GET, "/api/favorites/only", get_favorites_only);
  add(POST, "/api/favorites/only", set_favorites_only);
  // The side_only and tab_command kinds used here are the ones explicitly instantiated in
  // navigation.cpp; a new kind needs an instantiation there as well.
  add(POST, "/api/panel/{side}/home", side_only<ApiCmd::GoHome>);
  add(GET, "/api/panel/{side}/state", get_panel_state);
  add(POST, "/api/panel/{side}/breadcrumb", breadcrumb);
  add(POST, "/api/panel/{side}/enter", enter);
  add(POST, "/api/panel/{side}/up", side_only<ApiCmd::GoUp>);
  add(POST, "/api/panel/{side}/back", side_only<ApiCmd::GoBack>);
  add(POST, "/api/panel/{side}/forward", side_only<ApiCmd::GoForward>);
  add(POST, "/api/panel/{side}/tabs/add", side_only<ApiCmd::AddTab>);
  // In these two patterns `{id}` is the second path parameter, which tab_command reads with
  // `params().at(1)`.
  add(POST, "/api/panel/{side}/tabs/{id}/close", tab_command<ApiCmd::CloseTab>);
  add(POST, "/api/panel/{side}/tabs/{id}/activate", tab_command<ApiCmd::SwitchTab>);
  add(POST, "/api/panel/{side}/delete", delete_entries);
  add(POST, "/api/panel/{side}/mkdir", mkdir);
  add(POST, "/api/panel/{side}/rename", rename_entry);
  // Of the three routes that return file content, all get `protect_content`; the PUT that writes a
  // file does not.
  add_protected(GET, "/api/panel/{side}/file", read_file, http::protect_content);
  add(PUT, "/api/panel/{side}/file", write_file);
  add_protected(GET, "/api/panel/{side}/file/stream", stream_file, http::protect_content);
  add(POST, "/api/panel/{side}/upload", upload_file);
  add_protected(POST, "/api/panel/{side}/view", open_viewer, http::protect_content);
  add(POST, "/api/panel/{side}/open-native", open_native);
  add(GET, "/api/windows", list_windows);
  add(POST, "/api/windows/close-extra", close_extra_windows);
  add(POST, "/api/network/graph", show_network_graph);
  // The destination side is the path parameter here; transfer takes the source side from the
  // request body.
  add(POST, "/api/panel/{dst_side}/copy", transfer<ApiCmd::Copy>);
  add(POST, "/api/panel/{dst_side}/move", transfer<ApiCmd::MoveEntries>);
  // The page, script and style routes all get `protect_page` rather than `protect_content`.
  if (web_ui) {
    add_protected(GET, "/", webui_index, http::protect_page);
    add_protected(GET, "/webui/bundle.js", webui_bundle, http::protect_page);
    add_protected(GET, "/webui/style.css", webui_style, http::protect_page);
  }
  return router;
}

}  // namespace panel_server
