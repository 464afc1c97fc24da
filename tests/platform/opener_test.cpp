#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/opener.hpp"

namespace {

namespace fs = std::filesystem;

// Waits for a file the spawned opener writes; the opener runs detached, so the test polls for it.
std::optional<std::string> wait_for_file(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("opener_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    script_ = dir_ / "fake-opener";
    // Records each argument on its own line, and the count.
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "out='" << (dir_ / "calls").string() << "'\n"
                           << "{ echo \"argc=$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.part\"\n"
                           << "mv \"$out.part\" \"$out\"\n";
    fs::permissions(script_, fs::perms::owner_all);
    ::setenv("VARNOLT_OPENER", script_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VARNOLT_OPENER");
    fs::remove_all(dir_);
  }
  fs::path dir_, script_;
};

TEST_F(OpenerTest, PathArrivesAsOneArgumentWithoutShellInterpretation) {
  const std::string path = dir_.string() + "/a b;touch \"" + dir_.string() + "/injected\"$(id)'.txt";
  platform::open_with_default_app(path);
  auto calls = wait_for_file(dir_ / "calls");
  ASSERT_TRUE(calls.has_value()) << "opener never ran";
  EXPECT_EQ(*calls, "argc=1\n" + path + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "injected"));
}

TEST_F(OpenerTest, MissingOpenerIsIgnored) {
  ::setenv("VARNOLT_OPENER", (dir_ / "no-such-program").c_str(), 1);
  platform::open_with_default_app("/tmp/whatever.txt");  // must neither throw nor hang
  // Ignored means: nothing ran and no child is left behind, not even a zombie to reap.
  bool no_children = false;
  for (int i = 0; i < 500 && !no_children; ++i) {
    int status = 0;
    no_children = ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
    if (!no_children) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(no_children);
  EXPECT_FALSE(fs::exists(dir_ / "calls"));
}

}  // namespace
