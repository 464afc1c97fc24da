#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/part_file.hpp"

namespace fs = std::filesystem;
using platform::PartFile;

namespace {

class PartFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("varnolt-partfile-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(target()) << "old";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string target() const { return (dir_ / "data.json").string(); }
  std::string temp() const { return (dir_ / "data.tmp").string(); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(PartFileTest, AtomicWriteReplacesTheTargetWithExactlyTheGivenMode) {
  // Whatever sits at a name a temporary might take (a stale file, a link to another file) stays as it is.
  std::ofstream(temp()) << "stale and longer";
  std::ofstream(dir_ / "victim") << "victim";
  fs::create_symlink(dir_ / "victim", dir_ / ".data.json.tmp");
  const mode_t before = ::umask(077);
  EXPECT_EQ(platform::write_file_atomically(target(), "new", 0640), 0);
  ::umask(before);
  EXPECT_EQ(read(target()), "new");
  EXPECT_EQ(mode_of(target()), 0640u);
  EXPECT_EQ(read(temp()), "stale and longer");
  EXPECT_EQ(read(dir_ / "victim"), "victim");
  EXPECT_EQ(names(), (std::vector<std::string>{".data.json.tmp", "data.json", "data.tmp", "victim"}));
}

TEST_F(PartFileTest, AFailedWriteLeavesTheTargetAlone) {
  struct Case {
    const char* what;
    void (*prepare)(const PartFileTest&);
    int want;
  } cases[] = {
      // Fails whatever rights the test runs with.
      {"target taken by a folder",
       [](const PartFileTest& t) {
         fs::remove(t.target());
         fs::create_directories(fs::path(t.target()) / "inside");
       },
       EISDIR},
      {"no folder", [](const PartFileTest& t) { fs::remove_all(t.dir_); }, ENOENT},
  };
  for (const auto& c : cases) {
    SetUp();
    c.prepare(*this);
    EXPECT_EQ(platform::write_file_atomically(target(), "new", 0600), c.want) << c.what;
    if (fs::exists(dir_)) {
      EXPECT_EQ(names(), std::vector<std::string>{"data.json"}) << c.what;
    }
  }
}

TEST_F(PartFileTest, ARenameThatFailsRemovesThePartFile) {
  fs::remove(target());
  fs::create_directories(fs::path(target()) / "inside");
  auto file = PartFile::create(target());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->write("x"), 0);
  EXPECT_EQ(file->commit(), EISDIR);
  EXPECT_EQ(names(), std::vector<std::string>{"data.json"});
  EXPECT_TRUE(fs::is_directory(target()));
}

TEST_F(PartFileTest, HiddenPartFilesAreUniqueAndGoneUnlessCommitted) {
  for (const auto sync : {PartFile::Sync::full, PartFile::Sync::data, PartFile::Sync::none}) {
    auto a = PartFile::create_hidden(target(), 0604);
    auto b = PartFile::create_hidden(target(), 0604);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->part_path(), b->part_path());
    EXPECT_EQ(fs::path(a->part_path()).parent_path(), dir_);
    EXPECT_TRUE(fs::path(a->part_path()).filename().string().starts_with(".~data.json."));
    EXPECT_EQ(mode_of(a->part_path()), 0604u);
    ASSERT_EQ(::write(a->fd(), "fresh", 5), 5);
    EXPECT_EQ(a->commit(sync), 0);
    EXPECT_EQ(a->fd(), -1);
    { auto dropped = std::move(*b); }
    EXPECT_EQ(read(target()), "fresh");
    EXPECT_EQ(names(), std::vector<std::string>{"data.json"});
    std::ofstream(target()) << "old";
  }
  // A name too long to take a prefix and suffix still gets a hidden part file beside it, its name cut.
  const auto long_target = (dir_ / std::string(255, 'n')).string();
  auto l = PartFile::create_hidden(long_target, 0600);
  ASSERT_TRUE(l);
  EXPECT_EQ(fs::path(l->part_path()).parent_path(), dir_);
  EXPECT_TRUE(fs::path(l->part_path()).filename().string().starts_with(".~" + std::string(246, 'n') + "."));
  // A download's part file is cut by the same rule to take ".part", and numbered beside another's.
  auto p1 = PartFile::create(long_target);
  auto p2 = PartFile::create(long_target);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(fs::path(p1->part_path()).filename().string(), std::string(250, 'n') + ".part");
  EXPECT_EQ(fs::path(p2->part_path()).filename().string(), std::string(248, 'n') + ".1.part");
}

// A file for a name not there yet: nothing of it shows until it is whole, the umask applies as to any new
// file, it is counted until it ends, and it never goes over a file that took the name meanwhile.
TEST_F(PartFileTest, ANewFileNeverReplacesOneThatTookItsName) {
  fs::remove(target());
  const mode_t before = ::umask(027);
  auto made = PartFile::create_new(target(), 0775);
  ::umask(before);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::fstat(made->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(platform::unfinished_count(), 1u);
  ASSERT_EQ(made->write("mine"), 0);
  EXPECT_EQ(names(), std::vector<std::string>{}) << "a file being written has no name in the folder";
  std::ofstream(target()) << "theirs";
  EXPECT_EQ(made->commit_new(PartFile::Sync::none), EEXIST);
  EXPECT_EQ(read(target()), "theirs");
  EXPECT_EQ(names(), std::vector<std::string>{"data.json"});
  EXPECT_EQ(platform::unfinished_count(), 0u);

  fs::remove(target());
  for (const auto sync : {PartFile::Sync::full, PartFile::Sync::none}) {
    auto file = PartFile::create_new(target(), 0644);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->write("mine"), 0);
    EXPECT_EQ(file->commit_new(sync), 0);
    EXPECT_EQ(read(target()), "mine");
    EXPECT_EQ(names(), std::vector<std::string>{"data.json"});
    EXPECT_EQ(platform::unfinished_count(), 0u);
    fs::remove(target());
  }
  // Dropped before it is whole: nothing stays, and the count goes down.
  { auto dropped = PartFile::create_new(target(), 0644); }
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_EQ(platform::unfinished_count(), 0u);
}

TEST_F(PartFileTest, UnfinishedPartFilesCanBeRemovedUnderTheirWriters) {
  auto a = PartFile::create_new(target(), 0644);
  auto b = PartFile::create_hidden(target(), 0644);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(platform::unfinished_count(), 2u);
  platform::remove_unfinished();
  EXPECT_EQ(names(), std::vector<std::string>{"data.json"});
  // Their writers then fail to put them in place and leave the target alone.
  fs::remove(target());
  EXPECT_EQ(a->commit_new(), ENOENT);
  EXPECT_EQ(b->commit(), ENOENT);
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_EQ(platform::unfinished_count(), 0u);
}

}  // namespace
