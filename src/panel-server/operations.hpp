#pragma once
// The process-wide registry of long operations (transfers) that the browser can list and cancel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "panel-server/records.hpp"

namespace panel_server {

struct OpEntry {
  ApiOperation op;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct OpsState {
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, OpEntry> ops;
};

struct GuardedOps {
  std::mutex mutex;
  OpsState state;
};

// Created on first use, never destroyed.
GuardedOps& ops_state();

// Owned by the running operation; its end removes the entry.
class OpGuard {
 public:
  explicit OpGuard(std::uint64_t id) : id_(id) {}
  OpGuard(OpGuard&& o) noexcept : id_(o.id_), live_(o.live_) { o.live_ = false; }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;
  ~OpGuard();

  std::uint64_t id() const { return id_; }
  void update(const std::string& current_file, std::uint64_t done_bytes, std::uint64_t done_files);

 private:
  std::uint64_t id_;
  bool live_ = true;
};

OpGuard ops_begin(const std::string& kind, std::uint64_t total_bytes, std::uint64_t total_files,
                  std::shared_ptr<std::atomic<bool>> cancel);

// Average speed since registration, 0 until more than 0.2 s have passed; saturating.
std::uint64_t average_speed(std::uint64_t done_bytes, std::chrono::nanoseconds elapsed);

// The list answer (ascending ids, declared key order) and the cancel outcome (false: no such id).
std::string ops_list_json();
bool ops_cancel(std::uint64_t id);

}  // namespace panel_server
