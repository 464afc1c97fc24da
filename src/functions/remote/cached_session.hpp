#pragma once
// A remote provider's cached session, shared with its blocking steps, and the one procedure that uses
// it: take the slot, probe the session found there (unless it answered within the last second), connect
// when there is none, run the work, and after a failure drop the session. The work runs once more on a
// new connection only when the first one failed before the server answered any of it: a server that
// replied may have done the work already. A server that stopped answering fails the operation once,
// within one time limit: its session is dropped and nothing waits on it a second time. Blocking: pool
// threads only.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/runtime.hpp"
#include "functions/remote/leftovers.hpp"

namespace zandrel_functions::remote {

using common::TextResult;

// What the procedure asks of a session: a probe (its failure text, nothing when the session answers);
// whether its connection failed (closed, reset, timed out, no reply) and whether it timed out (the
// server went silent); how many replies the server has given on it; the socket a stop request shuts
// down so that a blocked exchange wakes; and the steps that clean up names earlier writes left.
template <class S>
concept CachedSession = requires(S& s, const S& c) {
  { s.probe() } -> std::same_as<std::optional<std::string>>;
  { c.connection_failed() } -> std::same_as<bool>;
  { c.stalled() } -> std::same_as<bool>;
  { c.replies() } -> std::convertible_to<std::uint64_t>;
  { c.socket() } -> std::convertible_to<int>;
  { s.cleaning() } -> std::same_as<CleanSteps>;
};

// A session that answered this recently is used without a probe: a probe costs a round trip per
// operation, and a session that died meanwhile fails the work before any reply, which then runs once more
// on a new connection.
inline constexpr std::chrono::milliseconds kProbeAfter{1000};

template <class S>
struct SessionSlot {
  std::mutex mutex;
  std::optional<S> session;
  // When the session last answered (connected, passed the probe, or replied to work it did).
  std::chrono::steady_clock::time_point answered_at{};
  // A holder left the slot by an exception, possibly half-way through an exchange.
  bool poisoned = false;
  // Names failed writes and moves could not clean up then (their connection had failed): the next
  // session that answers cleans them before its own work. A provider shares its account's.
  std::shared_ptr<Leftovers> leftovers = std::make_shared<Leftovers>();
  // Sessions whole-file reads gave back, each with when it last answered (`take_reader`), under their own
  // lock: a read never waits for the cached session's work.
  struct Idle {
    S session;
    std::chrono::steady_clock::time_point answered_at;
  };
  std::mutex idle_mutex;
  std::vector<Idle> idle;
  // No panel holds the provider any more: a reader given back is closed rather than kept.
  std::atomic<bool> let_go{false};
};
template <class S>
using SlotRef = std::shared_ptr<SessionSlot<S>>;

// Makes a new session. Asked again for every connection: a tunnel's port serves one connection.
template <class S>
using Connector = std::function<TextResult<S>()>;

// Holds the slot's lock; leaving by an exception poisons the slot. A poisoned slot is taken again with
// its session dropped (it may be half-way through an exchange), so the next work connects anew.
template <class S>
class SlotLock {
 public:
  explicit SlotLock(SessionSlot<S>& slot) : slot_(slot), lock_(slot.mutex), exceptions_(std::uncaught_exceptions()) {
    recover();
  }
  ~SlotLock() {
    if (std::uncaught_exceptions() > exceptions_) slot_.poisoned = true;
  }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;
  void unlock() { lock_.unlock(); }
  void lock() {
    lock_.lock();
    recover();
  }

 private:
  void recover() {
    if (!slot_.poisoned) return;
    slot_.session.reset();
    slot_.poisoned = false;
  }

  SessionSlot<S>& slot_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Cleans the leftovers of earlier writes on a session that answers; what it cannot settle stays listed.
template <CachedSession S>
void remove_leftovers(SessionSlot<S>& slot, S& s) {
  if (slot.leftovers->empty()) return;
  clean_leftovers(*slot.leftovers, s.cleaning());
}

// The session to work on, with the slot held: one found there that passes the probe, else a new one
// (which then stays in the slot). A connect failure is returned as it is, and so is a probe that waited
// out the time limit: a server that went silent would keep a new connection waiting as long.
template <CachedSession S>
TextResult<S*> ready_session(SessionSlot<S>& slot, const Connector<S>& connect) {
  using Clock = std::chrono::steady_clock;
  if (slot.session && Clock::now() - slot.answered_at >= kProbeAfter) {
    if (auto failed = slot.session->probe()) {
      const bool silent = slot.session->stalled();
      slot.session.reset();
      if (silent) return common::err(std::move(*failed));
    } else {
      slot.answered_at = Clock::now();
    }
  }
  if (!slot.session) {
    auto made = connect();
    if (!made) return common::err(std::move(made).error());
    slot.session.emplace(std::move(*made));
    slot.answered_at = Clock::now();
  }
  remove_leftovers(slot, *slot.session);
  return &*slot.session;
}

// How many sessions of finished whole-file reads wait for the next read: a copy of many files then logs in
// once rather than once a file.
inline constexpr std::size_t kIdleReaders = 4;

// A session for a whole-file read: an idle one that answered within kProbeAfter or passes its probe, else
// a new one. It belongs to the read until `give_back`.
template <CachedSession S>
TextResult<S> take_reader(SessionSlot<S>& slot, const Connector<S>& connect) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    std::optional<typename SessionSlot<S>::Idle> found;
    {
      std::lock_guard lock(slot.idle_mutex);
      if (slot.idle.empty()) break;
      found.emplace(std::move(slot.idle.back()));
      slot.idle.pop_back();
    }
    if (Clock::now() - found->answered_at < kProbeAfter || !found->session.probe()) return std::move(found->session);
  }
  return connect();
}

// A read's session once its transfer ended whole: kept for the next read while the provider is in a panel
// and fewer than kIdleReaders wait, else closed (outside the lock).
template <CachedSession S>
void give_back(SessionSlot<S>& slot, S session) {
  if (session.connection_failed() || session.stalled()) return;
  std::optional<S> closing;
  {
    std::lock_guard lock(slot.idle_mutex);
    if (slot.let_go || slot.idle.size() >= kIdleReaders)
      closing.emplace(std::move(session));
    else
      slot.idle.push_back({std::move(session), std::chrono::steady_clock::now()});
  }
}

// Closes the cached session once no operation holds it, and every idle reader; until the provider is in a
// panel again (`let_go` false), readers given back are closed too. Blocking: a pool thread.
template <CachedSession S>
void close_sessions(SessionSlot<S>& slot) {
  std::vector<typename SessionSlot<S>::Idle> idle;
  {
    std::lock_guard lock(slot.idle_mutex);
    idle.swap(slot.idle);
  }
  idle.clear();
  SlotLock<S> lock(slot);
  if (slot.let_go) slot.session.reset();
}

// Runs `work` (TextResult<T>(S&)) on the cached session. A failure drops the session; the work runs
// once more, on a session probed or made after the slot was released and taken again, only when the
// connection failed (not by the server falling silent) before the server gave any reply to this work and
// the step was not asked to stop. A connect failure is returned at once.
template <class T, CachedSession S, class Work>
TextResult<T> with_cached_session(const SlotRef<S>& slot, const Connector<S>& connect, Work&& work) {
  SlotLock<S> lock(*slot);
  for (int attempt = 0;; ++attempt) {
    auto session = ready_session(*slot, connect);
    if (!session) return common::err(std::move(session).error());
    S& s = **session;
    const auto replies_before = s.replies();
    TextResult<T> out = [&] {
      // A stop request wakes a blocked exchange by shutting its socket down.
      common::runtime::StepStopHook hook([fd = s.socket()] { ::shutdown(fd, SHUT_RDWR); });
      return work(s);
    }();
    if (out) {
      // Work that got what it needed before its connection failed (a second listing that timed out, say)
      // leaves no dead session behind, which the next work, unprobed, would fail on.
      if (s.connection_failed() || s.stalled())
        slot->session.reset();
      else
        slot->answered_at = std::chrono::steady_clock::now();
      return out;
    }
    const bool again = attempt == 0 && s.connection_failed() && !s.stalled() && s.replies() == replies_before &&
                       !common::runtime::step_stop_requested();
    slot->session.reset();
    if (!again) return out;
    lock.unlock();
    lock.lock();
  }
}

}  // namespace zandrel_functions::remote
