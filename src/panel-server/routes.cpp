#include "panel-server/routes.hpp"

#include <atomic>
#include <mutex>
#ifdef VARNOLT_BENCH_ROUTES
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#endif

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "panel-server/saved_connection.hpp"
#include "panel-server/media.hpp"
#include "panel-server/range.hpp"
#include "panel-server/records.hpp"
#include "panel-server/operations.hpp"
#include "panel-server/ws_session.hpp"

namespace panel_server {

using common::Task;
using http::Request;
using http::Response;
namespace bhttp = boost::beast::http;

namespace {

Response refusal(const Refusal& r) { return http::plain_text(r.status, r.text); }

// The system reads a path only up to a NUL, so such a path would name another file than the one
// asked for: it is refused before any command is built.
template <class... Texts>
std::optional<Response> refuse_nul(const Texts&... texts) {
  auto holds = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
  if ((holds(texts) || ...)) return http::error_object(400, "invalid path: it holds a NUL character");
  return std::nullopt;
}

std::optional<Response> refuse_nul_in(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (auto r = refuse_nul(p)) return r;
  return std::nullopt;
}

std::optional<Response> refuse_nul_in(const ApiConnection& c) {
  return refuse_nul(c.key_path.value_or(""), c.remote_path.value_or(""));
}

// ---------------------------------------------------------------- extraction

template <class T>
using Extracted = common::Expected<T, Response>;

Extracted<PanelSide> typed_side(const Request& req, std::size_t i = 0) {
  auto s = parse_side_segment(req.params().at(i));
  if (!s) return common::err(refusal(s.error()));
  return *s;
}

// A side read as text: percent-decoded, then "left" or "right" exactly.
Extracted<PanelSide> text_side(const Request& req, std::string_view bad_side_text = {}) {
  auto s = side_from_str(percent_decode(req.params().at(0)));
  if (!s) return common::err(http::error_object(400, bad_side_text.empty() ? std::string_view(s.error()) : bad_side_text));
  return *s;
}

template <class Body>
Task<Extracted<Body>> json_body(Request& req) {
  auto raw = co_await req.read_body(http::BodyKind::Json);
  if (!raw) co_return common::err(std::move(raw).error());
  auto body = read_body<Body>(*raw);
  if (!body) co_return common::err(refusal(refuse_json(body.error())));
  co_return std::move(body).value();
}

template <class Query>
Extracted<Query> query(const Request& req) {
  auto q = parse_query<Query>(req.query());
  if (!q) return common::err(refusal(q.error()));
  return std::move(q).value();
}

// ---------------------------------------------------------------- the command round trip

// Queues the command (waiting while the queue is full, never queuing it once the client has gone) and
// waits for the reply without a time limit. None: queue closed or reply dropped.
template <class T>
Task<std::optional<Outcome<T>>> round_trip(Request& req, const ApiState& st, ApiCmd cmd, ReplyReceiver<T> rx) {
  auto gone = req.watch_disconnect();
  auto tx = st.cmd_tx;
  const bool queued = co_await tx.send_unless(std::move(cmd), gone);
  req.stop_watch();
  if (!queued) co_return std::nullopt;
  co_return co_await rx.recv();
}

template <class T, class F>
Response answer(std::optional<Outcome<T>>& reply, F&& success, unsigned failure_status = 500) {
  if (!reply) return http::empty_response(503);
  if (!*reply) return http::error_object(failure_status, reply->error());
  if constexpr (std::is_void_v<T>) return success();
  else return success(reply->value());
}

Response ok_answer(std::optional<Outcome<void>>& reply, unsigned failure_status = 500) {
  return answer(reply, [] { return http::ok_object(); }, failure_status);
}

// A command whose reply carries no value: 200 ok / 500 error / 503.
template <class Make>
Task<Response> void_command(Request& req, const ApiState& st, Make make) {
  auto [tx, rx] = reply_channel<void>();
  ApiCmd cmd{make(std::move(tx))};
  auto reply = co_await round_trip<void>(req, st, std::move(cmd), std::move(rx));
  co_return ok_answer(reply);
}

// ---------------------------------------------------------------- handlers

Task<Response> health(Request&, const ApiState&) { co_return http::json_response(200, "{\"status\":\"ok\"}"); }

Task<Response> ws_handler(Request& req, const ApiState& st) {
  if (!req.is_websocket_upgrade()) co_return http::plain_text(400, "expected a WebSocket handshake");
  auto up = co_await req.accept_websocket();
  if (!up.session) co_return std::move(up.refusal);
  bool left, right, expanded;
  std::string side;
  {
    std::lock_guard lk(st.registry->mutex);
    st.registry->registry.insert(up.session);
    left = st.registry->registry.left_terminal_open;
    right = st.registry->registry.right_terminal_open;
    expanded = st.registry->registry.terminal_expanded;
    side = st.registry->registry.expanded_side;
  }
  auto ex = up.session->executor();
  common::runtime::spawn(ex, ws_greeting_task(up.session, left, right, expanded, std::move(side)));
  common::runtime::spawn(ex, ws_reader_task(up.session));
  co_return http::empty_response(101);
}

Task<Response> terminal_ws(Request& req, const ApiState& st) {
  auto side = text_side(req);
  if (!side) co_return std::move(side).error();
  if (!st.terminal) co_return http::empty_response(503);
  co_return co_await st.terminal->serve(req, *side, st.cmd_tx);
}

Task<Response> set_terminal_expanded(Request& req, const ApiState& st) {
  auto body = co_await json_body<TerminalExpandBody>(req);
  if (!body) co_return std::move(body).error();
  auto side = text_side(req);
  if (!side) co_return std::move(side).error();
  ApiCmd cmd{ApiCmd::TerminalExpand{*side, body->expanded}};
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
  auto id = parse_u64_segment(req.params().at(0));
  if (!id) co_return refusal(id.error());
  if (!ops_cancel(*id)) co_return http::error_object(404, fmt::format("no operation {}", *id));
  co_return http::ok_object();
}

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
    if (static_cast<unsigned char>(p[i]) == 0xC5 && i + 1 < p.size() && static_cast<unsigned char>(p[i + 1]) == 0xBF) {
      out.push_back('S');
      ++i;
    } else {
      out.push_back(p[i] >= 'a' && p[i] <= 'z' ? static_cast<char>(p[i] - 'a' + 'A') : p[i]);
    }
  }
  return out;
}

Task<Response> save_connection(Request& req, const ApiState& st) {
  auto raw = co_await req.read_body(http::BodyKind::Json);
  if (!raw) co_return std::move(raw).error();
  auto conn = read_connection_text(*raw);
  if (!conn) co_return refusal(refuse_json(conn.error()));
  if (auto r = refuse_nul_in(*conn)) co_return std::move(*r);
  if (trim_unicode_space(conn->name).empty() || trim_unicode_space(conn->host).empty())
    co_return http::error_object(400, "name and host are required");
  const auto proto = protocol_upper(conn->protocol);
  if (proto != "FTP" && proto != "SFTP" && proto != "WEBDAV")
    co_return http::error_object(400, "unknown protocol: " + conn->protocol);
  auto make = [&](Reply<void> r) { return ApiCmd::SaveConnection{std::move(*conn), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> delete_connection(Request& req, const ApiState& st) {
  auto [tx, rx] = reply_channel<void>();
  ApiCmd cmd{ApiCmd::DeleteConnection{percent_decode(req.params().at(0)), std::move(tx)}};
  auto reply = co_await round_trip<void>(req, st, std::move(cmd), std::move(rx));
  co_return ok_answer(reply, 404);
}

Task<Response> connect_to(Request& req, const ApiState& st) {
  auto body = co_await json_body<ConnectToBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul_in(body->connection)) co_return std::move(*r);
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
  co_return answer(reply, [](bool v) { return http::json_response(200, v ? "{\"value\":true}" : "{\"value\":false}"); });
}

Task<Response> set_favorites_only(Request& req, const ApiState& st) {
  auto body = co_await json_body<FavoritesOnlyBody>(req);
  if (!body) co_return std::move(body).error();
  auto make = [&](Reply<void> r) { return ApiCmd::SetFavoritesOnly{body->value, std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

// The routes that take only a typed side.
template <class Kind>
Task<Response> side_only(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto make = [&](Reply<void> r) { return Kind{*side, std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

#ifdef VARNOLT_BENCH_ROUTES
// The benchmarks' floor: POST /api/bench/state-bytes asks the next state reply to keep its bytes, and GET
// sends those bytes again through the same server without asking the panels. Built only with the
// benchmarks; a state reply that nobody asked to keep costs one atomic read.
std::mutex state_bytes_mutex;
std::shared_ptr<const std::string> state_bytes;
std::atomic<bool> keep_state_bytes{false};

void remember_state_bytes(const std::string& text) {
  if (!keep_state_bytes.exchange(false)) return;
  auto copy = std::make_shared<const std::string>(text);
  std::lock_guard lock(state_bytes_mutex);
  state_bytes = std::move(copy);
}

Task<Response> arm_state_bytes(Request&, const ApiState&) {
  keep_state_bytes = true;
  co_return http::json_response(200, "{}");
}

Task<Response> bench_state_bytes(Request&, const ApiState&) {
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(state_bytes_mutex);
    bytes = state_bytes;
  }
  if (!bytes) co_return http::json_response(404, "{}");
  co_return http::json_response(200, std::string(*bytes));
}

// The allocator's own account, for telling held caches from free memory it keeps: glibc's malloc_info
// (one <heap> per arena) and the sums of mallinfo2.
Task<Response> bench_malloc(Request&, const ApiState&) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::string xml;
  if (FILE* f = ::open_memstream(&buf, &len)) {
    (void)::malloc_info(0, f);
    std::fclose(f);
    xml.assign(buf, len);
    std::free(buf);
  }
  const auto m = ::mallinfo2();
  nlohmann::json out = {{"in_use", m.uordblks + m.hblkhd}, {"free", m.fordblks}, {"mmapped", m.hblkhd},
                        {"arena", m.arena}, {"releasable", m.keepcost}, {"info", xml}};
  co_return http::json_response(200, out.dump());
}
#endif

Task<Response> get_panel_state(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto [tx, rx] = reply_channel<ApiPanelState>();
  ApiCmd cmd{ApiCmd::ReadState{*side, std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
#ifdef VARNOLT_BENCH_ROUTES
  co_return answer(reply, [](const ApiPanelState& v) {
    auto text = to_json_text(v);
    remember_state_bytes(text);
    return http::json_response(200, std::move(text));
  });
#else
  co_return answer(reply, [](const ApiPanelState& v) { return http::json_response(200, to_json_text(v)); });
#endif
}

Task<Response> breadcrumb(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<BreadcrumbBody>(req);
  if (!body) co_return std::move(body).error();
  auto make = [&](Reply<void> r) { return ApiCmd::GoToLevel{*side, body->level, std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> enter(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<EnterBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul(body->name)) co_return std::move(*r);
  auto make = [&](Reply<void> r) { return ApiCmd::Enter{*side, std::move(body->name), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

template <class Kind>
Task<Response> tab_command(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto id = parse_u32_segment(req.params().at(1));
  if (!id) co_return refusal(id.error());
  auto make = [&](Reply<void> r) { return Kind{*side, *id, std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> delete_entries(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<DeleteBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul_in(body->paths)) co_return std::move(*r);
  auto make = [&](Reply<void> r) { return ApiCmd::Delete{*side, std::move(body->paths), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> mkdir(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<MkdirBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul(body->name)) co_return std::move(*r);
  auto make = [&](Reply<void> r) { return ApiCmd::Mkdir{*side, std::move(body->name), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> rename_entry(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<RenameBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul(body->old_path, body->new_name)) co_return std::move(*r);
  auto make = [&](Reply<void> r) {
    return ApiCmd::Rename{*side, std::move(body->old_path), std::move(body->new_name), std::move(r)};
  };
  co_return co_await void_command(req, st, make);
}

Task<Response> read_file(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto q = query<FileQuery>(req);
  if (!q) co_return std::move(q).error();
  if (auto r = refuse_nul(q->path)) co_return std::move(*r);
  auto [tx, rx] = reply_channel<ApiFileContent>();
  ApiCmd cmd{ApiCmd::ReadFile{*side, std::move(q->path), std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  co_return answer(reply, [](const ApiFileContent& v) { return http::json_response(200, to_json_text(v)); });
}

Task<Response> write_file(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto body = co_await json_body<WriteFileBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul(body->path)) co_return std::move(*r);
  auto make = [&](Reply<void> r) {
    return ApiCmd::WriteFile{*side, std::move(body->path), std::move(body->content), std::move(r)};
  };
  co_return co_await void_command(req, st, make);
}

Task<Response> stream_file(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto q = query<FileQuery>(req);
  if (!q) co_return std::move(q).error();
  if (auto r = refuse_nul(q->path)) co_return std::move(*r);
  const std::string media(media_content_type(q->path));
  std::optional<std::string> range;
  if (auto it = req.headers().find(bhttp::field::range); it != req.headers().end() && is_visible_header_value(it->value()))
    range.emplace(it->value());
  auto [tx, rx] = reply_channel<StreamData>();
  ApiCmd cmd{ApiCmd::StreamFile{*side, std::move(q->path), range, std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  auto success = [&](StreamData& data) {
    const auto len = data.total;
    Response r;
    if (data.source) {
      // The backend resolved the range itself; the bytes follow as the client takes them.
      if (!range) {
        r = Response{bhttp::status::ok, 11};
      } else if (auto br = parse_byte_range(*range, len); br && br->first == data.offset &&
                                                         br->last - br->first + 1 == data.length) {
        r = Response{bhttp::status::partial_content, 11};
        r.set(bhttp::field::content_range, fmt::format("bytes {}-{}/{}", br->first, br->last, len));
      } else {
        return http::error_object(500, "file changed while streaming");
      }
      req.stream_reply(std::move(data.source), data.length);
    } else if (!range) {
      r = Response{bhttp::status::ok, 11};
      r.body() = std::move(data.bytes);
    } else if (auto br = parse_byte_range(*range, len)) {
      // The backend read at least the asked range; a file that changed size in between may fall short.
      const auto end = data.offset + data.bytes.size();
      if (br->first < data.offset || br->last >= end) return http::error_object(500, "file changed while streaming");
      r = Response{bhttp::status::partial_content, 11};
      r.set(bhttp::field::content_range, fmt::format("bytes {}-{}/{}", br->first, br->last, len));
      r.body() = data.bytes.substr(br->first - data.offset, br->last - br->first + 1);
    } else {
      r = Response{bhttp::status::range_not_satisfiable, 11};
      r.set(bhttp::field::content_range, fmt::format("bytes */{}", len));
      return r;
    }
    r.set(bhttp::field::content_type, media);
    r.set(bhttp::field::accept_ranges, "bytes");
    return r;
  };
  co_return answer(reply, success);
}

Task<Response> upload_file(Request& req, const ApiState& st) {
  auto side = typed_side(req);
  if (!side) co_return std::move(side).error();
  auto q = query<UploadQuery>(req);
  if (!q) co_return std::move(q).error();
  if (auto r = refuse_nul(q->path)) co_return std::move(*r);
  // The body is read while the backend writes it, so an upload costs a few pieces of memory whatever its
  // size or encoding; the body's own refusals still come before the write's answer.
  auto body = req.start_upload();
  if (!body) co_return std::move(body).error();
  auto [tx, rx] = reply_channel<void>();
  ApiCmd cmd{ApiCmd::UploadFile{*side, std::move(q->path), {}, std::move(tx), std::move(*body)}};
  auto cmd_tx = st.cmd_tx;
  const bool queued = co_await cmd_tx.send(std::move(cmd));
  std::optional<Outcome<void>> reply;
  if (queued) {
    co_await req.feed_upload();
    reply = co_await rx.recv();
  }
  if (auto refused = req.finish_upload()) co_return std::move(*refused);
  co_return ok_answer(reply);
}

Task<Response> open_viewer(Request& req, const ApiState& st) {
  auto body = co_await json_body<OpenViewerBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul(body->path)) co_return std::move(*r);
  const std::string side = percent_decode(req.params().at(0));
  if (side != "left" && side != "right") co_return http::error_object(400, "bad side");
  std::string mode = body->mode.value_or("view");
  if (mode != "view" && mode != "edit") co_return http::error_object(400, "bad mode " + common::text::quoted(mode));
  // This server's own hub (the process-wide notifier holds the same one in the app).
  if (st.registry) Notifier(st.registry).viewer_opened(side, body->path, mode);
  else if (auto n = notifier()) n->viewer_opened(side, body->path, mode);
  co_return http::ok_object();
}

Task<Response> open_native(Request& req, const ApiState& st) {
  auto body = co_await json_body<OpenNativeBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul(body->path)) co_return std::move(*r);
  auto side = text_side(req);
  if (!side) co_return std::move(side).error();
  auto make = [&](Reply<void> r) { return ApiCmd::OpenNative{*side, std::move(body->path), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Task<Response> list_windows(Request& req, const ApiState& st) {
  auto [tx, rx] = reply_channel<std::vector<std::string>>();
  ApiCmd cmd{ApiCmd::ListWindows{std::move(tx)}};
  auto reply = co_await round_trip(req, st, std::move(cmd), std::move(rx));
  co_return answer(reply, [](const std::vector<std::string>& v) {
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
  co_return answer(reply, [](std::uint64_t n) { return http::json_response(200, fmt::format("{{\"closed\":{}}}", n)); });
}

Task<Response> show_network_graph(Request& req, const ApiState& st) {
  auto body = co_await json_body<NetworkGraphBody>(req);
  if (!body) co_return std::move(body).error();
  auto make = [&](Reply<void> r) { return ApiCmd::ShowNetworkGraph{std::move(body->peers), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

template <class Kind>
Task<Response> transfer(Request& req, const ApiState& st) {
  auto dst = typed_side(req);
  if (!dst) co_return std::move(dst).error();
  auto body = co_await json_body<TransferBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto r = refuse_nul_in(body->paths)) co_return std::move(*r);
  auto make = [&](Reply<void> r) { return Kind{body->src_side, *dst, std::move(body->paths), std::move(r)}; };
  co_return co_await void_command(req, st, make);
}

Response asset(std::string_view content_type, std::string_view cache, std::string body) {
  Response r{bhttp::status::ok, 11};
  r.set(bhttp::field::content_type, content_type);
  r.set(bhttp::field::cache_control, cache);
  r.body() = std::move(body);
  return r;
}

Task<Response> webui_index(Request&, const ApiState& st) {
  co_return asset("text/html; charset=utf-8", "no-store", webui_page(*st.webui_css, *st.webui_js));
}
Task<Response> webui_bundle(Request&, const ApiState& st) {
  co_return asset("application/javascript; charset=utf-8", "public, max-age=3600", *st.webui_js);
}
Task<Response> webui_style(Request&, const ApiState& st) {
  co_return asset("text/css; charset=utf-8", "public, max-age=3600", *st.webui_css);
}

// Decodes one UTF-8 code point at s[i] (advancing i); U+FFFD for a malformed byte.
char32_t next_cp(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  if (n < 0 || i + static_cast<std::size_t>(n) >= s.size() + (n == 0 ? 1 : 0)) {
    ++i;
    return n == 0 ? b : 0xFFFD;
  }
  char32_t cp = n == 0 ? b : (b & (0x3F >> n));
  for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(n) + 1;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

using Protect = void (*)(Response&);

// Adds the protective headers to every answer of a route, its refusals included.
Task<Response> protected_call(Task<Response> (*f)(Request&, const ApiState&), Protect protect, Request& req,
                              std::shared_ptr<const ApiState> state) {
  auto reply = co_await f(req, *state);
  protect(reply);
  co_return reply;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_white_space(next_cp(s, j))) break;
    start = j;
  }
  std::size_t end = start, i = start;
  while (i < s.size()) {
    const char32_t cp = next_cp(s, i);
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::string webui_page(std::string_view css, std::string_view js) {
  std::string out;
  out.reserve(css.size() + js.size() + 512);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n";
  out += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "  <title>Varnolt \u2014 Web UI</title>\n  <style>";
  out += common::text::utf8_lossy(css);
  out += "</style>\n</head>\n<body>\n  <div id=\"root\"></div>\n  <script>";
  out += common::text::utf8_lossy(js);
  out += "</script>\n</body>\n</html>";
  return out;
}

std::shared_ptr<http::Router> build_routes(std::shared_ptr<const ApiState> state, bool web_ui) {
  auto router = std::make_shared<http::Router>();
  using F = Task<Response> (*)(Request&, const ApiState&);
  auto add = [&](bhttp::verb m, std::string_view pattern, F f) {
    router->add(m, pattern, [state, f](Request& req) { return f(req, *state); });
  };
  auto add_protected = [&](bhttp::verb m, std::string_view pattern, F f, Protect protect) {
    router->add(m, pattern, [state, f, protect](Request& req) { return protected_call(f, protect, req, state); });
  };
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
  add(POST, "/api/panel/{side}/home", side_only<ApiCmd::GoHome>);
  add(GET, "/api/panel/{side}/state", get_panel_state);
#ifdef VARNOLT_BENCH_ROUTES
  add(GET, "/api/bench/state-bytes", bench_state_bytes);
  add(POST, "/api/bench/state-bytes", arm_state_bytes);
  add(GET, "/api/bench/malloc", bench_malloc);
#endif
  add(POST, "/api/panel/{side}/breadcrumb", breadcrumb);
  add(POST, "/api/panel/{side}/enter", enter);
  add(POST, "/api/panel/{side}/up", side_only<ApiCmd::GoUp>);
  add(POST, "/api/panel/{side}/back", side_only<ApiCmd::GoBack>);
  add(POST, "/api/panel/{side}/forward", side_only<ApiCmd::GoForward>);
  add(POST, "/api/panel/{side}/tabs/add", side_only<ApiCmd::AddTab>);
  add(POST, "/api/panel/{side}/tabs/{id}/close", tab_command<ApiCmd::CloseTab>);
  add(POST, "/api/panel/{side}/tabs/{id}/activate", tab_command<ApiCmd::SwitchTab>);
  add(POST, "/api/panel/{side}/delete", delete_entries);
  add(POST, "/api/panel/{side}/mkdir", mkdir);
  add(POST, "/api/panel/{side}/rename", rename_entry);
  add_protected(GET, "/api/panel/{side}/file", read_file, http::protect_content);
  add(PUT, "/api/panel/{side}/file", write_file);
  add_protected(GET, "/api/panel/{side}/file/stream", stream_file, http::protect_content);
  add(POST, "/api/panel/{side}/upload", upload_file);
  add_protected(POST, "/api/panel/{side}/view", open_viewer, http::protect_content);
  add(POST, "/api/panel/{side}/open-native", open_native);
  add(GET, "/api/windows", list_windows);
  add(POST, "/api/windows/close-extra", close_extra_windows);
  add(POST, "/api/network/graph", show_network_graph);
  add(POST, "/api/panel/{dst_side}/copy", transfer<ApiCmd::Copy>);
  add(POST, "/api/panel/{dst_side}/move", transfer<ApiCmd::MoveEntries>);
  if (web_ui) {
    add_protected(GET, "/", webui_index, http::protect_page);
    add_protected(GET, "/webui/bundle.js", webui_bundle, http::protect_page);
    add_protected(GET, "/webui/style.css", webui_style, http::protect_page);
  }
  return router;
}

}  // namespace panel_server
