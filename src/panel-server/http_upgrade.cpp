// The WebSocket handshake on a connection: checked here so every refusal gets its reason, then accepted,
// and the connection handed over to a session.
#include "panel-server/http_server_impl.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sstream>

#include "panel-server/ws_session.hpp"

namespace panel_server::http::detail {

namespace {

// Checks a WebSocket handshake the way the library does, so that every refusal is answered here: a 400
// with the library's reason (the library itself answers a wrong version with 426, and names itself).
std::optional<beast::websocket::error> handshake_fault(const bhttp::request_parser<bhttp::buffer_body>& parser) {
  using beast::websocket::error;
  const auto& req = parser.get();
  if (req.version() != 11) return error::bad_http_version;
  if (req.method() != bhttp::verb::get) return error::bad_method;
  if (req.find(bhttp::field::host) == req.end()) return error::no_host;
  auto connection = req.find(bhttp::field::connection);
  if (connection == req.end()) return error::no_connection;
  if (!bhttp::token_list{connection->value()}.exists("upgrade")) return error::no_connection_upgrade;
  auto upgrade = req.find(bhttp::field::upgrade);
  if (upgrade == req.end()) return error::no_upgrade;
  if (!bhttp::token_list{upgrade->value()}.exists("websocket")) return error::no_upgrade_websocket;
  auto key = req.find(bhttp::field::sec_websocket_key);
  if (key == req.end()) return error::no_sec_key;
  if (key->value().size() > beast::websocket::detail::sec_ws_key_type::static_capacity) return error::bad_sec_key;
  auto version = req.find(bhttp::field::sec_websocket_version);
  if (version == req.end()) return error::no_sec_version;
  if (version->value() != "13") return error::bad_sec_version;
  return std::nullopt;
}
}  // namespace

common::Task<UpgradeResult> RequestImpl::accept_websocket(BeforeOpen before_open) {
  if (auto fault = handshake_fault(parser_)) {
    UpgradeResult refused;
    refused.refusal = empty_response(400);
    refused.refusal.body() = beast::websocket::make_error_code(*fault).message();
    if (*fault == beast::websocket::error::bad_sec_version)
      refused.refusal.set(bhttp::field::sec_websocket_version, "13");
    must_close = true;
    co_return refused;
  }
  // The session takes the connection's place in the count until it ends.
  auto server = conn_.server_;
  server->open_connections.fetch_add(1);
  std::shared_ptr<void> slot(nullptr, [server](void*) { server->open_connections.fetch_sub(1); });
  upgraded_ = true;
  conn_.moved_ = true;
  conn_.stream_.expires_never();  // the WebSocket keeps its own time limits
  ws::Session::Stream stream(ws::ServerStream(std::move(conn_.stream_)));
  bhttp::request<bhttp::empty_body> req;
  req.base() = parser_.get().base();
  // Frames sent right behind the handshake were read with it: the handshake is given again with them.
  std::string received;
  if (conn_.buffer_.size() != 0) {
    std::ostringstream head;
    head << req.base();
    received = head.str() + beast::buffers_to_string(conn_.buffer_.data());
    conn_.buffer_.consume(conn_.buffer_.size());
  }
  auto session = std::make_shared<ws::Session>(std::move(stream), conn_.server_->options.ws_full_timeout,
                                               ws::Session::Opening::held);
  session->hold_slot(std::move(slot));
  std::weak_ptr<ws::Session> weak = session;
  conn_.worker_.track(weak, [weak] {
    if (auto s = weak.lock()) s->close();
  });
  if (before_open) before_open(session);
  const auto ec = co_await session->accept(std::move(req), std::move(received));
  UpgradeResult result;
  if (ec) {
    session->close();
    co_return result;
  }
  session->open();
  result.session = std::move(session);
  co_return result;
}

}  // namespace panel_server::http::detail
