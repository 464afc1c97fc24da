/*
 * Keeps the "/api/ws" session registry and the process-wide Notifier, and turns panel, terminal
 * and viewer changes into JSON event frames. Each event is written once into a shared string and
 * handed to every session in a snapshot taken under the registry mutex. A BroadcastRound counts
 * those sends and, when the last one settles, removes the sessions whose send failed. Terminal
 * flags are stored in the registry under the same mutex before their event goes out. The notify_
 * functions do nothing until init_notifier has installed the notifier.
 */
#include "panel-server/notifier.hpp"

#include <atomic>

#include "panel-server/ws_session.hpp"

namespace panel_server {

// Ids come from a counter that only grows, so a removed session's id is not handed out again while
// the counter has not wrapped.
std::uint64_t WsRegistry::insert(std::shared_ptr<ws::Session> session) {
  const auto id = next_id++;
  clients[id] = std::move(session);
  return id;
}

void WsRegistry::remove(std::uint64_t id) { clients.erase(id); }

// The copy holds shared_ptrs, so sessions stay alive for the broadcast even if they are removed
// from the map meanwhile.
std::vector<std::pair<std::uint64_t, std::shared_ptr<ws::Session>>> WsRegistry::snapshot() const {
  return {clients.begin(), clients.end()};
}

RegistryHandle make_registry() { return std::make_shared<GuardedRegistry>(); }

std::string event_text(const nlohmann::json& value) {
  // No indentation; invalid UTF-8 is replaced instead of throwing, and nlohmann's default object
  // keeps keys sorted.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Collects the outcome of one broadcast; the last settled send prunes the failed sessions.
struct BroadcastRound {
  RegistryHandle registry;
  std::mutex m;
  // Set to the snapshot size before any send starts, so an early completion cannot bring it to
  // zero too soon.
  std::size_t pending = 0;
  std::vector<std::uint64_t> failed;

  void settle(std::uint64_t id, bool ok) {
    bool last;
    std::vector<std::uint64_t> drop;
    {
      std::lock_guard lk(m);
      if (!ok) failed.push_back(id);
      last = --pending == 0;
      // Only the call that brings pending to zero takes the failed ids; e.g. with three sends and
      // one failure, the third settle prunes that one id.
      if (last) drop.swap(failed);
    }
    if (!last || drop.empty()) return;
    std::vector<std::shared_ptr<ws::Session>> released;  // destroyed outside the lock
    {
      std::lock_guard lk(registry->mutex);
      for (auto i : drop) {
        auto it = registry->registry.clients.find(i);
        // The session may already have been removed elsewhere between the snapshot and now.
        if (it == registry->registry.clients.end()) continue;
        released.push_back(std::move(it->second));
        registry->registry.clients.erase(it);
      }
    }
  }
};

nlohmann::json event(std::string_view name) {
  nlohmann::json e = nlohmann::json::object();
  e["event"] = std::string(name);
  return e;
}

nlohmann::json terminal_state_event(std::string_view side, bool open) {
  auto e = event("terminal_state");
  e["open"] = open;
  e["side"] = std::string(side);
  return e;
}

nlohmann::json terminal_expanded_event(std::string_view side, bool expanded) {
  auto e = event("terminal_expanded");
  e["expanded"] = expanded;
  e["side"] = std::string(side);
  return e;
}

// Set once by init_notifier and never cleared, so the pointer stays valid for any later reader.
std::atomic<const Notifier*> g_notifier{nullptr};
std::mutex g_init_mutex;

}  // namespace

void ws_broadcast_text(const RegistryHandle& registry, std::shared_ptr<const std::string> text) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ws::Session>>> sessions;
  {
    std::lock_guard lk(registry->mutex);
    sessions = registry->registry.snapshot();
  }
  if (sessions.empty()) return;
  // Each completion callback holds a copy of round, keeping it alive until the last send settles.
  auto round = std::make_shared<BroadcastRound>();
  round->registry = registry;
  round->pending = sessions.size();
  // Every session gets the frame at once (each has its own queue), so a slow one delays nobody.
  for (auto& [id, session] : sessions) {
    auto done = [round, id = id](bool ok) { round->settle(id, ok); };
    session->send(text, false, std::move(done));
  }
}

void ws_broadcast_json(const RegistryHandle& registry, const nlohmann::json& value) {
  ws_broadcast_text(registry, std::make_shared<const std::string>(event_text(value)));
}

bool Notifier::has_clients() const {
  std::lock_guard lk(registry_->mutex);
  return !registry_->registry.clients.empty();
}

void Notifier::panel_updated(std::string_view side, nlohmann::json state) const {
  auto e = event("panel_updated");
  e["side"] = std::string(side);
  e["state"] = std::move(state);
  ws_broadcast_json(registry_, e);
}

void Notifier::panel_state(std::string_view side, const ApiPanelState& state) const {
  // The keys in sorted order, as every event has them: event, side, state.
  std::string text = "{\"event\":\"panel_updated\",\"side\":";
  append_json_text(text, side);
  text += ",\"state\":";
  text += sorted_state_text(state);
  text += '}';
  ws_broadcast_text(registry_, std::make_shared<const std::string>(std::move(text)));
}

void Notifier::terminal_state(std::string_view side, bool open) const {
  {
    std::lock_guard lk(registry_->mutex);
    // Sides other than "left" and "right" change no flag but are still broadcast.
    if (side == "left")
      registry_->registry.left_terminal_open = open;
    else if (side == "right")
      registry_->registry.right_terminal_open = open;
  }
  ws_broadcast_json(registry_, terminal_state_event(side, open));
}

void Notifier::terminal_expanded(std::string_view side, bool expanded) const {
  {
    std::lock_guard lk(registry_->mutex);
    // The expanded side is recorded even when expanded is false, so greeting_frames repeats the
    // last side named.
    registry_->registry.expanded_side.assign(side);
    registry_->registry.terminal_expanded = expanded;
  }
  ws_broadcast_json(registry_, terminal_expanded_event(side, expanded));
}

void Notifier::viewer_opened(std::string_view side, std::string_view path, std::string_view mode) const {
  // Returns early when nobody is connected, so no JSON is built for nobody.
  if (!has_clients()) return;
  auto e = event("open_viewer");
  e["mode"] = std::string(mode);
  e["path"] = std::string(path);
  e["side"] = std::string(side);
  ws_broadcast_json(registry_, e);
}

void Notifier::viewer_closed() const {
  if (!has_clients()) return;
  ws_broadcast_json(registry_, event("close_viewer"));
}

void Notifier::view_mode(std::string_view side, std::string_view mode) const {
  if (!has_clients()) return;
  auto e = event("view_mode");
  e["mode"] = std::string(mode);
  e["side"] = std::string(side);
  ws_broadcast_json(registry_, e);
}

void Notifier::operation_failed(std::string_view side, std::string_view operation, std::string_view path,
                                std::string_view error, const std::vector<std::string>& paths) const {
  if (!has_clients()) return;
  auto e = event("operation_failed");
  e["error"] = std::string(error);
  e["operation"] = std::string(operation);
  e["path"] = std::string(path);
  // The key is left out, not written as an empty array, when no paths are given.
  if (!paths.empty()) e["paths"] = paths;
  e["side"] = std::string(side);
  ws_broadcast_json(registry_, e);
}

void init_notifier(RegistryHandle registry) {
  std::lock_guard lk(g_init_mutex);
  // Checked under the mutex, so two racing first calls still install only one notifier.
  if (g_notifier.load()) return;
  // Lives for the rest of the process, like the registry it holds.
  g_notifier.store(new Notifier(std::move(registry)));
}

// Acquire pairs with the store in init_notifier, so the Notifier is fully built before it is used.
const Notifier* notifier() { return g_notifier.load(std::memory_order_acquire); }

void notify_panel_state_value(std::string_view side, nlohmann::json state) {
  if (auto n = notifier()) n->panel_updated(side, std::move(state));
}
void notify_panel_state(std::string_view side, const ApiPanelState& state) {
  if (auto n = notifier()) n->panel_state(side, state);
}
void notify_terminal_opened(std::string_view side) {
  if (auto n = notifier()) n->terminal_state(side, true);
}
void notify_terminal_closed(std::string_view side) {
  if (auto n = notifier()) n->terminal_state(side, false);
}
void notify_terminal_expanded(std::string_view side, bool expanded) {
  if (auto n = notifier()) n->terminal_expanded(side, expanded);
}
void notify_viewer_opened(std::string_view side, std::string_view path, std::string_view mode) {
  if (auto n = notifier()) n->viewer_opened(side, path, mode);
}
void notify_viewer_closed() {
  if (auto n = notifier()) n->viewer_closed();
}
void notify_view_mode(std::string_view side, std::string_view mode) {
  if (auto n = notifier()) n->view_mode(side, mode);
}
void notify_operation_failed(std::string_view side, std::string_view operation, std::string_view path,
                             std::string_view error, const std::vector<std::string>& paths) {
  if (auto n = notifier()) n->operation_failed(side, operation, path, error, paths);
}
bool notifier_active() {
  auto n = notifier();
  return n && n->has_clients();
}

std::vector<std::string> greeting_frames(bool left_open, bool right_open, bool expanded,
                                         const std::string& expanded_side) {
  // Left, right, then expanded, each as event_text writes it, so a new client gets the same bytes
  // a broadcast would send.
  return {event_text(terminal_state_event("left", left_open)), event_text(terminal_state_event("right", right_open)),
          event_text(terminal_expanded_event(expanded_side, expanded))};
}

common::Task<void> ws_reader_task(std::shared_ptr<ws::Session> session) {
  for (;;) {
    auto message = co_await session->read();
    // Frames are read only to notice the end of the connection; their contents are dropped.
    if (!message) break;
  }
  // The connection is over: later sends fail at once and the next broadcast prunes the session.
  session->close();
}

}  // namespace panel_server
