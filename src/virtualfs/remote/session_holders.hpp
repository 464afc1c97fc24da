#pragma once
// Who holds a provider's sessions: the panel that shows it and the transfers under way. Once neither
// does, its cached session and the readers' idle sessions are closed (QUIT, the SSH disconnect); the
// history may keep the provider for long, but no connection stays open for it. Main thread only.
#include <memory>
#include <utility>

#include "common/runtime.hpp"
#include "functions/remote/cached_session.hpp"

namespace virtualfs::remote {

template <class S>
class SessionHolders {
 public:
  explicit SessionHolders(zandrel_functions::remote::SlotRef<S> slot) : slot_(std::move(slot)) {}
  SessionHolders(const SessionHolders&) = delete;
  SessionHolders& operator=(const SessionHolders&) = delete;
  // The provider goes: its sessions are closed on the pool, where the slot's last owner lets it go.
  ~SessionHolders() { release(); }

  // The panel left: the sessions close now, or when the last transfer that holds the provider ends.
  void left_panel() {
    left_ = true;
    if (holds_ == 0) release();
  }
  // A panel lists through the provider again: its sessions are kept.
  void in_panel() {
    left_ = false;
    slot_->let_go = false;
  }
  // `steps` (the provider's hold of its steps) kept, and the sessions with it, until the handle is dropped.
  std::shared_ptr<void> hold(std::shared_ptr<void> steps) {
    ++holds_;
    return std::shared_ptr<void>(nullptr, [this, steps = std::move(steps)](void*) {
      if (--holds_ == 0 && left_) release();
    });
  }

 private:
  void release() {
    slot_->let_go = true;
    common::runtime::BlockingPool::instance().submit(
        [slot = slot_] { zandrel_functions::remote::close_sessions(*slot); });
  }

  zandrel_functions::remote::SlotRef<S> slot_;
  int holds_ = 0;
  bool left_ = false;
};

}  // namespace virtualfs::remote
