#pragma once
// The handlers of the route table, one file per route group. Each answers one request with the server's
// shared state; refusals are answers too.
#include "panel-server/routes.hpp"

namespace panel_server::routes {

using common::Task;
using http::Request;
using http::Response;

using Handler = Task<Response>(Request& req, const ApiState& st);

// The interface: health, events, terminals, view settings, operations, windows.
Handler health, ws_handler, terminal_ws, set_terminal_expanded, set_view_mode, set_sort, list_operations,
    cancel_operation, list_windows, close_extra_windows, show_network_graph;

// Sources: drives, saved connections, favourites.
Handler get_drives, activate_source, get_connections, save_connection, delete_connection, connect_to, toggle_favorite,
    get_favorites_only, set_favorites_only;

// Navigation and the panel's state.
Handler get_panel_state, breadcrumb, enter;
template <class Kind>
Task<Response> side_only(Request& req, const ApiState& st);
template <class Kind>
Task<Response> tab_command(Request& req, const ApiState& st);

// Entries and their content.
Handler delete_entries, mkdir, rename_entry, read_file, write_file, stream_file, upload_file, open_viewer, open_native;
template <class Kind>
Task<Response> transfer(Request& req, const ApiState& st);

// The web interface's page, script and style sheet.
Handler webui_index, webui_bundle, webui_style;

}  // namespace panel_server::routes
