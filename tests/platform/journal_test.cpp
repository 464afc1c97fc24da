#include "platform/journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <vector>

#include "common/path.hpp"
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
  // clean up would be. `before_open`: the work is done first and the journal opened after, as the server
  // opens it once it listens.
  void killed_after(const std::function<void()>& work, bool before_open = false) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (before_open) {
        journal::expect_open();
        work();
        journal::open(state_);
      } else {
        journal::open(state_);
        work();
      }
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

  // What the server does at its start: open the journal, then clean each local name taken over. The lines
  // it says.
  std::vector<std::string> start() {
    auto opened = journal::open(state_);
    auto said = std::move(opened.said);
    for (const auto& left : opened.local)
      if (auto line = journal::clean_taken(left); !line.empty()) said.push_back(std::move(line));
    return said;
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

  EXPECT_TRUE(start().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(files_), {}), 1);
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(journal_files(), 1u) << "the ended process's journal is taken over and removed";
}

// The server opens its journal once it listens: a write that came first is in it all the same.
TEST_F(Journal, ANameMadeBeforeTheJournalOpenedIsInIt) {
  const std::string target = files_ + "/early.txt";
  write(target, "old");
  killed_after(
      [&] {
        auto part = platform::PartFile::create_hidden(target, 0644);
        if (!part || part->write("half of the new") != 0) std::abort();
        static auto* kept = new platform::PartFile(std::move(*part));
        (void)kept;
      },
      true);
  ASSERT_EQ(std::distance(fs::directory_iterator(files_), {}), 2) << "the killed write left its temporary";

  EXPECT_TRUE(start().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(files_), {}), 1);
  EXPECT_EQ(read_all(target), "old");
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
    journal::record({journal::Kind::temporary, {}, temp, files_ + "/busy", {}, {}});
    write(temp, "being written");
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_TRUE(start().empty());
  EXPECT_TRUE(fs::exists(temp)) << "another server's write in progress was removed";
  EXPECT_EQ(journal_files(), 2u);
  (void)!::write(go[1], "x", 1);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST_F(Journal, EntriesOfEveryKindAreCleanedAsTheirKindWants) {
  const std::string odd_target = files_ + "/tab\there, new\nline and 100%.txt";
  const std::string odd = common::path::hidden_beside(odd_target);
  const std::string probe = common::path::hidden_beside(files_ + "/probed");
  // Set aside by an overwrite once its new file was checked whole (a taken name holds it), before that (the
  // name's holder may be short) and by a move (the aside is the only copy).
  struct Aside {
    journal::Kind kind;
    std::string name;
    bool taken;
    bool kept;  // kept beside the name's holder
    std::string path = common::path::hidden_beside(name);
  };
  const std::vector<Aside> asides = {
      {journal::Kind::aside, files_ + "/free.bin", false, false},
      {journal::Kind::aside, files_ + "/taken.bin", true, false},
      {journal::Kind::unchecked, files_ + "/unchecked-free.bin", false, false},
      {journal::Kind::unchecked, files_ + "/unchecked-taken.bin", true, true},
      {journal::Kind::moved, files_ + "/moved-free.bin", false, false},
      {journal::Kind::moved, files_ + "/moved-taken.bin", true, true},
  };
  write(odd, "t");
  write(probe, "");
  for (const auto& a : asides) {
    write(a.path, "the file set aside");
    if (a.taken) write(a.name, "another file, whole");
  }
  killed_after([&] {
    journal::record({journal::Kind::temporary, {}, odd, odd_target, {}, {}});
    journal::record({journal::Kind::probe, {}, probe, files_ + "/probed", {}, {}});
    for (const auto& a : asides) journal::record({a.kind, {}, a.path, a.name, {}, {}});
    journal::record({journal::Kind::temporary, "sftp://u@h:22", "/remote/.f.abcdef", "/remote/f", {}, 7});
    const auto gone =
        journal::record({journal::Kind::temporary, {}, files_ + "/.done.abcdef", files_ + "/done", {}, {}});
    journal::done(gone);
  });
  const auto said = start();
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_FALSE(fs::exists(probe));
  std::vector<std::string> told;
  for (const auto& a : asides) {
    SCOPED_TRACE(a.name);
    EXPECT_FALSE(fs::exists(a.path));
    EXPECT_EQ(read_all(a.name), a.taken ? "another file, whole" : "the file set aside");
    if (!a.kept) continue;
    std::string kept;
    for (const auto& e : fs::directory_iterator(files_)) {
      const auto n = e.path().string();
      if (n.starts_with(a.name + " (kept ") && read_all(n) == "the file set aside") kept = n;
    }
    EXPECT_TRUE(std::regex_match(kept, std::regex(".* \\(kept \\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d\\)")))
        << "a file set aside whose name was taken is kept beside it: " << kept;
    told.push_back(std::string(a.kind == journal::Kind::moved ? "a file an earlier run was moving"
                                                              : "an old file an earlier run set aside") +
                   " found its name " + a.name + " taken by another file; it was kept as " + kept);
  }
  std::sort(told.begin(), told.end());
  auto sorted = said;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, told);

  // Remote names wait for a session to their account, once, with what they record.
  EXPECT_TRUE(journal::take_pending("ftp://u@h:21").empty());
  auto pending = journal::take_pending("sftp://u@h:22");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].entry.path, "/remote/.f.abcdef");
  EXPECT_EQ(pending[0].entry.size, 7u);
  EXPECT_TRUE(journal::take_pending("sftp://u@h:22").empty());

  // Not handled in this run either: the next start still has it.
  journal::close();
  EXPECT_TRUE(start().empty());
  EXPECT_EQ(journal::take_pending("sftp://u@h:22").size(), 1u);
}

TEST_F(Journal, AFolderThatTookANameIsLeftAloneAndNamedOnce) {
  const std::string stuck = common::path::hidden_beside(files_ + "/f");
  fs::create_directory(stuck);  // another program's folder took the name since: never ours to remove
  killed_after([&] { journal::record({journal::Kind::temporary, {}, stuck, files_ + "/f", {}, {}}); });
  const auto said = start();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(stuck), std::string::npos);
  EXPECT_TRUE(fs::exists(stuck));
  journal::close();
  EXPECT_TRUE(start().empty()) << "named once";
}

// A journal is outside input once its process ended: a damaged, cut or foreign one never touches a user's
// file, and what it names is said once.
TEST_F(Journal, ForgedLinesNeverTouchAUsersFile) {
  const std::string user = files_ + "/important.txt";
  // A user's file that happens to look like one of ours.
  const std::string lookalike = files_ + "/.important.txt.abcdef";
  const std::string elsewhere = root_ + "/elsewhere";
  struct Case {
    const char* what;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a temporary naming a user's file", "+1\tt\t\t" + user + "\t\n"},
      {"the same with the name it records", "+1\tt\t\t" + user + "\t" + user + "\t\n"},
      {"a relative path", "+1\tt\t\t.important.txt.abcdef\timportant.txt\t\n"},
      {"a path through \"..\"",
       "+1\tt\t\t" + files_ + "/sub/../.important.txt.abcdef\t" + files_ + "/sub/../important.txt\t\n"},
      {"a path through \".\"", "+1\tt\t\t" + files_ + "/./.important.txt.abcdef\t" + files_ + "/./important.txt\n"},
      {"a name of another shape", "+1\tt\t\t" + files_ + "/.important.txt.tmp\t" + user + "\n"},
      {"a hidden name beside another name", "+1\tt\t\t" + lookalike + "\t" + files_ + "/other.txt\n"},
      {"an aside moving a user's file away", "+1\ta\t\t" + user + "\t" + elsewhere + "\n"},
      {"an aside moving a look-alike to another folder", "+1\ta\t\t" + lookalike + "\t" + elsewhere + "\n"},
      {"a moved source renaming a user's file", "+1\tm\t\t" + user + "\t" + files_ + "/renamed\n"},
      {"a path cut by a NUL byte", "+1\tt\t\t" + user + "%00/.important.txt.abcdef\t" + user + "%00/important.txt\n"},
      {"a server's temporary naming a user's file", "+1\tt\tftp://u@h:21\t/docs/important.txt\t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(user, "the user's data");
    write(lookalike, "the user's other data");
    fs::create_directories(state_ + "/journal");
    write(state_ + "/journal/12-34.log", c.line);
    const auto said = start();
    EXPECT_EQ(read_all(user), "the user's data");
    EXPECT_EQ(read_all(lookalike), "the user's other data");
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_FALSE(fs::exists(files_ + "/renamed"));
    EXPECT_EQ(std::distance(fs::directory_iterator(files_), {}), 2);
    EXPECT_TRUE(journal::take_pending("ftp://u@h:21").empty());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with("a journal entry names ")) << said[0];
    journal::close();
    EXPECT_TRUE(start().empty()) << "named once";
    journal::close();
  }
}

TEST_F(Journal, LinesOfEarlierVersionsAreStillCleaned) {
  // No identity, and a temporary's line without the name it was made for.
  const std::string temp = common::path::hidden_beside(files_ + "/f.txt");
  const std::string aside = common::path::hidden_beside(files_ + "/g.txt");
  write(temp, "part");
  write(aside, "old");
  fs::create_directories(state_ + "/journal");
  write(state_ + "/journal/12-34.log",
        "+1\tt\t\t" + temp + "\t\n+2\ta\t\t" + aside + "\t" + files_ + "/g.txt\n+3\tt\t\t" + temp + "\t");
  EXPECT_TRUE(start().empty());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(read_all(files_ + "/g.txt"), "old");
}

TEST_F(Journal, ATemporaryThatAnotherFileReplacedIsLeftAlone) {
  std::string temp;
  killed_after([&] {
    auto part = platform::PartFile::create_hidden(files_ + "/f.txt", 0644);
    if (!part) std::abort();
    static auto* kept = new platform::PartFile(std::move(*part));
    temp = kept->part_path();
    std::ofstream(files_ + "/name") << temp;
  });
  temp = read_all(files_ + "/name");
  fs::remove(files_ + "/name");
  // Another program's file under the same name: another inode.
  write(files_ + "/other", "another program's");
  fs::rename(files_ + "/other", temp);
  const auto said = start();
  EXPECT_EQ(read_all(temp), "another program's");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], temp + " is no longer the file an earlier run made there; it was left alone");
}

// The journal folder is trusted only as this user's own: a link to another folder, another user's folder
// or one others may write in is not read, nor written, and the server runs without a journal.
TEST_F(Journal, OnlyAFolderOfThisUsersOwnIsAJournal) {
  const std::string logs = root_ + "/logs";
  const std::string temp = common::path::hidden_beside(files_ + "/f.txt");
  struct Case {
    const char* what;
    std::function<int()> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a link to another folder", [&] { return ::symlink(logs.c_str(), (state_ + "/journal").c_str()); },
       "it is not a folder"},
      {"another user's folder",
       [&] {
         fs::create_directory(state_ + "/journal");
         return ::chown((state_ + "/journal").c_str(), ::geteuid() + 1, -1);  // root only
       },
       "it belongs to another user"},
      {"a folder others may write in",
       [&] {
         fs::create_directory(state_ + "/journal");
         return ::chmod((state_ + "/journal").c_str(), 0777);
       },
       "other users may write in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.why == cases[1].why && ::geteuid() != 0) continue;
    fs::remove_all(state_);
    fs::remove_all(logs);
    fs::create_directories(logs);
    fs::create_directories(state_);
    write(temp, "part");
    // Journals and logs of something else, one named like ours and naming a name of ours.
    write(logs + "/app.log", "+1\tt\t\t" + temp + "\t" + files_ + "/f.txt\n");
    write(logs + "/12-34.log", "+1\tt\t\t" + temp + "\t" + files_ + "/f.txt\n");
    ASSERT_EQ(c.make(), 0);
    if (c.what != cases[0].what) {
      write(state_ + "/journal/12-34.log", "+1\tt\t\t" + temp + "\t" + files_ + "/f.txt\n");
      fs::copy_file(state_ + "/journal/12-34.log", logs + "/db.log");
    }
    const auto said = start();
    EXPECT_FALSE(journal::is_open());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "cannot open the journal " + state_ + "/journal: " + c.why +
                           "; until it can, writes cut short by a kill leave their temporaries behind");
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_TRUE(fs::exists(logs + "/app.log"));
    EXPECT_TRUE(fs::exists(logs + "/12-34.log"));
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), {}), c.what == cases[0].what ? 2 : 3)
        << "nothing written there";
    journal::close();
  }
}

// Nothing in the folder stops the start: a FIFO named like a journal is not opened to wait for a writer, and
// a journal far larger than any real one is read as a stream within bounds.
TEST_F(Journal, NeitherAFifoNorAHugeJournalHoldsTheStart) {
  const std::string user = files_ + "/important.txt";
  const std::string temp = common::path::hidden_beside(files_ + "/f.txt");
  write(user, "the user's data");
  write(temp, "part");
  const std::string folder = state_ + "/journal";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder + "/56-78.log").c_str(), 0600), 0);
  {
    std::ofstream huge(folder + "/12-34.log");
    // A line longer than any entry, naming a user's file, then many entries opened and closed, then one of ours.
    huge << "+1\tt\t\t" << user << std::string(1 << 20, '/') << "\t\n";
    for (int i = 2; i < 200000; ++i) huge << "+" << i << "\tt\t\t" << temp << "\t\n-" << i << "\n";
    huge << "+200000\tt\t\t" << temp << "\t" << files_ << "/f.txt\n";
  }
  // A start that waits on the FIFO is ended here, not waited for.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);
    const auto said = start();
    const bool named = std::any_of(said.begin(), said.end(), [&](const std::string& l) {
      return l == folder + "/56-78.log is not a journal of this user; it was left alone";
    });
    const bool skipped = std::any_of(said.begin(), said.end(), [&](const std::string& l) {
      return l == folder + "/12-34.log: 1 lines longer than any entry or past the bound of open entries were skipped";
    });
    ::_exit(named && skipped && said.size() == 2 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the start waited on the FIFO";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_all(user), "the user's data");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(Journal, WithoutAJournalWritesGoOn) {
  EXPECT_FALSE(journal::is_open());
  EXPECT_EQ(journal::record({journal::Kind::temporary, {}, "/.x.abcdef", "/x", {}, {}}), 0u);
  journal::done(0);
  auto part = platform::PartFile::create_hidden(files_ + "/a", 0600);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->commit(), 0);
}

}  // namespace
