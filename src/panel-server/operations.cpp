/*
 * Keeps a process-wide map from operation id to its progress record, guarded by one mutex.
 * ops_begin takes the next id, stores the record with its start time and cancel flag, and returns
 * an OpGuard. The guard's update refreshes progress and average speed, and its destructor erases
 * the entry. ops_list_json copies the records under the lock, and ops_cancel only sets the shared
 * flag, so the running operation must poll that flag to stop.
 */
#include "panel-server/operations.hpp"

#include <cmath>

namespace panel_server {

GuardedOps& ops_state() {
  // Never freed, so a guard destroyed late in process exit still finds the mutex and the map.
  static auto* ops = new GuardedOps();
  return *ops;
}

OpGuard ops_begin(const std::string& kind, std::uint64_t total_bytes, std::uint64_t total_files,
                  std::shared_ptr<std::atomic<bool>> cancel) {
  auto& g = ops_state();
  std::lock_guard lk(g.mutex);
  const auto id = g.state.next_id++;
  OpEntry e;
  e.op.id = id;
  e.op.kind = kind;
  e.op.total_bytes = total_bytes;
  e.op.total_files = total_files;
  e.started = std::chrono::steady_clock::now();
  e.cancel = std::move(cancel);
  g.state.ops.insert_or_assign(id, std::move(e));
  return OpGuard(id);
}

std::uint64_t average_speed(std::uint64_t done_bytes, std::chrono::nanoseconds elapsed) {
  // Whole seconds and the remainder are converted separately: 1'500'000'000 ns gives 1 + 0.5 = 1.5
  // s.
  const double secs =
      static_cast<double>(elapsed.count() / 1'000'000'000) + static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  // Zero, negative or short elapsed times, up to 0.2 s, report no speed.
  if (!(secs > 0.2)) return 0;
  const double q = static_cast<double>(done_bytes) / secs;
  if (std::isnan(q) || q <= 0) return 0;
  // The value 2^64 is the first that does not fit, and casting it or anything larger would be
  // undefined, so those results saturate.
  if (q >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(q);
}

void OpGuard::update(const std::string& current_file, std::uint64_t done_bytes, std::uint64_t done_files) {
  auto& g = ops_state();
  std::lock_guard lk(g.mutex);
  auto it = g.state.ops.find(id_);
  if (it == g.state.ops.end()) return;
  auto& e = it->second;
  e.op.current_file = current_file;
  e.op.done_bytes = done_bytes;
  e.op.done_files = done_files;
  e.op.speed_bps = average_speed(done_bytes, std::chrono::steady_clock::now() - e.started);
}

OpGuard::~OpGuard() {
  // A moved-from guard owns nothing and must not erase the entry its successor still updates.
  if (!live_) return;
  auto& g = ops_state();
  std::lock_guard lk(g.mutex);
  g.state.ops.erase(id_);
}

std::string ops_list_json() {
  auto& g = ops_state();
  std::lock_guard lk(g.mutex);
  std::vector<ApiOperation> list;
  for (const auto& [id, e] : g.state.ops) list.push_back(e.op);  // the map is ordered by id
  return to_json_text(list);
}

bool ops_cancel(std::uint64_t id) {
  auto& g = ops_state();
  std::lock_guard lk(g.mutex);
  auto it = g.state.ops.find(id);
  if (it == g.state.ops.end()) return false;
  if (it->second.cancel) it->second.cancel->store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace panel_server
