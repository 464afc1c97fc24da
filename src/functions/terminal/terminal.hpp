#pragma once
// Terminal sessions: one command on a pseudo-terminal, joined to the runtime through three bounded queues.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "common/runtime.hpp"

namespace zandrel_functions::terminal {

using Bytes = std::string;  // raw bytes, not necessarily UTF-8

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  friend bool operator==(const PtySize&, const PtySize&) = default;
};

inline constexpr std::size_t kInputCapacity = 32;
inline constexpr std::size_t kOutputCapacity = 100;
inline constexpr std::size_t kResizeCapacity = 8;
inline constexpr std::size_t kReadBlock = 2048;

// A running session. Dropping `input` ends it (the command is killed and reaped); `output` yields the
// command's output in order, in blocks of 1..2048 bytes, then ends once the session is over.
struct PtyHandles {
  common::channel::Sender<Bytes> input;
  common::channel::Receiver<Bytes> output;
  common::channel::Sender<PtySize> resize;
  int pid = -1;  // the command's process id, for diagnostics
};

// The shell ($SHELL when set and valid UTF-8, else /bin/sh) with no arguments. The session's I/O task
// runs on `ex`, which must be single-threaded.
common::TextResult<PtyHandles> spawn_pty_session(
    std::optional<std::string> cwd,
    const boost::asio::any_io_executor& ex = common::runtime::main_context().get_executor());

// `args[0]` is the program (looked up through PATH), the rest its arguments. The command starts in `cwd`
// when that is an existing folder, else in the profile folder, else in the current folder, at 24x80, with
// TERM=xterm-256color and COLORTERM=truecolor over the inherited environment.
common::TextResult<PtyHandles> spawn_pty_command(
    std::vector<std::string> args, std::optional<std::string> cwd,
    const boost::asio::any_io_executor& ex = common::runtime::main_context().get_executor());

// The same, started on the blocking pool as a disk step: finding the folder and the program, and the
// command's start in its folder, touch the disk, which may not answer. The session's I/O task runs on `ex`.
common::Task<common::TextResult<PtyHandles>> start_pty_session(std::optional<std::string> cwd,
                                                               boost::asio::any_io_executor ex);
common::Task<common::TextResult<PtyHandles>> start_pty_command(std::vector<std::string> args,
                                                               std::optional<std::string> cwd,
                                                               boost::asio::any_io_executor ex);

}  // namespace zandrel_functions::terminal
