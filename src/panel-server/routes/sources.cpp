/*
 * Handles the source routes: drives, source activation, saved connections, connecting, and
 * favourites. Most routes relay one command to the backend. save_connection checks the raw JSON in
 * a fixed order: parse, NUL bytes, fields, then non-blank name and host. After that, the protocol
 * must appear in `st.protocols` once upper-cased by `protocol_upper`, and a WebDAV host may not
 * name this server. `trim_unicode_space`, declared in routes.hpp, is defined at the end as a thin
 * wrapper.
 */
#include "panel-server/routes/handlers.hpp"

#include <algorithm>

#include "common/own_server.hpp"
#include "common/text.hpp"

#include "panel-server/routes/support.hpp"
#include "panel-server/saved_connection.hpp"

namespace panel_server::routes {

Task<Response> get_drives(Request& req, const ApiState& st) {
  auto [tx, rx] = reply_channel<std::vector<ApiDrive>>();
  ApiCmd cmd{ApiCmd::GetDrives{std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  co_return answer(reply, [](const std::vector<ApiDrive>& v) { return http::json_response(200, to_json_text(v)); });
}

Task<Response> activate_source(Request& req, const ApiState& st) {
  auto body = co_await json_body<ActivateBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul(body->key)) co_return std::move(*r);
  auto side = text_side(req);
  if (!side) co_return std::move(side).error();
  // A key that is a path opens a folder of this disk: read as such a path is on every route.
  if (body->key.starts_with('/')) {
    if (auto read = common::path::read_request_path(body->key, common::path::Reading::disk); !read)
      co_return http::error_object(400, read.error());
  }
  auto make = [&](Reply<void> r) { return ApiCmd::ActivateSource{*side, std::move(body->key), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> get_connections(Request& req, const ApiState& st) {
  auto [tx, rx] = reply_channel<std::vector<ApiConnection>>();
  ApiCmd cmd{ApiCmd::GetConnections{std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  co_return answer(reply,
                   [](const std::vector<ApiConnection>& v) { return http::json_response(200, to_json_text(v)); });
}

// Upper-casing for the protocol check: ASCII plus the one non-ASCII letter whose capital is one of the
// letters of "FTP", "SFTP" and "WEBDAV" (U+017F, long s).
std::string protocol_upper(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // The `i + 1` check means a trailing lone 0xC5 byte is copied as is.
    if (static_cast<unsigned char>(p[i]) == 0xC5 && i + 1 < p.size() && static_cast<unsigned char>(p[i + 1]) == 0xBF) {
      out.push_back('S');
      ++i;
    } else {
      // Only ASCII a to z change; every other byte is copied. For example, "sftp" gives "SFTP",
      // and so does "ſftp".
      out.push_back(p[i] >= 'a' && p[i] <= 'z' ? static_cast<char>(p[i] - 'a' + 'A') : p[i]);
    }
  }
  return out;
}

Task<Response> save_connection(Request& req, const ApiState& st) {
  // The body is read raw rather than through json_body, and read_connection_text parses it; its
  // errors are answered through refuse_json.
  auto raw = co_await req.read_body(http::BodyKind::Json);
  if (!raw) co_return std::move(raw).error();
  auto conn = read_connection_text(*raw);
  if (!conn) co_return refusal(refuse_json(conn.error()));
  if (auto r = refuse_nul_in(*conn)) co_return std::move(*r);
  if (auto fields = check_connection_fields(*conn); !fields) co_return http::error_object(400, fields.error());
  // Blank counts as missing, so a name of only spaces is refused as "required".
  if (trim_unicode_space(conn->name).empty() || trim_unicode_space(conn->host).empty())
    co_return http::error_object(400, "name and host are required");
  const auto proto = protocol_upper(conn->protocol);
  // The match against the registry's list is exact after upper-casing; the message quotes the
  // protocol as sent.
  if (std::find(st.protocols.begin(), st.protocols.end(), proto) == st.protocols.end())
    co_return http::error_object(400, "unknown protocol: " + conn->protocol);
  // This check runs only for WebDAV, after the protocol is known.
  if (proto == "WEBDAV" && common::own_server::names_this_server(conn->host))
    co_return http::error_object(400, std::string(common::own_server::kRefusal));
  auto make = [&](Reply<void> r) { return ApiCmd::SaveConnection{std::move(*conn), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> delete_connection(Request& req, const ApiState& st) {
  auto [tx, rx] = reply_channel<void>();
  // The connection name is the percent-decoded path segment; delete_connection passes 404 to
  // ok_answer.
  ApiCmd cmd{ApiCmd::DeleteConnection{percent_decode(req.params().at(0)), std::move(tx)}};
  auto reply = co_await round_trip<void>(req, st, std::move(cmd), std::move(rx));
  co_return ok_answer(reply, 404);
}

Task<Response> connect_to(Request& req, const ApiState& st) {
  auto body = co_await json_body<ConnectToBody>(req);
  if (!body) co_return std::move(body).error();
  // Only NUL bytes and the field check apply here, with the side taken from the body rather than
  // the path.
  if (auto r = refuse_nul_in(body->connection)) co_return std::move(*r);
  if (auto fields = check_connection_fields(body->connection); !fields)
    co_return http::error_object(400, fields.error());
  auto make = [&](Reply<void> r) { return ApiCmd::ConnectTo{body->side, std::move(body->connection), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> toggle_favorite(Request& req, const ApiState& st) {
  auto body = co_await json_body<ToggleFavoriteBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul(body->path)) co_return std::move(*r);
  auto make = [&](Reply<void> r) { return ApiCmd::ToggleFavorite{std::move(body->path), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> get_favorites_only(Request& req, const ApiState& st) {
  auto [tx, rx] = reply_channel<bool>();
  ApiCmd cmd{ApiCmd::GetFavoritesOnly{std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  // The reply is either of two fixed JSON texts.
  co_return answer(reply,
                   [](bool v) { return http::json_response(200, v ? "{\"value\":true}" : "{\"value\":false}"); });
}

Task<Response> set_favorites_only(Request& req, const ApiState& st) {
  auto body = co_await json_body<FavoritesOnlyBody>(req);
  if (!body) co_return std::move(body).error();
  auto make = [&](Reply<void> r) { return ApiCmd::SetFavoritesOnly{body->value, std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

}  // namespace panel_server::routes

namespace panel_server {

// Wraps common::text::trim_unicode.
std::string_view trim_unicode_space(std::string_view s) { return common::text::trim_unicode(s); }

}  // namespace panel_server
