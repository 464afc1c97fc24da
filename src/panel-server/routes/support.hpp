#pragma once
// What the route handlers share: reading a request's parts and the round trip of a command.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/request_path.hpp"
#include "panel-server/records.hpp"
#include "panel-server/routes/handlers.hpp"

namespace panel_server::routes {

inline Response refusal(const Refusal& r) { return http::plain_text(r.status, r.text); }

// The system reads a path only up to a NUL, so such a path would name another file than the one
// asked for: it is refused before any command is built.
template <class... Texts>
std::optional<Response> refuse_nul(const Texts&... texts) {
  auto holds = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
  if ((holds(texts) || ...)) return http::error_object(400, common::path::kNulPath);
  return std::nullopt;
}

// Every path and new name a request carries is read here, before any command is built, by the same reader
// the backend maps it with (common/request_path.hpp): what no panel could take is refused.
inline std::optional<Response> refuse_path(std::string_view path, bool written = false) {
  if (auto checked = common::path::check_request_path(path, written); !checked)
    return http::error_object(400, checked.error());
  return std::nullopt;
}

inline std::optional<Response> refuse_paths(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (auto r = refuse_path(p)) return r;
  return std::nullopt;
}

inline std::optional<Response> refuse_name(std::string_view name) {
  if (auto checked = common::path::check_name(name); !checked) return http::error_object(400, checked.error());
  return std::nullopt;
}

inline std::optional<Response> refuse_nul_in(const ApiConnection& c) {
  return refuse_nul(c.key_path.value_or(""), c.remote_path.value_or(""));
}

// ---------------------------------------------------------------- extraction

template <class T>
using Extracted = common::Expected<T, Response>;

inline Extracted<PanelSide> typed_side(const Request& req, std::size_t i = 0) {
  auto s = parse_side_segment(req.params().at(i));
  if (!s) return common::err(refusal(s.error()));
  return *s;
}

// A side read as text: percent-decoded, then "left" or "right" exactly.
inline Extracted<PanelSide> text_side(const Request& req, std::string_view bad_side_text = {}) {
  auto s = side_from_str(percent_decode(req.params().at(0)));
  if (!s)
    return common::err(http::error_object(400, bad_side_text.empty() ? std::string_view(s.error()) : bad_side_text));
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
Task<std::optional<TextResult<T>>> round_trip(Request& req, const ApiState& st, ApiCmd cmd, ReplyReceiver<T> rx) {
  auto tx = st.cmd_tx;
  // A queue with room takes the command at once: the client is watched only while it waits for room.
  const auto tried = tx.try_send_or_keep(cmd);
  if (tried == common::channel::TrySend::Closed) co_return std::nullopt;
  if (tried == common::channel::TrySend::Full) {
    auto gone = req.watch_disconnect();
    const bool queued = co_await tx.send_unless(std::move(cmd), gone);
    req.stop_watch();
    if (!queued) co_return std::nullopt;
  }
  co_return co_await rx.recv();
}

template <class T, class F>
Response answer(std::optional<TextResult<T>>& reply, F&& success, unsigned failure_status = 500) {
  if (!reply) return http::empty_response(503);
  if (!*reply) return http::error_object(failure_status, reply->error());
  if constexpr (std::is_void_v<T>)
    return success();
  else
    return success(reply->value());
}

inline Response ok_answer(std::optional<TextResult<void>>& reply, unsigned failure_status = 500) {
  return answer(
      reply, [] { return http::ok_object(); }, failure_status);
}

// A command whose reply carries no value: 200 ok / `failure_status` (500) error / 503.
template <class Make>
Task<Response> void_command(Request& req, const ApiState& st, Make make, unsigned failure_status = 500) {
  auto [tx, rx] = reply_channel<void>();
  ApiCmd cmd{make(std::move(tx))};
  auto reply = co_await round_trip<void>(req, st, std::move(cmd), std::move(rx));
  co_return ok_answer(reply, failure_status);
}
// The only failure a command on the entries of a folder the page named answers: the panel shows another one.
constexpr unsigned kPanelMoved = 409;

}  // namespace panel_server::routes
