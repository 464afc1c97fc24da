#pragma once
// One panel side's terminal output, kept as a bounded scrollback and rebroadcast to every terminal socket.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/channel.hpp"

namespace panel_server {

using TermBytes = std::shared_ptr<const std::string>;

// The side's output bus: raw output chunks from the terminal hub.
inline constexpr std::size_t kTermBusCapacity = 1024;
using TermBusSender = common::channel::BroadcastSender<std::string>;
inline TermBusSender term_bus() { return common::channel::broadcast<std::string>(kTermBusCapacity).first; }

struct TermChunk {
  std::uint64_t seq = 0;
  TermBytes data;
};

// The newest whole chunks whose sizes sum to at most kMaxBytes; sequence numbers are consecutive.
struct TermScrollback {
  static constexpr std::uint64_t kMaxBytes = 262'144;

  std::deque<TermChunk> chunks;
  std::uint64_t next_seq = 0;
  std::uint64_t total_bytes = 0;

  // Stores the chunk (dropping the oldest whole chunks past the limit, itself included when it alone is
  // larger) and gives its sequence number.
  std::uint64_t append(TermBytes data);
  std::string replay() const;
};

class TermMirror {
 public:
  static constexpr std::size_t kChannelCapacity = 256;

  struct Attachment {
    std::string replay;      // every kept chunk, oldest first
    std::uint64_t next_seq;  // chunks numbered below this are already in the replay
    common::channel::BroadcastReceiver<TermChunk> rx;
  };

  // Subscribes to the bus and starts the mirror task on `ex`; the mirror ends when the bus closes.
  static TermMirror start(TermBusSender bus, const boost::asio::any_io_executor& ex);

  // Replay, next sequence number and a live receiver, taken together under the scrollback lock, so every
  // chunk reaches the caller exactly once: in the replay, or live with a number at or above next_seq.
  Attachment attach() const;

  struct Shared {
    mutable std::mutex m;
    TermScrollback scrollback;
  };

 private:
  TermMirror(std::shared_ptr<Shared> shared, common::channel::BroadcastSender<TermChunk> tx)
      : shared_(std::move(shared)), tx_(std::move(tx)) {}

  std::shared_ptr<Shared> shared_;
  common::channel::BroadcastSender<TermChunk> tx_;
};

}  // namespace panel_server
