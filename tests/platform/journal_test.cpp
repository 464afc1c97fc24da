#include "platform/journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/part_file.hpp"

namespace fs = std::filesystem;
namespace journal = platform::journal;

namespace {

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnolt-journal-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    state_ = root_ + "/state/varnolt";
    files_ = root_ + "/files";
    fs::create_directories(files_);
  }
  void TearDown() override {
    journal::close();
    fs::remove_all(root_);
  }

  // Runs `work` in a child that has its own journal and is then killed, as a process that never got to
  // clean up would be.
  void killed_after(const std::function<void()>& work) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      journal::open(state_);
      work();
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }

  std::size_t journal_files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(state_ + "/journal")) ++n;
    return n;
  }

  std::string root_, state_, files_;
};

std::string read_all(const std::string& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write(const std::string& p, const std::string& body) { std::ofstream(p) << body; }

TEST_F(Journal, AKilledWritersTemporariesGoAtTheNextStart) {
  const std::string target = files_ + "/report.txt";
  write(target, "old");
  killed_after([&] {
    auto part = platform::PartFile::create_hidden(target, 0644);
    if (!part || part->write("half of the new") != 0) std::abort();
    std::fflush(nullptr);
    // The process dies with the part file open: nothing removes it but the journal.
    static auto* kept = new platform::PartFile(std::move(*part));
    (void)kept;
  });
  ASSERT_EQ(std::distance(fs::directory_iterator(files_), {}), 2) << "the killed write left its temporary";

  EXPECT_TRUE(journal::open(state_).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(files_), {}), 1);
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(journal_files(), 1u) << "the ended process's journal is taken over and removed";
}

TEST_F(Journal, ARunningProcesssEntriesAreLeftAlone) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::string temp = files_ + "/.busy.abcdef";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    journal::open(state_);
    journal::record({journal::Kind::temporary, {}, temp, {}});
    write(temp, "being written");
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_TRUE(journal::open(state_).empty());
  EXPECT_TRUE(fs::exists(temp)) << "another server's write in progress was removed";
  EXPECT_EQ(journal_files(), 2u);
  (void)!::write(go[1], "x", 1);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST_F(Journal, EntriesOfEveryKindAreCleanedAsTheirKindWants) {
  const std::string odd = files_ + "/tab\there, new\nline and 100%.txt";
  const std::string probe = files_ + "/.probe.x";
  const std::string aside_free = files_ + "/.free.aside", free_name = files_ + "/free.bin";
  const std::string aside_taken = files_ + "/.taken.aside", taken_name = files_ + "/taken.bin";
  write(odd, "t");
  write(probe, "");
  write(aside_free, "the old file");
  write(aside_taken, "older");
  write(taken_name, "the new file, whole");
  killed_after([&] {
    journal::record({journal::Kind::temporary, {}, odd, {}});
    journal::record({journal::Kind::probe, {}, probe, {}});
    journal::record({journal::Kind::aside, {}, aside_free, free_name});
    journal::record({journal::Kind::aside, {}, aside_taken, taken_name});
    journal::record({journal::Kind::temporary, "sftp://u@h:22", "/remote/.f.tmp", {}});
    const auto gone = journal::record({journal::Kind::temporary, {}, files_ + "/.done", {}});
    journal::done(gone);
  });
  EXPECT_TRUE(journal::open(state_).empty());
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_FALSE(fs::exists(probe));
  EXPECT_EQ(read_all(free_name), "the old file") << "an aside goes back under a free name";
  EXPECT_FALSE(fs::exists(aside_free));
  EXPECT_EQ(read_all(taken_name), "the new file, whole") << "a name holding the new file keeps it";
  EXPECT_FALSE(fs::exists(aside_taken));

  // Remote names wait for a session to their account, once.
  EXPECT_TRUE(journal::take_pending("ftp://u@h:21").empty());
  auto pending = journal::take_pending("sftp://u@h:22");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].entry.path, "/remote/.f.tmp");
  EXPECT_TRUE(journal::take_pending("sftp://u@h:22").empty());

  // Not handled in this run either: the next start still has it.
  journal::close();
  EXPECT_TRUE(journal::open(state_).empty());
  EXPECT_EQ(journal::take_pending("sftp://u@h:22").size(), 1u);
}

TEST_F(Journal, ANameThatCannotBeRemovedStaysAndIsNamed) {
  const std::string stuck = files_ + "/.stuck";
  fs::create_directory(stuck);  // a folder took the name since: never removed
  killed_after([&] { journal::record({journal::Kind::temporary, {}, stuck, {}}); });
  const auto said = journal::open(state_);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(stuck), std::string::npos);
  EXPECT_TRUE(fs::exists(stuck));
  journal::close();
  EXPECT_EQ(journal::open(state_).size(), 1u) << "kept for the next start";
}

TEST_F(Journal, WithoutAJournalWritesGoOn) {
  EXPECT_FALSE(journal::is_open());
  EXPECT_EQ(journal::record({journal::Kind::temporary, {}, "/x", {}}), 0u);
  journal::done(0);
  auto part = platform::PartFile::create_hidden(files_ + "/a", 0600);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->commit(), 0);
}

}  // namespace
