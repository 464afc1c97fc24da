/*
 * Tests the provider that shows a zip or tar archive, read through a parent provider, as a
 * read-only filesystem: folder rules for listing, reading members and their error kinds, links and
 * repeated names, ranged reads, downloads and the shared archive cache. MapProvider is the parent:
 * it serves whole files from a map and counts reads, so a test can tell how often an archive was
 * loaded. Fixture stores a fixture's bytes under "/in/" and wraps that path with
 * make_archive_provider. StampedProvider adds sizes, ranges and stamps so the cache can notice a
 * changed archive. Cache tests clear the process-wide cache first and last, since it outlives each
 * test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../client-archives/fixture_path.hpp"
#include "common/runtime.hpp"
#include "platform/time.hpp"
#include "virtualfs/archive/archive_cache.hpp"
#include "virtualfs/archive/archive_rpc.hpp"

#include <zlib.h>

namespace arc = virtualfs::archive_rpc;
namespace rpc = fm_core::rpc;
using arc::ArchiveEntry;
using common::Result;
using common::Task;
using common::runtime::run_sync;
using rpc::RemoteFileEntry;

namespace {

// A parent provider that serves whole files from a map and counts its reads.
class MapProvider : public rpc::FileSystemRpc {
 public:
  // Keyed by the exact path the archive provider asks for, such as "/in/tree.zip"; each value is
  // the whole file.
  std::map<std::string, std::string> files;
  // Counted before the failure check, so failed reads count too; tests compare it with the number
  // of archive loads they expect.
  int reads = 0;
  int fail_next = 0;  // the next n reads fail

  // Stubs: these tests never list or change the parent, so each call succeeds with nothing.
  Task<Result<std::vector<RemoteFileEntry>>> list_dir(std::string) override {
    co_return std::vector<RemoteFileEntry>{};
  }
  Task<Result<void>> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    co_return Result<void>{};
  }
  Task<Result<void>> delete_entries(std::vector<std::string>) override { co_return Result<void>{}; }
  Task<Result<void>> rename_entry(std::string, std::string) override { co_return Result<void>{}; }
  Task<Result<rpc::Bytes>> read_file(std::string path, rpc::ProgressCallback) override {
    ++reads;
    // A forced failure carries the same I/O text as a missing file, so a test can check that the
    // load error reaches the caller word for word.
    if (fail_next > 0) {
      --fail_next;
      co_return common::fail(common::AppError::io("No such file or directory (os error 2)"));
    }
    auto it = files.find(path);
    if (it == files.end()) co_return common::fail(common::AppError::io("No such file or directory (os error 2)"));
    co_return it->second;
  }
  void request_file_download(std::string) override {}
  void trigger_file_upload(std::string, std::string, std::string) override {}
  std::string get_icon(const std::string&) const override { return {}; }
};

struct Fixture {
  std::shared_ptr<MapProvider> parent = std::make_shared<MapProvider>();
  std::shared_ptr<arc::ArchiveFileSystemRpc> open(const std::string& fixture, const std::string& as = {}) {
    // With `as` set the same bytes go under another name, e.g. open("tree.tar.gz", "TREE.TGZ")
    // stores them at "/in/TREE.TGZ", which shows the format is chosen by the name.
    const std::string name = "/in/" + (as.empty() ? fixture : as);
    parent->files[name] = archive_fixtures::read(fixture);
    // Every call makes a new provider over the one shared parent, so `reads` adds up across every
    // archive a test opens.
    return arc::make_archive_provider(name, parent);
  }
};

// Runs the coroutine to completion on this thread so tests can check results directly.
Result<std::vector<RemoteFileEntry>> list(rpc::FileSystemRpc& p, std::string path) {
  return run_sync(p.list_dir(std::move(path)));
}
Result<rpc::Bytes> read(rpc::FileSystemRpc& p, std::string path, rpc::ProgressCallback cb = nullptr) {
  return run_sync(p.read_file(std::move(path), std::move(cb)));
}

// Folders get a trailing "/", e.g. a folder "docs" and a file "readme" become {"docs/", "readme"};
// the expectations below are written this way.
std::vector<std::string> names(const std::vector<RemoteFileEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// The parameters come in the order size, dir, mode, mtime, but ArchiveEntry is built as path,
// mode, size, mtime, dir; any field not given keeps its default.
ArchiveEntry member(std::string path, std::uint64_t size = 0, bool dir = false, std::optional<std::uint32_t> mode = {},
                    std::int64_t mtime = 0) {
  return ArchiveEntry{std::move(path), mode, size, mtime, dir};
}

// Converts with local_to_unix_exact, so the result depends on the process time zone; zip times are
// read as local time, as DosTimesAreLocalTime checks, so expectations built this way hold in any
// zone.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  return platform::local_to_unix_exact({y, mo, d, h, mi, s});
}

}  // namespace

// Each case lists `members` as list_members would see them and the folder names expected at
// `path`, sorted.
TEST(ArchiveListing, FolderRules) {
  struct Case {
    std::vector<ArchiveEntry> members;
    std::string path;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      // implied folders, and a file inside the listed folder
      {{member("docs/a.txt"), member("docs/b/c.txt"), member("readme")}, "/", {"docs/", "readme"}},
      {{member("docs/a.txt"), member("docs/b/c.txt"), member("readme")}, "/docs", {"a.txt", "b/"}},
      // every spelling of one folder
      {{member("sub/x.txt")}, "\\sub", {"x.txt"}},
      {{member("sub/x.txt")}, "sub/", {"x.txt"}},
      {{member("sub/x.txt")}, "//sub//", {"x.txt"}},
      // a name that is a file and a folder shows as a folder
      {{member("a", 3), member("a/b")}, "", {"a/"}},
      // members where extracting puts them: no "." or ".." entry, nothing from outside the root
      {{member("./x.txt"), member("/etc/p"), member("/"), member("")}, "/", {"etc/", "x.txt"}},
      {{member("./"), member("./d/./y"), member("a/../b"), member(".."), member("../up"), member("a/../../up"),
        member("x/.."), member("..\\w")},
       "/",
       {"b", "d/"}},
      {{member("./d/./y"), member("d/z/../k")}, "/./d/", {"k", "y"}},
      // byte order, folders and files mixed
      {{member("ab"), member("a.txt"), member("a/x"), member("B.txt")}, "/", {"B.txt", "a/", "a.txt", "ab"}},
      // a path that names a file or nothing
      {{member("docs/a.txt")}, "/docs/a.txt", {}},
      {{member("docs/a.txt")}, "/nowhere", {}},
      // a prefix that is only a leading part of a name
      {{member("docs2/a.txt"), member("docs")}, "/docs", {}},
      // a trailing "/" without the folder type is a file
      {{member("x/", 21, false)}, "/", {"x"}},
  };
  // The path is streamed into the failure message so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(names(arc::list_members(c.members, c.path)), c.expect) << c.path;
}

// Two members named f.txt, one folder with its own member, one folder only implied by a file
// inside it, and "both", which is a file member and also a folder.
TEST(ArchiveListing, ModesTimesAndSizesComeFromTheRightMember) {
  const std::vector<ArchiveEntry> members = {
      member("f.txt", 10, false, 0644, 111),
      member("f.txt", 20, false, 0600, 222),
      member("docs/", 0, true, 040750, 333),
      member("docs/in"),
      member("implied/x"),
      member("both", 5, false, 0640, 444),
      member("both/y"),
  };
  // The RemoteFileEntry fields are name, is_dir, size, mtime, mode, as the expectations are
  // written; folders always list with size 0.
  const auto got = arc::list_members(members, "/");
  // The implied folder has no member of its own, so it gets time 0 and mode 0755.
  const std::vector<RemoteFileEntry> expect = {
      {"both", true, 0, 444, 0640},  // the file member of the folder's path gives mode and time
      {"docs", true, 0, 333, 040750},
      {"f.txt", false, 20, 222, 0600},  // the last member of the name: the one a read gives
      {"implied", true, 0, 0, 0755},
  };
  EXPECT_EQ(got, expect);
}

TEST(ArchiveProvider, ListsZipAndTarFixtures) {
  Fixture fx;
  {
    auto p = fx.open("tree.zip");
    auto root = list(*p, "/");
    ASSERT_TRUE(root) << root.error();
    // The modes keep their file type bits: 040750 marks a directory and 0100644 a regular file, as
    // in st_mode.
    const std::vector<RemoteFileEntry> expect = {
        {"docs", true, 0, utc(2020, 5, 6, 7, 8, 10), 040750},
        {"readme", false, 8, utc(2020, 5, 6, 7, 8, 10), 0100644},
    };
    EXPECT_EQ(*root, expect);
    EXPECT_EQ(names(*list(*p, "/docs")), (std::vector<std::string>{"a.txt", "b/"}));
  }
  struct Case {
    const char* fixture;
    const char* as;
    const char* path;
    std::vector<std::string> expect;
  };
  // An empty `as` keeps the fixture's own name; each row names the folder to list, in any of its
  // spellings.
  const std::vector<Case> cases = {
      {"names.zip", "", "/", {"caf\u00e9.txt", "sub/", "\u00e9\u00f6\u00a2\u00df_.txt"}},
      {"names.zip", "", "\\sub", {"x.txt"}},                                             // stored as sub\x.txt
      {"methods.zip", "", "/", {"bzip2.txt", "deflate.txt", "stored.txt", "zstd.txt"}},  // lzma left out
      {"encrypted_first.zip", "", "/", {"open.txt"}},
      {"damaged_local.zip", "", "/", {"good1", "good2"}},
      {"zip64.zip", "", "/", {"big/", "two.txt"}},
      {"bsdtar_tree.zip", "", "/proj", {"README", "empty/", "src/"}},
      {"bsdtar_tree.tar", "", "/proj/src", {"main.c"}},
      {"bsdtar_tree.tar.gz", "", "proj", {"README", "empty/", "src/"}},
      {"tree.tar.gz", "", "/docs", {"a.txt", "b.txt", "c.txt"}},
      {"gzip_named.tar", "", "/", {"docs/"}},
      {"plain_named.tgz", "", "/", {"docs/"}},
      {"tree.tar.gz", "TREE.TGZ", "/", {"docs/"}},
      {"empty.tar", "", "/", {}},
      {"mixed.tar", "", "/", {"deep/", "dir/", "f.txt", "link", "old.txt", "x"}},
      {"pax.tar", "", "/p", {"\u00fcnicode-" + std::string(110, 'n') + ".txt"}},
  };
  // Each case opens its own provider, and the ASSERT stops the test at the first archive that
  // cannot be listed.
  for (const auto& c : cases) {
    auto p = fx.open(c.fixture, c.as);
    auto got = list(*p, c.path);
    ASSERT_TRUE(got) << c.fixture << ": " << got.error();
    EXPECT_EQ(names(*got), c.expect) << c.fixture;
  }
}

TEST(ArchiveProvider, ScanKeepsArchiveOrderTimesAndDuplicates) {
  // The second argument is false for the zip fixtures and true for the tar ones, as in every call
  // below.
  const auto rev = arc::scan_archive_from_memory(archive_fixtures::read("reversed_cd.zip"), false);
  ASSERT_TRUE(rev);
  // The members come back in the order stored in the archive, not sorted by name: "third" first,
  // "first" last.
  ASSERT_EQ(rev->size(), 3u);
  EXPECT_EQ((*rev)[0].path, "third");
  EXPECT_EQ((*rev)[2].path, "first");

  const auto dates = arc::scan_archive_from_memory(archive_fixtures::read("dates.zip"), false);
  ASSERT_TRUE(dates);
  // Only the first member's date is valid; every other member gets time 0.
  ASSERT_EQ(dates->size(), 6u);
  EXPECT_EQ((*dates)[0].mtime, utc(2020, 5, 6, 7, 8, 10));
  for (std::size_t i = 1; i < dates->size(); ++i) EXPECT_EQ((*dates)[i].mtime, 0) << (*dates)[i].path;

  const auto mixed = arc::scan_archive_from_memory(archive_fixtures::read("mixed.tar"), true);
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 7u);
  // The second f.txt is a separate entry with its own size, mode and time; it differs from a plain
  // member() also in data_at, which member() leaves at its default.
  EXPECT_EQ((*mixed)[0], member("f.txt", 10, false, 0644, 1600000000));
  auto second = member("f.txt", 20, false, 0600, 1700000000);
  second.data_at = 1;
  EXPECT_EQ((*mixed)[1], second);
  // A time before 1970 stays negative.
  EXPECT_EQ((*mixed)[4].mtime, -100);

  // A cut gzip stream keeps the members before the cut; bytes that are no tar give an empty list.
  const auto cut = arc::scan_archive_from_memory(archive_fixtures::read("truncated.tar.gz"), true);
  ASSERT_TRUE(cut);
  // The members before the cut are kept, at least two; the check allows for where the stream
  // breaks off.
  EXPECT_GE(cut->size(), 2u);
  EXPECT_LT(cut->size(), 4u);
  // Bytes that hold no tar header give success with no members, not an error.
  const auto junk = arc::scan_archive_from_memory("this is not a tar stream at all", true);
  ASSERT_TRUE(junk);
  EXPECT_TRUE(junk->empty());
}

TEST(ArchiveProvider, DosTimesAreLocalTime) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  platform::reset_time_zone();
  // Packs a DOS date: years since 1980 from bit 9, month from bit 5, day in the low five bits;
  // e.g. date(2020, 1, 15) = (40 << 9) | (1 << 5) | 15 = 20527. The time keeps seconds halved, so
  // it has two-second steps.
  const auto date = [](int y, int m, int d) { return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d); };
  const auto time = [](int h, int mi, int s) { return static_cast<std::uint16_t>((h << 11) | (mi << 5) | (s / 2)); };
  // A local time that does not name exactly one instant gives 0: day 0, the hour skipped or
  // repeated when clocks change, or a date that does not exist.
  EXPECT_EQ(arc::dos_time_to_unix(date(2020, 1, 0), time(12, 0, 0)), 0);            // day 0
  // Berlin is UTC+1 in January, so noon local time is 11:00 UTC.
  EXPECT_EQ(arc::dos_time_to_unix(date(2020, 1, 15), time(12, 0, 0)), 1579086000);  // 11:00 UTC
  EXPECT_EQ(arc::dos_time_to_unix(date(2021, 3, 28), time(2, 30, 0)), 0);           // skipped hour
  EXPECT_EQ(arc::dos_time_to_unix(date(2021, 10, 31), time(2, 30, 0)), 0);          // repeated hour
  EXPECT_EQ(arc::dos_time_to_unix(date(2021, 2, 29), time(1, 0, 0)), 0);            // no such day
  // 2020 is a leap year, so 29 February is a real date and gets a time.
  EXPECT_NE(arc::dos_time_to_unix(date(2020, 2, 29), time(1, 0, 0)), 0);
  // TZ is put back as it was, or removed if it was not set, and the zone is reset again, so later
  // tests do not run in Berlin time.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  platform::reset_time_zone();
}

TEST(ArchiveProvider, ReadsMembersByTheirArchivePath) {
  Fixture fx;
  auto p = fx.open("tree.zip");
  // Leading "/", none, and backslashes all name the same member.
  for (const char* path : {"/docs/a.txt", "docs/a.txt", "\\docs\\a.txt"}) {
    auto r = read(*p, path);
    ASSERT_TRUE(r) << path << ": " << r.error();
    EXPECT_EQ(*r, "alpha\n");
  }
  struct Failure {
    const char* path;
    std::string text;
  };
  // Paths are matched exactly: "/DOCS/a.txt" does not match "docs/a.txt", and a path that includes
  // the archive's own location is not trimmed. The error repeats the path as it was asked.
  const Failure failures[] = {
      {"/docs/", "Is a directory"},
      {"/docs", "Is a directory"},  // the folder member "docs/", however its path is written
      {"/DOCS/a.txt", "File not found in archive: /DOCS/a.txt"},
      {"/C:\\/pub/tree.zip/docs/a.txt", "File not found in archive: /C:\\/pub/tree.zip/docs/a.txt"},
  };
  for (const auto& f : failures) {
    auto r = read(*p, f.path);
    ASSERT_FALSE(r) << f.path;
    EXPECT_EQ(r.error(), common::AppError::message(f.text));
  }
  // Seven reads and one parent read: the archive is loaded once and kept by the provider.
  EXPECT_EQ(fx.parent->reads, 1);  // one load serves every operation
}

TEST(ArchiveProvider, ReadFailuresKeepTheirKinds) {
  Fixture fx;
  auto enc = fx.open("encrypted_first.zip");
  // An encrypted member is refused with a message error, while a bad checksum is an I/O error;
  // callers can tell a format limit from damaged data.
  EXPECT_EQ(read(*enc, "open.txt").error(),
            common::AppError::message("unsupported Zip archive: Password required to decrypt file"));
  auto crc = fx.open("bad_crc.zip");
  EXPECT_EQ(read(*crc, "bad_crc.txt").error(), common::AppError::io("Invalid checksum"));
  auto cut = fx.open("truncated.tar.gz");
  // Members that lie before the cut in a truncated stream still read whole; one after it fails
  // with an I/O error.
  auto before = read(*cut, "docs/a.txt");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, std::string(3000, 'A'));
  auto after = read(*cut, "docs/c.txt");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), common::AppError::Kind::Io);

  auto mixed = fx.open("mixed.tar");
  // Twenty letters: the second f.txt member, whose size is 20.
  EXPECT_EQ(*read(*mixed, "f.txt"), "abcdefghijklmnopqrst");  // the last of two members, as extracting leaves it
  EXPECT_EQ(read(*mixed, "link").error(), common::AppError::message("Link target not in the archive: "));
  // A file member whose name ends in "/" reads as a file named "x", as FolderRules lists it.
  EXPECT_EQ(*read(*mixed, "x/"), "file named with slash");
  EXPECT_EQ(read(*mixed, "dir/").error(), common::AppError::message("Is a directory"));

  auto methods = fx.open("methods.zip");
  EXPECT_EQ(read(*methods, "zstd.txt").error(),
            common::AppError::message("unsupported Zip archive: Compression method not supported"));
}

// The callback gets the total size once when a read succeeds, 6 for "gamma\n", and nothing for the
// failed read.
TEST(ArchiveProvider, ProgressIsReportedOnceOnSuccessOnly) {
  Fixture fx;
  auto p = fx.open("tree.zip");
  std::vector<std::uint64_t> calls;
  auto cb = [&calls](std::uint64_t n) { calls.push_back(n); };
  ASSERT_TRUE(read(*p, "/docs/b/c.txt", cb));
  EXPECT_FALSE(read(*p, "/missing", cb));
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{6}));
}

TEST(ArchiveProvider, LoadFailuresAreRetriedAndKeepTheirText) {
  Fixture fx;
  auto p = fx.open("tree.zip");
  // One forced failure: the first load fails and keeps the parent's error.
  fx.parent->fail_next = 1;
  auto first = list(*p, "/");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), common::AppError::io("No such file or directory (os error 2)"));
  // The failure is not kept: this list loads again and succeeds, and the one after it uses the
  // loaded copy, so the parent is read twice in all.
  ASSERT_TRUE(list(*p, "/"));
  ASSERT_TRUE(list(*p, "/docs"));
  EXPECT_EQ(fx.parent->reads, 2);

  struct Bad {
    const char* fixture;
    const char* text;
  };
  // An empty file and a tar named .zip both fail as zip, since the format comes from the name and
  // not the contents.
  for (const Bad& b : {Bad{"empty.zip", "invalid Zip archive: Could not find central directory end"},
                       Bad{"tar_named.zip", "invalid Zip archive: Could not find central directory end"}}) {
    auto q = fx.open(b.fixture);
    auto r = list(*q, "/");
    ASSERT_FALSE(r) << b.fixture;
    EXPECT_EQ(r.error(), common::AppError::message(b.text));
  }
}

// An archive inside an archive inside an archive: each provider's parent is the provider of the
// level above, so any provider can be the parent.
TEST(ArchiveProvider, NestsThroughAnyProvider) {
  Fixture fx;
  auto outer = fx.open("nested.zip");
  auto mid = arc::make_archive_provider("/a/mid.tar.gz", outer);
  auto inner = arc::make_archive_provider("pack/inner.zip", mid);
  auto root = list(*inner, "/");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(names(*root), (std::vector<std::string>{"deep/"}));
  EXPECT_EQ(*read(*inner, "/deep/inner.txt"), "three levels down\n");
  // Opening inner archives leaves the outer provider working.
  EXPECT_EQ(names(*list(*outer, "/")), (std::vector<std::string>{"a/", "top.txt"}));

  auto missing = arc::make_archive_provider("/a/nope.zip", outer);
  // A member that does not exist in the outer archive fails when the inner provider first loads,
  // with the outer archive's not-found text.
  EXPECT_EQ(list(*missing, "/").error(), common::AppError::message("File not found in archive: /a/nope.zip"));
}

// The provider is made over an empty parent and never loads: every change is refused with the same
// message, and the write's progress callback is never called.
TEST(ArchiveProvider, IsReadOnlyAndHasFixedIcons) {
  auto p = arc::make_archive_provider("/none.zip", std::make_shared<MapProvider>());
  const auto ro = common::AppError::message("Archive filesystem is read-only");
  bool called = false;
  EXPECT_EQ(run_sync(p->create_directory("/", "d", std::nullopt)).error(), ro);
  EXPECT_EQ(run_sync(p->delete_entries({"/x"})).error(), ro);
  EXPECT_EQ(run_sync(p->rename_entry("/a", "/b")).error(), ro);
  EXPECT_EQ(run_sync(p->write_file("/a", "data", std::nullopt, [&](std::uint64_t) { called = true; })).error(), ro);
  EXPECT_FALSE(called);
  // The root, however it is spelled, gets the file icon; any other path gets the folder icon.
  for (const char* path : {"", "/", "\\"}) EXPECT_EQ(p->get_icon(path), "/com/zandrel/gtk/file.svg") << path;
  EXPECT_EQ(p->get_icon("/sub"), "/com/zandrel/gtk/folder.svg");
  EXPECT_EQ(run_sync(p->extract_archive("/x")).error(), common::AppError::message("Not implemented"));
  EXPECT_FALSE(p->is_local());
}

TEST(ArchiveProvider, FormatFollowsTheName) {
  // Case does not matter; only .tar, .tar.gz and .tgz count as tar, not .gz alone, .tar.bz2 or a
  // bare "tar".
  for (const char* n : {"a.tar", "A.TAR.GZ", "b.tgz", "/x/c.Tgz"}) EXPECT_TRUE(arc::is_tar_format_from_name(n)) << n;
  for (const char* n : {"a.zip", "a.gz", "a.tar.bz2", "tar", ""}) EXPECT_FALSE(arc::is_tar_format_from_name(n)) << n;
}

TEST(ArchiveDownload, WritesIntoAPrivateFolderAndOpensIt) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folders.
  const auto tmp = std::filesystem::temp_directory_path() / ("archive-dl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  Fixture fx;
  auto p = fx.open("tree.zip");
  std::vector<std::string> opened;
  auto opener = [&opened](const std::string& path) { opened.push_back(path); };

  // Downloading writes a member to a file in a new folder under TMPDIR and passes that file's path
  // to the opener.
  auto a = run_sync(p->download_member("/docs/b/c.txt", opener));
  auto b = run_sync(p->download_member("/docs/b/c.txt", opener));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // The same member downloaded twice lands in two folders, each directly under tmp, with mode
  // 0700.
  EXPECT_NE(*a, *b);  // each download gets its own folder: nothing is overwritten
  EXPECT_EQ(opened, (std::vector<std::string>{*a, *b}));
  const auto file = std::filesystem::path(*a);
  EXPECT_EQ(file.filename(), "c.txt");
  EXPECT_EQ(file.parent_path().parent_path(), tmp);
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // never executable
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "gamma\n");

  // A folder, the root, an empty path, a path that climbs out, or a missing member fails, and the
  // opener is not called, so it still has two paths.
  for (const char* bad : {"/docs/", "/", "", "/docs/..", "/missing.txt"}) {
    EXPECT_FALSE(run_sync(p->download_member(bad, opener))) << bad;
  }
  EXPECT_EQ(opened.size(), 2u);
  ::unsetenv("TMPDIR");
  std::filesystem::remove_all(tmp);
}

namespace {

// A parent that also tells sizes and times, so its archives are shared through the cache.
class StampedProvider : public MapProvider, public rpc::RangedRead {
 public:
  // The time every file reports unless `times` has its own; raising it makes every archive look
  // changed.
  std::int64_t time = 1;
  std::map<std::string, std::int64_t> times;  // a file's own time, where set
  // Sizes and ranges come straight from the stored bytes, which lets the parent serve reads in
  // parts.
  Task<Result<std::uint64_t>> file_size(std::string path) override { co_return files.at(path).size(); }
  Task<Result<rpc::Bytes>> read_range(std::string path, std::uint64_t offset, std::uint64_t length) override {
    co_return files.at(path).substr(offset, length);
  }
  Task<Result<rpc::FileStamp>> file_stamp(std::string path) override {
    auto it = files.find(path);
    if (it == files.end()) co_return common::fail(common::AppError::io("No such file or directory (os error 2)"));
    const auto own = times.find(path);
    // The stamp is the file's size and its time, and the cache uses it to tell one version of an
    // archive from another.
    co_return rpc::FileStamp{it->second.size(), own == times.end() ? time : own->second};
  }
};

// A tar header for a regular file of `size` bytes.
std::string tar_header(const std::string& name, std::uint64_t size) {
  // Fills a ustar header at its fixed offsets: name at 0, mode at 100, size at 124 as eleven octal
  // digits, time at 136, type '0' for a regular file at 156, magic at 257.
  char h[512] = {};
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 100, 8, "%07o", 0644);
  // Eleven octal digits hold sizes below 8 GiB; the 64 MiB used below is 0400000000 in octal.
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  // The checksum is the sum of all 512 bytes with its own eight bytes counted as spaces; it is
  // then written as six octal digits and a NUL, and the last space stays.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  return std::string(h, 512);
}

// A tar.gz holding `zeros` bytes of zeros, then "after.txt"; compressed as it is made, never held whole.
std::string gzip_tar_of_zeros(std::uint64_t zeros) {
  z_stream zs{};
  // Level 1 compresses fast; window bits of 16 + MAX_WBITS make zlib write a gzip wrapper rather
  // than a bare zlib stream.
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // Calls deflate until a pass leaves room in the buffer, or, when finishing, until all input is
  // taken; each pass appends what it produced to `out`.
  auto feed = [&](const std::string& piece, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(piece.size());
    char buf[1 << 16];
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && zs.avail_in > 0));
  };
  feed(tar_header("zeros", zeros), Z_NO_FLUSH);
  // One megabyte of zeros is fed again and again, so only the compressed result grows.
  const std::string block(1 << 20, '\0');
  for (std::uint64_t left = zeros; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, block.size());
    feed(block.substr(0, n), Z_NO_FLUSH);
    left -= n;
  }
  // Pads the zeros to a whole 512-byte block: 1000 zeros need (512 - 488) % 512 = 24 more, a
  // multiple of 512 needs none.
  feed(std::string((512 - zeros % 512) % 512, '\0'), Z_NO_FLUSH);
  // The last member is a header, "tail" and 508 zeros, one full block, then two empty blocks to
  // end the archive, with Z_FINISH to close the gzip stream.
  feed(tar_header("after.txt", 4) + "tail" + std::string(508, '\0') + std::string(1024, '\0'), Z_FINISH);
  deflateEnd(&zs);
  return out;
}

}  // namespace

namespace {

// Runs a shell command in `dir`; false when it fails.
bool sh(const std::filesystem::path& dir, const std::string& command) {
  // The folder is quoted in single quotes and all output is discarded; only the exit status
  // counts.
  return std::system(("cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Archives made by tar itself: every member reads what `tar -x` leaves under its name.
TEST(ArchiveProvider, TarLinksAndRepeatedNamesReadAsExtractingLeavesThem) {
  namespace sfs = std::filesystem;
  // Any folder left by an earlier run is removed first, so old files cannot end up in the
  // archives.
  const auto dir = sfs::temp_directory_path() / ("archive-tar-" + std::to_string(::getpid()));
  sfs::remove_all(dir);
  sfs::create_directories(dir / "src" / "sub");
  const auto src = dir / "src";
  std::ofstream(src / "a.txt") << "alpha content\n";
  std::ofstream(src / "sub" / "u.txt") << "old content\n";  // 12 bytes
  // Builds every kind of link: a hard link, links to a file, up a folder, to another link, out of
  // the tree, to an absolute path, to nothing, to a folder, in a loop, and a FIFO.
  ASSERT_TRUE(sh(src,
                 "ln a.txt hard.txt && ln -s a.txt soft.txt && ln -s ../a.txt sub/up.txt && "
                 "ln -s soft.txt chain.txt && ln -s ../outside.txt sub/escape.txt && ln -s /etc/hostname abs.txt && "
                 "ln -s missing.txt dangling.txt && ln -s sub folder.txt && ln -s loop1 loop2 && ln -s loop2 loop1 && "
                 "mkfifo pipe"));
  // plain.tar takes sub whole, so sub/up.txt and sub/escape.txt go in; packed.tgz names its
  // members with "./".
  ASSERT_TRUE(sh(src,
                 "tar -cf ../plain.tar a.txt hard.txt soft.txt sub chain.txt abs.txt dangling.txt folder.txt "
                 "loop1 loop2 pipe"));
  ASSERT_TRUE(sh(src, "tar -czf ../packed.tgz ./a.txt ./hard.txt ./soft.txt ./sub ./chain.txt"));
  // A newer u.txt appended: extracting leaves the last one.
  std::ofstream(src / "sub" / "u.txt", std::ios::trunc) << "new content, longer than before!\n";  // 33 bytes
  // Appending keeps the first sub/u.txt in the archive and adds the new one after it.
  ASSERT_TRUE(sh(src, "tar -rf ../plain.tar sub/u.txt"));
  const auto out = dir / "out";
  sfs::create_directories(out);
  // Real extraction gives the files each read is compared with.
  ASSERT_TRUE(sh(out, "tar -xf ../plain.tar"));

  Fixture fx;
  for (const char* name : {"plain.tar", "packed.tgz"}) {
    fx.parent->files[std::string("/in/") + name] = slurp(dir / name);
    auto p = arc::make_archive_provider(std::string("/in/") + name, fx.parent);
    const bool dotted = std::string(name) == "packed.tgz";  // members stored as "./a.txt"
    const std::string at = dotted ? "./" : "";
    // "/." names the root, just as "/./d/" names "d" in FolderRules.
    auto root = list(*p, dotted ? "/." : "/");
    ASSERT_TRUE(root) << name << ": " << root.error();
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& e : *root) sizes[e.name] = e.size;
    for (const char* file : {"a.txt", "hard.txt", "soft.txt", "chain.txt"}) {
      // 14 is the length of "alpha content\n": links and hard links list with the size of the file
      // they read as.
      EXPECT_EQ(sizes[file], 14u) << name << " " << file;
      auto got = read(*p, at + file);
      ASSERT_TRUE(got) << name << " " << file << ": " << got.error();
      EXPECT_EQ(*got, "alpha content\n") << name << " " << file;
      EXPECT_EQ(run_sync(p->file_stamp(at + file)).value().size, 14u) << name << " " << file;
    }
    EXPECT_EQ(*read(*p, at + "sub/up.txt"), "alpha content\n") << name;
  }

  // The appended member is the one listed and read, whole and streamed.
  auto p = arc::make_archive_provider("/in/plain.tar", fx.parent);
  const auto sub = list(*p, "/sub");
  ASSERT_TRUE(sub);
  // Only the appended u.txt is listed, with its 33 bytes.
  for (const auto& e : *sub)
    if (e.name == "u.txt") EXPECT_EQ(e.size, 33u);
  EXPECT_EQ(*read(*p, "sub/u.txt"), slurp(out / "sub" / "u.txt"));
  EXPECT_EQ(run_sync(p->file_stamp("sub/u.txt")).value().size, 33u);
  // The stream hands out pieces until an empty piece marks the end.
  auto stream = run_sync(p->open_stream("sub/u.txt", 0));
  ASSERT_TRUE(stream && *stream);
  std::string streamed;
  for (;;) {
    auto piece = run_sync((*stream)->next());
    ASSERT_TRUE(piece) << piece.error();
    if (piece->empty()) break;
    streamed += *piece;
  }
  EXPECT_EQ(streamed, "new content, longer than before!\n");
  EXPECT_EQ(*read(*p, "hard.txt"), slurp(out / "hard.txt"));

  // What names nothing in the archive, or no file, is refused, never read as an empty file.
  struct Refused {
    const char* path;
    std::string text;
  };
  const Refused refused[] = {
      {"sub/escape.txt", "Link target not in the archive: ../outside.txt"},
      {"abs.txt", "Link target not in the archive: /etc/hostname"},
      {"dangling.txt", "Link target not in the archive: missing.txt"},
      {"folder.txt", "Is a directory"},
      {"loop1", "Too many levels of symbolic links"},
      {"pipe", "Not a regular file"},
  };
  // Reading whole, asking for the stamp and opening a stream each give the same error for each
  // path.
  for (const auto& r : refused) {
    EXPECT_EQ(read(*p, r.path).error(), common::AppError::message(r.text)) << r.path;
    EXPECT_EQ(run_sync(p->file_stamp(r.path)).error(), common::AppError::message(r.text)) << r.path;
    EXPECT_EQ(run_sync(p->open_stream(r.path, 0)).error(), common::AppError::message(r.text)) << r.path;
  }
  // A link lists as the file it reads as, and is never entered as an empty folder, whatever it names.
  for (const char* link : {"/folder.txt", "/soft.txt", "/hard.txt", "/dangling.txt", "/sub/up.txt"}) {
    auto entered = list(*p, link);
    ASSERT_FALSE(entered) << link;
    EXPECT_EQ(entered.error(), common::AppError::message("Not a folder: a link inside an archive is not entered"));
  }
  // u.txt lists once despite its two members, and links list next to it.
  EXPECT_EQ(names(*list(*p, "/sub")), (std::vector<std::string>{"escape.txt", "u.txt", "up.txt"}));
  // The same rules without a loaded list.
  const auto bytes = slurp(dir / "plain.tar");
  EXPECT_EQ(*arc::read_file_from_archive_memory(bytes, "/hard.txt", true), "alpha content\n");
  EXPECT_EQ(*arc::read_file_from_archive_memory(bytes, "sub/u.txt", true), "new content, longer than before!\n");
  EXPECT_FALSE(arc::read_file_from_archive_memory(bytes, "pipe", true));
  sfs::remove_all(dir);
}

TEST(ArchiveRangedRead, SizesComeFromTheDirectoryAndReadsStopAtTheWindow) {
  Fixture fx;
  // 64 MiB of zeros, which compress to a small tar.gz.
  const std::uint64_t big = std::uint64_t{64} << 20;
  fx.parent->files["/in/bomb.tar.gz"] = gzip_tar_of_zeros(big);
  auto p = arc::make_archive_provider("/in/bomb.tar.gz", fx.parent);
  // The size comes from the member's header, as the test name says.
  EXPECT_EQ(run_sync(p->file_size("/zeros")).value(), big);
  EXPECT_EQ(run_sync(p->read_range("/zeros", 1000, 5)).value(), std::string(5, '\0'));
  // A range past the end is cut short: from offset 1 of "tail" only "ail" remains.
  EXPECT_EQ(run_sync(p->read_range("/after.txt", 1, 100)).value(), "ail");
  EXPECT_EQ(run_sync(p->read_range("/after.txt", 0, 0)).value(), "");
  EXPECT_EQ(run_sync(p->file_size("/missing.txt")).error(),
            common::AppError::message("File not found in archive: /missing.txt"));

  // The zip read through a parent that only serves whole files still answers sizes and ranges.
  auto zip = fx.open("tree.zip");
  EXPECT_EQ(run_sync(zip->file_size("/docs/a.txt")).value(), 6u);
  EXPECT_EQ(run_sync(zip->read_range("/docs/a.txt", 2, 2)).value(), "ph");
  EXPECT_EQ(run_sync(zip->file_size("/docs/")).error(), common::AppError::message("Is a directory"));
}

// Every lookup asks with the file's present size and time, so the copies of an archive that changed can
// never be read again: they go as the new version is read, and the other archives stay.
TEST(ArchiveCache, AnArchiveThatChangedKeepsOneCopy) {
  auto& cache = arc::ArchiveCache::instance();
  // The cache is one object for the whole process, so it is cleared before and after.
  cache.clear();
  auto parent = std::make_shared<StampedProvider>();
  parent->files["/t.zip"] = archive_fixtures::read("tree.zip");
  parent->files["/other.zip"] = archive_fixtures::read("tree.zip");
  auto changing = arc::make_archive_provider("/t.zip", parent);
  auto other = arc::make_archive_provider("/other.zip", parent);
  ASSERT_TRUE(list(*other, "/"));
  auto first = run_sync(changing->ensure_loaded());
  ASSERT_TRUE(first);
  // A weak pointer watches the first version's bytes, and clearing `first` drops the test's own
  // hold, so only the cache can keep them.
  const std::weak_ptr<const std::string> first_bytes = first->bytes;
  first = {};
  const auto held = cache.held_bytes();
  for (std::int64_t time = 2; time <= 5; ++time) {
    parent->times["/t.zip"] = time;  // the same size, another time: another version
    ASSERT_TRUE(list(*changing, "/docs"));
    // Both archives are tree.zip, so each new version is the same size; an unchanged total shows
    // the old copy was dropped, not kept next to the new one.
    EXPECT_EQ(cache.held_bytes(), held) << "after version " << time;
  }
  // 6 = the two first loads plus one for each of the four new times.
  EXPECT_EQ(parent->reads, 6);  // both archives once, then each new version
  EXPECT_TRUE(first_bytes.expired()) << "the first version is still held";
  ASSERT_TRUE(list(*other, "/"));
  // The unchanged archive is still served from the cache.
  EXPECT_EQ(parent->reads, 6) << "the other archive was read again";
  cache.clear();
}

TEST(ArchiveCache, OneCopyServesEveryProviderOfTheSameArchiveUntilItChanges) {
  auto& cache = arc::ArchiveCache::instance();
  cache.clear();
  auto parent = std::make_shared<StampedProvider>();
  parent->files["/t.zip"] = archive_fixtures::read("tree.zip");
  auto first = arc::make_archive_provider("/t.zip", parent);
  auto second = arc::make_archive_provider("/t.zip", parent);
  ASSERT_TRUE(list(*first, "/"));
  ASSERT_TRUE(read(*second, "/docs/a.txt"));
  // Two providers for one path share the cached copy, so the parent is read once.
  EXPECT_EQ(parent->reads, 1);
  EXPECT_GT(cache.held_bytes(), 0u);

  parent->time = 2;  // changed on disk: read again
  ASSERT_TRUE(list(*first, "/"));
  EXPECT_EQ(parent->reads, 2);

  // Evicted data is read again on demand; the providers hold none of it.
  cache.set_limit(0);
  EXPECT_EQ(cache.held_bytes(), 0u);
  EXPECT_EQ(*read(*first, "/docs/a.txt"), "alpha\n");
  EXPECT_EQ(parent->reads, 3);
  cache.set_limit(arc::ArchiveCache::kDefaultLimit);
  cache.clear();
}
