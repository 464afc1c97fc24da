// An overwrite of a file with another hard-linked name, killed at each system call it makes, and the next start
// that follows: the file keeps its inode, both names hold the old content whole or the new one whole, and nothing
// the overwrite made is left. Where the file under the name is no longer the one written, its old content is kept
// and named instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/fd_io.hpp"
#include "platform/journal.hpp"
#include "support/files.hpp"
#include "support/syscall_steps.hpp"
#include "virtualfs/local/local_rpc.hpp"

namespace {

namespace fs = std::filesystem;
namespace journal = platform::journal;
using test_support::read_file;
using test_support::write_file;

// Three parts told apart by their bytes, so a part written over another shows; the new content is shorter, so a
// write in place that was not cut to its length shows too.
const std::string kOld = std::string(100000, 'a') + std::string(100000, 'b') + std::string(100000, 'c');
const std::string kNew = std::string(150000, 'N');

// What a name holds, said short: a failure never prints 300 kB.
std::string as_content(const std::string& p) {
  const auto bytes = read_file(p);
  if (bytes == kOld) return "old";
  if (bytes == kNew) return "new";
  return "a mix of " + std::to_string(bytes.size()) + " bytes";
}

class LinkedOverwrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnolt-linked-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    state_ = root_ + "/state";
    files_ = root_ + "/files";
    fs::create_directories(files_);
  }
  void TearDown() override {
    journal::close();
    fs::remove_all(root_);
  }

  std::string target() const { return files_ + "/f.bin"; }
  std::string other() const { return files_ + "/other name"; }

  // f.bin, also named "other name", holding kOld; its inode.
  ino_t seed() const {
    fs::remove_all(files_);
    fs::create_directories(files_);
    write_file(target(), kOld);
    fs::create_hard_link(target(), other());
    return inode(target());
  }
  static ino_t inode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<std::string> hidden() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(files_))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
    return out;
  }

  // The overwrite, in a child killed as it enters its n-th system call.
  test_support::KilledAt overwrite_killed_at(int n) const {
    return test_support::kill_at_call(
        n, [this] { journal::open(state_); },
        [this] {
          (void)virtualfs::local_rpc::replace_file_content(target(),
                                                           [](int fd) { return common::io::write_all(fd, kNew); });
        });
  }
  // The first call at which a kill leaves the file holding neither content whole (the saved content is then
  // left for the next start); 0 when none does.
  int torn_call() {
    for (int n = 1; n < 1000; ++n) {
      seed();
      const auto run = overwrite_killed_at(n);
      if (!run.killed) return 0;
      const auto now = as_content(target());
      if (now != "old" && now != "new") return n;
    }
    return 0;
  }
  // What a start does: open the journal, then clean each local name taken over; what it said.
  std::vector<std::string> start() const {
    auto opened = journal::open(state_);
    auto said = std::move(opened.said);
    for (const auto& left : opened.local)
      if (auto line = journal::clean_taken(left); !line.empty()) said.push_back(std::move(line));
    return said;
  }
  // The next start's clean-up, in this process; what it said.
  std::vector<std::string> next_start() const {
    journal::close();
    auto said = start();
    journal::close();
    return said;
  }

  std::string root_, state_, files_;
};

TEST_F(LinkedOverwrite, KilledAtAnyCallTheNextStartLeavesOneWholeContentUnderBothNames) {
  std::set<std::string> outcomes;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed as it entered call " + std::to_string(n));
    const ino_t ino = seed();
    const auto run = overwrite_killed_at(n);
    if (!run.traced) GTEST_SKIP() << "this machine does not let a test trace its child";
    EXPECT_EQ(next_start(), std::vector<std::string>{});
    const auto now = as_content(target());
    EXPECT_TRUE(now == "old" || now == "new") << now;
    EXPECT_EQ(as_content(other()), now);
    EXPECT_EQ(inode(target()), ino);
    EXPECT_EQ(inode(other()), ino);
    EXPECT_EQ(hidden(), std::vector<std::string>{});
    outcomes.insert(now);
    if (!run.killed) break;
    ASSERT_LT(n, 1000);
  }
  EXPECT_EQ(outcomes, (std::set<std::string>{"new", "old"}));
}

TEST_F(LinkedOverwrite, AWriteBackKilledAtAnyCallIsDoneAgainByTheStartAfter) {
  const int torn = torn_call();
  ASSERT_GT(torn, 0) << "no call leaves the file torn";
  for (int n = 1;; ++n) {
    SCOPED_TRACE("the start killed as it entered call " + std::to_string(n));
    const ino_t ino = seed();
    ASSERT_TRUE(overwrite_killed_at(torn).killed);
    journal::close();
    const auto started = test_support::kill_at_call(
        n, [] {}, [this] { (void)start(); });
    EXPECT_EQ(next_start(), std::vector<std::string>{});
    EXPECT_EQ(as_content(target()), "old");
    EXPECT_EQ(as_content(other()), "old");
    EXPECT_EQ(inode(target()), ino);
    EXPECT_EQ(hidden(), std::vector<std::string>{});
    if (!started.killed) break;
    ASSERT_LT(n, 1000);
  }
}

// What another program did to the name while the overwrite was cut: the saved content goes back only over the
// file it was saved from; else it stays, is named, and is tried again at the next start.
TEST_F(LinkedOverwrite, TheSavedContentGoesBackOnlyOverTheFileItCameFrom) {
  const int torn = torn_call();
  ASSERT_GT(torn, 0) << "no call leaves the file torn";
  struct Case {
    const char* what;
    std::function<void(const std::string& target)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"another file took the name",
       [](const std::string& p) {
         fs::remove(p);
         write_file(p, "another program's file");
       }},
      {"the name is gone", [](const std::string& p) { fs::remove(p); }},
      {"a link to the file took the name",
       [this](const std::string& p) {
         fs::remove(p);
         fs::create_symlink(other(), p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    ASSERT_TRUE(overwrite_killed_at(torn).killed);
    const auto torn_content = as_content(other());
    c.meanwhile(target());
    const auto under_name = fs::is_symlink(target()) || !fs::exists(target()) ? "" : read_file(target());
    const auto said = next_start();
    const auto saved = hidden();
    ASSERT_EQ(saved.size(), 1u) << "the new content's temporary goes, the saved old content stays";
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "the old content of " + target() +
                           ", saved while an earlier run wrote it in place, could not "
                           "be written back; it is kept as " +
                           saved[0]);
    EXPECT_EQ(as_content(saved[0]), "old");
    EXPECT_EQ(as_content(other()), torn_content) << "written through a name that is no longer the file's";
    if (!under_name.empty()) EXPECT_EQ(read_file(target()), under_name);

    // The file back under its name: the next start writes the old content back.
    fs::remove(target());
    fs::create_hard_link(other(), target());
    EXPECT_EQ(next_start(), std::vector<std::string>{});
    EXPECT_EQ(as_content(target()), "old");
    EXPECT_EQ(hidden(), std::vector<std::string>{});
  }
}

}  // namespace
