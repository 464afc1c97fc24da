/*
 * Tests for a pseudo-terminal spawner: `spawn` takes a `Command` (args, size, env, cwd) and
 * returns either an error with OS text or a session holding a shared primary side and a child
 * handle. Each test drains the primary until `read` returns zero, which happens when the command
 * exits or `close()` is called, then waits on the child so it does not linger as a zombie. The
 * cases cover terminal size, environment override, session leadership, clean descriptors and
 * signals, working-folder fallback, resize with ordered input, and background reaping of a dropped
 * child.
 */
#include "platform/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using platform::pty::Command;
using platform::pty::spawn;

namespace {

// Loops until `read` returns zero, so the result holds everything the command wrote before its
// output ended.
std::string read_all(platform::pty::Primary& p) {
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = p.read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// Wraps the script in `/bin/sh -c`, so the whole script reaches the shell as a single argument.
Command sh(std::string script) {
  Command c;
  c.args = {"/bin/sh", "-c", std::move(script)};
  return c;
}

}  // namespace

TEST(Pty, RunsOnTheTerminalWithItsSizeEnvironmentAndSession) {
  auto c =
      sh("stty size; echo \"T=$TERM X=$PTY_TEST_X\"; test -t 0 && test -t 1 && test -t 2 && echo ALL_TTY; "
         "cut -d' ' -f6 /proc/$$/stat; echo PID=$$");
  c.size = {33, 101};
  // These entries override inherited ones: this process sets `PTY_TEST_X` to "inherited" just
  // before spawning, yet the command must print "over".
  c.env = {{"TERM", "xterm-256color"}, {"PTY_TEST_X", "over"}};
  ::setenv("PTY_TEST_X", "inherited", 1);
  auto s = spawn(c);
  ::unsetenv("PTY_TEST_X");
  ASSERT_TRUE(s) << s.error();
  const auto out = read_all(*s->primary);
  EXPECT_NE(out.find("33 101"), std::string::npos) << out;
  EXPECT_NE(out.find("T=xterm-256color X=over"), std::string::npos) << out;
  EXPECT_NE(out.find("ALL_TTY"), std::string::npos) << out;
  // A session leader: its session id is its own pid.
  const auto pid = std::to_string(s->child.pid());
  // The terminal turns each newline into "\r\n", so the session id from field 6 of `/proc/$$/stat`
  // and the echoed pid appear as "pid\r\nPID=pid".
  EXPECT_NE(out.find(pid + "\r\nPID=" + pid), std::string::npos) << out;
  EXPECT_TRUE(WIFEXITED(s->child.wait()));
}

TEST(Pty, ChildStartsCleanOfThisProcessState) {
  // An inherited descriptor, an ignored SIGINT and a blocked SIGTERM must not reach the command.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  struct sigaction ign {
  }, old_int{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // Spawned while the extra pipe is open, SIGINT is ignored and SIGTERM is blocked; all three are
  // undone right after.
  auto s = spawn(sh("ls /proc/self/fd | tr '\\n' ' '; echo; grep -E '^Sig(Blk|Ign)' /proc/self/status"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(s) << s.error();
  const auto out = read_all(*s->primary);
  // ls itself opens one descriptor for the folder it lists.
  EXPECT_NE(out.find("0 1 2 3 \r\n"), std::string::npos) << out;
  // grep reports its own status, so all-zero masks show that the cleared signal state was passed
  // down through the shell.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  s->child.wait();
}

TEST(Pty, UnstartableCommandFailsAtOnceWithItsOsText) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"/nonexistent"}, "No such file or directory (os error 2)"},
      {{"no-such-program-anywhere-xyz"}, "No such file or directory (os error 2)"},
      {{"/etc"}, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.args = c.args;
    auto s = spawn(cmd);
    // Failure shows up in spawn's result rather than as a child that exits later.
    ASSERT_FALSE(s) << c.args[0];
    EXPECT_EQ(s.error().display(), c.text) << c.args[0];
  }
  // The failed children were reaped on the spot.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Pty, WorkingFolderFallsBackToProfileThenCurrent) {
  const auto tmp = fs::temp_directory_path() / ("pty_wd_" + std::to_string(::getpid()));
  fs::create_directories(tmp / "home");
  struct Case {
    std::optional<std::string> cwd, home, expect;
  } cases[] = {
      {tmp.string(), (tmp / "home").string(), tmp.string()},
      {"/C:\\/Users", (tmp / "home").string(), (tmp / "home").string()},
      {std::nullopt, (tmp / "home").string(), (tmp / "home").string()},
      {"/nope/nope", "/also/nope", std::nullopt},
      {"/", "/also/nope", "/"},
  };
  // An existing `cwd` wins, a missing one falls back to an existing home, `/` is kept, and with
  // neither folder existing the result is nullopt.
  for (const auto& c : cases) EXPECT_EQ(platform::pty::resolve_working_dir(c.cwd, c.home), c.expect);

  // End to end: the profile folder comes from the command's own environment.
  auto cmd = sh("pwd");
  // The missing folder forces the fallback, and `HOME` comes from `cmd.env`, not from this
  // process.
  cmd.cwd = "/does/not/exist";
  cmd.env = {{"HOME", (tmp / "home").string()}};
  auto s = spawn(cmd);
  ASSERT_TRUE(s) << s.error();
  EXPECT_NE(read_all(*s->primary).find((tmp / "home").string()), std::string::npos);
  s->child.wait();
  fs::remove_all(tmp);
}

TEST(Pty, ResizeReachesTheTerminalAndInputArrivesInOrder) {
  auto s = spawn(sh("read a; stty size; read b; echo \"got:$a:$b\""));
  ASSERT_TRUE(s) << s.error();
  // The shell is blocked in its first `read`, so `stty size` runs only after the resize and
  // reports 40 120.
  ASSERT_TRUE(s->primary->resize({40, 120}));
  ASSERT_TRUE(s->primary->write_all("first\n"));
  ASSERT_TRUE(s->primary->write_all("second\n"));
  const auto out = read_all(*s->primary);
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_NE(out.find("got:first:second"), std::string::npos) << out;
  s->child.wait();
}

TEST(Pty, OutputEndsWhenTheCommandExitsAndCloseWakesReaders) {
  // End of output comes from the command exiting (this process holds no copy of the secondary side).
  auto s = spawn(sh("echo bye"));
  ASSERT_TRUE(s);
  EXPECT_NE(read_all(*s->primary).find("bye"), std::string::npos);

  // A command that never writes: close() ends a blocked read.
  auto quiet = spawn(sh("sleep 30"));
  ASSERT_TRUE(quiet);
  // The lambda holds its own copy of the shared primary, so `close()` runs on another thread while
  // the main thread is blocked in `read`.
  std::thread closer([p = quiet->primary] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p->close();
  });
  char buf[16];
  EXPECT_EQ(quiet->primary->read(buf, sizeof buf), 0u);
  // Once closed, the primary refuses writes.
  EXPECT_FALSE(quiet->primary->write_all("x"));
  closer.join();
  // Closing the primary does not end `sleep 30`, so the child is killed and reaped explicitly.
  ASSERT_TRUE(quiet->child.kill());
  const int st = quiet->child.wait();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  // Killing again after the reap must not signal a recycled pid.
  EXPECT_TRUE(quiet->child.kill());
  s->child.wait();
}

TEST(Pty, DroppedChildIsReapedInTheBackground) {
  pid_t pid;
  {
    auto s = spawn(sh("sleep 0.2"));
    ASSERT_TRUE(s);
    pid = s->child.pid();
  }
  // Neither running nor a zombie for long: the background reaper collects it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls `/proc` for up to ten seconds; the entry vanishes only after the reaper collects the
  // exited child.
  while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}
