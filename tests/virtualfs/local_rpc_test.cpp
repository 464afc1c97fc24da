/*
 * Tests the local file-system provider and the drives-root provider by driving their asynchronous
 * calls to completion with run_sync and checking real files in a fresh folder per test. The
 * LocalRpc fixture serves that folder and reaches it both through panel paths built by t() and
 * through native paths. The tests cover date parsing and listing across clock changes, path forms,
 * error texts, and progress calls. They also cover writes that must never leave a partial file or
 * a temporary behind, ranged and streamed reads, archive checks, icons, identity, opening and
 * uploading, moves, and the refusal to change the drive list.
 */
#include "virtualfs/local/local_rpc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "archive-files/library.hpp"
#include "common/runtime.hpp"
#include "platform/drives.hpp"
#include "platform/time.hpp"
#include "platform/umask.hpp"
#include "support/drive_folder.hpp"
#include "support/files.hpp"
#include "virtualfs/drives_root/drive_list.hpp"
#include "virtualfs/drives_root/drives_root_rpc.hpp"
#include "virtualfs/host_name.hpp"

namespace {

using test_support::read_file;
using test_support::write_file;

namespace fs = std::filesystem;
namespace rpc = fm_core::rpc;
using common::AppError;
using common::runtime::run_sync;
using virtualfs::local_rpc::LocalFileSystemRpc;

// Error text the provider is expected to give for a missing entry; it is compared against both
// AppError::message and AppError::io results below.
const std::string kMissing = "No such file or directory (os error 2)";

void set_mtime(const fs::path& p, std::int64_t secs) {
  // The first timespec is the access time, left untouched with UTIME_OMIT; the second sets the
  // modification time to whole seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
  // AT_SYMLINK_NOFOLLOW stamps a link itself rather than its target, which the listing test relies
  // on for c_link; a failed ASSERT only returns from this helper.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Switches the process time zone for one scope so local-time conversions can be tested per zone.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    ::setenv("TZ", tz, 1);
    // Setting TZ alone is not enough: the platform layer is told to reload it so later conversions
    // use the new zone.
    platform::reset_time_zone();
  }
  // Restores TZ to UTC rather than to whatever it held before the scope began.
  ~ScopedTz() {
    ::setenv("TZ", "UTC", 1);
    platform::reset_time_zone();
  }
};

// Fixture that gives each test an empty served folder and a provider built with the four archive
// functions, so archive calls can succeed.
class LocalRpc : public ::testing::Test {
 protected:
  void SetUp() override { root_ = drive_test::serve_fresh_folder("local_rpc"); }
  void TearDown() override { drive_test::forget_folder(root_); }
  // Builds the panel form of a path under drive T:, which the tests expect to land inside root_;
  // t("") is the folder itself.
  std::string t(const std::string& rest) const { return "/T:\\/" + rest; }
  fs::path root_;
  // The std::any is left empty; the brace list hands over extract and compress functions for zip
  // and tar, which the bare provider in a later test lacks.
  LocalFileSystemRpc p_{std::any{},
                        {client_archives::extract_zip, client_archives::extract_tar, client_archives::compress_zip,
                         client_archives::compress_tar}};
};

// Local date text is parsed in Berlin time; any text without seconds, unparsable, or naming an
// ambiguous or nonexistent local time yields 0 instead of a guess.
TEST(ParseDateStr, Table) {
  ScopedTz tz("Europe/Berlin");
  struct Case {
    const char* text;
    std::int64_t out;
  } cases[] = {
      {"2024-03-01 09:05:07", 1709280307},  // CET, UTC+1
      {"2024-07-01 12:00:00", 1719828000},  // CEST, UTC+2
      {"2024-03-01 09:05", 0},              // no seconds
      {"", 0},
      {"garbage", 0},
      {"2023-10-29 02:30:00", 0},  // the repeated hour
      {"2024-03-31 02:30:00", 0},  // the skipped hour
  };
  // The text is streamed on failure so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(virtualfs::local_rpc::parse_date_str(c.text), c.out) << c.text;
}

// Listing must put every folder before every file, leave permissions empty, and give each entry
// its exact instant even in the repeated autumn hour.
TEST_F(LocalRpc, ListDirPutsFoldersFirstWithLocalTimes) {
  ScopedTz tz("Europe/Berlin");
  write_file(root_ / "a_file", "12345");
  fs::create_directories(root_ / "b_dir");
  fs::create_directories(root_ / "target");
  fs::create_directory_symlink(root_ / "target", root_ / "c_link");
  set_mtime(root_ / "a_file", 1709280307);
  set_mtime(root_ / "b_dir", 1698539400);  // 2023-10-29 00:30 UTC = 02:30 CEST, the repeated hour
  set_mtime(root_ / "c_link", 1719828000);

  // An empty rest makes t("") the served folder itself, holding exactly the four entries made
  // above.
  auto r = run_sync(p_.list_dir(t("")));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  bool seen_file = false;
  // seen_file turns true at the first file; any folder met after it fails the check, so the order
  // holds without knowing where the link sorts.
  for (const auto& e : *r) {
    if (!e.is_dir) seen_file = true;
    EXPECT_FALSE(e.is_dir && seen_file) << "folder after a file: " << e.name;
    EXPECT_FALSE(e.permissions.has_value());
    if (e.name == "a_file") EXPECT_EQ(e, (rpc::RemoteFileEntry{"a_file", false, 5, 1709280307, std::nullopt}));
    if (e.name == "b_dir") EXPECT_EQ(e, (rpc::RemoteFileEntry{"b_dir", true, 0, 1698539400, std::nullopt}));
    if (e.name == "c_link") {
      // A link to a directory is reported as a non-folder carrying the link's own time, set above
      // without following it.
      EXPECT_FALSE(e.is_dir);
      EXPECT_EQ(e.modified, 1719828000);  // the link's own time
    }
  }
}

// Round-trips modification times through listing in zones with full-hour, half-hour offset and
// half-hour daylight-saving shifts, around both clock changes, before 1970 and far ahead.
TEST_F(LocalRpc, ListDirGivesEveryFileItsInstantAroundClockChanges) {
  const std::int64_t times[] = {
      1698533999, 1698534000, 1698537599, 1698537600, 1698539400,  1698541199, 1698541200, 1698541201,  // autumn
      1711846799, 1711846800, 1711850399, 1711850400,                                                   // spring
      1700000000, 0,          86399,      -1,         -2000000000, 15000000000};  // and before 1970, and far ahead
  // Each zone starts from an emptied folder so the entry count matches the times array exactly.
  for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe", "America/St_Johns", "UTC"}) {
    ScopedTz tz(zone);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (auto secs : times) {
      // Each file is named by its own seconds, so the expected time is read back from the entry
      // name, including negative names such as -1.
      write_file(root_ / std::to_string(secs), "");
      set_mtime(root_ / std::to_string(secs), secs);
    }
    // The native path is used here, not the panel form.
    auto r = run_sync(p_.list_dir(root_.string()));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), std::size(times));
    for (const auto& e : *r) {
      // std::stoll parses the leading minus of names like -2000000000.
      const auto secs = std::stoll(e.name);
      // Both passes of a repeated hour too, where the local text alone names two instants.
      EXPECT_EQ(e.modified, secs) << zone << " " << secs;
    }
  }
}

// The root lists drive letters C: and T: as folders with zero size and time, while a missing
// folder or an empty path lists nothing rather than failing.
TEST_F(LocalRpc, ListDirOfRootAndOfUnreadablePaths) {
  auto r = run_sync(p_.list_dir("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(
      *r, (std::vector<rpc::RemoteFileEntry>{{"C:\\", true, 0, 0, std::nullopt}, {"T:\\", true, 0, 0, std::nullopt}}));
  for (const std::string& p : {t("missing"), std::string("")}) {
    auto empty = run_sync(p_.list_dir(p));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
}

// The panel form, both slash styles of the drive form, and the native absolute path must all read
// the same file.
TEST_F(LocalRpc, PanelAndNativeFormsReachTheSameFile) {
  write_file(root_ / "x", "same");
  for (const std::string& p : {t("x"), std::string("T:/x"), std::string("T:\\x"), (root_ / "x").string()}) {
    auto r = run_sync(p_.read_file(p, nullptr));
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(*r, "same") << p;
  }
}

// Parent may be given in panel or native form and the name is joined under it; a mode may be
// passed or left empty, and a missing parent gives the missing-entry message.
TEST_F(LocalRpc, CreateDirectoryJoinsParentAndName) {
  ASSERT_TRUE(run_sync(p_.create_directory(t(""), "one", std::nullopt)));
  ASSERT_TRUE(run_sync(p_.create_directory(t("one"), "two", std::nullopt)));
  ASSERT_TRUE(run_sync(p_.create_directory((root_ / "one").string(), "three", 0700u)));
  EXPECT_TRUE(fs::is_directory(root_ / "one" / "two"));
  EXPECT_TRUE(fs::is_directory(root_ / "one" / "three"));
  auto r = run_sync(p_.create_directory(t("missing"), "x", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::message(kMissing));
}

// Deletion runs in order and stops at the first error: first is removed, second is missing and
// ends the call, so third survives; an empty list succeeds.
TEST_F(LocalRpc, DeleteEntriesStopsAtTheFirstFailure) {
  write_file(root_ / "first", "1");
  write_file(root_ / "third", "3");
  auto r = run_sync(p_.delete_entries({t("first"), t("second"), t("third")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::message(kMissing));
  EXPECT_FALSE(fs::exists(root_ / "first"));
  EXPECT_TRUE(fs::exists(root_ / "third"));
  EXPECT_TRUE(run_sync(p_.delete_entries({})));
}

TEST_F(LocalRpc, RenameAndDuplicateWrapHelperTexts) {
  write_file(root_ / "a", "A");
  // Renaming into new/b succeeds though new did not exist, so the target's parent folders are
  // expected to be created.
  ASSERT_TRUE(run_sync(p_.rename_entry(t("a"), t("new/b"))));
  EXPECT_EQ(read_file(root_ / "new" / "b"), "A");
  // Duplicating a folder copies its contents, so the renamed file appears under copy.
  ASSERT_TRUE(run_sync(p_.duplicate_entry(t("new"), t("copy"))));
  EXPECT_EQ(read_file(root_ / "copy" / "b"), "A");
  auto r = run_sync(p_.rename_entry(t("gone"), t("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::message(kMissing));
}

// Reported modes ignore the real ones: a read-only file still reads 0666 and a folder 0777; only a
// missing entry fails, and setting a mode on a missing entry succeeds.
TEST_F(LocalRpc, PermissionsAreFixedModes) {
  write_file(root_ / "ro", "x");
  fs::permissions(root_ / "ro", fs::perms::owner_read);
  EXPECT_EQ(run_sync(p_.get_permissions(t("ro"))).value(), 0666u);
  EXPECT_EQ(run_sync(p_.get_permissions(t(""))).value(), 0777u);
  auto missing = run_sync(p_.get_permissions(t("missing")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::io(kMissing));
  EXPECT_TRUE(run_sync(p_.set_permissions(t("missing"), 0)));
}

// Each successful read or write reports progress exactly once with the byte count, so writing 0
// bytes, writing 3 and reading 3 gives {0, 3, 3}; failures report nothing.
TEST_F(LocalRpc, ReadAndWriteCallProgressOnceWithTheLength) {
  std::vector<std::uint64_t> calls;
  auto progress = [&](std::uint64_t n) { calls.push_back(n); };
  ASSERT_TRUE(run_sync(p_.write_file(t("empty"), "", std::nullopt, progress)));
  EXPECT_TRUE(fs::exists(root_ / "empty"));
  // The embedded NUL checks that content is handled by length, not as a C string.
  ASSERT_TRUE(run_sync(p_.write_file(t("data"), std::string("a\0b", 3), std::nullopt, progress)));
  auto r = run_sync(p_.read_file(t("data"), progress));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string("a\0b", 3));
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{0, 3, 3}));

  calls.clear();
  auto missing = run_sync(p_.read_file(t("missing"), progress));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::io(kMissing));
  auto no_parent = run_sync(p_.write_file(t("missing/x"), "x", std::nullopt, progress));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), AppError::io(kMissing));
  // Reading the folder itself must fail with the directory error text, not succeed empty.
  auto dir = run_sync(p_.read_file(t(""), progress));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), AppError::io("Is a directory (os error 21)"));
  EXPECT_TRUE(calls.empty());
}

// Overwriting keeps the existing 0640 mode, and writing to a symlink changes the target while the
// link stays a link.
TEST_F(LocalRpc, OverwriteKeepsModeAndWritesThroughLinks) {
  write_file(root_ / "f", "old content");
  fs::permissions(root_ / "f", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  ASSERT_TRUE(run_sync(p_.write_file(t("f"), "new", std::nullopt, nullptr)));
  EXPECT_EQ(read_file(root_ / "f"), "new");
  EXPECT_EQ(fs::status(root_ / "f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  fs::create_symlink(root_ / "f", root_ / "link");
  ASSERT_TRUE(run_sync(p_.write_file(t("link"), "via link", std::nullopt, nullptr)));
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
  EXPECT_EQ(read_file(root_ / "f"), "via link");

  // No temporary files are left behind.
  int count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++count;
  // Only f and link may remain; a third entry would be a leftover temporary.
  EXPECT_EQ(count, 2);
}

// An overwrite that fails part-way must leave the old content and no extra file.
TEST_F(LocalRpc, FailedOverwriteKeepsTheOldContent) {
  write_file(root_ / "f", "precious");
  // A file-size limit makes the write fail part-way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes an oversized write fail with EFBIG instead of killing the test process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // With the soft limit at 4096 bytes, a 100000-byte write cannot finish.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = run_sync(p_.write_file(t("f"), std::string(100000, 'x'), std::nullopt, nullptr));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are restored before any assertion, so a failing check cannot leave them in
  // place for later tests.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::io("File too large (os error 27)"));
  EXPECT_EQ(read_file(root_ / "f"), "precious");
  int count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++count;
  // Exactly one entry means the temporary was removed after the failure.
  EXPECT_EQ(count, 1) << "temporary file left behind";
}

// A file written from arriving pieces (an upload, a copy from a remote panel) to a new name: what lies under
// the name before its end is another writer's, and stays; the name never shows a part of ours.
TEST_F(LocalRpc, AFedWriteToANewNameNeverReplacesAFileThatTookIt) {
  // The umask is read up front to predict the mode of the newly created file.
  const mode_t umask = platform::process_umask();
  // Builds a feeder that puts "first ", runs the given action, then puts "second"; put returns 0
  // on success, and any nonzero result makes the feeder report failure.
  auto feed_then = [&](std::function<void()> meanwhile) {
    return [meanwhile = std::move(meanwhile)](const LocalFileSystemRpc::PieceWriter& put) {
      if (put("first ") != 0) return false;
      meanwhile();
      return put("second") == 0;
    };
  };
  // Starts true so the check below fails if the action never ran.
  bool seen_ours = true;
  // In the middle of the write the action checks the name is still absent, then takes it with
  // another writer's file, which the final step must not replace.
  auto r = run_sync(p_.write_fed(t("new"), feed_then([&] {
                                   seen_ours = fs::exists(root_ / "new");
                                   write_file(root_ / "new", "another writer's");
                                 })));
  ASSERT_FALSE(r);
  // The taken name turns the write into EEXIST rather than an overwrite.
  EXPECT_EQ(r.error(), AppError::from_errno(EEXIST));
  EXPECT_FALSE(seen_ours) << "a part of the write showed under the name";
  EXPECT_EQ(read_file(root_ / "new"), "another writer's");

  ASSERT_TRUE(run_sync(p_.write_fed(t("fresh"), feed_then([] {}))));
  EXPECT_EQ(read_file(root_ / "fresh"), "first second");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "fresh").c_str(), &st), 0);
  // A new file gets 0666 masked by the umask, for example 0644 under a umask of 022.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~umask);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the two finished names remain, with no temporary from either write.
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "new"}));
}

// Checks size and slices of a 300000-byte file through the RangedRead interface.
TEST_F(LocalRpc, RangedReadGivesSizeAndSlices) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  write_file(root_ / "big", data);
  rpc::RangedRead& ranged = p_;
  EXPECT_EQ(run_sync(ranged.file_size(t("big"))).value(), data.size());
  EXPECT_EQ(run_sync(ranged.read_range(t("big"), 0, 10)).value(), data.substr(0, 10));
  // A range running past the end is cut short: from 299990 only the last 10 bytes come back.
  EXPECT_EQ(run_sync(ranged.read_range(t("big"), 299990, 100)).value(), data.substr(299990));
  EXPECT_EQ(run_sync(ranged.read_range(t("big"), 5, 200000)).value(), data.substr(5, 200000));
  // A start beyond the end, or a zero length, gives empty text rather than an error.
  EXPECT_EQ(run_sync(ranged.read_range(t("big"), 400000, 10)).value(), "");
  EXPECT_EQ(run_sync(ranged.read_range(t("big"), 0, 0)).value(), "");
  auto missing = run_sync(ranged.file_size(t("missing")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::io(kMissing));
  auto dir = run_sync(ranged.file_size(t("")));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), AppError::io("Is a directory (os error 21)"));
}

// A whole file to stream: its size and its bytes come from one opening of it, so a file replaced meanwhile
// cannot answer with one file's size and another's bytes; only regular files are opened.
TEST_F(LocalRpc, AWholeFileStreamIsOneOpeningOfTheFile) {
  // The inotify watch counts openings of the file so the test can prove size and bytes came from a
  // single open.
  write_file(root_ / "small", "hello");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (root_ / "small").c_str(), IN_OPEN), 0);
  rpc::RangedRead& ranged = p_;
  // With a limit of 100 bytes, the 5-byte file is small enough to be streamed.
  auto opened = run_sync(ranged.open_sized_stream(t("small"), 100));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 5u);
  ASSERT_TRUE(opened->stream && *opened->stream);
  // The stream must expose a real descriptor; pread at offset 0 reads through it without moving
  // its position.
  const int fd = (*opened->stream)->native_fd();
  ASSERT_GE(fd, 0) << "sent from the descriptor";
  char bytes[8] = {};
  EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 0), 5);
  EXPECT_STREQ(bytes, "hello");
  alignas(inotify_event) char events[4096];
  // The watch is non-blocking, so with no events read returns -1 and the loop below counts
  // nothing.
  const ssize_t n = ::read(watch, events, sizeof events);
  int opens = 0;
  for (ssize_t at = 0; at < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
    opens += (e->mask & IN_OPEN) != 0;
    // Each event is its fixed header followed by len bytes of name, so the offset advances by both
    // to reach the next one.
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  ::close(watch);
  EXPECT_EQ(opens, 1);

  write_file(root_ / "large", std::string(300, 'l'));
  write_file(root_ / "empty", "");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::uint64_t size;
    bool stream;
    std::optional<AppError> error;
  };
  // For the other cases a stream object is present but empty, either because the file is over the
  // limit, where only its size is given, or because it is empty; missing entries, directories and
  // pipes fail.
  const std::vector<Case> cases = {
      {"large", 300, false, std::nullopt},  // over the limit: its size alone
      {"empty", 0, false, std::nullopt},    // read whole by the caller, as files that say 0 are
      {"missing", 0, false, AppError::io(kMissing)},
      {"", 0, false, AppError::io("Is a directory (os error 21)")},
      {"pipe", 0, false, AppError::message("Not a regular file (a pipe, socket or device is not read)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_sync(ranged.open_sized_stream(t(c.name), 100));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, c.size);
    ASSERT_TRUE(r->stream);
    // The stream object itself must exist; its truth value tells whether bytes will be streamed.
    EXPECT_EQ(static_cast<bool>(*r->stream), c.stream);
  }
}

// What a move to another provider compares before it deletes its source: reading leaves the stamp alone;
// another file of the same size and time under the name, or a change to the entry, does not.
TEST_F(LocalRpc, AFileStampTellsAnotherFileOfTheSameSizeAndTime) {
  // Two files with equal size, 4 bytes, and equal times let the stamp be tested on more than size
  // and time.
  write_file(root_ / "f", "same");
  write_file(root_ / "other", "SAME");
  set_mtime(root_ / "f", 1'600'000'000);
  set_mtime(root_ / "other", 1'600'000'000);
  rpc::RangedRead& ranged = p_;
  const auto before = run_sync(ranged.file_stamp(t("f"))).value();
  EXPECT_EQ(before.size, 4u);
  // 1600000000 seconds is 1600000000000000000 nanoseconds.
  EXPECT_EQ(before.modified_ns, 1'600'000'000'000'000'000);
  (void)run_sync(p_.read_file(t("f"), nullptr)).value();
  EXPECT_EQ(run_sync(ranged.file_stamp(t("f"))).value(), before) << "a read changes nothing";

  ASSERT_EQ(::chmod((root_ / "f").c_str(), 0600), 0);
  // A mode change alters the stamp while size and time stay equal.
  EXPECT_NE(run_sync(ranged.file_stamp(t("f"))).value(), before) << "a change to the entry";
  const auto chmodded = run_sync(ranged.file_stamp(t("f"))).value();
  // Swapping the other file in keeps size and time equal, so only the stamp's other parts can tell
  // the two apart.
  fs::rename(root_ / "other", root_ / "f");
  const auto swapped = run_sync(ranged.file_stamp(t("f"))).value();
  EXPECT_EQ(swapped.size, chmodded.size);
  EXPECT_EQ(swapped.modified_ns, chmodded.modified_ns);
  EXPECT_NE(swapped, chmodded) << "another file under the name";
}

// Archive calls reject a name by its extension or by a missing parent before touching any file.
TEST_F(LocalRpc, ArchiveOperationsCheckNamesFirst) {
  struct Case {
    std::string path;
    AppError error;
  } cases[] = {
      {t("a.rar"), AppError::message("Unsupported archive format: rar")},
      {t("a.TAR.GZ"), AppError::message("Unsupported archive format: gz")},  // the tar-gzip test is case-sensitive
      {t("noext"), AppError::message("Unsupported archive format: ")},
      {"/C:\\", AppError::io("No parent directory found")},
      {"/T:\\", AppError::io("No parent directory found")},
  };
  for (const auto& c : cases) {
    auto r = run_sync(p_.extract_archive(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  // Compressing is refused by the destination's extension even though src does not exist.
  auto c = run_sync(p_.compress_to_archive(t("src"), t("out.7z")));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), AppError::message("Unsupported destination archive format: 7z"));
}

// The server's provider is made without the archive library: a name that passes its checks then fails.
TEST_F(LocalRpc, ArchiveOperationsNotGivenAreNotImplemented) {
  // A provider built without archive functions passes the name checks and then answers "Not
  // implemented".
  LocalFileSystemRpc bare;
  std::ofstream(root_ / "a.zip") << "PK";
  auto x = run_sync(bare.extract_archive(t("a.zip")));
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error(), AppError::message("Not implemented"));
  auto c = run_sync(bare.compress_to_archive(t("a.zip"), t("out.tar.gz")));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), AppError::message("Not implemented"));
  // A refused compress must not create the destination.
  EXPECT_FALSE(fs::exists(root_ / "out.tar.gz"));
}

TEST_F(LocalRpc, ArchivesRoundTripThroughTheLibrary) {
  // Each kind is compressed, the source removed, and the archive extracted, so the member can only
  // come from the archive.
  for (const std::string kind : {"zip", "tar", "tar.gz"}) {
    fs::remove_all(root_ / "src");
    fs::create_directories(root_ / "src" / "sub");
    std::ofstream(root_ / "src" / "sub" / "a.txt") << "payload " << kind;
    const auto archive = t("out." + kind);
    ASSERT_TRUE(run_sync(p_.compress_to_archive(t("src"), archive))) << kind;
    fs::remove_all(root_ / "src");
    ASSERT_TRUE(run_sync(p_.extract_archive(archive))) << kind;
    // Wherever the library puts the tree, the member must come back with its content.
    std::string found;
    // The walk keeps the content of the last a.txt met, wherever the extraction put it.
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.path().filename() == "a.txt") found = (std::stringstream() << std::ifstream(e.path()).rdbuf()).str();
    EXPECT_EQ(found, "payload " + kind) << kind;
    fs::remove(root_ / ("out." + kind));
  }
}

// Icons are chosen by path: home paths under USERPROFILE, with HOME unset, give at-home; empty or
// root forms give home; bare drives give ssd; anything else gives folder.
TEST(LocalRpcIcon, Rules) {
  LocalFileSystemRpc p;
  const char* old_home = std::getenv("HOME");
  // HOME is saved as a string because the pointer from getenv may not survive the setenv and
  // unsetenv calls below.
  const std::string saved = old_home ? old_home : "";
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "C:\\Users\\me", 1);
  struct Case {
    const char* path;
    const char* icon;
  } cases[] = {
      {"~", "at-home.svg"},
      {"C:\\Users\\me", "at-home.svg"},
      {"C:/Users/me", "at-home.svg"},
      {"/", "home.svg"},
      {"\\", "home.svg"},
      {"", "home.svg"},
      {"C:", "ssd.svg"},
      {"C:/", "ssd.svg"},
      {"C:\\", "ssd.svg"},
      {"/C:\\", "folder.svg"},
      {"//", "folder.svg"},
      {"/tmp", "folder.svg"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.get_icon(c.path), std::string("/com/zandrel/gtk/") + c.icon) << c.path;
  ::setenv("HOME", "", 1);  // set but empty: the empty path is home
  // With HOME set but empty, the empty path now matches home instead of giving home.svg.
  EXPECT_EQ(p.get_icon(""), "/com/zandrel/gtk/at-home.svg");
  ::unsetenv("USERPROFILE");
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

// The provider is local, not the root file system, has no connection id, and its display name is
// the host name and the same on each call.
TEST(LocalRpcIdentity, LocalWithStableHostName) {
  LocalFileSystemRpc p;
  EXPECT_TRUE(p.is_local());
  EXPECT_FALSE(p.is_root_fs());
  EXPECT_FALSE(p.connection_id());
  ASSERT_TRUE(p.display_name());
  EXPECT_EQ(p.display_name(), p.display_name());
  EXPECT_EQ(*p.display_name(), virtualfs::hostname());
}

TEST_F(LocalRpc, DownloadOpensAndUploadCopies) {
  // The opener script writes its first argument to a .part file and renames it, so opened only
  // appears once complete.
  const auto script = root_ / "opener.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (root_ / "opened").string() << ".part'\nmv '"
                        << (root_ / "opened").string() << ".part' '" << (root_ / "opened").string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("VARNOLT_OPENER", script.c_str(), 1);
  write_file(root_ / "doc.txt", "doc");
  // Opening a download is expected to run the opener with the file's native path.
  p_.request_file_download(t("doc.txt"));
  ::unsetenv("VARNOLT_OPENER");

  write_file(root_ / "source.bin", "uploaded");
  fs::create_directories(root_ / "in");
  // Polls every 10 ms for at most 500 rounds, about 5 seconds, until the copy holds all its bytes
  // and the opener has run.
  auto wait = [&]() -> common::Task<void> {
    p_.trigger_file_upload(t("in"), "copy.bin", (root_ / "source.bin").string());
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    // The copy's name shows before its content is there: it is whole once it holds all of it.
    for (int i = 0; i < 500 && !(read_file(root_ / "in" / "copy.bin") == "uploaded" && fs::exists(root_ / "opened"));
         ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  // The wait runs on the main runtime so the timer and the upload's work are driven there.
  common::runtime::run_on_main(wait());
  EXPECT_EQ(read_file(root_ / "in" / "copy.bin"), "uploaded");
  EXPECT_EQ(read_file(root_ / "opened"), (root_ / "doc.txt").string());
}

TEST(DrivesRoot, ListsDrivesWhateverThePathAndRefusesChanges) {
  ::setenv("VARNOLT_DRIVES", "Z=/z;C=/;D=/d", 1);
  platform::reload_drive_table();
  auto drives = virtualfs::utils::get_drives();
  EXPECT_EQ(drives,
            (std::vector<virtualfs::utils::DriveInfo>{
                {"C:\\", "Disk C:", true, false}, {"D:\\", "Disk D:", true, false}, {"Z:\\", "Disk Z:", true, false}}));
  // The drives root lists the same drives for any path and refuses every change with its own
  // message.
  virtualfs::drives_root_rpc::DrivesRootRpc p;
  for (const char* path : {"/", "/anything/else", ""}) {
    auto r = run_sync(p.list_dir(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<rpc::RemoteFileEntry>{{"C:\\", true, 0, 0, std::nullopt},
                                                     {"D:\\", true, 0, 0, std::nullopt},
                                                     {"Z:\\", true, 0, 0, std::nullopt}}));
  }
  EXPECT_EQ(run_sync(p.create_directory("/", "x", std::nullopt)).error(),
            AppError::message("Cannot create directory in drives root"));
  EXPECT_EQ(run_sync(p.delete_entries({"C:\\"})).error(), AppError::message("Cannot delete in drives root"));
  EXPECT_EQ(run_sync(p.rename_entry("C:\\", "D:\\")).error(), AppError::message("Cannot rename in drives root"));
  EXPECT_EQ(run_sync(p.read_file("C:\\", nullptr)).error(), AppError::message("Not implemented"));
  EXPECT_EQ(p.get_icon("/x"), "/com/zandrel/gtk/home.svg");
  ::unsetenv("VARNOLT_DRIVES");
  // Reloading after removing the variable returns the drive table to its normal state for later
  // tests.
  platform::reload_drive_table();
}

}  // namespace

namespace {

// A small tmpfs with every inode in use, for writes that cannot make a temporary file; none when mounting
// is not allowed here.
struct FullTmpfs {
  // Mount point, created by the constructor.
  fs::path dir;
  // True only when the mount command exited with 0; tests skip otherwise and the destructor leaves
  // the path alone.
  bool mounted = false;
  explicit FullTmpfs(const fs::path& at, const std::string& options = "size=4m,nr_inodes=8") : dir(at) {
    fs::create_directories(dir);
    // By default 8 inodes in 4 MiB, so a few files use them all; error output is dropped since
    // failure only means skip.
    const std::string cmd = "mount -t tmpfs -o " + options + " tmpfs '" + dir.string() + "' 2>/dev/null";
    mounted = std::system(cmd.c_str()) == 0;
  }
  ~FullTmpfs() {
    if (mounted) (void)std::system(("umount '" + dir.string() + "'").c_str());
  }
};

}  // namespace

// When no temporary file can be made, the write must fail and leave the old 1000 bytes untouched.
TEST_F(LocalRpc, NoTemporaryFileMeansFailureNotAPartialWrite) {
  FullTmpfs full(root_ / "full");
  if (!full.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  write_file(full.dir / "f", std::string(1000, 'o'));
  // Creates empty files until open fails, at most 100, which uses up the remaining inodes.
  for (int i = 0; i < 100; ++i) {
    const int fd = ::open((full.dir / ("fill" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
  auto r = run_sync(p_.write_file((full.dir / "f").string(), std::string(3000, 'n'), std::nullopt, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(full.dir / "f"), std::string(1000, 'o'));
}

namespace {

// A stream that writes its bytes itself, four threads each writing a quarter from its end backwards;
// with `failure`, it fails so once half of the bytes were written.
class QuarterStream final : public rpc::ByteStream {
 public:
  // With a failure text, writing stops once half the bytes are done and the call then fails with
  // it as a remote error.
  explicit QuarterStream(std::string content, std::optional<std::string> failure = std::nullopt)
      : content_(std::move(content)), failure_(std::move(failure)) {}

  // Reading in order always fails, so only the offset path can deliver the content.
  common::Task<rpc::Result<rpc::Bytes>> next() override { co_return common::fail_message("read in order"); }
  bool writes_at_offsets() const override { return true; }
  common::Task<rpc::Result<std::uint64_t>> write_at_offsets(OffsetWriter write) override {
    std::atomic<int> failed{0};
    std::atomic<std::uint64_t> written{0};
    // quarter rounds up: for 1048583 bytes it is 262146, so the last quarter runs from 786438 to
    // the end and holds 262145 bytes.
    const std::uint64_t size = content_.size(), quarter = (size + 3) / 4;
    std::vector<std::thread> writers;
    for (std::uint64_t q = 0; q < 4; ++q)
      writers.emplace_back([&, q] {
        const auto from = std::min(size, q * quarter);
        // Each quarter is written from its end towards its start, and every thread stops as soon
        // as any thread records an error.
        for (auto at = std::min(size, from + quarter); at > from && failed == 0;) {
          if (failure_ && written >= size / 2) return;
          // Steps are at most 65536 bytes, the last shorter when the quarter is not a multiple of
          // it.
          const auto step = std::min<std::uint64_t>(64 << 10, at - from);
          at -= step;
          // A nonzero result from the writer is an errno value, turned into the returned error
          // after the join.
          if (const int e = write(at, std::string_view(content_).substr(at, step)); e != 0) failed = e;
          written += step;
        }
      });
    for (auto& w : writers) w.join();
    if (failed != 0) co_return common::fail(AppError::from_errno(failed));
    if (failure_) co_return common::fail(AppError::remote(*failure_));
    // The total written is reported, which the tests expect to equal the content size.
    co_return written.load();
  }

 private:
  std::string content_;
  std::optional<std::string> failure_;
};

// Position-dependent bytes, so a piece written at a wrong offset makes the file differ from the
// content.
std::string numbered(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// Sorted names of a folder's entries, for comparing what remains after a write.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A stream that writes its bytes at their offsets (several connections of a download) fills the temporary
// out of order; the file is replaced only once it is whole, and a failure leaves the old one alone.
TEST_F(LocalRpc, AStreamWrittenAtOffsetsReplacesTheFileOnlyOnceWhole) {
  // One MiB plus 7 bytes is not a multiple of 4, so the quarters are uneven.
  const auto content = numbered((1 << 20) + 7);
  // The same stream is written over an existing file and to a new name; both must end whole, with
  // progress reporting the full size.
  for (const char* name : {"old", "new"}) {
    if (std::string(name) == "old") write_file(root_ / name, "precious");
    std::uint64_t reported = 0;
    auto r = run_sync(
        p_.write_stream(t(name), std::make_unique<QuarterStream>(content), [&](std::uint64_t n) { reported = n; }));
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_TRUE(read_file(root_ / name) == content) << name;
    EXPECT_EQ(reported, content.size()) << name;
  }
  // No temporary survives either write.
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"new", "old"}));

  write_file(root_ / "old", "precious");
  auto broken =
      run_sync(p_.write_stream(t("old"), std::make_unique<QuarterStream>(content, "the server went away"), nullptr));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), AppError::remote("the server went away"));
  auto fresh = run_sync(p_.write_stream(t("fresh"), std::make_unique<QuarterStream>(content, "cut"), nullptr));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(read_file(root_ / "old"), "precious");
  // The failed write to fresh must not leave fresh or any temporary behind.
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"new", "old"})) << "a temporary file was left behind";
}

// A disk that fills up while the parts arrive: the write fails with the disk's error, keeps the old file
// and leaves no temporary.
TEST_F(LocalRpc, AStreamWrittenAtOffsetsOntoAFullDiskFailsCleanly) {
  // A 1 MiB tmpfs cannot hold the 4 MiB written below, so the write runs out of space part-way.
  FullTmpfs small(root_ / "small", "size=1m");
  if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  write_file(small.dir / "f", "precious");
  auto r = run_sync(
      p_.write_stream((small.dir / "f").string(), std::make_unique<QuarterStream>(numbered(4 << 20)), nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::from_errno(ENOSPC));
  EXPECT_EQ(read_file(small.dir / "f"), "precious");
  // Only the original file remains; the partly filled temporary is gone.
  EXPECT_EQ(names_in(small.dir), (std::vector<std::string>{"f"}));
}

TEST_F(LocalRpc, CopyOntoALinkWritesThroughIt) {
  write_file(root_ / "src", "new bytes");
  write_file(root_ / "real", "old");
  fs::create_symlink(root_ / "real", root_ / "link");
  // copy_file_replacing returns 0 or an errno value; copying onto a link keeps the link and
  // changes the file it points to.
  ASSERT_EQ(virtualfs::local_rpc::copy_file_replacing((root_ / "src").string(), (root_ / "link").string()), 0);
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
  EXPECT_EQ(read_file(root_ / "real"), "new bytes");
  // A directory source is refused with EISDIR.
  EXPECT_EQ(virtualfs::local_rpc::copy_file_replacing(root_.string(), (root_ / "x").string()), EISDIR);
}

TEST_F(LocalRpc, MoveRenamesWithinOneFileSystem) {
  write_file(root_ / "a", "A");
  struct stat before {};
  ASSERT_EQ(::stat((root_ / "a").c_str(), &before), 0);
  // Same inode before and after proves the move renamed the file rather than copying it.
  ASSERT_EQ(virtualfs::local_rpc::move_file((root_ / "a").string(), (root_ / "b").string()), 0);
  struct stat after {};
  ASSERT_EQ(::stat((root_ / "b").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(root_ / "a"));
  fs::create_directory(root_ / "dir");
  EXPECT_EQ(virtualfs::local_rpc::move_file((root_ / "dir").string(), (root_ / "dir2").string()), EISDIR);
}

// Needs /dev/shm on another device than root_; the copy across devices must detect a source that
// grew while being copied and keep it.
TEST_F(LocalRpc, MoveAcrossFileSystemsKeepsASourceThatChangedDuringTheCopy) {
  struct stat shm {
  }, tmp{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root_.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system";
  const fs::path src = fs::path("/dev/shm") / ("varnolt_move_" + std::to_string(::getpid()));
  write_file(src, "steady");
  // An unchanging source is copied and then removed.
  ASSERT_EQ(virtualfs::local_rpc::move_file(src.string(), (root_ / "steady").string()), 0);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_file(root_ / "steady"), "steady");

  // A writer keeps appending while the file is copied: the source must stay, whole.
  write_file(src, std::string(32 << 20, 'x'));
  std::atomic<bool> stop{false};
  std::atomic<bool> appending{false};
  std::thread appender([&] {
    std::ofstream out(src, std::ios::binary | std::ios::app);
    while (!stop.load()) {
      out.write("y", 1).flush();
      appending = true;
    }
  });
  // Under way before the move starts: a busy machine may start the thread late.
  while (!appending.load()) std::this_thread::yield();
  const int e = virtualfs::local_rpc::move_file(src.string(), (root_ / "busy").string());
  stop = true;
  appender.join();
  // The move reports the changed source, writes no target, and leaves the source larger than it
  // was, including the appended bytes.
  EXPECT_EQ(e, virtualfs::local_rpc::kMovedSourceChanged);
  EXPECT_EQ(virtualfs::local_rpc::disk_error(e).display(),
            "The source changed while it was moved; it was kept where it was");
  EXPECT_FALSE(fs::exists(root_ / "busy"));
  ASSERT_TRUE(fs::exists(src));
  EXPECT_GT(fs::file_size(src), std::uintmax_t{32} << 20);
  fs::remove(src);
}

// changes_drive_list is true for the root in any spelling, for bare drives, for top-level names,
// for paths that resolve back to those, and for relative paths; paths inside a drive or an
// ordinary folder are false.
TEST_F(LocalRpc, TheDriveListRefusesEveryChange) {
  using virtualfs::local_rpc::changes_drive_list;
  // However they are written, and paths that read as no place at all.
  for (const char* p : {"/", "", "/C:\\", "C:", "C:\\", "/T:/", "/made", "/made/", "/C:\\/", "C:\\\\", "//",
                        "/C:/docs/..", "/T:\\x\\..", "relative"})
    EXPECT_TRUE(changes_drive_list(p)) << p;
  for (const char* p : {"/C:\\x", "T:\\x", "/tmp/x", "/T:\\/sub"}) EXPECT_FALSE(changes_drive_list(p)) << p;

  // The pid makes the marker name unique to this run, so its absence at / proves nothing was
  // created there.
  const std::string marker = "varnolt_drive_list_" + std::to_string(::getpid());
  auto mk = run_sync(p_.create_directory("/", marker, std::nullopt));
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error(), AppError::message("Cannot create directory in drives root"));
  EXPECT_FALSE(run_sync(p_.write_file("/" + marker, "x", std::nullopt, nullptr)));
  // Deleting drive T: must fail, and the served folder must still exist afterwards.
  EXPECT_FALSE(run_sync(p_.delete_entries({"/T:\\"})));
  EXPECT_FALSE(run_sync(p_.rename_entry("/T:\\", "/" + marker)));
  EXPECT_FALSE(fs::exists("/" + marker));
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(LocalRpc, DeletingALinkWithATrailingSlashRemovesOnlyTheLink) {
  fs::create_directories(root_ / "target");
  write_file(root_ / "target" / "keep", "k");
  fs::create_directory_symlink(root_ / "target", root_ / "lnk");
  // The trailing slash could make the path resolve to the target folder; only the link may go, and
  // the target's file must stay.
  ASSERT_TRUE(run_sync(p_.delete_entries({(root_ / "lnk").string() + "/"})));
  EXPECT_FALSE(fs::is_symlink(root_ / "lnk"));
  EXPECT_EQ(read_file(root_ / "target" / "keep"), "k");
}
