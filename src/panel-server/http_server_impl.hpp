#pragma once
// What the HTTP server's sources share: a worker thread, one connection and the request it reads, and the
// server's own state. Internal to the server; routes see only http_request.hpp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "panel-server/http_server.hpp"
#include "panel-server/peer_owner.hpp"

namespace panel_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace detail {

// Trims the malloc arenas after a reply of `bytes`, at most once a second.
void trim_after_large_reply(std::uint64_t bytes, const asio::any_io_executor& executor);
void release_large_body(Response& res, const asio::any_io_executor& executor);

class Connection;

struct Worker {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  // Open connections and sessions with their closers; touched only on this worker's thread.
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> live;
  std::thread thread;
  // The connections whose request heads have a deadline. One timer per worker, ticking while there are any,
  // ends those past it: a keep-alive request costs a time stamp, not a timer armed and cancelled.
  std::vector<std::weak_ptr<Connection>> heads;
  std::optional<asio::steady_timer> head_timer;
  bool head_timer_running = false;

  void watch_head(std::weak_ptr<Connection> conn, std::chrono::milliseconds limit);
  void tick_heads(std::chrono::milliseconds limit);
  void check_heads(std::chrono::milliseconds limit);

  void track(std::weak_ptr<void> alive, std::function<void()> closer) {
    if (live.size() >= 64) std::erase_if(live, [](const auto& e) { return e.first.expired(); });
    live.emplace_back(std::move(alive), std::move(closer));
  }
  void close_all() {
    auto all = std::move(live);
    live.clear();
    for (auto& [alive, closer] : all)
      if (!alive.expired()) closer();
  }
};

}  // namespace detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  std::uint16_t port = 0;
  asio::io_context accept_ctx{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::vector<std::shared_ptr<detail::Worker>> workers;
  std::atomic<bool> stopped{false};
  bool started = false;
  std::size_t max_connections = 0;
  std::atomic<std::size_t> open_connections{0};
  // Who may connect, and what the acceptor thread alone uses to tell.
  std::vector<uid_t> peer_uids;
  tcp::endpoint listening;
  PeerOwners owners;
  bool told_foreign = false;
  bool told_unknown = false;

  common::Task<void> accept_loop();
  bool admitted(const tcp::endpoint& local, const tcp::endpoint& peer);
};

namespace detail {

class RequestImpl final : public Request {
 public:
  RequestImpl(Connection& conn, bhttp::request_parser<bhttp::buffer_body>& parser);
  common::Task<BodyResult> read_body(BodyKind kind) override;
  common::Expected<std::unique_ptr<UploadBody>, Response> start_upload() override;
  common::Task<void> feed_upload() override;
  std::optional<Response> finish_upload() override;
  common::Task<UpgradeResult> accept_websocket(BeforeOpen before_open) override;
  std::shared_ptr<std::atomic<bool>> watch_disconnect() override;
  void stop_watch() override;

  bool continue_sent = false;
  bool must_close = false;

 private:
  common::Expected<BodyCollector, Response> check_body(BodyKind kind);
  common::Task<beast::error_code> send_continue();
  common::Task<beast::error_code> read_piece(std::vector<char>& chunk, std::size_t& got);
  Response overflow(BodyKind kind);
  Response failed(std::string_view reason);

  bool watching_ = false;
  std::optional<common::channel::Sender<std::string>> upload_tx_;
  UploadBody::Verdict upload_verdict_;
  std::optional<std::string> upload_failure_;
  Connection& conn_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
};

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  // The accept loop has counted the connection already.
  Connection(tcp::socket socket, std::shared_ptr<Server::Impl> server, Worker& worker)
      : stream_(std::move(socket)), server_(std::move(server)), worker_(worker) {}
  ~Connection() { server_->open_connections.fetch_sub(1); }

  void close_now() {
    if (moved_) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  common::Task<void> run();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Server::Impl> server_;
  Worker& worker_;
  bool moved_ = false;  // handed over to a WebSocket session
  // When the request head being read must be complete; none while no head is read. The worker's head
  // timer looks at it.
  std::chrono::steady_clock::time_point head_deadline_ = std::chrono::steady_clock::time_point::max();
  bool head_watched_ = false;

 private:
  common::Task<bool> drain(bhttp::request_parser<bhttp::buffer_body>& parser, RequestImpl& req);
  common::Task<bool> write_reply(Response& res);
  common::Task<bool> write_streamed(Response& res, BodySource& source, std::uint64_t length);
  common::Task<bool> write_pieces(Response& res, const std::vector<Request::SharedText>& pieces);
  common::Task<bool> wait_writable();
  common::Task<bool> send_gathered(std::vector<asio::const_buffer> buffers);
  common::Task<void> refuse_head(unsigned status);
  common::Task<void> linger_close();
};

}  // namespace detail

}  // namespace panel_server::http
