/*
 * The constructor makes the command queue and puts its sender, the registry and the protocol list
 * into the shared ApiState that the routes use. It then binds and starts the HTTP server and runs
 * the main io_context on its own thread. Commands sent by route handlers come out of rx, and
 * start_loop hands each one to backend::dispatch_core on that thread. The free functions open a
 * new loopback connection for each request, write one request or raw bytes, and parse one reply;
 * ws_connect and ws_read do the same for WebSocket.
 */
#pragma once
// An in-process API server over the fake backend, with a command loop on a "main" thread of its own,
// and a tiny blocking HTTP and WebSocket client.
#include <zlib.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "fake_backend.hpp"
#include "panel-server/backend.hpp"
#include "panel-server/http_server.hpp"
#include "panel-server/routes.hpp"

namespace panel_server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct TestServer {
  FakeBackend backend;
  // A concurrency hint of 1, matching the single thread that runs it.
  asio::io_context main{1};
  // Keeps main.run() from returning while nothing is queued, for example before start_loop is
  // called.
  asio::executor_work_guard<asio::io_context::executor_type> guard{main.get_executor()};
  std::thread main_thread;
  CmdReceiver rx;
  RegistryHandle registry = make_registry();
  std::shared_ptr<ApiState> state = std::make_shared<ApiState>();
  std::unique_ptr<http::Server> server;
  bool loop_started = false;

  // Passing start_loop_now as false lets a test send requests before any command is handled.
  explicit TestServer(bool web_ui = true, http::ServerOptions options = {}, bool start_loop_now = true) {
    auto [tx, r] = command_queue();
    rx = std::move(r);
    state->cmd_tx = std::move(tx);
    state->registry = registry;
    state->protocols = {"FTP", "SFTP", "WEBDAV"};  // as the app's provider registry gives them
    // Laid out as the build writes it: start-up code, then the code carried for first use.
    state->webui_js =
        std::make_shared<const std::string>("console.log(1)\n/*varnolt:lazy-code*/\n/*editor 1f\nlazy()*/\n");
    state->webui_css = std::make_shared<const std::string>("body{}");
    // A zero worker count becomes 2.
    options.workers = options.workers ? options.workers : 2;
    // value() throws if binding fails, so the test fails at construction.
    server = std::move(http::Server::bind(options, build_routes(state, web_ui)).value());
    server->start();
    main_thread = std::thread([this] { main.run(); });
    if (start_loop_now) start_loop();
  }
  ~TestServer() {
    // Stops the server first, then closes the receiver on the main thread, where the loop reads
    // rx, so no new commands arrive while the loop winds down.
    server->stop();
    asio::post(main, [this] { rx.close(); });
    guard.reset();
    main.stop();
    main_thread.join();
  }

  // The command loop: each command runs as its own task; handed-back kinds are dropped unanswered.
  void start_loop() {
    if (loop_started) return;
    loop_started = true;
    // self is passed as a coroutine parameter instead of a lambda capture, because captures live
    // in the lambda object, which is destroyed before the coroutine finishes.
    common::runtime::spawn(main.get_executor(), [](TestServer* self) -> common::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto cmd = co_await self->rx.recv();
        if (!cmd) break;
        auto run = [](FakeBackend& b, ApiCmd c) -> common::Task<void> {
          co_await backend::dispatch_core(b, std::move(c));
        };
        // Each command is spawned as its own task, so one command that waits does not hold up
        // receiving the next.
        common::runtime::spawn(ex, run(self->backend, std::move(*cmd)));
      }
    }(this));
  }

  // Runs f on the main thread (where the backend lives) and gives its result.
  template <class F>
  auto on_main(F f) {
    // The caller blocks until f has run on the main thread, which is why capturing by reference
    // works; calling this from the main thread itself would wait forever.
    std::promise<decltype(f())> p;
    asio::post(main, [&] { p.set_value(f()); });
    return p.get_future().get();
  }

  std::uint16_t port() const { return server->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
};

struct Reply {
  unsigned status = 0;
  std::string body;
  bhttp::fields headers;
  std::string header(bhttp::field f) const {
    auto it = headers.find(f);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has(bhttp::field f) const { return headers.find(f) != headers.end(); }
};

inline tcp::socket connect(std::uint16_t port) {
  // Blocking socket calls need no running io_context, so one shared context that never runs serves
  // every connection.
  static asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

inline Reply read_reply(tcp::socket& s) {
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  // Lifts beast's default body limit so large replies still parse.
  p.body_limit((std::numeric_limits<std::uint64_t>::max)());
  bhttp::read(s, buf, p);
  Reply r;
  r.status = p.get().result_int();
  r.body = p.get().body();
  r.headers = p.get().base();
  return r;
}

struct Req {
  bhttp::verb method = bhttp::verb::get;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // added as given
  bool json = false;                                         // adds Content-Type: application/json
  bool default_host = true;
};

inline Reply send(std::uint16_t port, const Req& q) {
  auto s = connect(port);
  // The version 11 means HTTP/1.1.
  bhttp::request<bhttp::string_body> req{q.method, q.target, 11};
  // Clearing default_host lets a test omit Host or supply its own through headers.
  if (q.default_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  if (q.json) req.set(bhttp::field::content_type, "application/json");
  for (const auto& [k, v] : q.headers) req.insert(k, v);
  req.body() = q.body;
  // Sets Content-Length only when there is a body or a non-GET method, so a plain GET carries no
  // length header.
  if (q.method != bhttp::verb::get || !q.body.empty()) req.prepare_payload();
  bhttp::write(s, req);
  return read_reply(s);
}

inline Reply get(std::uint16_t port, std::string target) { return send(port, {bhttp::verb::get, std::move(target)}); }
inline Reply post_json(std::uint16_t port, std::string target, std::string body) {
  return send(port, {bhttp::verb::post, std::move(target), std::move(body), {}, true});
}

inline std::string gzip(const std::string& in) {
  z_stream z{};
  // Level 9, and window bits 15+16 select the gzip wrapper rather than raw zlib.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // Room beyond deflateBound so a single Z_FINISH call has space to complete.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Trims the buffer to the bytes deflate actually wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Writes raw bytes and reads one answer.
inline Reply raw(std::uint16_t port, const std::string& bytes) {
  auto s = connect(port);
  asio::write(s, asio::buffer(bytes));
  return read_reply(s);
}

inline beast::websocket::stream<tcp::socket> ws_connect(std::uint16_t port, std::string target = "/api/ws") {
  beast::websocket::stream<tcp::socket> ws(connect(port));
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
  return ws;
}

inline std::string ws_read(beast::websocket::stream<tcp::socket>& ws) {
  // Reads one whole message, whatever its frame count.
  beast::flat_buffer b;
  ws.read(b);
  return beast::buffers_to_string(b.data());
}

}  // namespace panel_server::testing
