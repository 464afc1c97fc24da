/*
 * Tests scan_local_resource_folders and compute_sync_diff. The scan takes records of a key,
 * optional JSON settings and a kind, reads "path" and "ignores" from kSyncFolderKind settings, and
 * returns an Inventory mapping each key to SyncFileInfo entries. Each entry holds a relative path,
 * an MD5 hex digest, a size and an mtime in milliseconds. compute_sync_diff compares two
 * inventories path by path and labels each SyncDiffItem with a SyncDiffKind. The fixture gives
 * every test a fresh temporary folder and removes it afterwards.
 */
#include "host-functions/sync_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {
namespace fs = std::filesystem;
using namespace zandrel_functions::sync_folder;

// The well-known MD5 digests of empty input and of "abc", used to confirm the scan's digest is MD5
// in lower-case hex.
constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
constexpr const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";

class SyncScan : public ::testing::Test {
 protected:
  // The folder name combines the pid and the test name so concurrent runs and different tests
  // never share it; any leftover from a crashed run is removed first.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sync_scan_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Gives the folder back its owner permissions so remove_all can clear it, including the mode-0
    // file left by LinksAndUnreadableFiles.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  // quote adds no escaping, so the root path and the ignore patterns must not contain quotes or
  // backslashes for the JSON to stay valid.
  std::vector<SyncFileInfo> scan(const std::vector<std::string>& ignores = {}) {
    nlohmann_settings_ = std::string(R"({"path":)") + quote(root_.string()) + R"(,"ignores":[)";
    for (std::size_t i = 0; i < ignores.size(); ++i) nlohmann_settings_ += (i ? "," : "") + quote(ignores[i]);
    nlohmann_settings_ += "]}";
    auto inv = scan_local_resource_folders({{"k", nlohmann_settings_, kSyncFolderKind}});
    return inv["k"];
  }
  static std::string quote(const std::string& s) { return "\"" + s + "\""; }
  // Sorted so the comparisons do not depend on the order in which the scan walks the folder.
  static std::vector<std::string> paths(std::vector<SyncFileInfo> files) {
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(f.path);
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root_;
  std::string nlohmann_settings_;
};

TEST_F(SyncScan, RecordsEveryFileWithDigestSizeAndTime) {
  put("abc.txt", "abc");
  put("empty", "");
  put("sub/deeper/big.bin", std::string(20000, 'x'));  // several 8192-byte blocks
  fs::create_directories(root_ / "empty-folder");
  // UTIME_OMIT leaves the access time unchanged. The mtime of 1700000000 s plus 123987654 ns must
  // come out as 1700000000123 ms, with the 987654 ns truncated rather than rounded.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123987654}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "abc.txt").c_str(), times, 0), 0);

  // The empty folder yields no entry. The big file's digest is checked against md5_file itself
  // rather than a fixed value.
  const auto files = scan();
  ASSERT_EQ(paths(files), (std::vector<std::string>{"abc.txt", "empty", "sub/deeper/big.bin"}));
  for (const auto& f : files) {
    if (f.path == "abc.txt") {
      EXPECT_EQ(f.hash, kAbcMd5);
      EXPECT_EQ(f.size, 3u);
      EXPECT_EQ(f.mtime, 1700000000123u);
    } else if (f.path == "empty") {
      EXPECT_EQ(f.hash, kEmptyMd5);
      EXPECT_EQ(f.size, 0u);
    } else {
      std::vector<char> buf;
      EXPECT_EQ(f.hash, md5_file((root_ / f.path).string(), buf));
      EXPECT_EQ(f.hash.size(), 32u);
      EXPECT_EQ(f.size, 20000u);
    }
  }
}

// A link to a file is followed and reported under the link's own name with the target's digest.
// The folder link, the dangling link and the FIFO give no entry, so only the real/ copy of
// file.txt appears. A file that cannot be opened gets an empty hash, and one whose read fails gets
// the digest of no bytes.
TEST_F(SyncScan, LinksAndUnreadableFiles) {
  put("real/file.txt", "abc");
  put("secret.txt", "hidden");
  fs::create_symlink(root_ / "real" / "file.txt", root_ / "link-to-file");
  fs::create_symlink(root_ / "real", root_ / "link-to-folder");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  // Files that no user can open (a write-only setting), or whose first read fails.
  fs::create_symlink("/proc/sys/vm/drop_caches", root_ / "cannot-open");
  fs::create_symlink("/proc/self/mem", root_ / "read-fails");
  ::mkfifo((root_ / "fifo").c_str(), 0600);
  ::chmod((root_ / "secret.txt").c_str(), 0);
  // A process that ignores mode bits, such as one run as root, can still read the mode-0 file, so
  // the expected digest depends on this check.
  const bool can_read_anything = ::access((root_ / "secret.txt").c_str(), R_OK) == 0;

  const auto files = scan();
  EXPECT_EQ(paths(files),
            (std::vector<std::string>{"cannot-open", "link-to-file", "read-fails", "real/file.txt", "secret.txt"}));
  for (const auto& f : files) {
    if (f.path == "link-to-file") EXPECT_EQ(f.hash, kAbcMd5);
    if (f.path == "cannot-open") EXPECT_EQ(f.hash, "");
    if (f.path == "read-fails") EXPECT_EQ(f.hash, kEmptyMd5);  // the digest of what was read: nothing
    if (f.path == "secret.txt") {
      EXPECT_EQ(f.size, 6u);
      EXPECT_EQ(f.hash, can_read_anything ? "662f707d5491e9bce8238a6c0be92190" : "");
    }
  }
}

// Per the table, ".git" removes both .git folders, including the nested one, and "*.tmp" removes
// notes.tmp and everything under d.tmp. "build*" removes build/out.o and builder but keeps
// src/build/x.c. Patterns are trimmed of spaces, blank ones are ignored and "*" removes
// everything.
TEST_F(SyncScan, IgnorePatterns) {
  for (const char* f : {".git/config", "a/.git/HEAD", "notes.tmp", "d.tmp/inner.txt", "build/out.o", "builder",
                        "src/build/x.c", "src/main.c", "keep.txt"})
    put(f, "x");
  struct Case {
    std::vector<std::string> ignores;
    std::vector<std::string> left;
  } cases[] = {
      {{},
       {".git/config", "a/.git/HEAD", "build/out.o", "builder", "d.tmp/inner.txt", "keep.txt", "notes.tmp",
        "src/build/x.c", "src/main.c"}},
      {{".git"}, {"build/out.o", "builder", "d.tmp/inner.txt", "keep.txt", "notes.tmp", "src/build/x.c", "src/main.c"}},
      {{"*.tmp"}, {".git/config", "a/.git/HEAD", "build/out.o", "builder", "keep.txt", "src/build/x.c", "src/main.c"}},
      {{"build*"},
       {".git/config", "a/.git/HEAD", "d.tmp/inner.txt", "keep.txt", "notes.tmp", "src/build/x.c", "src/main.c"}},
      {{"src/main.c", "  keep.txt  "},
       {".git/config", "a/.git/HEAD", "build/out.o", "builder", "d.tmp/inner.txt", "notes.tmp", "src/build/x.c"}},
      {{"*"}, {}},
      {{"   ", ""},
       {".git/config", "a/.git/HEAD", "build/out.o", "builder", "d.tmp/inner.txt", "keep.txt", "notes.tmp",
        "src/build/x.c", "src/main.c"}},
  };
  // Printing the ignore list identifies which row failed.
  for (const auto& c : cases) EXPECT_EQ(paths(scan(c.ignores)), c.left) << ::testing::PrintToString(c.ignores);
}

// Each unusable record of the sync kind still gets an entry with an empty list, while the record
// of kind 11 gets none. Non-string ignores are skipped and "f" still applies; an ignores value
// that is not an array is disregarded, so f is listed. Keys come back in sorted order.
TEST_F(SyncScan, RecordsThatGiveEmptyOrNoLists) {
  put("f", "abc");
  const std::string path = quote(root_.string());
  const auto inv = scan_local_resource_folders({
      {"no-settings", std::nullopt, kSyncFolderKind},
      {"other-kind", R"({"path":)" + path + "}", 11},
      {"bad-json", "{", kSyncFolderKind},
      {"path-not-string", R"({"path":5})", kSyncFolderKind},
      {"path-is-file", R"({"path":)" + quote((root_ / "f").string()) + "}", kSyncFolderKind},
      {"missing-folder", R"({"path":)" + quote((root_ / "none").string()) + "}", kSyncFolderKind},
      {"ignores-not-array", R"({"path":)" + path + R"(,"ignores":"f"})", kSyncFolderKind},
      {"ignores-mixed", R"({"path":)" + path + R"(,"ignores":[1,null,"f"]})", kSyncFolderKind},
      {"dup", R"({"path":)" + path + "}", kSyncFolderKind},
      {"dup", std::nullopt, kSyncFolderKind},  // a later record of the same key replaces the list
  });
  std::vector<std::string> keys;
  for (const auto& [k, v] : inv) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bad-json", "dup", "ignores-mixed", "ignores-not-array", "missing-folder",
                                            "no-settings", "path-is-file", "path-not-string"}));
  for (const auto& [k, v] : inv) EXPECT_EQ(v.size(), k == "ignores-not-array" ? 1u : 0u) << k;
}

// Defaults to size 3 and mtime 0, so most cases differ only by hash.
SyncFileInfo file(std::string path, std::string hash, std::uint64_t size = 3, std::uint64_t mtime = 0) {
  return {std::move(path), std::move(hash), size, mtime};
}

// Items for a key follow the second inventory's file order, then the first's unmatched files; a
// key found only in the second is not reported at all. A changed hash or size counts as Changed,
// but a different mtime alone leaves the file Unchanged.
TEST(SyncDiff, ItemsInOrder) {
  const auto a = file("a", "h1"), b = file("b", "h2"), b2 = file("b", "h3"), c = file("c", "h4");
  const auto same_time_differs = file("t", "h5", 3, 1), same_other_time = file("t", "h5", 3, 2);
  const auto size_differs = file("s", "h6", 3), size_other = file("s", "h6", 4);
  const Inventory first{{"k", {a, b, same_time_differs, size_differs}}, {"only-first", {a}}};
  const Inventory second{{"k", {b2, c, same_other_time, size_other}}, {"only-second", {c}}};
  using K = SyncDiffKind;
  const std::vector<SyncDiffItem> expected{
      {"k", "b", b, b2, K::Changed},
      {"k", "c", std::nullopt, c, K::OnlyInSecond},
      {"k", "t", same_time_differs, same_other_time, K::Unchanged},
      {"k", "s", size_differs, size_other, K::Changed},
      {"k", "a", a, std::nullopt, K::OnlyInFirst},
      {"only-first", "a", a, std::nullopt, K::OnlyInFirst},
  };
  EXPECT_EQ(compute_sync_diff(first, second), expected);
}

// An empty hash marks an unreadable file, so x with "" on both sides is still Changed.
TEST(SyncDiff, UnreadableFilesNeverCountAsUnchanged) {
  const Inventory first{{"k", {file("x", ""), file("y", "")}}};
  const Inventory second{{"k", {file("x", ""), file("y", "h")}}};
  const auto items = compute_sync_diff(first, second);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, SyncDiffKind::Changed);
  EXPECT_EQ(items[1].kind, SyncDiffKind::Changed);
}

// The second's "p" is paired with a1, the first "p" of the first inventory, so the item is Changed
// even though a2 has the same hash; a2 produces no item of its own.
TEST(SyncDiff, FirstFileOfAPathIsTheMatch) {
  const auto a1 = file("p", "h1"), a2 = file("p", "h2");
  const Inventory first{{"k", {a1, a2}}};
  const Inventory second{{"k", {file("p", "h2")}}};
  const auto items = compute_sync_diff(first, second);
  ASSERT_EQ(items.size(), 1u);  // both of the first's "p" have a match in the second
  EXPECT_EQ(items[0].first, a1);
  EXPECT_EQ(items[0].kind, SyncDiffKind::Changed);
}

}  // namespace
