#pragma once
// A remote provider's cached session, shared with its blocking steps, and the one procedure that uses
// it: take the slot, probe the session found there, connect when there is none, run the work, and after
// a failure drop the session and try once more on a new one. Blocking: pool threads only.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>

#include "common/expected.hpp"
#include "common/runtime.hpp"

namespace zandrel_functions::remote {

template <class T>
using TextResult = common::Expected<T, std::string>;

// What the procedure asks of a session: a probe, and the socket a stop request shuts down so that a
// blocked exchange wakes.
template <class S>
concept CachedSession = requires(S& s, const S& c) {
  { s.is_alive() } -> std::same_as<bool>;
  { c.socket() } -> std::convertible_to<int>;
};

template <class S>
struct SessionSlot {
  std::mutex mutex;
  std::optional<S> session;
  // A holder left the slot by an exception, possibly half-way through an exchange.
  bool poisoned = false;
};
template <class S>
using SlotRef = std::shared_ptr<SessionSlot<S>>;

// Makes a new session. Asked again for every connection: a tunnel's port serves one connection.
template <class S>
using Connector = std::function<TextResult<S>()>;

// Holds the slot's lock; leaving by an exception poisons the slot.
template <class S>
class SlotLock {
 public:
  explicit SlotLock(SessionSlot<S>& slot) : slot_(slot), lock_(slot.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~SlotLock() {
    if (std::uncaught_exceptions() > exceptions_) slot_.poisoned = true;
  }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;
  void unlock() { lock_.unlock(); }
  void lock() { lock_.lock(); }

 private:
  SessionSlot<S>& slot_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// The session to work on, with the slot held: one found there that passes the probe, else a new one
// (which then stays in the slot). A connect failure is returned as it is.
template <CachedSession S>
TextResult<S*> ready_session(SessionSlot<S>& slot, const Connector<S>& connect) {
  if (slot.session && !slot.session->is_alive()) slot.session.reset();
  if (!slot.session) {
    auto made = connect();
    if (!made) return common::err(std::move(made).error());
    slot.session.emplace(std::move(*made));
  }
  return &*slot.session;
}

// How a poisoned slot is met.
enum class Poisoned {
  Use,     // the slot and the session in it are used all the same
  Refuse,  // the step ends abnormally
};

inline constexpr const char* kPoisonText = "PoisonError { .. }";

// Runs `work` (TextResult<T>(S&)) on the cached session. After a failed first attempt the session is
// dropped, the slot released and taken again, and the work runs once more on a session probed or made
// then. A connect failure is returned at once; a step asked to stop is not tried again.
template <class T, CachedSession S, class Work>
TextResult<T> with_cached_session(const SlotRef<S>& slot, const Connector<S>& connect, Work&& work,
                                  Poisoned poisoned = Poisoned::Use) {
  SlotLock<S> lock(*slot);
  for (int attempt = 0;; ++attempt) {
    if (poisoned == Poisoned::Refuse && slot->poisoned) throw std::runtime_error(kPoisonText);
    auto session = ready_session(*slot, connect);
    if (!session) return common::err(std::move(session).error());
    TextResult<T> out = [&] {
      // A stop request wakes a blocked exchange by shutting its socket down; the dead session is
      // dropped below or by the next probe.
      common::runtime::StepStopHook hook([fd = (*session)->socket()] { ::shutdown(fd, SHUT_RDWR); });
      return work(**session);
    }();
    if (out || attempt == 1 || common::runtime::step_stop_requested()) return out;
    slot->session.reset();
    lock.unlock();
    lock.lock();
  }
}

}  // namespace zandrel_functions::remote
