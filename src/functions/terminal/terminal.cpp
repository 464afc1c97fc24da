/*
 * Starts a command on a pseudo-terminal and joins it to the runtime through three bounded queues.
 * A detached thread does the blocking reads of the command's output and feeds them to the output
 * queue. An I/O task on the given executor spawns an input pump and a resize pump, then checks
 * every 100 ms whether the command has exited. When the input queue closes, the input pump sets a
 * shared flag and cancels the timer, so the task wakes at once and kills and reaps the command.
 */
#include "functions/terminal/terminal.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "common/blocking.hpp"
#include "platform/dirs.hpp"
#include "platform/pty.hpp"

namespace zandrel_functions::terminal {
namespace {

namespace asio = boost::asio;
using common::Task;
using common::channel::Receiver;
using common::channel::Sender;
using platform::pty::Primary;

// A closed input queue cancels this wait early, so a kill does not wait out the full period.
constexpr auto kExitCheck = std::chrono::milliseconds(100);

// Blocking reads of the terminal's output, handed on in order; waits while the output queue is full.
Task<void> pty_reader_loop(std::shared_ptr<Primary> primary, Sender<Bytes> tx) {
  std::vector<char> buf(kReadBlock);
  for (;;) {
    const auto n = primary->read(buf.data(), buf.size());
    // A zero-byte read means the terminal has closed, which ends the loop and releases the sender.
    if (n == 0) break;
    Bytes chunk(buf.data(), n);
    const bool sent = co_await tx.send(std::move(chunk));
    // A false send means the output receiver is gone, so reading stops even if the command is
    // still writing.
    if (!sent) break;
  }
}

// The reads block, so they run on their own thread. An exception is reported here instead of
// escaping the thread.
void pty_reader_thread(std::shared_ptr<Primary> primary, Sender<Bytes> tx) {
  try {
    common::runtime::run_sync(pty_reader_loop(std::move(primary), std::move(tx)));
  } catch (...) {
    common::runtime::report_escaped(std::current_exception(), "terminal reader");
  }
}

// The input pump and the I/O task both use this on one single-threaded executor, so the flag needs
// no lock.
struct IoState {
  explicit IoState(const asio::any_io_executor& ex) : bell(ex) {}
  asio::steady_timer bell;  // the exit check's timer; rung early when the input queue closes
  bool input_closed = false;
};

// Writes every input block in order, each one whole, before taking the next.
Task<void> input_pump(std::shared_ptr<Receiver<Bytes>> rx, std::shared_ptr<Primary> primary,
                      std::shared_ptr<IoState> st) {
  for (;;) {
    auto block = co_await rx->recv();
    if (!block) break;
    // The block is moved into the job, so the blocking write owns it. A failed write is ignored.
    auto job = [primary, data = std::move(*block)] { (void)primary->write_all(data); };
    (void)co_await common::run_blocking(std::move(job), common::blocking_failure::text);
  }
  // The flag must be set before the cancel: the I/O task, woken by the cancel, reads it to decide
  // on a kill.
  st->input_closed = true;
  st->bell.cancel();
}

// A closed resize queue just ends this pump; input and the exit check go on.
Task<void> resize_pump(std::shared_ptr<Receiver<PtySize>> rx, std::shared_ptr<Primary> primary) {
  for (;;) {
    auto size = co_await rx->recv();
    if (!size) break;
    (void)primary->resize({size->rows, size->cols});
  }
}

Task<void> pty_io_task(std::shared_ptr<Primary> primary, platform::pty::Child child, Receiver<Bytes> input_rx,
                       Receiver<PtySize> resize_rx) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<IoState>(ex);
  auto in = std::make_shared<Receiver<Bytes>>(std::move(input_rx));
  auto rs = std::make_shared<Receiver<PtySize>>(std::move(resize_rx));
  // The pumps hold shared pointers to the receivers, so this task can close them later even while
  // a pump waits in recv.
  common::runtime::spawn(ex, input_pump(in, primary, st));
  common::runtime::spawn(ex, resize_pump(rs, primary));

  bool killed = false;
  for (;;) {
    st->bell.expires_after(kExitCheck);
    boost::system::error_code ec;
    // The error code absorbs the cancellation, so an early wake is handled like an ordinary tick.
    co_await st->bell.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st->input_closed) {
      killed = true;
      break;
    }
    auto status = child.try_wait();
    // An empty status means the check itself failed; a filled one means the command exited. Either
    // case ends the loop without a kill.
    if (!status || status->has_value()) break;
  }

  // Pending writes give up; the reader drains what the command already wrote, then ends the output.
  primary->close();
  primary.reset();
  in->close();
  rs->close();
  // Only a closed input queue leads to a kill. Kill and wait block, so they run on the blocking
  // pool, with the child moved into the job.
  if (killed) {
    auto job = [c = std::move(child)]() mutable {
      (void)c.kill();
      c.wait();
    };
    (void)co_await common::run_blocking(std::move(job), common::blocking_failure::text);
  }
  // A child whose exit check failed is handed to the background reaper when `child` goes.
}

}  // namespace

namespace {

platform::pty::Command command_of(std::vector<std::string> args, std::optional<std::string> cwd) {
  platform::pty::Command cmd;
  cmd.args = std::move(args);
  cmd.cwd = std::move(cwd);
  cmd.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  cmd.size = {24, 80};
  return cmd;
}

// The started command's reader thread, queues and I/O task.
common::TextResult<PtyHandles> attach(platform::pty::Spawned spawned, const asio::any_io_executor& ex) {
  auto primary = std::move(spawned.primary);
  auto child = std::move(spawned.child);
  const int pid = child.pid();

  // Only the output channel exists when the thread starts. If the thread cannot start, the
  // terminal is closed and the command killed before any other channel or task is made.
  auto [out_tx, out_rx] = common::channel::bounded<Bytes>(kOutputCapacity);
  try {
    std::thread(pty_reader_thread, primary, std::move(out_tx)).detach();
  } catch (const std::system_error& e) {
    primary->close();
    (void)child.kill();
    return common::err(std::string(e.what()));
  }
  auto [in_tx, in_rx] = common::channel::bounded<Bytes>(kInputCapacity);
  auto [rs_tx, rs_rx] = common::channel::bounded<PtySize>(kResizeCapacity);
  common::runtime::spawn(ex, pty_io_task(std::move(primary), std::move(child), std::move(in_rx), std::move(rs_rx)));
  return PtyHandles{std::move(in_tx), std::move(out_rx), std::move(rs_tx), pid};
}

constexpr const char* kNoArgs = "Command args cannot be empty";

}  // namespace

common::TextResult<PtyHandles> spawn_pty_session(std::optional<std::string> cwd, const asio::any_io_executor& ex) {
  return spawn_pty_command({platform::default_shell()}, std::move(cwd), ex);
}

common::TextResult<PtyHandles> spawn_pty_command(std::vector<std::string> args, std::optional<std::string> cwd,
                                                 const asio::any_io_executor& ex) {
  if (args.empty()) return common::err(std::string(kNoArgs));
  auto spawned = platform::pty::spawn(command_of(std::move(args), std::move(cwd)));
  if (!spawned) return common::err(spawned.error().display());
  return attach(std::move(*spawned), ex);
}

Task<common::TextResult<PtyHandles>> start_pty_session(std::optional<std::string> cwd, asio::any_io_executor ex) {
  std::vector<std::string> shell{platform::default_shell()};
  auto starting = start_pty_command(std::move(shell), std::move(cwd), std::move(ex));
  co_return co_await std::move(starting);
}

Task<common::TextResult<PtyHandles>> start_pty_command(std::vector<std::string> args, std::optional<std::string> cwd,
                                                       asio::any_io_executor ex) {
  if (args.empty()) co_return common::err(std::string(kNoArgs));
  // The command is built outside the job, so only the spawn itself runs as a disk step on the
  // blocking pool.
  auto step = [cmd = command_of(std::move(args), std::move(cwd))] { return platform::pty::spawn(cmd); };
  auto spawned =
      co_await common::run_blocking(std::move(step), common::blocking_failure::message, common::runtime::disk_step());
  if (!spawned) co_return common::err(spawned.error().display());
  co_return attach(std::move(*spawned), ex);
}

}  // namespace zandrel_functions::terminal
