/*
 * Exercises the local file functions of fs_local: converting panel paths like "/C:\..." to native
 * form, joining and sandboxing paths, and listing a folder into folders and files. It also covers
 * creating, deleting, renaming, duplicating and describing entries. The FsLocal fixture makes a
 * fresh folder per test and maps it as drive T: through VARNOLT_DRIVES, reloading the drive table
 * after each change so drive-form and native paths reach the same files. Asynchronous operations
 * are awaited with run_sync, and their failures are compared as exact "(os error N)" texts.
 */
#include "functions/local/fs_local.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/runtime.hpp"
#include "platform/drives.hpp"

namespace {

namespace fs = std::filesystem;
namespace fl = zandrel_functions::fs_local;
using common::runtime::run_sync;

// Text reported for a path that does not exist; several operations return it word for word.
const std::string kMissing = "No such file or directory (os error 2)";

// Writes the bytes in binary mode, creating or truncating the file; the temporary stream closes at
// the end of the statement.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh folder mapped as drive T:, so both "/T:\..." and native paths reach it.
class FsLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test's name so parallel runs cannot collide;
    // remove_all first clears anything a crashed earlier run left.
    root_ = fs::temp_directory_path() / ("fs_local_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("VARNOLT_DRIVES", ("C=/;T=" + root_.string()).c_str(), 1);
    // Reloading picks up the mapping just set in the environment; the root listing and every t()
    // path depend on it.
    platform::reload_drive_table();
  }
  void TearDown() override {
    std::error_code ec;
    // Gives back the access UnreadableOrMissingFoldersListEmpty takes away so remove_all can
    // descend into that folder; the error_code overloads keep teardown from throwing when it is
    // absent.
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
    ::unsetenv("VARNOLT_DRIVES");
    platform::reload_drive_table();
  }
  // Builds the drive-form path a user enters in the panel, "/T:\/" followed by the rest; t("")
  // names the drive root.
  std::string t(const std::string& rest) const { return "/T:\\/" + rest; }  // the entered panel form
  fs::path root_;
};

TEST(SanitizeWindowsPath, ConversionTable) {
  // The leading "/" is dropped only when the third code point is ":", as in "/C:". "/ab:c" has "b"
  // there and keeps it. Ill-formed bytes are replaced by U+FFFD before the test, so "/\xFF:x"
  // still counts as a drive form.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/C:\\/Users/me", "C:\\/Users/me"},
      {"/C:", "C:"},
      {"/", "/"},
      {"", ""},
      {"/home/me", "/home/me"},
      {"C:\\x", "C:\\x"},
      {"/ab:c", "/ab:c"},
      {"/\xC3\xA9:rest", "\xC3\xA9:rest"},  // third character counted in code points
      {"/\xE2\x82\xAC:", "\xE2\x82\xAC:"},  // three-byte character
      {"/a\xFF", "/a\xEF\xBF\xBD"},         // ill-formed byte becomes U+FFFD
      {"/\xFF:x", "\xEF\xBF\xBD:x"},        // ... before the test
  };
  for (const auto& c : cases) EXPECT_EQ(fl::sanitize_windows_path(c.in), c.out) << c.in;
}

TEST(JoinPath, SeparatorOnlyWhenMissing) {
  // A "/" goes between parent and name unless the parent already ends in "/", or, for a drive-form
  // parent, in "\". An empty parent gives the name alone.
  struct Case {
    std::string parent, name, out;
  } cases[] = {
      {"/C:\\/tmp", "new", "/C:\\/tmp/new"},
      {"/C:\\", "new", "/C:\\new"},
      {"C:\\", "new", "C:\\new"},
      {"/tmp/", "x", "/tmp/x"},
      {"/tmp", "x", "/tmp/x"},
      {"/tmp/odd\\", "x", "/tmp/odd\\/x"},  // "\" is a name character in a native path
      {"", "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(fl::join_path(c.parent, c.name), c.out) << c.parent;
}

TEST(ResolveAndSandboxPath, Table) {
  // nullopt means the relative part was refused. Any ".." segment is refused, even "a/../b", which
  // would stay inside. The relative part is split at "\" as well as "/". A ".." inside a name such
  // as "a..b" passes, and leading slashes of the relative part are dropped before joining.
  struct Case {
    std::string base, rel;
    std::optional<std::string> out;
  } cases[] = {
      {"C:\\base", "///docs/a.txt", "C:\\base/docs/a.txt"},
      {"/srv/base/", "docs", "/srv/base/docs"},
      {"/srv/base", "a/../b", std::nullopt},
      {"/srv/base", "..", std::nullopt},
      {"/srv/base", "a\\..\\..\\etc", std::nullopt},  // drive-form paths split at "\" too
      {"/srv/base", "a..b/c", "/srv/base/a..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(fl::resolve_and_sandbox_path(c.base, c.rel), c.out) << c.rel;
}

// The root lists one folder per mapped drive, named with a trailing backslash and an empty date,
// and no files.
TEST_F(FsLocal, RootListsDriveRootsOnly) {
  auto l = fl::list_local_directory("/");
  ASSERT_EQ(l.folders.size(), 2u);
  EXPECT_EQ(l.folders[0], (fl::FolderItem{"C:\\", ""}));
  EXPECT_EQ(l.folders[1], (fl::FolderItem{"T:\\", ""}));
  EXPECT_TRUE(l.files.empty());
}

TEST_F(FsLocal, ListingSplitsFoldersFromOtherEntries) {
  fs::create_directories(root_ / "b_dir");
  fs::create_directories(root_ / ".hidden_dir");
  write(root_ / "a.txt", "hello");
  write(root_ / ".dotfile", "");
  fs::create_directories(root_ / "outside");
  fs::create_directory_symlink(root_ / "outside", root_ / "link_dir");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");

  // The same folder is reached through the panel form, a forward-slash drive form and the native
  // path, and each must list alike.
  for (const std::string& p : {t(""), std::string("T:/"), root_.string()}) {
    auto l = fl::list_local_directory(p);
    std::vector<std::string> folders, files;
    for (auto& f : l.folders) folders.push_back(f.name);
    for (auto& f : l.files) files.push_back(f.name);
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(folders, (std::vector<std::string>{".hidden_dir", "b_dir", "outside"})) << p;
    // A link to a folder is not a folder; nothing hidden is filtered out.
    EXPECT_EQ(files, (std::vector<std::string>{".dotfile", "a.txt", "dangling", "link_dir"})) << p;
    for (auto& f : l.files) {
      if (f.name == "a.txt") EXPECT_EQ(f.size, 5u);
      // Every file date is 19 characters, the "YYYY-MM-DD HH:MM:SS" form, the dangling link's
      // included.
      EXPECT_EQ(f.date.size(), 19u) << f.name;
    }
  }
}

// The listing is not sorted: each group keeps the order directory_iterator gives, checked against
// a second walk of the same folder.
TEST_F(FsLocal, ListingKeepsEnumerationOrderWithinEachGroup) {
  for (int i = 0; i < 20; ++i) {
    fs::create_directories(root_ / ("d" + std::to_string(i)));
    write(root_ / ("f" + std::to_string(i)), "x");
  }
  auto l = fl::list_local_directory(root_.string());
  std::vector<std::string> dirs_seen, files_seen;
  for (const auto& e : fs::directory_iterator(root_))
    (e.is_directory() ? dirs_seen : files_seen).push_back(e.path().filename().string());
  std::vector<std::string> folders, files;
  for (auto& f : l.folders) folders.push_back(f.name);
  for (auto& f : l.files) files.push_back(f.name);
  EXPECT_EQ(folders, dirs_seen);
  EXPECT_EQ(files, files_seen);
}

TEST_F(FsLocal, ListingDateIsLocalTimeToTheSecond) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  write(root_ / "f", "x");
  // 999999999 nanoseconds shows that the seconds are cut rather than rounded, and Tokyo's UTC+9
  // offset turns 00:05:07 into 09:05:07.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1709251507, 999999999}};  // 2024-03-01 00:05:07.999 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "f").c_str(), times, 0), 0);
  auto l = fl::list_local_directory(root_.string());
  ASSERT_EQ(l.files.size(), 1u);
  EXPECT_EQ(l.files[0].date, "2024-03-01 09:05:07");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST_F(FsLocal, UnreadableOrMissingFoldersListEmpty) {
  write(root_ / "file", "x");
  fs::create_directories(root_ / "locked" / "inner");
  fs::permissions(root_ / "locked", fs::perms::none);
  // An empty path, a missing folder, a file, an unmapped drive and a folder without permissions
  // each list as empty instead of failing.
  std::vector<std::string> paths = {"", t("missing"), t("file"), "/Q:\\/unmapped"};
  if (::geteuid() != 0) paths.push_back(t("locked"));  // root reads any folder
  for (const auto& p : paths) {
    auto l = fl::list_local_directory(p);
    EXPECT_TRUE(l.folders.empty() && l.files.empty()) << p;
  }
}

// A byte that is not UTF-8 in a name is shown as the U+FFFD sequence EF BF BD.
TEST_F(FsLocal, IllFormedNamesShowReplacementCharacter) {
  write(root_ / "bad\xFFname", "x");
  auto l = fl::list_local_directory(root_.string());
  ASSERT_EQ(l.files.size(), 1u);
  EXPECT_EQ(l.files[0].name, "bad\xEF\xBF\xBDname");
}

// Creation makes one level only: an existing folder gives the "File exists" text and a missing
// parent the missing-entry text.
TEST_F(FsLocal, CreateDirectoryNeedsItsParent) {
  EXPECT_TRUE(run_sync(fl::create_local_directory(t("new"))));
  EXPECT_TRUE(fs::is_directory(root_ / "new"));
  auto again = run_sync(fl::create_local_directory(t("new")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  auto nested = run_sync(fl::create_local_directory(t("missing/new")));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), kMissing);
}

// Deleting a folder removes its tree without following the link inside it, and deleting a linked
// folder removes only the link. symlink_status is used because exists() would follow the link.
TEST_F(FsLocal, DeleteRemovesTreesFilesAndOnlyTheLinkOfALinkedFolder) {
  fs::create_directories(root_ / "tree" / "a" / "b");
  write(root_ / "tree" / "a" / "b" / "f", "x");
  write(root_ / "tree" / "top", "x");
  // A link inside the tree that points outside it: its target must survive.
  const auto outside = root_.parent_path() / (root_.filename().string() + "_outside");
  fs::create_directories(outside);
  write(outside / "keep.txt", "precious");
  fs::create_directory_symlink(outside, root_ / "tree" / "a" / "inner_link");
  fs::create_directory_symlink(outside, root_ / "top_link");
  write(root_ / "file", "x");

  EXPECT_TRUE(run_sync(fl::delete_local_entry(t("tree"))));
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_TRUE(run_sync(fl::delete_local_entry(t("top_link"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "top_link")));
  EXPECT_EQ(read(outside / "keep.txt"), "precious");
  EXPECT_TRUE(run_sync(fl::delete_local_entry((root_ / "file").string())));
  EXPECT_FALSE(fs::exists(root_ / "file"));

  // The file deleted above by its native path is now missing through its drive form as well.
  auto missing = run_sync(fl::delete_local_entry(t("file")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kMissing);
  fs::remove_all(outside);
}

TEST_F(FsLocal, RenameCreatesMissingParentsAndReportsTheRenameFailure) {
  write(root_ / "a.txt", "A");
  EXPECT_TRUE(run_sync(fl::rename_local_entry(t("a.txt"), t("x/y/b.txt"))));
  EXPECT_EQ(read(root_ / "x" / "y" / "b.txt"), "A");
  // Replaces an existing file.
  write(root_ / "c.txt", "C");
  EXPECT_TRUE(run_sync(fl::rename_local_entry(t("c.txt"), t("x/y/b.txt"))));
  EXPECT_EQ(read(root_ / "x" / "y" / "b.txt"), "C");
  // The parent cannot be made (a file is in the way): the rename still runs and its failure is the result.
  write(root_ / "blocker", "");
  write(root_ / "d.txt", "D");
  auto r = run_sync(fl::rename_local_entry(t("d.txt"), t("blocker/sub/d.txt")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  // A missing source gives the missing-entry text even when nothing is wrong with the destination.
  auto missing = run_sync(fl::rename_local_entry(t("nope"), t("nope2")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kMissing);
}

TEST_F(FsLocal, DuplicateCopiesFilesAndTrees) {
  write(root_ / "f.txt", "content");
  fs::permissions(root_ / "f.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write(root_ / "old.txt", "will be overwritten by a longer text? no: shorter");
  // Copying over a longer existing file leaves exactly the source's bytes and gives the copy the
  // source's permission bits, owner read and write plus group read.
  EXPECT_TRUE(run_sync(fl::duplicate_local_entry(t("f.txt"), t("old.txt"))));
  EXPECT_EQ(read(root_ / "old.txt"), "content");
  EXPECT_EQ(fs::status(root_ / "old.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  fs::create_directories(root_ / "src" / "sub");
  write(root_ / "src" / "a", "new-a");
  write(root_ / "src" / "sub" / "b", "new-b");
  fs::create_directories(root_ / "dst");
  write(root_ / "dst" / "a", "old-a");
  write(root_ / "dst" / "other", "kept");
  // Copying a folder onto an existing one merges them: same-named files are overwritten and files
  // only in the destination stay.
  EXPECT_TRUE(run_sync(fl::duplicate_local_entry(t("src"), t("dst"))));
  EXPECT_EQ(read(root_ / "dst" / "a"), "new-a");
  EXPECT_EQ(read(root_ / "dst" / "sub" / "b"), "new-b");
  EXPECT_EQ(read(root_ / "dst" / "other"), "kept");

  auto missing = run_sync(fl::duplicate_local_entry(t("nope"), t("nope2")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kMissing);
}

TEST_F(FsLocal, CopyTreeIntoItsOwnSubfolderEnds) {
  fs::create_directories(root_ / "src" / "sub");
  write(root_ / "src" / "a", "A");
  // The copy's own folder appears inside the source while it is copied. The result holds sub but
  // no sub/copy again, so the walk ends instead of copying itself over and over.
  ASSERT_TRUE(fl::copy_tree((root_ / "src").string(), (root_ / "src" / "sub" / "copy").string()));
  EXPECT_EQ(read(root_ / "src" / "sub" / "copy" / "a"), "A");
  EXPECT_TRUE(fs::is_directory(root_ / "src" / "sub" / "copy" / "sub"));
  EXPECT_FALSE(fs::exists(root_ / "src" / "sub" / "copy" / "sub" / "copy"));
}

// A character device is refused with a fixed text; copying it would never reach an end of file.
TEST_F(FsLocal, CopyFileRefusesNonRegularSources) {
  auto r = fl::copy_file("/dev/zero", (root_ / "zeros").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the source path is neither a regular file nor a symlink to a regular file");
}

TEST_F(FsLocal, MetadataSummary) {
  write(root_ / "f.bin", "12345");
  fs::create_directories(root_ / "d");
  EXPECT_EQ(fl::get_local_metadata(t("f.bin")), (fl::LocalMetadata{"f.bin", "File", 5}));
  // A trailing "/" is ignored when taking the name, and a drive root gives an empty name of kind
  // Directory; a missing path gives an empty result.
  auto d = fl::get_local_metadata(t("d/"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "d");
  EXPECT_EQ(d->kind, "Directory");
  auto drive = fl::get_local_metadata("/C:\\");
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->name, "");
  EXPECT_EQ(drive->kind, "Directory");
  EXPECT_FALSE(fl::get_local_metadata(t("missing")));
}

}  // namespace
