#pragma once
// One WebSocket connection, made before its handshake is answered. Any thread may send: frames go into the
// session's own write queue (at most 32 frames), which a writer on the connection's worker drains one write
// at a time once the session is open.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/runtime.hpp"

namespace panel_server::ws {

namespace beast = boost::beast;
using Frame = std::shared_ptr<const std::string>;
// Called once, on whichever thread settles the send: true when the frame was queued.
using SendDone = std::function<void(bool)>;

// The connection under a server-side WebSocket. The handshake answer is made by a synchronous accept, whose
// writes this stream only gathers (see Session::accept); the library puts a Server header naming itself and
// its version into that answer, and no option removes it, so it goes out without the line. Asynchronous
// reads and writes pass through untouched; synchronous reads are never needed and fail.
class ServerStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit ServerStream(beast::tcp_stream&& inner) : inner_(std::move(inner)) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return inner_; }
  const beast::tcp_stream& next_layer() const noexcept { return inner_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    gathered_ += beast::buffers_to_string(buffers);
    return boost::asio::buffer_size(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    return write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers&, beast::error_code& ec) {
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    read_some(buffers, ec);
    throw beast::system_error(ec);
  }

  // What the synchronous writes gathered, without a "Server:" line; gathering starts over.
  std::string take_handshake_answer();

  // Removes a "Server:" line from a complete response head; anything else is left as it is.
  static void drop_server_line(std::string& head);

 private:
  beast::tcp_stream inner_;
  std::string gathered_;
};

void teardown(beast::role_type role, ServerStream& s, beast::error_code& ec);

template <class Handler>
void async_teardown(beast::role_type role, ServerStream& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

struct Message {
  std::string data;
  bool binary = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Stream = beast::websocket::stream<ServerStream>;
  static constexpr std::size_t kQueueFrames = 32;
  static constexpr std::size_t kMaxIncoming = 65'536;

  // A held session writes nothing until open(): frames sent meanwhile wait in its queue.
  enum class Opening { open, held };

  explicit Session(Stream stream, std::chrono::milliseconds full_timeout = std::chrono::seconds(5),
                   Opening opening = Opening::open);
  ~Session();

  // Answers the handshake `req`; `received`, when not empty, is the handshake as read with any bytes
  // that came right behind it. Call once, on a held session, before read().
  common::Task<beast::error_code> accept(beast::http::request<beast::http::empty_body> req, std::string received);
  // Starts writing what was queued while held.
  void open();

  // Queues one frame. It waits while the queue is full; when it has stayed full for the full-queue timeout
  // the send fails and the session is closed (a client that stops reading never holds up the others).
  // Fails at once once the connection has ended or the server has stopped.
  void send(Frame data, bool binary, SendDone done);
  common::Task<bool> send_text(Frame data);
  common::Task<bool> send_binary(Frame data);

  // The next data message; none at a Close frame, a protocol error or the end. Call from one task at a time,
  // on the session's executor. Ping is answered with Pong and Close with Close (RFC 6455).
  common::Task<std::optional<Message>> read();

  // The largest data message read() accepts (kMaxIncoming unless raised); call before the first read.
  void set_max_incoming(std::size_t bytes) { stream_.read_message_max(bytes); }

  // Ends the connection from any thread: pending and later sends fail, and the slot is given back.
  void close();
  // Held until the connection ends: the server counts the session among its open connections.
  void hold_slot(std::shared_ptr<void> slot);
  bool closed() const;
  boost::asio::any_io_executor executor() { return executor_; }

 private:
  struct Item {
    Frame data;
    bool binary;
  };
  struct Waiter {
    Item item;
    SendDone done;
    std::chrono::steady_clock::time_point deadline;
  };

  void start_writing();
  common::Task<void> write_loop();
  void arm_timer();
  void fail_all();

  Stream stream_;
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds full_timeout_;
  beast::flat_buffer read_buf_;

  mutable std::mutex m_;
  bool closed_ = false;
  bool writing_ = false;
  bool held_ = false;
  bool timer_armed_ = false;
  std::deque<Item> queue_;  // the front one is being written
  std::deque<Waiter> waiters_;
  std::shared_ptr<void> slot_;
};

}  // namespace panel_server::ws
