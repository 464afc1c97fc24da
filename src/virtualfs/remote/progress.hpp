#pragma once
// Progress of a remote transfer: running byte totals, the first at once and later ones at most once per
// 100 ms, offered without ever waiting, so a slow consumer never slows the transfer.
#include <chrono>
#include <cstdint>

#include "common/channel.hpp"

namespace virtualfs::remote {

class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether the first report goes at once (a write's first chunk) or 100 ms after the start (a read's
  // collector, which reports only as data arrives).
  enum class First { AtOnce, Later };
  explicit ProgressThrottle(First first = First::AtOnce)
      : last_(Clock::now() - std::chrono::milliseconds(first == First::AtOnce ? 200 : 0)) {}
  // Whether a report is due now; when it is, the next one is due 100 ms later.
  bool due() {
    const auto now = Clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count() < 100) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::time_point last_;
};

// The blocking side of a transfer's progress: totals go to a queue the provider's coroutine reads; a
// total that finds the queue full (or closed) is dropped.
class ProgressReport {
 public:
  explicit ProgressReport(common::channel::Sender<std::uint64_t> to) : to_(std::move(to)) {}
  // The transfer starts again from its first byte.
  void restart() { total_ = 0; }
  void add(std::uint64_t bytes) {
    total_ += bytes;
    if (throttle_.due()) (void)to_.try_send(total_);
  }

 private:
  common::channel::Sender<std::uint64_t> to_;
  ProgressThrottle throttle_;
  std::uint64_t total_ = 0;
};

}  // namespace virtualfs::remote
