#include "functions/terminal/terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Task;
using common::channel::TrySend;
using common::runtime::run_sync;
using namespace std::chrono_literals;
using namespace zandrel_functions::terminal;

namespace {

Task<void> sleep_for(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Output until `needle` appears after `from`, or the end of the session.
Task<std::string> read_until(PtyHandles& h, std::string needle, std::string out = {}) {
  const auto from = out.size();
  while (out.find(needle, from) == std::string::npos) {
    auto block = co_await h.output.recv();
    if (!block) break;
    out += *block;
  }
  co_return out;
}

Task<std::string> read_to_end(PtyHandles& h, std::size_t* largest_block = nullptr) {
  std::string out;
  for (;;) {
    auto block = co_await h.output.recv();
    if (!block) break;
    if (largest_block) *largest_block = std::max(*largest_block, block->size());
    out += *block;
  }
  co_return out;
}

// True once the process is gone altogether: neither running nor left as a zombie.
Task<bool> gone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) co_return true;
    co_await sleep_for(20ms);
  }
  co_return false;
}

struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Terminal, ShellSessionRunsSizesResizesAndEndsWithoutZombie) {
  ScopedEnv shell("SHELL", "/bin/sh");
  ScopedEnv term("TERM", "dumb");
  ScopedEnv color("COLORTERM", "no");
  const auto dir = fs::temp_directory_path() / ("term_wd_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  auto t = [](std::string dir) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto started = spawn_pty_session(dir, ex);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) co_return;
    auto h = std::move(*started);

    EXPECT_EQ(h.input.try_send("echo hi_$((6*7))\n"), TrySend::Ok);
    auto out = co_await read_until(h, "hi_42");
    EXPECT_NE(out.find("hi_42"), std::string::npos) << out;

    EXPECT_EQ(h.input.try_send("stty size\n"), TrySend::Ok);
    out = co_await read_until(h, "24 80", out);
    EXPECT_NE(out.find("24 80"), std::string::npos) << out;

    EXPECT_EQ(h.resize.try_send(PtySize{40, 120}), TrySend::Ok);
    EXPECT_EQ(h.input.try_send("stty size\n"), TrySend::Ok);
    out = co_await read_until(h, "40 120", out);
    EXPECT_NE(out.find("40 120"), std::string::npos) << out;

    EXPECT_EQ(h.input.try_send("echo \"E:$TERM:$COLORTERM\"; pwd\n"), TrySend::Ok);
    out = co_await read_until(h, "\n" + dir, out);
    EXPECT_NE(out.find("E:xterm-256color:truecolor"), std::string::npos) << out;
    EXPECT_NE(out.find("\n" + dir), std::string::npos) << out;

    EXPECT_EQ(h.input.try_send("exit\n"), TrySend::Ok);
    (void)co_await read_to_end(h);
    const bool ended = co_await gone(h.pid);
    EXPECT_TRUE(ended);
    // Once the session is over, input fails as closed.
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
      closed = h.input.try_send("late\n") == TrySend::Closed;
      if (!closed) co_await sleep_for(10ms);
    }
    EXPECT_TRUE(closed);
  };
  run_sync(t(dir.string()));
  fs::remove_all(dir);
}

TEST(Terminal, StartFailuresAreTexts) {
  struct Case {
    const char* shell;
    std::vector<std::string> args;  // empty: start the shell
    std::string text;
  } cases[] = {
      {"/nonexistent", {}, "No such file or directory (os error 2)"},
      {"/bin/sh", {"/definitely/not/here", "-x"}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", c.shell);
    asio::io_context ctx;
    auto r = c.args.empty() ? spawn_pty_session(std::nullopt, ctx.get_executor())
                            : spawn_pty_command(c.args, std::nullopt, ctx.get_executor());
    ASSERT_FALSE(r) << c.shell;
    EXPECT_EQ(r.error(), c.text);
  }
  asio::io_context ctx;
  auto empty = spawn_pty_command({}, std::string("/"), ctx.get_executor());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Command args cannot be empty");
}

TEST(Terminal, MebibyteBurstArrivesCompleteInOrderInSmallBlocks) {
  auto t = []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // 1..200000, one per line: over 1 MiB, every line checkable.
    auto started = spawn_pty_command({"/bin/sh", "-c", "stty -onlcr; seq 1 200000"}, std::nullopt, ex);
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto h = std::move(*started);
    std::size_t largest = 0;
    const auto out = co_await read_to_end(h, &largest);
    EXPECT_GE(out.size(), 1u << 20);
    EXPECT_LE(largest, kReadBlock);
    std::istringstream lines(out);
    std::string line;
    long expect = 1;
    while (std::getline(lines, line) && expect <= 200000) {
      if (line != std::to_string(expect)) break;
      ++expect;
    }
    EXPECT_EQ(expect, 200001) << "first wrong line: " << line;
    const bool ended = co_await gone(h.pid);
    EXPECT_TRUE(ended);
  };
  run_sync(t());
}

TEST(Terminal, InputWaitsInOrderWhenTheQueueIsFull) {
  auto t = []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto started = spawn_pty_command({"/bin/sh", "-c", "stty -echo -onlcr; echo ready; exec cat"}, std::nullopt, ex);
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto h = std::move(*started);
    (void)co_await read_until(h, "ready\n");
    // Far more blocks than the queue holds, sent as fast as the queue takes them.
    std::string expect;
    for (int i = 0; i < 400; ++i) {
      auto line = "line-" + std::to_string(i) + "\n";
      expect += line;
      const bool sent = co_await h.input.send(std::move(line));
      EXPECT_TRUE(sent);
    }
    auto out = co_await read_until(h, "line-399\n");
    EXPECT_EQ(out, expect);
    const bool eof_sent = co_await h.input.send("\x04");
    EXPECT_TRUE(eof_sent);
    (void)co_await read_to_end(h);
    const bool ended = co_await gone(h.pid);
    EXPECT_TRUE(ended);
  };
  run_sync(t());
}

TEST(Terminal, DroppingTheInputKillsTheCommandAndEndsTheOutput) {
  auto t = []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto started = spawn_pty_command({"/bin/sh", "-c", "echo up; sleep 60"}, std::nullopt, ex);
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto h = std::move(*started);
    (void)co_await read_until(h, "up");
    {
      auto drop_input = std::move(h.input);
      auto drop_resize = std::move(h.resize);
    }
    (void)co_await read_to_end(h);
    const bool ended = co_await gone(h.pid);
    EXPECT_TRUE(ended);
  };
  run_sync(t());
}

TEST(Terminal, DroppingOnlyTheOutputKeepsTheCommandServingInput) {
  const auto file = fs::temp_directory_path() / ("term_out_" + std::to_string(::getpid()));
  fs::remove(file);
  auto t = [](std::string file) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto started =
        spawn_pty_command({"/bin/sh", "-c", "echo ready; read a; echo \"$a\" > '" + file + "'"}, std::nullopt, ex);
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto h = std::move(*started);
    { auto drop = std::move(h.output); }
    const bool sent = co_await h.input.send("kept\n");
    EXPECT_TRUE(sent);
    std::string got;
    for (int i = 0; i < 500 && got != "kept"; ++i) {
      co_await sleep_for(20ms);
      std::ifstream in(file);
      std::getline(in, got);
    }
    EXPECT_EQ(got, "kept");
    const bool ended = co_await gone(h.pid);
    EXPECT_TRUE(ended);
  };
  run_sync(t(file.string()));
  fs::remove(file);
}
