#pragma once
// What a route handler sees of one request: the method, the path and its matched segments, the headers,
// and the body, which the handler reads itself (so a refused path segment answers before any body is read).
#include <atomic>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/runtime.hpp"
#include "panel-server/body_source.hpp"
#include "panel-server/http_reply.hpp"
#include "panel-server/upload_body.hpp"

namespace panel_server::ws {
class Session;
}

namespace panel_server::http {

// Body limits of the server: JSON bodies 2 MiB, raw bodies 512 MiB (both after content decoding).
inline constexpr std::size_t kJsonLimit = 2'097'152;
inline constexpr std::size_t kRawLimit = 536'870'912;

enum class BodyKind { Json, Raw };

// A refusal is the ready answer (400, 413) in the framework's plain-text form.
using BodyResult = common::Expected<std::string, Response>;

// Not an aggregate on purpose: g++ 12 mishandles aggregates returned through co_await.
struct UpgradeResult {
  UpgradeResult() = default;
  explicit UpgradeResult(std::shared_ptr<ws::Session> s) : session(std::move(s)) {}
  std::shared_ptr<ws::Session> session;  // none when the handshake failed
  Response refusal;                      // then the answer to give: 400 with the reason
};

// Called with the session before the handshake is answered. What it sends is written right after the
// handshake, in order, and a client that sees the socket open misses nothing sent from then on.
using BeforeOpen = std::function<void(const std::shared_ptr<ws::Session>&)>;

class Request {
 public:
  virtual ~Request() = default;

  bhttp::verb method() const { return method_; }
  std::string_view target() const { return target_; }
  std::string_view path() const { return path_; }
  std::string_view query() const { return query_; }  // after "?", empty when none
  const bhttp::fields& headers() const { return *headers_; }
  // The raw (undecoded) path segments that matched the route's {name} placeholders, in order.
  const std::vector<std::string_view>& params() const { return params_; }

  // Reads the whole body under the kind's limit and rules (JSON content type, the 413 texts, decoding).
  virtual common::Task<BodyResult> read_body(BodyKind kind) = 0;
  // A raw body for a writer on another thread. start_upload makes the checks that need no body bytes (the
  // 413 of a Content-Length over the limit, an unknown content encoding) and gives the body to hand over;
  // feed_upload then reads the connection into it; finish_upload, once the writer has answered, gives the
  // refusal the body itself earned (cut, over the limit, not decodable), if any.
  virtual common::Expected<std::unique_ptr<UploadBody>, Response> start_upload() = 0;
  virtual common::Task<void> feed_upload() = 0;
  virtual std::optional<Response> finish_upload() = 0;
  // Performs the WebSocket handshake; afterwards the connection belongs to the session.
  virtual common::Task<UpgradeResult> accept_websocket(BeforeOpen before_open) = 0;
  bool upgraded() const { return upgraded_; }
  bool is_websocket_upgrade() const { return websocket_upgrade_; }

  // Watches the connection while the handler waits for room in the command queue; the flag turns true
  // when the client goes away. Stop it before waiting on anything else.
  virtual std::shared_ptr<std::atomic<bool>> watch_disconnect() = 0;
  virtual void stop_watch() = 0;

  // The reply's body comes from `source` instead: exactly `length` bytes, announced as the Content-Length.
  // A source that fails or falls short cuts the connection, so the client never takes a part for the whole.
  void stream_reply(std::shared_ptr<BodySource> source, std::uint64_t length) {
    body_source_ = std::move(source);
    body_length_ = length;
  }
  const std::shared_ptr<BodySource>& body_source() const { return body_source_; }
  std::uint64_t body_length() const { return body_length_; }

  // The reply's body is these texts one after another, sent as they are: a large text that many replies
  // share is written from where it is held, never copied into each reply. The Content-Length is their sum.
  using SharedText = std::shared_ptr<const std::string>;
  void shared_reply(std::vector<SharedText> pieces) { body_pieces_ = std::move(pieces); }
  const std::vector<SharedText>& body_pieces() const { return body_pieces_; }

 protected:
  bhttp::verb method_ = bhttp::verb::unknown;
  std::string target_;
  std::string_view path_, query_;
  const bhttp::fields* headers_ = nullptr;
  std::vector<std::string_view> params_;
  bool upgraded_ = false;
  bool websocket_upgrade_ = false;
  std::shared_ptr<BodySource> body_source_;
  std::uint64_t body_length_ = 0;
  std::vector<SharedText> body_pieces_;

  friend class Router;
};

}  // namespace panel_server::http
