#include "virtualfs/local/batch.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/fd_io.hpp"
#include "platform/drives.hpp"
#include "platform/umask.hpp"
#include "support/drive_folder.hpp"
#include "support/files.hpp"
#include "virtualfs/local/local_rpc.hpp"

namespace {

using test_support::read_file;
using test_support::write_file;

namespace fs = std::filesystem;
using common::AppError;
using virtualfs::local_rpc::BatchItem;
using virtualfs::local_rpc::transfer_items;

constexpr auto kWhole = std::chrono::hours(1);

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
// What a folder holds besides the names given: a temporary file left behind would show here.
std::vector<std::string> others(const fs::path& dir, std::initializer_list<std::string> expected) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
  }
  return out;
}

class LocalBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = drive_test::serve_fresh_folder("local_batch");
    fs::create_directories(root_ / "src");
    fs::create_directories(root_ / "dst");
  }
  void TearDown() override { drive_test::forget_folder(root_); }
  BatchItem item(const std::string& name, const std::string& target = {}) const {
    return {(root_ / "src" / name).string(), (root_ / "dst" / (target.empty() ? name : target)).string()};
  }
  fs::path root_;
};

}  // namespace

TEST_F(LocalBatch, EachItemIsCheckedAsASingleCopyIsAndTheRestGoOn) {
  write_file(root_ / "src" / "a.txt", "A");
  write_file(root_ / "src" / "b.txt", "B");
  fs::create_directory(root_ / "src" / "folder");
  fs::create_directory_symlink(root_ / "src" / "folder", root_ / "src" / "folder-link");
  ASSERT_EQ(::mkfifo((root_ / "src" / "pipe").c_str(), 0600), 0);
  write_file(root_ / "src" / "same.txt", "S");
  fs::create_hard_link(root_ / "src" / "same.txt", root_ / "dst" / "same.txt");
  write_file(root_ / "src" / "c.txt", "C");

  std::vector<BatchItem> items = {item("a.txt"),    item("folder"),      item("missing"), item("pipe"),
                                  item("same.txt"), item("folder-link"), item("b.txt")};
  // The same provider path on both sides is one file, whatever the disk says (it need not exist).
  BatchItem self = item("gone");
  self.same_path = true;
  items.push_back(self);
  BatchItem into_list = item("c.txt");
  into_list.into_drive_list = true;
  items.push_back(into_list);

  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    const auto step = transfer_items(items, 0, move, kWhole);
    EXPECT_EQ(step.next, items.size());
    const std::vector<std::pair<std::size_t, AppError>> want = {
        {1, AppError::message("Folders are not copied")},
        {2, AppError::from_errno(ENOENT)},
        {3, AppError::message("Not a regular file (a pipe, socket or device is not read)")},
        {4, AppError::message("The source and the target are the same file")},
        {5, AppError::message("Folders are not copied")},
        {7, AppError::message("The source and the target are the same file")},
        {8, AppError::message("Cannot copy into drives root")},
    };
    ASSERT_EQ(step.failed.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(step.failed[i].index, want[i].first);
      EXPECT_EQ(step.failed[i].error, want[i].second) << step.failed[i].error.display();
    }
    EXPECT_EQ(read_file(root_ / "dst" / "a.txt"), "A");
    EXPECT_EQ(read_file(root_ / "dst" / "b.txt"), "B");
    EXPECT_EQ(read_file(root_ / "dst" / "same.txt"), "S");
    EXPECT_FALSE(fs::exists(root_ / "dst" / "c.txt"));
    EXPECT_EQ(others(root_ / "dst", {"a.txt", "b.txt", "same.txt"}), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(root_ / "src" / "folder"));
    if (move) {
      EXPECT_FALSE(fs::exists(root_ / "src" / "a.txt"));
      EXPECT_TRUE(fs::exists(root_ / "src" / "same.txt"));
    } else {
      // Put back what the move will take.
      fs::remove(root_ / "dst" / "a.txt");
      fs::remove(root_ / "dst" / "b.txt");
    }
  }
}

TEST_F(LocalBatch, AStepStopsAtItsBudgetAndTheNextGoesOnFromThere) {
  std::vector<BatchItem> items;
  for (int i = 0; i < 5; ++i) {
    write_file(root_ / "src" / std::to_string(i), std::to_string(i));
    items.push_back(item(std::to_string(i)));
  }
  items[2] = item("missing");
  std::size_t next = 0;
  std::vector<std::size_t> failed;
  for (int steps = 1; next < items.size(); ++steps) {
    const auto step = transfer_items(items, next, false, std::chrono::seconds(0));
    ASSERT_EQ(step.next, next + 1) << "a spent budget still does one item";
    for (const auto& f : step.failed) failed.push_back(f.index);
    next = step.next;
    ASSERT_LE(steps, 5);
  }
  EXPECT_EQ(failed, std::vector<std::size_t>{2});
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(read_file(root_ / "dst" / std::to_string(i)), std::to_string(i));
}

TEST_F(LocalBatch, AnExistingTargetIsReplacedThroughATemporaryFileALinkWrittenThrough) {
  write_file(root_ / "src" / "f", "new");
  write_file(root_ / "dst" / "f", "old");
  ::chmod((root_ / "dst" / "f").c_str(), 0640);
  write_file(root_ / "src" / "l", "through");
  write_file(root_ / "real", "before");
  fs::create_symlink(root_ / "real", root_ / "dst" / "l");
  const auto before = inode(root_ / "dst" / "f");
  const auto step = transfer_items({item("f"), item("l")}, 0, false, kWhole);
  EXPECT_TRUE(step.failed.empty());
  EXPECT_EQ(read_file(root_ / "dst" / "f"), "new");
  EXPECT_NE(inode(root_ / "dst" / "f"), before) << "replaced by a rename, not rewritten in place";
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "dst" / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(fs::is_symlink(root_ / "dst" / "l"));
  EXPECT_EQ(read_file(root_ / "real"), "through");
  EXPECT_EQ(others(root_ / "dst", {"f", "l"}), std::vector<std::string>{});
}

TEST_F(LocalBatch, AMoveRenamesWithinOneFileSystemAndNeverOverAName) {
  write_file(root_ / "src" / "a", "A");
  write_file(root_ / "src" / "b", "B");
  write_file(root_ / "dst" / "b", "old");
  const auto a = inode(root_ / "src" / "a");
  const auto step = transfer_items({item("a"), item("b")}, 0, true, kWhole);
  EXPECT_TRUE(step.failed.empty());
  EXPECT_EQ(inode(root_ / "dst" / "a"), a);
  EXPECT_EQ(read_file(root_ / "dst" / "b"), "B");
  EXPECT_FALSE(fs::exists(root_ / "src" / "a"));
  EXPECT_FALSE(fs::exists(root_ / "src" / "b"));
}

TEST_F(LocalBatch, AcrossFileSystemsAMovedSourceThatChangedStays) {
  struct stat shm {
  }, tmp{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root_.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system";
  const fs::path dir = fs::path("/dev/shm") / ("varnolt_batch_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_file(dir / "steady", "steady");
  write_file(dir / "busy", std::string(32 << 20, 'x'));
  std::atomic<bool> stop{false};
  std::atomic<bool> appending{false};
  std::thread appender([&] {
    std::ofstream out(dir / "busy", std::ios::binary | std::ios::app);
    while (!stop.load()) {
      out.write("y", 1).flush();
      appending = true;
    }
  });
  // Under way before the move starts: a busy machine may start the thread late.
  while (!appending.load()) std::this_thread::yield();
  const std::vector<BatchItem> items = {{(dir / "steady").string(), (root_ / "dst" / "steady").string()},
                                        {(dir / "busy").string(), (root_ / "dst" / "busy").string()}};
  const auto step = transfer_items(items, 0, true, kWhole);
  stop = true;
  appender.join();
  ASSERT_EQ(step.failed.size(), 1u);
  EXPECT_EQ(step.failed[0].index, 1u);
  EXPECT_EQ(step.failed[0].error, AppError::message("The source changed while it was moved; it was kept where it was"));
  EXPECT_FALSE(fs::exists(dir / "steady"));
  EXPECT_EQ(read_file(root_ / "dst" / "steady"), "steady");
  EXPECT_EQ(others(root_ / "dst", {"steady"}), std::vector<std::string>{}) << "nothing of the changed file";
  EXPECT_GT(fs::file_size(dir / "busy"), std::uintmax_t{32} << 20);
  fs::remove_all(dir);
}

TEST_F(LocalBatch, ACopyThatFailsIntoANewNameLeavesNothingThere) {
  const fs::path full = root_ / "full";
  fs::create_directories(full);
  const std::string mount = "mount -t tmpfs -o size=1m tmpfs '" + full.string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  write_file(root_ / "src" / "big", std::string(3 << 20, 'b'));
  write_file(root_ / "src" / "small", "s");
  const std::vector<BatchItem> items = {{(root_ / "src" / "big").string(), (full / "big").string()},
                                        {(root_ / "src" / "small").string(), (full / "small").string()}};
  const auto step = transfer_items(items, 0, false, kWhole);
  const auto left = others(full, {"small"});
  const auto small = read_file(full / "small");
  (void)std::system(("umount '" + full.string() + "'").c_str());
  ASSERT_EQ(step.failed.size(), 1u);
  EXPECT_EQ(step.failed[0].error, AppError::from_errno(ENOSPC));
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(small, "s");
}

namespace {

// The target folder on a file system of its own: a tmpfs of 256 MiB mounted when allowed (root), else a
// folder in /dev/shm. `dir` is empty when neither differs from the source's.
struct OtherFileSystem {
  fs::path dir;
  bool mounted = false;
  OtherFileSystem(const fs::path& at, const fs::path& source_dir) {
    fs::create_directories(at);
    mounted = std::system(("mount -t tmpfs -o size=256m tmpfs '" + at.string() + "' 2>/dev/null").c_str()) == 0;
    if (mounted) {
      dir = at;
    } else {
      dir = fs::path("/dev/shm") / ("varnolt_other_" + std::to_string(::getpid()));
      fs::create_directories(dir);
    }
    struct stat a {
    }, b{};
    if (::stat(dir.c_str(), &a) != 0 || ::stat(source_dir.c_str(), &b) != 0 || a.st_dev == b.st_dev) dir.clear();
  }
  ~OtherFileSystem() {
    if (mounted) {
      (void)std::system(("umount '" + dir.string() + "'").c_str());
    } else if (!dir.empty()) {
      fs::remove_all(dir);
    }
  }
};

// Runs `act` from a thread of its own as soon as `dir` holds a name besides `known`: a copy under way.
class WhenACopyStarts {
 public:
  WhenACopyStarts(fs::path dir, std::vector<std::string> known, std::function<void()> act)
      : thread_([this, dir = std::move(dir), known = std::move(known), act = std::move(act)] {
          const auto started = [&] {
            for (const auto& e : fs::directory_iterator(dir))
              if (std::find(known.begin(), known.end(), e.path().filename().string()) == known.end()) return true;
            // A file being written may have no name yet: it shows only among this process's open files.
            const std::string inside = dir.string() + "/";
            std::error_code ec;
            for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec))
              if (fs::read_symlink(fd.path(), ec).string().starts_with(inside)) return true;
            return false;
          };
          while (!stop_.load()) {
            watching_ = true;
            if (!started()) continue;
            act();
            acted_ = true;
            return;
          }
        }) {
    // Watching before the copy starts: a busy machine may start the thread late.
    while (!watching_.load()) std::this_thread::yield();
  }
  // Waits for the act, or stops watching when the copy ended before it.
  bool finish() {
    stop_ = true;
    thread_.join();
    return acted_;
  }
  ~WhenACopyStarts() {
    if (thread_.joinable()) finish();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> acted_{false};
  std::atomic<bool> watching_{false};
  std::thread thread_;
};

// A file of `size` bytes made at once: its blocks are allocated, not written, and it has no holes, so a copy
// reads every byte and runs long enough for another program to act meanwhile.
void allocated(const fs::path& p, std::uintmax_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(size)), 0);
  ::close(fd);
}

}  // namespace

// Another program (or another client's move) puts a file under the target's name while the copy runs: that
// file stays as it was, the copy fails and nothing of it is left, whether it would have ended well or not.
TEST_F(LocalBatch, ANameTakenWhileTheCopyRunsKeepsTheOtherFile) {
  OtherFileSystem other(root_ / "other", root_ / "src");
  if (other.dir.empty()) GTEST_SKIP() << "no second file system";
  struct Case {
    const char* what;
    bool move;
    std::uintmax_t size;
    int error;
  };
  const std::vector<Case> cases = {
      {"copy", false, 160 << 20, EEXIST},
      {"copy that runs out of space", false, std::uintmax_t{400} << 20, ENOSPC},
      {"move across file systems", true, 160 << 20, EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error == ENOSPC && !other.mounted) continue;
    const fs::path source = root_ / "src" / "big";
    const fs::path target = other.dir / "big";
    allocated(source, c.size);
    write_file(other.dir / "incoming", "the other file");
    WhenACopyStarts other_writer(other.dir, {"incoming"}, [&] { fs::rename(other.dir / "incoming", target); });
    const auto step = transfer_items({{source.string(), target.string()}}, 0, c.move, kWhole);
    ASSERT_TRUE(other_writer.finish()) << "the copy ended before the other file came";
    ASSERT_EQ(step.failed.size(), 1u);
    EXPECT_EQ(step.failed[0].error, AppError::from_errno(c.error));
    EXPECT_EQ(read_file(target), "the other file");
    EXPECT_EQ(others(other.dir, {"big"}), std::vector<std::string>{});
    EXPECT_EQ(fs::file_size(source), c.size) << "the source stays";
    fs::remove(target);
  }
}

// Across file systems a move checks that the name still gives the file it copied: another file of the same
// size and time put in its place is not deleted, and the copy is not put in place.
TEST_F(LocalBatch, AMovedSourceSwappedForAFileOfTheSameSizeAndTimeStays) {
  OtherFileSystem other(root_ / "other", root_ / "src");
  if (other.dir.empty()) GTEST_SKIP() << "no second file system";
  const fs::path source = root_ / "src" / "big";
  const fs::path imposter = root_ / "src" / "imposter";
  allocated(source, 160 << 20);
  allocated(imposter, 160 << 20);
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, imposter.c_str(), times, 0), 0);
  const auto imposter_inode = inode(imposter);
  WhenACopyStarts swap(other.dir, {}, [&] { fs::rename(imposter, source); });
  const auto step = transfer_items({{source.string(), (other.dir / "big").string()}}, 0, true, kWhole);
  ASSERT_TRUE(swap.finish()) << "the move ended before the swap";
  ASSERT_EQ(step.failed.size(), 1u);
  EXPECT_EQ(step.failed[0].error, AppError::message("The source changed while it was moved; it was kept where it was"));
  EXPECT_EQ(inode(source), imposter_inode);
  EXPECT_EQ(others(other.dir, {}), std::vector<std::string>{});
}

// A new file gets the source's permission bits less the umask, as cp gives them; a move to another file
// system keeps every bit and the modification time, as mv does.
TEST_F(LocalBatch, CopiesKeepPermissionBitsAsCpAndMovesAsMv) {
  OtherFileSystem other(root_ / "other", root_ / "src");
  const mode_t umask = platform::process_umask();
  const struct timespec when = {1'600'000'000, 123'456'789};
  for (const mode_t mode : {0755, 0700, 0640, 0604, 02750}) {
    SCOPED_TRACE(mode);
    const fs::path source = root_ / "src" / "script";
    write_file(source, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(source.c_str(), mode), 0);
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    auto mode_of = [](const fs::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 07777;
    };

    ASSERT_TRUE(transfer_items({item("script", "batch")}, 0, false, kWhole).failed.empty());
    EXPECT_EQ(mode_of(root_ / "dst" / "batch"), mode & 0777 & ~umask);
    ASSERT_EQ(virtualfs::local_rpc::copy_file_replacing(source.string(), (root_ / "dst" / "single").string()), 0);
    EXPECT_EQ(mode_of(root_ / "dst" / "single"), mode & 0777 & ~umask);
    fs::remove(root_ / "dst" / "batch");
    fs::remove(root_ / "dst" / "single");

    if (other.dir.empty()) continue;
    const fs::path moved = other.dir / "script";
    ASSERT_TRUE(transfer_items({{source.string(), moved.string()}}, 0, true, kWhole).failed.empty());
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(mode_of(moved), mode);
    struct stat st {};
    ASSERT_EQ(::stat(moved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec);
    EXPECT_EQ(read_file(moved), "#!/bin/sh\n");
    fs::remove(moved);
  }
}

TEST_F(LocalBatch, NamesSwappedForLinksMidwayAreNotFollowed) {
  // Another user's folders: a listed file becomes a link to a secret, and the target folder a link elsewhere,
  // between two steps of one batch.
  write_file(root_ / "src" / "a", "A");
  write_file(root_ / "src" / "b", "B");
  write_file(root_ / "src" / "c", "C");
  write_file(root_ / "src" / "d", "D");
  write_file(root_ / "dst" / "d", "old");
  write_file(root_ / "secret", "secret");
  fs::create_directories(root_ / "elsewhere");
  const std::vector<BatchItem> items = {item("a"), item("b"), item("c"), item("d")};
  virtualfs::local_rpc::BatchFolders folders;
  auto step = transfer_items(items, 0, false, std::chrono::seconds(0), folders);
  ASSERT_EQ(step.next, 1u);
  fs::rename(root_ / "dst", root_ / "dst-opened");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "dst");
  fs::remove(root_ / "src" / "b");
  fs::create_symlink(root_ / "secret", root_ / "src" / "b");
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    // A root-only secret behind a link of another user.
    ASSERT_EQ(::chmod((root_ / "secret").c_str(), 0600), 0);
    ASSERT_EQ(::lchown((root_ / "src" / "b").c_str(), 1234, 1234), 0);
  }
  step = transfer_items(items, 1, false, kWhole, folders);
  std::vector<std::pair<std::size_t, std::string>> failed, expected;
  for (const auto& f : step.failed) failed.emplace_back(f.index, f.error.text());
  expected.emplace_back(3, "The target folder was replaced by another while the items were copied");
  EXPECT_EQ(failed, expected);
  EXPECT_EQ(read_file(root_ / "dst-opened" / "a"), "A");
  EXPECT_EQ(read_file(root_ / "dst-opened" / "c"), "C");
  EXPECT_EQ(read_file(root_ / "dst-opened" / "d"), "old");
  // The link is copied as the link it is now: the secret is never read.
  EXPECT_TRUE(fs::is_symlink(root_ / "dst-opened" / "b"));
  EXPECT_EQ(fs::read_symlink(root_ / "dst-opened" / "b"), root_ / "secret");
  EXPECT_EQ(others(root_ / "elsewhere", {}), std::vector<std::string>{});
}

namespace {

// Runs `work` as the unprivileged user `uid` in a child process when this one is root (else as this user in
// the child) and gives back what it returned.
std::string as_user(uid_t uid, const std::function<std::string()>& work) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(2);
    const auto said = work();
    (void)common::io::write_all(out[1], said);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += " (the child failed)";
  return said;
}

}  // namespace

// A link is copied and moved as the link the listing shows, to a new name or over a file, whatever it names
// and whoever may read that: a link another user points at a root-only file hands them nothing.
TEST_F(LocalBatch, LinksAreCopiedAndMovedAsLinksNeverThroughThem) {
  constexpr uid_t kOther = 65534;
  write_file(root_ / "public", "public");
  write_file(root_ / "secret", "secret");
  ASSERT_EQ(::chmod((root_ / "secret").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string text;  // what the link holds
    bool over;         // a file of that name is in the target folder
  };
  const std::vector<Case> cases = {
      {"relative", "public-beside", false},
      {"public", (root_ / "public").string(), true},
      {"secret", (root_ / "secret").string(), false},
      {"secret-over", (root_ / "secret").string(), true},
      {"dangling", (root_ / "nothing").string(), false},
  };
  // In the target folder once done, one line per name: what it is and holds.
  const auto outcome = [&] {
    std::string out;
    for (const auto& c : cases) {
      const auto p = root_ / "dst" / c.name;
      out += c.name;
      out += fs::is_symlink(p) ? " link " + fs::read_symlink(p).string() : " file " + read_file(p);
      out += '\n';
    }
    for (const auto& name : others(root_ / "dst", {"relative", "public", "secret", "secret-over", "dangling"}))
      out += "left: " + name + "\n";
    return out;
  };
  std::string expected;
  for (const auto& c : cases) expected += std::string(c.name) + " link " + c.text + "\n";

  const bool as_root = ::geteuid() == 0;
  for (const bool other_user : {false, true}) {
    if (other_user && !as_root) continue;
    for (const bool move : {false, true}) {
      SCOPED_TRACE(std::string(other_user ? "another user, " : "this user, ") + (move ? "move" : "copy"));
      std::vector<BatchItem> items;
      for (const auto& c : cases) {
        fs::remove(root_ / "src" / c.name);
        fs::create_symlink(c.text, root_ / "src" / c.name);
        fs::remove(root_ / "dst" / c.name);
        if (c.over) write_file(root_ / "dst" / c.name, "old");
        items.push_back(item(c.name));
      }
      if (other_user) {
        for (const auto* dir : {"src", "dst"}) {
          ASSERT_EQ(::chown((root_ / dir).c_str(), kOther, kOther), 0);
          for (const auto& e : fs::directory_iterator(root_ / dir))
            ASSERT_EQ(::lchown(e.path().c_str(), kOther, kOther), 0);
        }
      }
      const auto said = as_user(other_user ? kOther : ::geteuid(), [&] {
        std::string out;
        for (const auto& f : transfer_items(items, 0, move, kWhole).failed)
          out += std::to_string(f.index) + ": " + f.error.text() + "\n";
        return out;
      });
      EXPECT_EQ(said, "");
      EXPECT_EQ(outcome(), expected);
      for (const auto& c : cases) EXPECT_EQ(fs::is_symlink(root_ / "src" / c.name), !move) << c.name;
    }
  }
}

// Another program swaps the source between two links while copies replace an existing file: each copy gives
// the link it read, never the content of either file.
TEST_F(LocalBatch, ASourceSwappedBetweenLinksWhileItIsCopiedOverAFileIsNeverFollowed) {
  write_file(root_ / "public", "public");
  write_file(root_ / "secret", "secret");
  fs::create_symlink(root_ / "public", root_ / "one");
  fs::create_symlink(root_ / "secret", root_ / "two");
  fs::create_symlink(root_ / "public", root_ / "src" / "f");
  write_file(root_ / "dst" / "f", "old");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      const auto spare = root_ / (i % 2 ? "one" : "two");
      fs::create_hard_link(spare, root_ / "next");
      fs::rename(root_ / "next", root_ / "src" / "f");
    }
  });
  const std::vector<BatchItem> items = {item("f")};
  for (int round = 0; round < 200; ++round) {
    const auto step = transfer_items(items, 0, false, kWhole);
    for (const auto& f : step.failed) ADD_FAILURE() << f.error.text();
    ASSERT_TRUE(fs::is_symlink(root_ / "dst" / "f")) << "round " << round << ": " << read_file(root_ / "dst" / "f");
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(others(root_ / "dst", {"f"}), std::vector<std::string>{});
}
