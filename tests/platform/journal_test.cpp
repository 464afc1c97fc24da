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
#include <regex>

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
  // Set aside by an overwrite (a taken name holds the new file) and by a move (the aside is the only copy).
  struct Aside {
    journal::Kind kind;
    std::string path, name;
    bool taken;
  };
  const std::vector<Aside> asides = {
      {journal::Kind::aside, files_ + "/.free.aside", files_ + "/free.bin", false},
      {journal::Kind::aside, files_ + "/.taken.aside", files_ + "/taken.bin", true},
      {journal::Kind::moved, files_ + "/.moved-free.aside", files_ + "/moved-free.bin", false},
      {journal::Kind::moved, files_ + "/.moved-taken.aside", files_ + "/moved-taken.bin", true},
  };
  write(odd, "t");
  write(probe, "");
  for (const auto& a : asides) {
    write(a.path, "the file set aside");
    if (a.taken) write(a.name, "another file, whole");
  }
  killed_after([&] {
    journal::record({journal::Kind::temporary, {}, odd, {}});
    journal::record({journal::Kind::probe, {}, probe, {}});
    for (const auto& a : asides) journal::record({a.kind, {}, a.path, a.name});
    journal::record({journal::Kind::temporary, "sftp://u@h:22", "/remote/.f.tmp", {}});
    const auto gone = journal::record({journal::Kind::temporary, {}, files_ + "/.done", {}});
    journal::done(gone);
  });
  const auto said = journal::open(state_);
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_FALSE(fs::exists(probe));
  std::string kept;
  for (const auto& a : asides) {
    SCOPED_TRACE(a.name);
    EXPECT_FALSE(fs::exists(a.path));
    EXPECT_EQ(read_all(a.name), a.taken ? "another file, whole" : "the file set aside");
    if (a.taken && a.kind == journal::Kind::moved) {
      for (const auto& e : fs::directory_iterator(files_)) {
        const auto n = e.path().string();
        if (n.starts_with(a.name + " (kept ") && read_all(n) == "the file set aside") kept = n;
      }
      EXPECT_TRUE(std::regex_match(kept, std::regex(".* \\(kept \\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d\\)")))
          << "a moved file whose name was taken is kept beside it: " << kept;
    }
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "a file an earlier run was moving found its name " + files_ +
                         "/moved-taken.bin taken by another file; it was kept as " + kept);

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
