#pragma once
// Pseudo-terminals: a command started on the secondary side of a fresh pty, driven through the primary side.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace platform::pty {

struct WinSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  friend bool operator==(const WinSize&, const WinSize&) = default;
};

struct Command {
  std::vector<std::string> args;   // program first; located through PATH when it holds no '/'
  std::optional<std::string> cwd;  // see resolve_working_dir
  // Set over the inherited environment; an entry replaces the inherited variable of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  WinSize size;
};

// The folder a command starts in: `cwd` when it names an existing folder (relative to the current
// folder), else the profile folder (`home`) when that is a folder, else the current folder (nullopt).
std::optional<std::string> resolve_working_dir(const std::optional<std::string>& cwd,
                                               const std::optional<std::string>& home);

// The primary side. Reads and writes may run on different threads; close() wakes both.
class Primary {
 public:
  explicit Primary(int fd);
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  // Blocks for output. 0 once the secondary side is gone, or after close() once nothing more is buffered.
  std::size_t read(char* buf, std::size_t len);
  // Writes every byte in order; false when the terminal is gone, closed, or fails.
  bool write_all(std::string_view data);
  common::Result<void> resize(WinSize size);
  // Ends the session's use of the terminal: blocked writes give up, reads drain what is buffered and then end.
  void close();
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  int wake_;  // eventfd, readable once close() ran
  std::atomic<bool> closed_{false};
};

// The started process. Dropping a child that was never reaped hands it to a background reaper, so no
// zombie is ever left behind (the handle neither kills nor blocks).
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), reaped_(std::exchange(o.reaped_, false)), status_(o.status_) {}
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // The wait status once exited (reaping it), none while running; an error when waiting fails.
  common::Result<std::optional<int>> try_wait();
  // Blocks until exit and reaps; the wait status, or -1 when there is nothing to wait for.
  int wait();
  // SIGKILL; harmless after exit.
  common::Result<void> kill();

 private:
  void release() noexcept;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

struct Spawned {
  std::shared_ptr<Primary> primary;
  Child child;
};

// Opens a pty of `cmd.size`, starts the command as a session leader with the secondary side as its
// controlling terminal and standard streams, and closes this process's copy of the secondary side.
// Returns once exec has succeeded; a command that cannot start fails here with its OS text.
common::Result<Spawned> spawn(const Command& cmd);

}  // namespace platform::pty
