/*
 * Runs one WebSocket connection. The handshake answer is made by a synchronous accept into
 * ServerStream's gathered text, stripped of its Server line and written asynchronously. Sends from
 * any thread meet under one mutex: a frame joins the queue while the queue has fewer than
 * kQueueFrames and nobody waits, else it becomes a waiter with a deadline. At most one write_loop
 * drains the queue front by front, moving waiters in as room appears, and the timer closes the
 * session when the oldest waiter outlives its deadline.
 */
#include "panel-server/ws_session.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <vector>

namespace panel_server::ws {

namespace asio = boost::asio;

void ServerStream::drop_server_line(std::string& head) {
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  // The first CRLF ends the status line, and every header starts two bytes past a CRLF found
  // before the blank line; with "HTTP/1.1 101 x\r\nServer: y\r\nUpgrade: websocket\r\n\r\n" the
  // second header checked is "Server:".
  for (std::size_t at = head.find("\r\n"); at < end; at = head.find("\r\n", at + 2)) {
    const std::size_t line = at + 2;
    if (head.size() - line >= 7 && beast::iequals(std::string_view(head).substr(line, 7), "Server:")) {
      // Erases from the CRLF before the header up to the CRLF that ends it, so one line goes and
      // the head keeps its CRLF structure.
      head.erase(at, head.find("\r\n", line) - at);
      return;
    }
  }
}

std::string ServerStream::take_handshake_answer() {
  std::string answer;
  // The swap leaves gathered_ empty, so the next take starts from nothing.
  answer.swap(gathered_);
  drop_server_line(answer);
  return answer;
}

void teardown(beast::role_type role, ServerStream& s, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

Session::Session(Stream stream, std::chrono::milliseconds full_timeout, Opening opening)
    : stream_(std::move(stream)),
      executor_(stream_.get_executor()),
      timer_(executor_),
      full_timeout_(full_timeout),
      held_(opening == Opening::held) {
  stream_.read_message_max(kMaxIncoming);
  stream_.auto_fragment(false);
}

// The library's asynchronous accept costs more to compile than all the rest of the server: its synchronous
// one makes the answer into memory instead (a handshake given whole needs no read), and it is written here.
common::Task<beast::error_code> Session::accept(beast::http::request<beast::http::empty_body> req,
                                                std::string received) {
  beast::error_code ec;
  if (received.empty()) {
    stream_.accept(req, ec);
  } else {
    stream_.accept(asio::buffer(received), ec);
  }
  // Taken before the error check so the gathered text is emptied either way; on failure it is not
  // written.
  auto answer = stream_.next_layer().take_handshake_answer();
  if (ec) co_return ec;
  // Writes to the tcp_stream itself, below ServerStream, whose write_some would only gather again.
  auto [written, n] = co_await asio::async_write(stream_.next_layer().next_layer(), asio::buffer(answer),
                                                 asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return written;
}

void Session::open() {
  bool start = false;
  {
    std::lock_guard lk(m_);
    // Cleared before the check so any send after this lock starts the writer itself; writing_ set
    // under the lock keeps it to one write_loop.
    held_ = false;
    if (!closed_ && !writing_ && !queue_.empty()) writing_ = start = true;
  }
  if (start) start_writing();
}

Session::~Session() = default;

void Session::send(Frame data, bool binary, SendDone done) {
  bool start = false, arm = false, accepted = false;
  {
    std::lock_guard lk(m_);
    if (closed_) {
      // fall through: fail outside the lock
    } else if (waiters_.empty() && queue_.size() < kQueueFrames) {
      queue_.push_back({std::move(data), binary});
      accepted = true;
      if (!writing_ && !held_) writing_ = start = true;
    } else {
      waiters_.push_back(
          {{std::move(data), binary}, std::move(done), std::chrono::steady_clock::now() + full_timeout_});
      if (!timer_armed_) timer_armed_ = arm = true;
      // The callback now belongs to the waiter and is called later by write_loop or fail_all, not
      // here.
      done = nullptr;
    }
  }
  if (start) start_writing();
  // timer_armed_ keeps a single wait chain per session; the timer is used on the executor, hence
  // the post.
  if (arm) asio::post(executor_, [self = shared_from_this()] { self->arm_timer(); });
  // Called outside the lock, since a callback may send again; on a closed session accepted is
  // still false.
  if (done) done(accepted);
}

namespace {
template <class Self>
common::Task<bool> await_send(Self& self, Frame data, bool binary) {
  auto init = [&self, data = std::move(data), binary](auto handler) mutable {
    using H = decltype(handler);
    // The completion handler can be move-only, and SendDone is a std::function, so it is shared;
    // posting resumes the awaiting coroutine on its own executor, not on the thread that settled
    // the send.
    auto holder = std::make_shared<H>(std::move(handler));
    self.send(std::move(data), binary, [holder](bool ok) {
      auto ex = asio::get_associated_executor(*holder);
      asio::post(ex, asio::append(std::move(*holder), ok));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(std::move(init),
                                                                                     asio::use_awaitable);
}
}  // namespace

common::Task<bool> Session::send_text(Frame data) { return await_send(*this, std::move(data), false); }
common::Task<bool> Session::send_binary(Frame data) { return await_send(*this, std::move(data), true); }

void Session::start_writing() {
  auto self = shared_from_this();
  common::runtime::spawn(executor_,
                         [](std::shared_ptr<Session> s) -> common::Task<void> { co_await s->write_loop(); }(self));
}

common::Task<void> Session::write_loop() {
  for (;;) {
    Item item;
    {
      std::lock_guard lk(m_);
      if (closed_ || queue_.empty()) {
        writing_ = false;
        co_return;
      }
      // The front stays queued during the write, so the queue size counts the frame in flight.
      item = queue_.front();
    }
    stream_.binary(item.binary);
    auto [ec, n] = co_await stream_.async_write(asio::buffer(*item.data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      {
        std::lock_guard lk(m_);
        writing_ = false;
      }
      close();
      co_return;
    }
    std::vector<SendDone> granted;
    {
      std::lock_guard lk(m_);
      // fail_all may have cleared the queue while the write was pending.
      if (!queue_.empty()) queue_.pop_front();
      while (!waiters_.empty() && queue_.size() < kQueueFrames) {
        queue_.push_back(std::move(waiters_.front().item));
        granted.push_back(std::move(waiters_.front().done));
        waiters_.pop_front();
      }
    }
    // Granted callbacks run outside the lock.
    for (auto& d : granted) d(true);
  }
}

void Session::arm_timer() {
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lk(m_);
    if (closed_ || waiters_.empty()) {
      timer_armed_ = false;
      return;
    }
    deadline = waiters_.front().deadline;
  }
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) {
      std::lock_guard lk(self->m_);
      self->timer_armed_ = false;
      return;
    }
    bool expired = false;
    {
      std::lock_guard lk(self->m_);
      // The first waiter may have been granted and replaced by a later one: with a 5 s timeout,
      // waiter A from t=0 granted at t=3 and waiter B from t=2, the wait ending at t=5 finds B due
      // at t=7 and rearms.
      expired = !self->waiters_.empty() && self->waiters_.front().deadline <= std::chrono::steady_clock::now();
    }
    if (expired) {
      self->close();
      std::lock_guard lk(self->m_);
      self->timer_armed_ = false;
      return;
    }
    self->arm_timer();
  });
}

void Session::hold_slot(std::shared_ptr<void> slot) {
  std::lock_guard lk(m_);
  // After close the slot is not kept, so it is released as soon as the caller lets go.
  if (!closed_) slot_ = std::move(slot);
}

void Session::fail_all() {
  std::deque<Waiter> waiters;
  std::shared_ptr<void> slot;
  {
    std::lock_guard lk(m_);
    closed_ = true;
    waiters.swap(waiters_);
    queue_.clear();
    slot.swap(slot_);
  }
  // Every waiting send fails, outside the lock; the swapped slot is released when this function
  // returns.
  for (auto& w : waiters) w.done(false);
}

void Session::close() {
  fail_all();
  // The socket is shut on the executor that owns the stream; cancelling the timer ends a wait
  // chain with an error.
  asio::post(executor_, [self = shared_from_this()] {
    boost::system::error_code ec;
    beast::get_lowest_layer(self->stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(self->stream_).socket().close(ec);
    self->timer_.cancel();
  });
}

bool Session::closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

common::Task<std::optional<Message>> Session::read() {
  // Cleared because the previous message's bytes are still in the buffer.
  read_buf_.clear();
  auto [ec, n] = co_await stream_.async_read(read_buf_, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::nullopt;
  Message m;
  m.binary = stream_.got_binary();
  m.data = beast::buffers_to_string(read_buf_.data());
  co_return m;
}

}  // namespace panel_server::ws
