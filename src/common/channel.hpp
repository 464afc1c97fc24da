#pragma once
// Cross-thread channels for coroutines on any executor: a bounded multi-producer queue, a one-shot reply
// and a broadcast channel. Waiters resume on their own executor; nothing blocks a thread.
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/runtime.hpp"

namespace common::channel {

// A parked waiter: calling it resumes the waiter on its own executor (never inline on the waking thread).
class Wake {
 public:
  Wake() = default;
  template <class F>
  explicit Wake(F f) : job_(std::move(f)) {}
  explicit operator bool() const noexcept { return static_cast<bool>(job_); }
  void operator()() {
    auto job = std::move(job_);
    if (job) job();
  }

 private:
  runtime::Job job_;
};

namespace detail {
inline void wake(Wake h) {
  if (h) h();
}

// Suspends until `reg` (called with the wake handle, on this thread, before suspension) arranges a wake.
template <class Reg>
Task<void> suspend(Reg reg) {
  auto init = [&reg](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto resume = [ex, h = std::move(handler)]() mutable { asio::post(ex, std::move(h)); };
    reg(Wake(std::move(resume)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(init, asio::use_awaitable);
}
}  // namespace detail

enum class TrySend { Ok, Full, Closed };

// ---------------------------------------------------------------- bounded multi-producer queue

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct MpscState {
  explicit MpscState(std::size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex m;
  std::size_t capacity;
  std::deque<T> buffer;
  std::size_t senders = 0;
  bool receiver_alive = true;
  Wake receiver_wake;
  struct Waiting {
    std::shared_ptr<bool> granted;  // set when a slot was made for this sender
    Wake wake;
  };
  std::deque<Waiting> waiting;  // senders waiting for room, first come first served
  std::size_t reserved = 0;     // slots granted to woken senders that have not pushed yet

  bool full() const { return buffer.size() + reserved >= capacity; }
  // Called under the lock after a slot frees: grant it to the first waiting sender.
  Wake grant_locked() {
    if (waiting.empty() || full()) return {};
    auto w = std::move(waiting.front());
    waiting.pop_front();
    *w.granted = true;
    ++reserved;
    return std::move(w.wake);
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // Waits while the queue is full; false when the receiver is gone (the value is dropped).
  Task<bool> send(T value) {
    std::shared_ptr<const std::atomic<bool>> never;
    const bool sent = co_await send_unless(std::move(value), std::move(never));
    co_return sent;
  }

  // As send, but a sender whose request was abandoned (the flag set) while it waited for room gives its
  // slot to the next waiter and never queues the value; false then, as for a closed queue.
  Task<bool> send_unless(T value, std::shared_ptr<const std::atomic<bool>> abandoned) {
    auto s = s_;
    if (!s) co_return false;
    auto granted = std::make_shared<bool>(false);
    for (;;) {
      Wake wake_rx, wake_next;
      {
        std::unique_lock lk(s->m);
        if (!s->receiver_alive) {
          if (*granted) --s->reserved;
          co_return false;
        }
        if (abandoned && abandoned->load()) {
          if (*granted) {
            --s->reserved;
            wake_next = s->grant_locked();
          }
          lk.unlock();
          detail::wake(std::move(wake_next));
          co_return false;
        }
        if (*granted) {
          --s->reserved;
          *granted = false;
          s->buffer.push_back(std::move(value));
          wake_rx = std::move(s->receiver_wake);
        } else if (!s->full() && s->waiting.empty()) {
          s->buffer.push_back(std::move(value));
          wake_rx = std::move(s->receiver_wake);
        } else {
          lk.unlock();
          auto reg = [&](Wake w) {
            std::lock_guard lk2(s->m);
            if (!s->receiver_alive) return detail::wake(std::move(w));
            s->waiting.push_back({granted, std::move(w)});
            // Room made while the lock was free went ungranted (nobody waited then): grant it now.
            detail::wake(s->grant_locked());
          };
          co_await detail::suspend(reg);
          continue;
        }
      }
      detail::wake(std::move(wake_rx));
      co_return true;
    }
  }

  TrySend try_send(T value) { return try_send_or_keep(value); }

  // As try_send, but `value` is moved from only when it was queued, so a full queue hands it back.
  TrySend try_send_or_keep(T& value) {
    if (!s_) return TrySend::Closed;
    Wake wake_rx;
    {
      std::lock_guard lk(s_->m);
      if (!s_->receiver_alive) return TrySend::Closed;
      if (s_->full() || !s_->waiting.empty()) return TrySend::Full;
      s_->buffer.push_back(std::move(value));
      wake_rx = std::move(s_->receiver_wake);
    }
    detail::wake(std::move(wake_rx));
    return TrySend::Ok;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return !s_->receiver_alive;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    Wake w;
    {
      std::lock_guard lk(s_->m);
      if (--s_->senders == 0) w = std::move(s_->receiver_wake);
    }
    detail::wake(std::move(w));
    s_.reset();
  }
  std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value in order; none once every sender is gone and the queue is empty.
  Task<std::optional<T>> recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
      std::optional<T> out;
      Wake wake_tx;
      {
        std::lock_guard lk(s->m);
        if (!s->buffer.empty()) {
          out.emplace(std::move(s->buffer.front()));
          s->buffer.pop_front();
          wake_tx = s->grant_locked();
        } else if (s->senders == 0 && s->reserved == 0) {
          co_return std::nullopt;
        }
      }
      if (out) {
        detail::wake(std::move(wake_tx));
        co_return out;
      }
      auto reg = [&](Wake w) {
        std::lock_guard lk(s->m);
        if (!s->buffer.empty() || (s->senders == 0 && s->reserved == 0)) return detail::wake(std::move(w));
        s->receiver_wake = std::move(w);
      };
      co_await detail::suspend(reg);
    }
  }

  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::optional<T> out;
    Wake wake_tx;
    {
      std::lock_guard lk(s_->m);
      if (s_->buffer.empty()) return std::nullopt;
      out.emplace(std::move(s_->buffer.front()));
      s_->buffer.pop_front();
      wake_tx = s_->grant_locked();
    }
    detail::wake(std::move(wake_tx));
    return out;
  }

  std::size_t size() const {
    std::lock_guard lk(s_->m);
    return s_->buffer.size();
  }

  // Refuses further sends and wakes every waiting sender (their sends answer false).
  void close() {
    if (!s_) return;
    std::deque<typename detail::MpscState<T>::Waiting> waiting;
    std::deque<T> drop;
    {
      std::lock_guard lk(s_->m);
      s_->receiver_alive = false;
      waiting.swap(s_->waiting);
      drop.swap(s_->buffer);
    }
    for (auto& w : waiting) detail::wake(std::move(w.wake));
    s_.reset();
  }

 private:
  std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto s = std::make_shared<detail::MpscState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------- one-shot reply

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped unanswered
  bool receiver_alive = true;
  Wake wake;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    finish(std::nullopt);
    s_ = std::move(o.s_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  // Dropped unanswered: the receiver sees the channel closed.
  ~OneshotSender() { finish(std::nullopt); }

  // False when the receiver is gone.
  bool send(T value) { return finish(std::move(value)); }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return !s_->receiver_alive;
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  bool finish(std::optional<T> v) {
    if (!s_) return false;
    Wake w;
    bool delivered;
    {
      std::lock_guard lk(s_->m);
      delivered = s_->receiver_alive && v.has_value();
      if (delivered) s_->value = std::move(v);
      s_->sender_done = true;
      w = std::move(s_->wake);
    }
    detail::wake(std::move(w));
    s_.reset();
    return delivered;
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->receiver_alive = false;
  }

  // The value, or none when the sender was dropped unanswered.
  Task<std::optional<T>> recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lk(s->m);
        if (s->sender_done) co_return std::move(s->value);
      }
      auto reg = [&](Wake w) {
        std::lock_guard lk(s->m);
        if (s->sender_done) return detail::wake(std::move(w));
        s->wake = std::move(w);
      };
      co_await detail::suspend(reg);
    }
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---------------------------------------------------------------- broadcast

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex m;
  std::size_t capacity;
  std::deque<std::shared_ptr<const T>> ring;  // the last `capacity` values
  std::uint64_t head = 0;                     // sequence number of ring.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::deque<Wake> waiting;
  std::uint64_t next() const { return head + ring.size(); }
};
}  // namespace detail

template <class T>
struct BroadcastRecv {
  enum class Status { Value, Lagged, Closed } status;
  std::shared_ptr<const T> value;  // with Value
  std::uint64_t skipped = 0;       // with Lagged: how many values this receiver missed
};

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) { attach(); }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) { attach(); }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() { detach(); }

  // Number of receivers that will see the value; none (and the value dropped) when there is no receiver.
  std::optional<std::size_t> send(T value) {
    if (!s_) return std::nullopt;
    std::deque<Wake> waiting;
    std::size_t n;
    {
      std::lock_guard lk(s_->m);
      if (s_->receivers == 0) return std::nullopt;
      n = s_->receivers;
      s_->ring.push_back(std::make_shared<const T>(std::move(value)));
      if (s_->ring.size() > s_->capacity) {
        s_->ring.pop_front();
        ++s_->head;
      }
      waiting.swap(s_->waiting);
    }
    for (auto& w : waiting) detail::wake(std::move(w));
    return n;
  }

  BroadcastReceiver<T> subscribe() const;

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    std::deque<Wake> waiting;
    {
      std::lock_guard lk(s_->m);
      if (--s_->senders == 0) waiting.swap(s_->waiting);
    }
    for (auto& w : waiting) detail::wake(std::move(w));
    s_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t pos) : s_(std::move(s)), pos_(pos) {
    std::lock_guard lk(s_->m);
    ++s_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    release();
    s_ = std::move(o.s_);
    pos_ = o.pos_;
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value; Lagged (once) when values were overwritten before this receiver read them;
  // Closed when every sender is gone and everything was read.
  Task<BroadcastRecv<T>> recv() {
    auto s = s_;
    if (!s) co_return BroadcastRecv<T>{BroadcastRecv<T>::Status::Closed, nullptr, 0};
    for (;;) {
      std::optional<BroadcastRecv<T>> out;
      {
        std::lock_guard lk(s->m);
        out = take_locked(*s);
      }
      if (out) co_return std::move(*out);
      auto reg = [&](Wake w) {
        std::lock_guard lk(s->m);
        if (pos_ < s->next() || s->senders == 0) return detail::wake(std::move(w));
        s->waiting.push_back(std::move(w));
      };
      co_await detail::suspend(reg);
    }
  }

  std::optional<BroadcastRecv<T>> try_recv() {
    if (!s_) return BroadcastRecv<T>{BroadcastRecv<T>::Status::Closed, nullptr, 0};
    std::lock_guard lk(s_->m);
    return take_locked(*s_);
  }

 private:
  std::optional<BroadcastRecv<T>> take_locked(detail::BroadcastState<T>& s) {
    if (pos_ < s.head) {
      const auto skipped = s.head - pos_;
      pos_ = s.head;
      return BroadcastRecv<T>{BroadcastRecv<T>::Status::Lagged, nullptr, skipped};
    }
    if (pos_ < s.next()) {
      auto v = s.ring[pos_ - s.head];
      ++pos_;
      return BroadcastRecv<T>{BroadcastRecv<T>::Status::Value, std::move(v), 0};
    }
    if (s.senders == 0) return BroadcastRecv<T>{BroadcastRecv<T>::Status::Closed, nullptr, 0};
    return std::nullopt;
  }
  void release() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    --s_->receivers;
    s_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t pos_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::uint64_t pos;
  {
    std::lock_guard lk(s_->m);
    pos = s_->next();
  }
  return BroadcastReceiver<T>(s_, pos);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(s);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace common::channel
