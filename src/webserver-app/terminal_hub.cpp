#include "webserver-app/terminal_hub.hpp"

#include <malloc.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <type_traits>
#include <variant>

#include "common/blocking.hpp"
#include "functions/local/fs_local.hpp"
#include "panel-server/notifier.hpp"

namespace varnolt_webserver {

namespace terminal = zandrel_functions::terminal;
using common::Task;
using panel_server::ApiCmd;
using panel_server::PanelSide;

// The session's handles. Input and size changes that find its queue full wait here, in order, instead
// of being lost: a dropped keystroke or paste would silently corrupt what the user typed. Waiting input is
// bounded; a key that interrupts drops it and goes first, so a paste the command does not read never holds
// up Ctrl+C.
struct TerminalHub::Session {
  common::channel::Sender<terminal::Bytes> input;
  common::channel::Sender<terminal::PtySize> resize;
  std::deque<terminal::Bytes> pending_input;  // keys whole, pastes in pieces, in the order they came
  std::size_t pending_bytes = 0;
  std::size_t pasted_since_trim = 0;  // paste bytes freed since the arenas were last trimmed
  std::deque<terminal::PtySize> pending_resize;
  bool feeding_input = false;
  bool feeding_resize = false;
};

namespace {

// Ctrl+C, Ctrl+\ and Ctrl+Z: the terminal turns them into signals and drops its own unread input with
// them; what waits here goes too, or the rest of a paste would reach whatever runs next (the shell).
bool interrupts(std::string_view key) { return key == "\x03" || key == "\x1c" || key == "\x1a"; }

Task<void> trim_arenas() {
  auto trim = [] { ::malloc_trim(0); };
  (void)co_await common::run_blocking(std::move(trim), common::blocking_failure::text);
}

// Large pastes leave their memory in the malloc arenas once written or dropped, where glibc keeps it for
// good: give it back, on the pool (a trim walks every arena).
void trim_after_paste(TerminalHub::Session& s, const boost::asio::any_io_executor& ex) {
  if (s.pasted_since_trim < (1u << 20)) return;
  s.pasted_since_trim = 0;
  common::runtime::spawn(ex, trim_arenas());
}

void drop_input(TerminalHub::Session& s) {
  s.pending_input.clear();
  s.pending_bytes = 0;
}

// Sends the waiting input in order; a closed queue means the session is over, and the rest is dropped.
Task<void> feed_input(std::shared_ptr<TerminalHub::Session> s) {
  while (!s->pending_input.empty()) {
    terminal::Bytes item = std::move(s->pending_input.front());
    s->pending_input.pop_front();
    s->pending_bytes -= item.size();
    const bool sent = co_await s->input.send(std::move(item));
    if (!sent) {
      drop_input(*s);
      break;
    }
  }
  s->feeding_input = false;
  auto ex = co_await boost::asio::this_coro::executor;
  trim_after_paste(*s, ex);
}

// Sends the waiting items in order; a closed queue means the session is over, and the rest is dropped.
template <class T>
Task<void> feed(std::shared_ptr<TerminalHub::Session> s, std::deque<T> TerminalHub::Session::*pending,
                common::channel::Sender<T> TerminalHub::Session::*tx, bool TerminalHub::Session::*feeding) {
  while (!((*s).*pending).empty()) {
    T item = std::move(((*s).*pending).front());
    ((*s).*pending).pop_front();
    const bool sent = co_await ((*s).*tx).send(std::move(item));
    if (!sent) {
      ((*s).*pending).clear();
      break;
    }
  }
  (*s).*feeding = false;
}

template <class T>
void queue_or_wait(const boost::asio::any_io_executor& ex, const std::shared_ptr<TerminalHub::Session>& s,
                   std::deque<T> TerminalHub::Session::*pending, common::channel::Sender<T> TerminalHub::Session::*tx,
                   bool TerminalHub::Session::*feeding, T item) {
  if (!((*s).*feeding)) {
    // A copy: a full queue consumes what try_send was given.
    if (((*s).*tx).try_send(T(item)) != common::channel::TrySend::Full) return;  // queued, or the session is over
  }
  ((*s).*pending).push_back(std::move(item));
  if ((*s).*feeding) return;
  (*s).*feeding = true;
  common::runtime::spawn(ex, feed<T>(s, pending, tx, feeding));
}

// Publishes the session's output on the side's bus until it ends, then frees the side's slot.
Task<void> output_pump(common::channel::Receiver<terminal::Bytes> output, panel_server::TermBusSender bus,
                       std::shared_ptr<std::shared_ptr<TerminalHub::Session>> slot,
                       std::weak_ptr<TerminalHub::Session> mine, std::string side) {
  // Output already waiting goes out as one chunk: the bus and the mirrors count chunks, not bytes, so a
  // burst sent piecemeal would overrun them and lose output that a joined chunk carries whole.
  constexpr std::size_t kMaxJoined = 64 * 1024;
  for (;;) {
    auto chunk = co_await output.recv();
    if (!chunk) break;
    terminal::Bytes data = std::move(*chunk);
    while (data.size() < kMaxJoined) {
      auto more = output.try_recv();
      if (!more) break;
      data += *more;
    }
    (void)bus.send(std::move(data));
  }
  // Only this session's handles: holding them here would keep the session alive.
  if (*slot && *slot == mine.lock()) {
    slot->reset();
    // The open panes say that the shell ended, and stop sending what is typed: it would reach the next
    // session of this side.
    panel_server::notify_terminal_closed(side);
  }
}

}  // namespace

TerminalHub::TerminalHub(std::array<std::shared_ptr<panel_core::state::RouterState>, 2> panels,
                         std::array<panel_server::TermBusSender, 2> outputs, boost::asio::any_io_executor ex)
    : sessions_{std::make_shared<std::shared_ptr<Session>>(), std::make_shared<std::shared_ptr<Session>>()},
      outputs_(std::move(outputs)),
      panels_(std::move(panels)),
      ex_(std::move(ex)) {}

bool TerminalHub::has_session(PanelSide side) const { return *sessions_[panel_server::side_index(side)] != nullptr; }

std::optional<std::string> TerminalHub::shell_folder(const std::string& panel_path) {
  auto native = zandrel_functions::fs_local::to_disk_path(panel_path);
  if (!native) return std::nullopt;
  return std::move(*native);
}

std::size_t TerminalHub::shell_level(const panel_core::nav::Levels& levels) {
  for (std::size_t i = 1; i < levels.size(); ++i)
    if (levels[i].provider != levels[0].provider) return i - 1;
  return levels.size() - 1;
}

void TerminalHub::handle(ApiCmd cmd) {
  std::visit(
      [this](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ApiCmd::TerminalOpen>) {
          open(k.side);
        } else if constexpr (std::is_same_v<K, ApiCmd::TerminalInput>) {
          auto taken = input(k.side, std::move(k.data));
          if (k.taken) (void)k.taken->send(std::move(taken));
        } else if constexpr (std::is_same_v<K, ApiCmd::TerminalResize>) {
          resize(k.side, terminal::PtySize{k.rows, k.cols});
        } else if constexpr (std::is_same_v<K, ApiCmd::TerminalExpand>) {
          panel_server::notify_terminal_expanded(panel_server::side_name(k.side), k.expanded);
        }
        // Any other kind: dropped here, together with its reply channel.
      },
      cmd.kind);
}

void TerminalHub::open(PanelSide side) {
  const auto i = panel_server::side_index(side);
  if (*sessions_[i]) return;

  std::string folder = "/";
  std::optional<std::vector<std::string>> ssh;
  if (const auto& panel = panels_[i]) {
    const auto& levels = panel->nav_path().levels();
    if (!levels.empty()) {
      const auto& level = levels[shell_level(levels)];
      folder = level.path;
      if (level.provider) ssh = level.provider->get_ssh_connection_command(folder);
    }
  }
  // The session is there at once: what is typed and sized before its terminal runs waits in it, in order,
  // as it does behind a full queue (nobody feeds it until then).
  auto session = std::make_shared<Session>();
  session->feeding_input = session->feeding_resize = true;
  *sessions_[i] = session;
  auto starting = start(side, std::move(folder), std::move(ssh), std::move(session));
  common::runtime::spawn(ex_, std::move(starting));
}

Task<void> TerminalHub::start(PanelSide side, std::string folder, std::optional<std::vector<std::string>> ssh,
                              std::shared_ptr<Session> session) {
  const auto i = panel_server::side_index(side);
  std::optional<std::string> cwd;
  if (!ssh) {
    // The conversion looks at the disk for a name holding "\" or U+FFFD: on the pool.
    auto convert = [folder] { return shell_folder(folder); };
    auto native =
        co_await common::run_blocking(std::move(convert), common::blocking_failure::text, common::runtime::disk_step());
    if (native) cwd = std::move(*native);
  }
  auto starting = ssh ? terminal::start_pty_command(std::move(*ssh), std::nullopt, ex_)
                      : terminal::start_pty_session(std::move(cwd), ex_);
  auto started = co_await std::move(starting);
  if (!started) {
    if (*sessions_[i] == session) sessions_[i]->reset();
    (void)outputs_[i].send("failed to spawn shell: " + started.error() + "\r\n");
    co_return;
  }
  session->input = std::move(started->input);
  session->resize = std::move(started->resize);
  session->feeding_input = !session->pending_input.empty();
  if (session->feeding_input) common::runtime::spawn(ex_, feed_input(session));
  session->feeding_resize = !session->pending_resize.empty();
  if (session->feeding_resize)
    common::runtime::spawn(
        ex_, feed<terminal::PtySize>(session, &Session::pending_resize, &Session::resize, &Session::feeding_resize));
  common::runtime::spawn(ex_, output_pump(std::move(started->output), outputs_[i], sessions_[i], session,
                                          std::string(panel_server::side_name(side))));
  panel_server::notify_terminal_opened(panel_server::side_name(side));
}

common::TextResult<> TerminalHub::input(PanelSide side, std::string data) {
  const auto& s = *sessions_[panel_server::side_index(side)];
  if (!s || data.empty()) return {};
  // A key is never refused for a paste that waits: it has room of its own past the limit.
  const std::size_t limit = kPendingInputLimit + (data.size() <= kKeyBytes ? kPendingKeysLimit : 0);
  if (s->pending_bytes + data.size() > limit)
    return common::err("the paste was refused: the terminal still holds " + std::to_string(s->pending_bytes >> 10) +
                       " KiB of input that the running command has not read (at most " +
                       std::to_string(kPendingInputLimit >> 20) + " MiB wait)");
  if (interrupts(data) && s->pending_bytes > 0) {
    drop_input(*s);
    trim_after_paste(*s, ex_);
    // Ahead of the pieces already queued for the terminal, only these few.
    s->pending_input.push_back(std::move(data));
    s->pending_bytes = s->pending_input.back().size();
    if (!s->feeding_input) {
      s->feeding_input = true;
      common::runtime::spawn(ex_, feed_input(s));
    }
    return {};
  }
  if (!s->feeding_input) {
    // The common case: nothing waits and the queue has room. A copy: a full queue consumes what
    // try_send was given.
    if (data.size() <= kPastePiece && s->input.try_send(terminal::Bytes(data)) != common::channel::TrySend::Full)
      return {};  // queued, or the session is over
  }
  s->pending_bytes += data.size();
  if (data.size() <= kPastePiece) {
    s->pending_input.push_back(std::move(data));
  } else {
    s->pasted_since_trim += data.size();
    for (std::size_t at = 0; at < data.size(); at += kPastePiece)
      s->pending_input.push_back(data.substr(at, kPastePiece));
  }
  if (!s->feeding_input) {
    s->feeding_input = true;
    common::runtime::spawn(ex_, feed_input(s));
  }
  return {};
}

void TerminalHub::resize(PanelSide side, terminal::PtySize size) {
  const auto& s = *sessions_[panel_server::side_index(side)];
  if (!s) return;
  queue_or_wait(ex_, s, &Session::pending_resize, &Session::resize, &Session::feeding_resize, size);
}

}  // namespace varnolt_webserver
