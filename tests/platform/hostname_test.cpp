/*
 * Tests where the host name comes from. compute_hostname takes a file path and an optional
 * environment value. It returns the file's text trimmed at both ends, else the environment value
 * as given, else "Computer". hostname() keeps one value for the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/hostname.hpp"

namespace {

class HostnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Joining the process id and the test name gives each run and each test its own folder.
    dir_ = std::filesystem::temp_directory_path() / ("hostname_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file_with(const std::string& bytes) {
    const auto p = dir_ / "hostname";
    // Binary mode writes the bytes as given, so line ends and bytes that are not text reach the
    // reader unchanged.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir_;
};

// A file that trims to nothing or is not text gives way to the environment value, which is used
// untrimmed. An empty or non-text value gives "Computer".
TEST_F(HostnameTest, SourcesInOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> env;   // none: unset
    std::string expected;
  } cases[] = {
      {"file with line break", "box-1\n", "envname", "box-1"},
      {"file trimmed both ends", " \t box-2 \r\n", std::nullopt, "box-2"},
      {"unicode spaces trimmed",
       "\xC2\xA0\xE3\x80\x80"
       "box-3\xE2\x80\xA8",
       std::nullopt, "box-3"},
      {"inner spaces kept", "my box\n", std::nullopt, "my box"},
      {"blank file falls through", " \n\t", "envname", "envname"},
      {"file not text falls through", "bad\xFFname", "envname", "envname"},
      {"missing file uses env untrimmed", std::nullopt, " env name ", " env name "},
      {"nothing gives Computer", std::nullopt, std::nullopt, "Computer"},
      {"empty env gives Computer", std::nullopt, "", "Computer"},
      {"env not text gives Computer", std::nullopt, "bad\xFF", "Computer"},
  };
  for (const auto& c : cases) {
    // "absent" is never created, so cases without a file read a missing path.
    const std::string path = c.file ? file_with(*c.file) : (dir_ / "absent").string();
    EXPECT_EQ(platform::compute_hostname(path, c.env), c.expected) << c.what;
  }
}

TEST(HostnameOnce, LaterEnvironmentChangesAreNotSeen) {
  const std::string first = platform::hostname();
  EXPECT_FALSE(first.empty());
  ::setenv("HOSTNAME", (first + "-changed").c_str(), 1);
  // The first call fixes the value, so setting HOSTNAME afterwards changes nothing.
  EXPECT_EQ(platform::hostname(), first);
}

}  // namespace
