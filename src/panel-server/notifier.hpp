#pragma once
// The event hub of "/api/ws": the registry of connected sessions with the last terminal flags, the
// process-wide notifier, and the broadcast that writes each event once and sends the same bytes to all.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "panel-server/records.hpp"

namespace panel_server {

namespace ws {
class Session;
}

struct WsRegistry {
  std::map<std::uint64_t, std::shared_ptr<ws::Session>> clients;
  std::uint64_t next_id = 0;
  bool left_terminal_open = false;
  bool right_terminal_open = false;
  bool terminal_expanded = false;
  std::string expanded_side;

  // Callers hold the registry's mutex for each of these.
  std::uint64_t insert(std::shared_ptr<ws::Session> session);
  void remove(std::uint64_t id);
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ws::Session>>> snapshot() const;
};

// The mutex-guarded registry, shared by the HTTP workers and the notifier.
struct GuardedRegistry {
  std::mutex mutex;
  WsRegistry registry;
};
using RegistryHandle = std::shared_ptr<GuardedRegistry>;
RegistryHandle make_registry();

// Compact JSON with sorted keys; invalid UTF-8 in a text becomes U+FFFD (a text frame must be UTF-8).
std::string event_text(const nlohmann::json& value);

// Writes the value once and sends the same bytes to every registered session; sessions whose send failed
// are removed once every send has settled. Returns at once.
void ws_broadcast_json(const RegistryHandle& registry, const nlohmann::json& value);
void ws_broadcast_text(const RegistryHandle& registry, std::shared_ptr<const std::string> text);

class Notifier {
 public:
  explicit Notifier(RegistryHandle registry) : registry_(std::move(registry)) {}

  bool has_clients() const;
  // `state` is the panel state in its value form (sorted keys at every depth).
  void panel_updated(std::string_view side, nlohmann::json state) const;
  // The same event, the state written as its value form would be (sorted_state_text).
  void panel_state(std::string_view side, const ApiPanelState& state) const;
  void terminal_state(std::string_view side, bool open) const;
  void terminal_expanded(std::string_view side, bool expanded) const;
  void viewer_opened(std::string_view side, std::string_view path, std::string_view mode) const;
  void viewer_closed() const;
  void view_mode(std::string_view side, std::string_view mode) const;
  // An acknowledged operation or a listing failed; `paths` is set when one call covered several paths.
  void operation_failed(std::string_view side, std::string_view operation, std::string_view path,
                        std::string_view error, const std::vector<std::string>& paths = {}) const;
  const RegistryHandle& registry() const { return registry_; }

 private:
  RegistryHandle registry_;
};

// Installs the process-wide notifier once; later calls change nothing.
void init_notifier(RegistryHandle registry);
// The process-wide notifier, or null before init_notifier.
const Notifier* notifier();

// The push functions: no effect before init_notifier.
void notify_panel_state_value(std::string_view side, nlohmann::json state);
// The same event written straight from the state (the entries without a document tree each).
void notify_panel_state(std::string_view side, const ApiPanelState& state);
void notify_terminal_opened(std::string_view side);
void notify_terminal_closed(std::string_view side);
void notify_terminal_expanded(std::string_view side, bool expanded);
void notify_viewer_opened(std::string_view side, std::string_view path, std::string_view mode);
void notify_viewer_closed();
void notify_view_mode(std::string_view side, std::string_view mode);
void notify_operation_failed(std::string_view side, std::string_view operation, std::string_view path,
                             std::string_view error, const std::vector<std::string>& paths = {});
bool notifier_active();

// The three greeting frames of a new "/api/ws" client, in order.
std::vector<std::string> greeting_frames(bool left_open, bool right_open, bool expanded,
                                         const std::string& expanded_side);
// Reads and discards incoming frames until Close, a protocol error or the end.
common::Task<void> ws_reader_task(std::shared_ptr<ws::Session> session);

}  // namespace panel_server
