#pragma once
// One WebSocket connection after its handshake. Any thread may send: frames go into the session's own
// write queue (at most 32 frames), which a writer on the connection's worker drains one write at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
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

struct Message {
  std::string data;
  bool binary = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Stream = beast::websocket::stream<beast::tcp_stream>;
  static constexpr std::size_t kQueueFrames = 32;
  static constexpr std::size_t kMaxIncoming = 65'536;

  explicit Session(Stream stream, std::chrono::milliseconds full_timeout = std::chrono::seconds(5));
  ~Session();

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

  // Ends the connection from any thread: pending and later sends fail.
  void close();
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
  bool timer_armed_ = false;
  std::deque<Item> queue_;  // the front one is being written
  std::deque<Waiter> waiters_;
};

}  // namespace panel_server::ws
