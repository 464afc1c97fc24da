/*
 * Implements PanelBackend in memory for server tests. Each operation appends a Call to calls, and
 * most of them then run through later(). later() either parks on a oneshot channel while a gate
 * set by hold() exists, or yields once to the executor. After that it throws if the operation is
 * listed in crash, fails with its text from failures, or succeeds with a value captured when the
 * operation was created. The synchronous getters and the two connection edits skip later(), so
 * gates, crash and the yield never touch them. release() wakes every parked call of an operation
 * and removes its gate, so calls that start afterwards run unheld. run_command_loop feeds queued
 * commands to any backend the way the application does.
 */
#pragma once
// A scriptable PanelBackend for tests: records every call, answers with set outcomes, can hold an
// operation until released (slow replies) and can end an operation abnormally (dropped replies).
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "common/runtime.hpp"
#include "panel-server/backend.hpp"

namespace panel_server::testing {

class FakeBackend : public backend::PanelBackend {
 public:
  // One recorded call: the operation's name and its arguments as text ("left", "docs", ...).
  struct Call {
    std::string op;
    std::vector<std::string> args;
    // The defaulted equality compares op and then args element by element, so a test can match a
    // recorded call exactly with one EXPECT_EQ.
    friend bool operator==(const Call&, const Call&) = default;
  };

  // Holds every call in creation or start order, including the getters. Failed, held and crashed
  // calls are recorded too, because recording happens before any outcome is chosen.
  std::vector<Call> calls;
  // Failure texts by operation name; an operation without one succeeds.
  std::map<std::string, std::string> failures;
  // Operations that end abnormally (throw) instead of completing: their reply is dropped unanswered.
  std::vector<std::string> crash;

  std::vector<ApiDrive> drives;
  // Indexed by side_index(), one panel state per side. read_state returns a copy, so changing it
  // later does not alter a state already answered.
  ApiPanelState state[2];
  std::vector<ApiConnection> connections;
  // file_content, saved and file_bytes are bound into the coroutine's parameters when read_file,
  // write_file or stream_file is called. Changing them afterwards does not reach an operation
  // already created.
  ApiFileContent file_content;
  ApiSaved saved;
  std::string file_bytes;

  // Makes the named operation wait until release(op) (once per call).
  void hold(const std::string& op) { gates_[op]; }
  // Sends to each sender parked under op, so every waiting later() resumes. It then erases the
  // gate. Releasing an op that was never held, or was already released, does nothing. A failed
  // send is ignored.
  void release(const std::string& op) {
    auto it = gates_.find(op);
    if (it == gates_.end()) return;
    for (auto& tx : it->second.waiting) (void)tx.send(0);
    it->second.waiting.clear();
    gates_.erase(it);
  }
  // Linear scan of calls. It is true if any recorded call has this op name, whatever its args or
  // outcome.
  bool called(const std::string& op) const {
    for (const auto& c : calls)
      if (c.op == op) return true;
    return false;
  }

  // The level is recorded as decimal text, so level 3 appears as the argument "3".
  common::Task<TextResult<void>> go_to_level(PanelSide s, std::uint64_t level) override {
    return later<void>("go_to_level", {side(s), std::to_string(level)});
  }
  common::Task<TextResult<void>> enter(PanelSide s, std::string name) override {
    return later<void>("enter", {side(s), std::move(name)});
  }
  common::Task<TextResult<void>> go_up(PanelSide s) override { return later<void>("go_up", {side(s)}); }
  common::Task<TextResult<void>> go_back(PanelSide s) override { return later<void>("go_back", {side(s)}); }
  common::Task<TextResult<void>> go_forward(PanelSide s) override { return later<void>("go_forward", {side(s)}); }
  common::Task<TextResult<void>> add_tab(PanelSide s) override { return later<void>("add_tab", {side(s)}); }
  common::Task<TextResult<void>> close_tab(PanelSide s, std::uint32_t id) override {
    return later<void>("close_tab", {side(s), std::to_string(id)});
  }
  common::Task<TextResult<void>> switch_tab(PanelSide s, std::uint32_t id) override {
    return later<void>("switch_tab", {side(s), std::to_string(id)});
  }
  // Synchronous: it records the call and returns a copy of drives. Gates, crash and failures never
  // apply to it.
  std::vector<ApiDrive> get_drives() override {
    calls.push_back({"get_drives", {}});
    return drives;
  }
  common::Task<TextResult<void>> activate_source(PanelSide s, std::string key) override {
    return later<void>("activate_source", {side(s), std::move(key)});
  }
  common::Task<TextResult<void>> delete_entries(PanelSide s, std::vector<std::string> paths) override {
    // Recorded under the name "delete", not the method's name. The args are the side followed by
    // every path in order.
    return later<void>("delete", with(side(s), std::move(paths)));
  }
  common::Task<TextResult<void>> mkdir(PanelSide s, std::string name) override {
    return later<void>("mkdir", {side(s), std::move(name)});
  }
  common::Task<TextResult<void>> rename(PanelSide s, std::string old_path, std::string new_name) override {
    return later<void>("rename", {side(s), std::move(old_path), std::move(new_name)});
  }
  // The args are the source side, then the destination side, then the paths. Copying two paths
  // therefore records four args.
  common::Task<TextResult<void>> copy(PanelSide src, PanelSide dst, std::vector<std::string> paths) override {
    auto args = with(side(dst), std::move(paths));
    args.insert(args.begin(), side(src));
    return later<void>("copy", std::move(args));
  }
  common::Task<TextResult<void>> move_entries(PanelSide src, PanelSide dst, std::vector<std::string> paths) override {
    auto args = with(side(dst), std::move(paths));
    args.insert(args.begin(), side(src));
    return later<void>("move_entries", std::move(args));
  }
  // Like the other getters it bypasses later(). It cannot fail or be held.
  ApiPanelState read_state(PanelSide s) override {
    calls.push_back({"read_state", {side(s)}});
    return state[side_index(s)];
  }
  std::vector<ApiConnection> get_connections() override {
    calls.push_back({"get_connections", {}});
    return connections;
  }
  common::Task<TextResult<void>> save_connection(ApiConnection c) override {
    // Bypasses later(): there is no gate, no yield and no crash, and it completes as soon as it
    // runs.
    calls.push_back({"save_connection", {c.name}});
    if (auto f = failure("save_connection")) co_return common::err(*f);
    // Only a successful save appends, so get_connections returns the new entry afterwards. A
    // failing save leaves connections unchanged.
    connections.push_back(std::move(c));
    co_return TextResult<void>{};
  }
  common::Task<TextResult<void>> delete_connection(std::string name) override {
    // Only records the call. The entry is never removed from connections, even on success.
    calls.push_back({"delete_connection", {name}});
    if (auto f = failure("delete_connection")) co_return common::err(*f);
    co_return TextResult<void>{};
  }
  common::Task<TextResult<void>> connect_to(PanelSide s, ApiConnection c) override {
    // Only the connection's name is recorded, not its other fields.
    return later<void>("connect_to", {side(s), std::move(c.name)});
  }
  common::Task<TextResult<void>> go_home(PanelSide s) override { return later<void>("go_home", {side(s)}); }
  // Only records the path. It has no result and cannot fail.
  void toggle_favorite(std::string path) override { calls.push_back({"toggle_favorite", {std::move(path)}}); }
  common::Task<TextResult<ApiFileContent>> read_file(PanelSide s, std::string path) override {
    return later<ApiFileContent>("read_file", {side(s), std::move(path)}, file_content);
  }
  // Answers the whole file, as a provider without ranged reads does.
  common::Task<TextResult<StreamData>> stream_file(PanelSide s, std::string path, std::optional<std::string>) override {
    // The optional range argument is never read. Every reply starts at offset 0 and covers
    // file_bytes.size() bytes.
    return later<StreamData>("stream_file", {side(s), std::move(path)}, StreamData{file_bytes, 0, file_bytes.size()});
  }
  common::Task<TextResult<ApiSaved>> write_file(PanelSide s, std::string path, std::string content,
                                                std::optional<std::string> stamp) override {
    // A missing stamp is recorded as the text "(none)", so tests can see whether one was sent.
    return later<ApiSaved>("write_file", {side(s), std::move(path), std::move(content), stamp.value_or("(none)")},
                           saved);
  }
  common::Task<TextResult<void>> upload_file(PanelSide s, std::string path, std::string data) override {
    return later<void>("upload_file", {side(s), std::move(path), std::move(data)});
  }

 private:
  // Holds one sender per call of the operation that is currently parked.
  struct Gate {
    std::vector<common::channel::OneshotSender<int>> waiting;
  };

  static std::string side(PanelSide s) { return std::string(side_name(s)); }
  // Puts first in front of rest. For example, "x" with {"a","b"} gives {"x","a","b"}.
  static std::vector<std::string> with(std::string first, std::vector<std::string> rest) {
    rest.insert(rest.begin(), std::move(first));
    return rest;
  }
  // Returns a copy of the failure text for op, or nullopt when the op has no failure set.
  std::optional<std::string> failure(const std::string& op) const {
    auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  // The call is recorded when the operation starts running (an operation is a lazy task).
  template <class T, class V = std::monostate>
  common::Task<TextResult<T>> later(std::string op, std::vector<std::string> args, V value = {}) {
    // Recorded before any waiting, so a held operation already shows in calls while it is parked.
    calls.push_back({op, std::move(args)});
    auto g = gates_.find(op);
    if (g != gates_.end()) {
      // Each parked call gets its own oneshot channel. That lets release() wake all of them at
      // once.
      auto [tx, rx] = common::channel::oneshot<int>();
      g->second.waiting.push_back(std::move(tx));
      (void)co_await rx.recv();
    } else {
      // Complete later, not inline, like a real operation.
      auto ex = co_await boost::asio::this_coro::executor;
      // Posting to the executor resumes the coroutine in a later turn, so the result never arrives
      // inside the same resumption that started it.
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    // Checked after the wait, so a held operation that is set to crash throws only once it is
    // released. An op listed both here and in failures throws and never returns its failure text.
    for (const auto& c : crash)
      if (c == op) throw std::logic_error("panel state already in use");
    // The failure text overrides the preset value, even for read_file and write_file.
    if (auto f = failure(op)) co_return TextResult<T>(common::err(*f));
    // For void results, value keeps its default monostate and is never used.
    if constexpr (std::is_void_v<T>) {
      co_return TextResult<void>();
    } else {
      co_return TextResult<T>(std::move(value));
    }
  }

  // Keyed by operation name. The presence of a key is what makes later() park calls of that op.
  std::map<std::string, Gate> gates_;
};

// The command loop as the console application runs it: one task per command, handed-back commands
// dropped (so their requesters see the reply channel closed). Ends when the queue closes.
inline common::Task<void> run_command_loop(CmdReceiver rx, backend::PanelBackend& b) {
  // The executor is taken once, so every command task is spawned onto the loop's own executor.
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto cmd = co_await rx.recv();
    // An empty receive means the queue has closed, which ends the loop. Tasks already spawned keep
    // running.
    if (!cmd) co_return;
    // The backend is taken by reference and the command by value, so each task owns its command.
    // The backend must outlive every spawned task.
    auto task = [](backend::PanelBackend& be, ApiCmd c) -> common::Task<void> {
      // Whatever dispatch_core hands back is destroyed when the task ends.
      auto back = co_await backend::dispatch_core(be, std::move(c));
      (void)back;  // dropped with its reply channel
    };
    auto t = task(b, std::move(*cmd));
    // Spawned rather than awaited, so the next command is received while earlier ones are still
    // held or running.
    common::runtime::spawn(ex, std::move(t));
  }
}

}  // namespace panel_server::testing
