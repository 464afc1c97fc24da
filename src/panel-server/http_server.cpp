// The HTTP server: its listening socket and accept loop, the worker threads the connections run on, the
// check of who may call, and each connection's requests: the head, the body (whole, or fed to an upload as
// it comes) and the reply (whole, from shared pieces, or streamed from a source). The WebSocket handshake,
// which alone costs more to compile than all of this, is in http_upgrade.cpp.
#include "panel-server/http_server.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <mutex>

#include "common/error.hpp"

#include "common/text.hpp"
#include "panel-server/http_body.hpp"
#include "panel-server/http_server_impl.hpp"

namespace panel_server::http {

using detail::Connection;
using detail::Worker;

// ---------------------------------------------------------------- peer check

namespace {

// A large reply leaves free memory in the malloc arena of each thread that made or freed its parts (a
// body freed on this worker, the pieces a remote read passed through, a listing built on the blocking
// pool); glibc keeps such memory for reuse rather than giving it back, so after a large reply the arenas
// are trimmed, at most once a second so a stream of large replies pays for it rarely. A reply inside that
// second asks for one trim at its end, or the last burst of large replies would stay held for good.
std::atomic<std::int64_t> last_trim{0};
std::atomic<bool> trim_pending{false};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::uint64_t kLargeReply = 1 << 20;

// How much of a streamed file is read and held back until its source agrees it did not change.
constexpr std::uint64_t kHeldTail = 64 * 1024;

}  // namespace

namespace detail {

void trim_after_large_reply(std::uint64_t bytes, const asio::any_io_executor& executor) {
  static constexpr std::int64_t kInterval = 1000;
  if (bytes < kLargeReply) return;
  const auto now = now_ms();
  auto last = last_trim.load(std::memory_order_relaxed);
  if (now - last >= kInterval && last_trim.compare_exchange_strong(last, now)) {
    ::malloc_trim(0);
    return;
  }
  if (trim_pending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(kInterval));
  timer->async_wait([timer](const boost::system::error_code&) {
    last_trim.store(now_ms());
    trim_pending.store(false);
    ::malloc_trim(0);
  });
}

// A large body is freed here, on a worker thread, into that thread's arena.
void release_large_body(Response& res, const asio::any_io_executor& executor) {
  const auto size = res.body().size();
  if (size < kLargeReply) return;
  std::string().swap(res.body());
  trim_after_large_reply(size, executor);
}

}  // namespace detail

void trim_after_large(std::uint64_t bytes, const asio::any_io_executor& executor) {
  detail::trim_after_large_reply(bytes, executor);
}

namespace {

bool host_allowed(std::string_view host, std::uint16_t port) {
  const std::string h = common::text::ascii_lower(host);
  std::string p(1, ':');  // not ":" + ...: g++ 12 warns falsely (-Wrestrict) on that
  p += std::to_string(port);
  const std::string_view hv = h;
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (hv.starts_with(name) && hv.substr(name.size()) == p) return true;
    if (port == 80 && hv == name) return true;
  }
  return false;
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
  const std::string o = common::text::ascii_lower(origin);
  constexpr std::string_view scheme = "http://";
  if (o.substr(0, scheme.size()) != scheme) return false;
  return host_allowed(std::string_view(o).substr(scheme.size()), port);
}

}  // namespace

bool peer_allowed(const bhttp::fields& headers, bhttp::verb method, bool is_upgrade, std::uint16_t port) {
  auto host = headers.find(bhttp::field::host);
  if (host == headers.end() || !host_allowed(host->value(), port)) return false;
  const bool changes_state =
      method == bhttp::verb::post || method == bhttp::verb::put || method == bhttp::verb::delete_ || is_upgrade;
  if (!changes_state) return true;
  for (auto it = headers.find(bhttp::field::origin); it != headers.end() && it->name() == bhttp::field::origin; ++it)
    if (!origin_allowed(it->value(), port)) return false;
  return true;
}

std::size_t connection_cap(std::size_t descriptor_limit) {
  const std::size_t quarter = descriptor_limit / 4;
  const std::size_t cap = descriptor_limit > quarter + 16 ? descriptor_limit - quarter : 16;
  return std::min<std::size_t>(cap, 1 << 16);
}

// ---------------------------------------------------------------- workers

namespace {
// Stopped workers keep their io_context for the life of the process: handlers of other threads (a reply
// for a request that was cut off) may still be posted to it, and must find it there.
std::mutex g_retired_mutex;
std::vector<std::shared_ptr<void>>* g_retired = new std::vector<std::shared_ptr<void>>();

// The status for a request head that failed to read; 0 when the client just went away or timed out.
unsigned head_refusal(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return 0;
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::end_of_stream:
    case bhttp::error::partial_message:
    case bhttp::error::need_more:
    case bhttp::error::need_buffer:
    case bhttp::error::short_read:
    case bhttp::error::stale_parser: return 0;
    case bhttp::error::header_limit: return 431;
    default: return 400;
  }
}

// A request body must be framed one way: a Transfer-Encoding that does not end in chunked leaves its
// length unknown (the parser already refuses it next to a Content-Length).
bool framing_ok(const bhttp::request_parser<bhttp::buffer_body>& parser) {
  const auto& h = parser.get().base();
  if (h.find(bhttp::field::transfer_encoding) == h.end()) return true;
  return parser.chunked();
}

// A request names one Host (RFC 9112, 3.2): with two, the guard and a later reader could each take another.
bool one_host(const bhttp::request_parser<bhttp::buffer_body>& parser) {
  const auto [first, last] = parser.get().base().equal_range(bhttp::field::host);
  return first == last || std::next(first) == last;
}

bool expects_continue(const bhttp::fields& h) {
  auto it = h.find(bhttp::field::expect);
  return it != h.end() && beast::iequals(it->value(), "100-continue");
}

}  // namespace

namespace detail {

RequestImpl::RequestImpl(Connection& conn, bhttp::request_parser<bhttp::buffer_body>& parser)
    : conn_(conn), parser_(parser) {
  const auto& msg = parser.get();
  method_ = msg.method();
  target_ = std::string(msg.target());
  const std::string_view t = target_;
  const auto q = t.find('?');
  path_ = t.substr(0, q);
  query_ = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  headers_ = &msg.base();
  websocket_upgrade_ = beast::websocket::is_upgrade(msg);
}

std::shared_ptr<std::atomic<bool>> RequestImpl::watch_disconnect() {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  if (!parser_.is_done() || watching_) return gone;  // unread body bytes would look like a live client
  watching_ = true;
  auto conn = conn_.shared_from_this();
  conn_.stream_.socket().async_wait(tcp::socket::wait_read, [gone, conn](const beast::error_code& ec) {
    if (ec) return;
    char c;
    const auto n = ::recv(conn->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) gone->store(true);
  });
  return gone;
}

void RequestImpl::stop_watch() {
  if (!watching_) return;
  watching_ = false;
  beast::error_code ec;
  conn_.stream_.socket().cancel(ec);
}

Response RequestImpl::overflow(BodyKind kind) {
  must_close = true;
  const auto& opts = conn_.server_->options;
  return kind == BodyKind::Json
             ? plain_text(413, fmt::format("JSON payload has exceeded limit ({} bytes).", opts.json_limit))
             : plain_text(413, "payload reached size limit");
}

Response RequestImpl::failed(std::string_view reason) {
  must_close = true;
  return plain_text(400, fmt::format("Error that occur during reading payload: {}", reason));
}

common::Expected<BodyCollector, Response> RequestImpl::check_body(BodyKind kind) {
  const auto& opts = conn_.server_->options;
  const std::size_t limit = kind == BodyKind::Json ? opts.json_limit : opts.raw_limit;
  const auto& h = headers();
  if (kind == BodyKind::Json) {
    auto ct = h.find(bhttp::field::content_type);
    if (ct == h.end() || !is_json_content_type(ct->value())) return common::err(plain_text(400, "Content type error"));
  }
  if (auto len = parser_.content_length(); len && *len > limit) {
    must_close = true;
    if (kind == BodyKind::Json)
      return common::err(plain_text(
          413, fmt::format("JSON payload ({} bytes) is larger than allowed (limit: {} bytes).", *len, limit)));
    return common::err(plain_text(413, "payload reached size limit"));
  }
  std::string_view encoding;
  if (auto ce = h.find(bhttp::field::content_encoding); ce != h.end()) encoding = ce->value();
  auto collector = BodyCollector::make(encoding, limit);
  if (!collector) return common::err(failed(collector.error()));
  return std::move(*collector);
}

common::Task<beast::error_code> RequestImpl::send_continue() {
  if (parser_.is_done() || !expects_continue(headers()) || continue_sent) co_return beast::error_code{};
  continue_sent = true;
  static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
  conn_.stream_.expires_after(conn_.server_->options.write_stall_timeout);
  auto [ec, n] = co_await asio::async_write(conn_.stream_, asio::buffer(cont.data(), cont.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  conn_.stream_.expires_never();
  co_return ec;
}

// Reads the next raw body bytes into `chunk`, under the body stall limit.
common::Task<beast::error_code> RequestImpl::read_piece(std::vector<char>& chunk, std::size_t& got) {
  // The socket is read as much as the piece takes at a time: at the 512 bytes the head left it, the
  // buffer would bring a body of 10,000 paths in over a thousand reads. Given back after the request.
  if (conn_.buffer_.capacity() < chunk.size()) conn_.buffer_.reserve(chunk.size());
  parser_.get().body().data = chunk.data();
  parser_.get().body().size = chunk.size();
  conn_.stream_.expires_after(conn_.server_->options.body_stall_timeout);
  auto [ec, n] = co_await bhttp::async_read(conn_.stream_, conn_.buffer_, parser_, asio::as_tuple(asio::use_awaitable));
  (void)n;
  conn_.stream_.expires_never();
  if (ec == bhttp::error::need_buffer) ec = {};
  got = chunk.size() - parser_.get().body().size;
  co_return ec;
}

common::Task<BodyResult> RequestImpl::read_body(BodyKind kind) {
  auto collector = check_body(kind);
  if (!collector) co_return common::err(std::move(collector).error());
  auto continued = co_await send_continue();
  if (continued) co_return common::err(failed(continued.message()));
  // Small on purpose: thousands of slow bodies may be open at once.
  std::vector<char> chunk(16 * 1024);
  while (!parser_.is_done()) {
    std::size_t got = 0;
    auto ec = co_await read_piece(chunk, got);
    if (ec) co_return common::err(failed(ec.message()));
    switch (collector->push(std::string_view(chunk.data(), got))) {
      case DecodeStatus::Ok: break;
      case DecodeStatus::Overflow: co_return common::err(overflow(kind));
      case DecodeStatus::Corrupt: co_return common::err(failed("the body does not decode as its content encoding"));
    }
  }
  switch (collector->finish()) {
    case DecodeStatus::Ok: break;
    case DecodeStatus::Overflow: co_return common::err(overflow(kind));
    case DecodeStatus::Corrupt: co_return common::err(failed("the body does not decode as its content encoding"));
  }
  must_close = false;
  co_return std::move(collector->body());
}
common::Expected<std::unique_ptr<UploadBody>, Response> RequestImpl::start_upload() {
  auto collector = check_body(BodyKind::Raw);
  if (!collector) return common::err(std::move(collector).error());
  auto [tx, rx] = common::channel::bounded<std::string>(kUploadPieces);
  upload_tx_.emplace(std::move(tx));
  upload_verdict_ = std::make_shared<std::atomic<BodyVerdict>>(BodyVerdict::Pending);
  return std::make_unique<UploadBody>(std::move(*collector), std::move(rx), upload_verdict_);
}

common::Task<void> RequestImpl::feed_upload() {
  if (!upload_tx_) co_return;
  auto tx = std::move(*upload_tx_);
  upload_tx_.reset();
  // Until the body is read whole, the connection cannot serve another request.
  must_close = true;
  auto continued = co_await send_continue();
  if (continued) {
    upload_failure_ = continued.message();
    co_return;  // the channel closes without its end piece: the writer sees a cut body
  }
  std::vector<char> chunk(16 * 1024);
  while (!parser_.is_done()) {
    std::size_t got = 0;
    auto ec = co_await read_piece(chunk, got);
    if (ec) {
      upload_failure_ = ec.message();
      co_return;
    }
    if (got == 0) continue;
    std::string piece(chunk.data(), got);
    const bool taken = co_await tx.send(std::move(piece));
    if (!taken) co_return;  // the writer has stopped (an answer without the body): the connection closes
  }
  std::string end;
  const bool ended = co_await tx.send(std::move(end));
  if (ended) must_close = false;
}

std::optional<Response> RequestImpl::finish_upload() {
  if (upload_failure_) return failed(*upload_failure_);
  if (!upload_verdict_) return std::nullopt;
  switch (upload_verdict_->load()) {
    case BodyVerdict::Overflow: return overflow(BodyKind::Raw);
    case BodyVerdict::Corrupt: return failed("the body does not decode as its content encoding");
    default: return std::nullopt;
  }
}
common::Task<void> Connection::run() {
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
    parser.header_limit(64 * 1024);
    {
      const auto limit = server_->options.head_timeout;
      head_deadline_ = std::chrono::steady_clock::now() + limit;
      if (!head_watched_) {
        head_watched_ = true;
        worker_.watch_head(weak_from_this(), limit);
      }
      auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      head_deadline_ = std::chrono::steady_clock::time_point::max();
      if (ec) {
        const unsigned status = head_refusal(ec);
        if (status)
          co_await refuse_head(status);
        else
          close_now();
        co_return;
      }
    }
    if (!framing_ok(parser) || !one_host(parser)) {
      co_await refuse_head(400);
      co_return;
    }
    RequestImpl req(*this, parser);
    Response res;
    if (!peer_allowed(req.headers(), req.method(), req.is_websocket_upgrade(), server_->port)) {
      res = empty_response(403);
    } else if (const Handler* h = server_->router->match(req)) {
      try {
        res = co_await (*h)(req);
      } catch (const std::exception&) {
        common::runtime::report_escaped(std::current_exception(), "request handler");
        res = empty_response(500);
      }
    } else {
      res = empty_response(404);
    }
    if (req.upgraded()) co_return;  // the connection now belongs to the WebSocket session (or is gone)

    bool keep = parser.get().keep_alive() && !req.must_close;
    if (keep && !parser.is_done()) keep = co_await drain(parser, req);
    res.keep_alive(keep);
    bool written = false;
    if (auto source = req.body_source()) {
      const std::uint64_t length = req.body_length();
      res.content_length(length);
      written = co_await write_streamed(res, *source, length);
      trim_after_large_reply(length, stream_.get_executor());
    } else if (const auto& pieces = req.body_pieces(); !pieces.empty()) {
      std::uint64_t length = 0;
      for (const auto& p : pieces) length += p->size();
      res.content_length(length);
      written = co_await write_pieces(res, pieces);
      trim_after_large_reply(length, stream_.get_executor());
    } else {
      res.prepare_payload();
      written = co_await write_reply(res);
      release_large_body(res, stream_.get_executor());
    }
    if (!written) {
      close_now();
      co_return;
    }
    if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();
    if (!keep) {
      co_await linger_close();
      co_return;
    }
  }
}

// Reads and drops a body that the handler did not want, so the connection can serve the next request.
common::Task<bool> Connection::drain(bhttp::request_parser<bhttp::buffer_body>& parser, RequestImpl& req) {
  if (expects_continue(parser.get().base()) && !req.continue_sent) co_return false;  // the client holds it back
  std::vector<char> chunk(16 * 1024);
  std::size_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    stream_.expires_after(server_->options.body_stall_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    stream_.expires_never();
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
    total += chunk.size() - parser.get().body().size;
    if (total > 1024 * 1024) co_return false;
  }
  co_return true;
}

// Writes in pieces, each under the stall limit: a client that stops reading loses its connection and
// gives back the reply it held, while a slow but steady one gets the whole file.
common::Task<bool> Connection::write_reply(Response& res) {
  if (!res.chunked()) {
    // The head and the body in one gathered write; the stall timer is armed only if the socket is full.
    bhttp::fields::writer head{res.base(), res.version(), res.result_int()};
    std::vector<asio::const_buffer> all;
    for (const asio::const_buffer b : head.get())
      if (b.size() != 0) all.push_back(b);
    if (!res.body().empty()) all.emplace_back(res.body().data(), res.body().size());
    auto sending = send_gathered(std::move(all));
    co_return co_await std::move(sending);
  }
  bhttp::serializer<false, bhttp::string_body> sr(res);
  sr.limit(256 * 1024);
  while (!sr.is_done()) {
    stream_.expires_after(server_->options.write_stall_timeout);
    auto [ec, n] = co_await bhttp::async_write_some(stream_, sr, asio::as_tuple(asio::use_awaitable));
    (void)n;
    stream_.expires_never();
    if (ec) co_return false;
  }
  co_return true;
}

// Writes the head (its Content-Length already the pieces' sum) and the shared pieces as one gathered
// sequence, sent from where they are held.
common::Task<bool> Connection::write_pieces(Response& res, const std::vector<Request::SharedText>& pieces) {
  bhttp::fields::writer head{res.base(), res.version(), res.result_int()};
  std::vector<asio::const_buffer> all;
  all.reserve(pieces.size() + 8);
  for (const asio::const_buffer b : head.get())
    if (b.size() != 0) all.push_back(b);
  for (const auto& p : pieces)
    if (!p->empty()) all.emplace_back(p->data(), p->size());
  auto sending = send_gathered(std::move(all));
  co_return co_await std::move(sending);
}

// Sends the whole sequence from where it is held. The socket is tried at once and waited on only when
// it is full, so a batch goes out in as few sendmsg calls as the send buffer allows instead of 64 KiB
// steps through the reactor; each wait is under the stall limit.
common::Task<bool> Connection::send_gathered(std::vector<asio::const_buffer> buffers) {
  beast::buffers_suffix<std::vector<asio::const_buffer>> rest(std::move(buffers));
  auto& sock = stream_.socket();
  beast::error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) co_return false;
  while (beast::buffer_bytes(rest) != 0) {
    const std::size_t n = sock.write_some(rest, ec);
    if (!ec) {
      rest.consume(n);
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    const bool ready = co_await wait_writable();
    if (!ready) co_return false;
  }
  co_return true;
}

// Writes the head, then the source's bytes as the client takes them: only the pieces at hand are held,
// and a local file goes by sendfile. The last bytes are held back until the source's finish() agrees, so
// a source that changed while it was sent is cut short. False when the client went away or the source
// broke off, fell short or changed; the caller then closes, so the client sees fewer bytes than announced,
// never a cut or mixed body as a whole one. The head goes out with the first bytes.
common::Task<bool> Connection::write_streamed(Response& res, BodySource& source, std::uint64_t length) {
  bhttp::fields::writer head_writer{res.base(), res.version(), res.result_int()};
  std::vector<asio::const_buffer> head;
  for (const asio::const_buffer b : head_writer.get())
    if (b.size() != 0) head.push_back(b);
  // Prepends the head to the first bytes sent.
  auto with_head = [&head](std::vector<asio::const_buffer> out) {
    if (head.empty()) return out;
    out.insert(out.begin(), head.begin(), head.end());
    head.clear();
    return out;
  };
  std::uint64_t sent = 0;
  if (const int fd = source.file_descriptor(); fd >= 0) {
    // The last bytes are read rather than sent from the file: finish() asked after reading them sees
    // any change they may hold.
    const std::uint64_t tail = std::min<std::uint64_t>(length, kHeldTail);
    auto offset = static_cast<off_t>(source.file_offset());
    auto& sock = stream_.socket();
    if (length > tail) {
      auto heading = send_gathered(with_head({}));
      const bool headed = co_await std::move(heading);
      if (!headed) co_return false;
    }
    while (sent < length - tail) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - tail - sent, 1 << 20));
      const ssize_t n = ::sendfile(sock.native_handle(), fd, &offset, want);
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) co_return false;  // the file shrank under us
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      const bool ready = co_await wait_writable();
      if (!ready) co_return false;
    }
    std::string last(static_cast<std::size_t>(tail), '\0');
    std::size_t got = 0;
    while (got < last.size()) {
      const ssize_t n = ::pread(fd, last.data() + got, last.size() - got, offset + static_cast<off_t>(got));
      if (n == 0) co_return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        co_return false;
      }
      got += static_cast<std::size_t>(n);
    }
    auto finishing = source.finish();
    const auto finished = co_await std::move(finishing);
    if (!finished) co_return false;
    auto sending = send_gathered(with_head({asio::const_buffer(last.data(), last.size())}));
    co_return co_await std::move(sending);
  }
  // A send buffer at its full size from the start, rather than one grown during the reply: each write
  // hands on all the pieces at hand and the worker waits on the client less often.
  const int send_buffer = 4 << 20;
  ::setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  while (sent < length) {
    // The pieces already at hand go out in one gathered write, without being joined first.
    auto step = source.next_pieces();
    auto pieces = co_await std::move(step);
    if (!pieces || pieces->empty()) co_return false;
    // Bytes past the announced length (the file grew since its size was read) are not sent.
    std::vector<asio::const_buffer> out;
    std::uint64_t taken = 0;
    for (const auto& piece : *pieces) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - sent - taken));
      if (take > 0) out.emplace_back(piece.data(), take);
      taken += take;
    }
    if (taken == 0) co_return false;
    if (sent + taken == length) {
      auto finishing = source.finish();
      const auto finished = co_await std::move(finishing);
      if (!finished) co_return false;
    }
    auto sending = send_gathered(with_head(std::move(out)));
    const bool sent_all = co_await std::move(sending);
    if (!sent_all) co_return false;
    sent += taken;
  }
  if (!head.empty()) {
    auto sending = send_gathered(with_head({}));  // an empty body
    co_return co_await std::move(sending);
  }
  co_return true;
}

// Waits until the socket takes more bytes, at most the write stall limit.
common::Task<bool> Connection::wait_writable() {
  asio::steady_timer timer(stream_.socket().get_executor());
  timer.expires_after(server_->options.write_stall_timeout);
  std::weak_ptr<Connection> weak = shared_from_this();
  timer.async_wait([weak](const beast::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      beast::error_code ignore;
      self->stream_.socket().cancel(ignore);
    }
  });
  auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  co_return !ec;
}

// A request that cannot be read gets its status before the connection closes, not a silent close.
common::Task<void> Connection::refuse_head(unsigned status) {
  Response res = empty_response(status);
  res.keep_alive(false);
  res.prepare_payload();
  const bool written = co_await write_reply(res);
  if (!written) {
    close_now();
    co_return;
  }
  co_await linger_close();
}

// Closes after the answer without resetting it: the peer may still be sending a body we refused.
common::Task<void> Connection::linger_close() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(std::chrono::seconds(1));
  // Never read, so not cleared: clearing 64 KiB cost every closed connection as much as telling its user.
  constexpr std::size_t kSink = 64 * 1024;
  auto sink = std::make_unique_for_overwrite<char[]>(kSink);
  std::size_t total = 0;
  while (!ec && total < 16 * 1024 * 1024) {
    auto [rec, n] =
        co_await stream_.async_read_some(asio::buffer(sink.get(), kSink), asio::as_tuple(asio::use_awaitable));
    ec = rec;
    total += n;
  }
  close_now();
}

}  // namespace detail

namespace {

common::Task<void> run_connection(std::shared_ptr<Connection> conn) { co_await conn->run(); }

}  // namespace

namespace detail {

void Worker::watch_head(std::weak_ptr<Connection> conn, std::chrono::milliseconds limit) {
  heads.push_back(std::move(conn));
  if (head_timer_running) return;
  head_timer_running = true;
  tick_heads(limit);
}

// Ticks at an eighth of the limit (10 ms to 250 ms): a head is cut at most that much past its deadline.
void Worker::tick_heads(std::chrono::milliseconds limit) {
  if (!head_timer) head_timer.emplace(ctx);
  head_timer->expires_after(
      std::clamp<std::chrono::milliseconds>(limit / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(250)));
  head_timer->async_wait([this, limit](const beast::error_code& ec) {
    if (!ec) check_heads(limit);
  });
}

void Worker::check_heads(std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(heads, [now](const std::weak_ptr<Connection>& weak) {
    auto conn = weak.lock();
    if (!conn) return true;
    if (conn->head_deadline_ <= now) {
      // Closing ends the head's read, which then closes the connection as a client that went away.
      conn->head_deadline_ = std::chrono::steady_clock::time_point::max();
      conn->close_now();
    }
    return false;
  });
  if (heads.empty()) {
    head_timer_running = false;
    return;
  }
  tick_heads(limit);
}

}  // namespace detail

namespace {

// One write, so that the line is never split by another thread's output.
void tell(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Runs on the acceptor thread: the kernel answers within the asking call, and a wait here would hold up
// only connections not yet taken, never one a worker serves.
bool Server::Impl::admitted(const tcp::endpoint& local, const tcp::endpoint& peer) {
  auto uid = owners.owner(local, peer);
  if (!uid) {
    if (!told_unknown) {
      told_unknown = true;
      tell(
          fmt::format("[API] Refused a connection whose user the kernel cannot tell: {}; every such connection "
                      "is refused\n",
                      uid.error()));
    }
    return false;
  }
  if (std::find(peer_uids.begin(), peer_uids.end(), *uid) != peer_uids.end()) return true;
  if (!told_foreign) {
    told_foreign = true;
    tell(fmt::format("[API] Refused a connection of uid {}: only {} {} {} served\n", *uid,
                     peer_uids.size() == 1 ? "uid" : "uids", fmt::join(peer_uids, ", "),
                     peer_uids.size() == 1 ? "is" : "are"));
  }
  return false;
}

common::Task<void> Server::Impl::accept_loop() {
  std::size_t next = 0;
  auto self = shared_from_this();
  for (;;) {
    if (open_connections.load() >= max_connections) {
      // Full: leave newcomers in the backlog until time limits free a place.
      asio::steady_timer pause(accept_ctx, std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped.load()) co_return;
      continue;
    }
    auto worker = workers[next++ % workers.size()];
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor->async_accept(worker->ctx, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped.load()) co_return;
      asio::steady_timer pause(accept_ctx, std::chrono::milliseconds(50));  // out of descriptors: let some close
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    beast::error_code ignore;
    tcp::endpoint local = listening;
    if (local.address().is_unspecified()) local = socket.local_endpoint(ignore);  // none: refused as unknown
    if (!admitted(local, peer)) {
      socket.close(ignore);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignore);
    open_connections.fetch_add(1);
    asio::post(worker->ctx, [worker, self, socket = std::move(socket)]() mutable {
      auto conn = std::make_shared<Connection>(std::move(socket), self, *worker);
      std::weak_ptr<Connection> weak = conn;
      worker->track(weak, [weak] {
        if (auto c = weak.lock()) c->close_now();
      });
      common::runtime::spawn(worker->ctx.get_executor(), run_connection(std::move(conn)));
    });
  }
}

common::TextResult<std::unique_ptr<Server>> Server::bind(const ServerOptions& options,
                                                         std::shared_ptr<const Router> router) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->max_connections = options.max_connections;
  if (impl->max_connections == 0) {
    rlimit lim{};
    impl->max_connections = connection_cap(::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024);
  }
  impl->router = std::move(router);
  beast::error_code ec;
  const auto address = asio::ip::make_address(options.host, ec);
  if (ec) return common::err(common::error::os_error_text(EINVAL));
  const tcp::endpoint endpoint(address, options.port);
  auto& acceptor = impl->acceptor.emplace(impl->accept_ctx);
  auto text = [](const beast::error_code& e) {
    return e.category() == boost::system::system_category() ? common::error::os_error_text(e.value()) : e.message();
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return common::err(text(ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return common::err(text(ec));
  if (acceptor.listen(1024, ec); ec) return common::err(text(ec));
  impl->listening = acceptor.local_endpoint(ec);
  impl->port = impl->listening.port();
  impl->peer_uids = options.peer_uids.empty() ? std::vector<uid_t>{::geteuid()} : options.peer_uids;
  std::unique_ptr<Server> server(new Server());
  server->port_ = impl->port;
  server->impl_ = std::move(impl);
  return server;
}

void Server::start() {
  auto& impl = *impl_;
  if (impl.started) return;
  impl.started = true;
  std::size_t n = impl.options.workers;
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 2;
  for (std::size_t i = 0; i < n; ++i) {
    auto w = std::make_shared<Worker>();
    w->thread = std::thread([w] {
      // sendfile takes no MSG_NOSIGNAL: a client gone mid-file must give EPIPE here, not end the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      w->ctx.run();
    });
    impl.workers.push_back(std::move(w));
  }
  common::runtime::spawn(impl.accept_ctx.get_executor(), impl.accept_loop());
  impl.accept_thread = std::thread([&ctx = impl.accept_ctx] { ctx.run(); });
}

void Server::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  auto& impl = *impl_;
  if (impl.started) {
    asio::post(impl.accept_ctx, [&impl] {
      beast::error_code ec;
      impl.acceptor->close(ec);
      impl.accept_ctx.stop();
    });
    impl.accept_thread.join();
    for (auto& w : impl.workers) {
      asio::post(w->ctx, [w] {
        w->close_all();
        asio::post(w->ctx, [w] { w->ctx.stop(); });  // after the closes that close_all posted
      });
    }
    for (auto& w : impl.workers) w->thread.join();
  } else {
    beast::error_code ec;
    impl.acceptor->close(ec);
  }
  std::lock_guard lk(g_retired_mutex);
  g_retired->push_back(impl_);
}

Server::~Server() { stop(); }

}  // namespace panel_server::http
