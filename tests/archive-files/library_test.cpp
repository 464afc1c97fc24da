/*
 * Tests the archive library end to end against fixture archives. It checks how names are
 * classified and split into archive and inner path, and checks listings and member reads together
 * with their exact error texts. Extraction and creation run in a scratch folder made fresh for
 * each test. The Scratch fixture gives each test a new root with a sibling OUTSIDE folder, and its
 * outside() helper shows that an extraction wrote nothing beyond its destination. Created archives
 * are read back first by Python's zipfile and tarfile modules through python(), so a reader other
 * than this library checks them, and then by the library's own reader.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "archive-files/library.hpp"
#include "client-archives/fixture_path.hpp"

namespace ca = client_archives;
namespace fs = std::filesystem;

namespace {

// Full path of a named archive in the shared fixture folder, as the string that the library calls
// take.
std::string fixture(const std::string& name) { return (archive_fixtures::dir() / name).string(); }

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so a missing
// result fails the comparison instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed before the next line reads it.
void spit(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// A scratch folder per test: work/ holds the extraction destination and a sibling OUTSIDE.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and different tests apart, and
    // remove_all clears whatever an earlier aborted run left behind.
    root_ = fs::temp_directory_path() / ("archive-lib-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "OUTSIDE");
  }
  void TearDown() override {
    // Owner rights are added back to every entry before removal, so that entries an extraction
    // left without owner rights can still be deleted. The error_code overloads keep teardown from
    // throwing.
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(root_, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  // Every path under the scratch root outside `dest`, relative to the root.
  std::set<std::string> outside(const fs::path& dest) const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      const auto rel = e.path().lexically_relative(root_).string();
      // Example: with dest at root_/work/dest, d is work/dest, so work/dest and work/dest/x are
      // skipped while work itself and OUTSIDE are reported. That is why a clean extraction yields
      // {OUTSIDE, work}.
      const auto d = dest.lexically_relative(root_).string();
      if (rel != d && !rel.starts_with(d + "/")) out.insert(rel);
    }
    return out;
  }
  fs::path root_;
};

// Runs python3 over a script with the archive path as argv[1]; yields its standard output.
std::string python(const std::string& script, const std::string& arg) {
  // The script goes through a temporary file named by process id and is removed afterwards. The
  // archive path is passed inside single quotes, so it must contain no quote.
  const auto py = fs::temp_directory_path() / ("archive-lib-py-" + std::to_string(::getpid()) + ".py");
  spit(py, script);
  const std::string cmd = "python3 " + py.string() + " '" + arg + "'";
  std::string out;
  // Only standard output is collected. If popen fails or Python stops with an error, the expected
  // lines are missing and the find checks fail.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(py);
  return out;
}

}  // namespace

// Suffixes match regardless of case. A bare .gz is neither gzip nor tar here, while .tgz counts as
// both.
TEST(ArchiveNames, FormatTestsByName) {
  for (const char* n : {"a.TAR.GZ", "b.tgz", "c.TGZ"}) EXPECT_TRUE(ca::is_gzip(n)) << n;
  for (const char* n : {"d.tar", "e.gz"}) EXPECT_FALSE(ca::is_gzip(n)) << n;
  for (const char* n : {"a.TAR.GZ", "b.tgz", "d.tar"}) EXPECT_TRUE(ca::is_tar_format(n)) << n;
  for (const char* n : {"e.gz", "f.zip"}) EXPECT_FALSE(ca::is_tar_format(n)) << n;
}

TEST(ArchiveNames, ParseArchivePath) {
  using P = std::optional<std::pair<std::string, std::string>>;
  // The split happens at the first archive segment found, with tar tried before zip. A backslash
  // and a doubled slash both act as separators, and a name that only starts like an archive suffix
  // does not count.
  const std::pair<const char*, P> cases[] = {
      {"docs/a.zip/sub/f.txt", P({"docs/a.zip", "sub/f.txt"})},
      {"x.tar.gz", P({"x.tar.gz", ""})},
      {"A.ZIP\\b", P({"A.ZIP", "b"})},
      {"a.zip//b", P({"a.zip", "b"})},
      {"a.zip/b.tar/c", P({"a.zip/b.tar", "c"})},  // tar is tried before zip
      {"a.tar/b.zip/c", P({"a.tar", "b.zip/c"})},
      {"archive.zipped/x.zip/y", std::nullopt},  // only the first occurrence counts
      {"notes.txt", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ca::parse_archive_path(in), want) << in;
}

TEST(ArchiveInspect, ListsFoldersAndFirstFiles) {
  using L = ca::DirectoryListing;
  struct Case {
    const char* archive;
    const char* folder;
    L want;
  };
  // A folder may be given as empty, as a slash or with backslashes. A folder that does not exist
  // lists as empty rather than as an error, and a link shows with size 0.
  const Case cases[] = {
      {"dotted.tar", "", L{{".", "docs"}, {}}},
      {"dotted.tar", "docs", L{{}, {{"b.txt", 2}}}},
      {"order.zip", "/", L{{"a"}, {{"A.txt", 2}, {"b.txt", 1}}}},
      {"mixed.tar", "", L{{"deep", "dir", "x"}, {{"f.txt", 10}, {"link", 0}, {"old.txt", 12}}}},
      {"tree.tar.gz", "\\docs\\", L{{}, {{"a.txt", 3000}, {"b.txt", 60000}, {"c.txt", 100}}}},
      {"tree.zip", "nowhere", L{}},
  };
  for (const auto& c : cases) {
    auto got = ca::list_archive_directory(fixture(c.archive), c.folder);
    ASSERT_TRUE(got) << c.archive << ": " << got.error();
    EXPECT_EQ(got->folders, c.want.folders) << c.archive << " " << c.folder;
    EXPECT_EQ(got->files, c.want.files) << c.archive << " " << c.folder;
    // The tar half answers alone for tar archives, the same way.
    if (ca::is_tar_format(c.archive)) {
      auto tar = ca::list_tar_directory(fixture(c.archive), c.folder);
      ASSERT_TRUE(tar) << c.archive << ": " << tar.error();
      EXPECT_EQ(*tar, *got) << c.archive << " " << c.folder;
    }
  }
}

TEST(ArchiveInspect, ReadsAndFailsWithReaderTexts) {
  EXPECT_EQ(*ca::read_archive_file(fixture("mixed.tar"), "f.txt"), "0123456789");
  EXPECT_EQ(*ca::read_archive_file(fixture("tree.zip"), "\\docs\\a.txt"), "alpha\n");
  EXPECT_EQ(*ca::read_archive_file(fixture("encrypted_middle.zip"), "before.txt"), "before\n");
  struct Failure {
    const char* archive;
    const char* member;
    std::string text;
  };
  // These texts reach the user, so they are compared exactly. A trailing slash names a folder, a
  // name without one is looked up as a file, and a .tgz name does not make a file gzip.
  const Failure failures[] = {
      {"tree.zip", "docs/", "Is a directory"},
      {"tree.zip", "docs", "File not found in archive: docs"},
      {"encrypted_middle.zip", "open.txt", "unsupported Zip archive: Password required to decrypt file"},
      {"plain_named.tgz", "docs/a.txt", "corrupt gzip stream: incorrect header check"},
      {"missing.zip", "a", "No such file or directory (os error 2)"},
      {"empty.zip", "a", "invalid Zip archive: Could not find central directory end"},
  };
  for (const auto& f : failures) {
    auto r = ca::read_archive_file(fixture(f.archive), f.member);
    ASSERT_FALSE(r) << f.archive << " " << f.member;
    EXPECT_EQ(r.error(), f.text);
  }
  // The member before the encrypted one reads fine, but listing has to go through every entry, so
  // the whole listing fails.
  auto listing = ca::list_archive_directory(fixture("encrypted_middle.zip"), "");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), "unsupported Zip archive: Password required to decrypt file");
  EXPECT_EQ(ca::list_archive_directory(fixture("plain_named.tgz"), "").error(),
            "corrupt gzip stream: incorrect header check");
}

TEST_F(Scratch, TarExtractionStaysInsideAndAppliesOnlyPlainBits) {
  const auto dest = root_ / "work" / "dest";
  // Expected result: the abs, drive and dot members land under dest, and evil.txt is written
  // nowhere. Only plain permission bits and the mtime are applied, so ro.txt loses owner write
  // while rw.txt keeps it along with its recorded mtime.
  auto r = ca::extract_tar(fixture("hostile.tar"), dest.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(outside(dest), (std::set<std::string>{"OUTSIDE", "work"}));
  EXPECT_FALSE(fs::exists(root_ / "work" / "evil.txt"));
  EXPECT_FALSE(fs::exists(dest / "evil.txt"));
  EXPECT_EQ(slurp(dest / "abs" / "x.txt"), "abs");
  EXPECT_EQ(slurp(dest / "drive" / "y.txt"), "drive");
  EXPECT_EQ(slurp(dest / "dot" / "z.txt"), "dot");
  EXPECT_EQ(fs::status(dest / "ro.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_NE(fs::status(dest / "rw.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  struct stat st {};
  ASSERT_EQ(::stat((dest / "rw.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);
  // FIFOs and device nodes are skipped entirely. symlink_status is used so that an entry counts as
  // existing even when it is a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "fifo")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "dev")));
  EXPECT_EQ(slurp(dest / "hard.txt"), "writable");                      // a link to a file of this extraction
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "hard_out.txt")));  // never to one outside
  EXPECT_TRUE(fs::is_symlink(dest / "link_out"));                       // created, never followed
}

TEST_F(Scratch, NoLinkIsFollowedDuringExtraction) {
  // A link in the archive, then a member through it.
  const auto dest = root_ / "dest";
  // The archive first creates the link named escape and then holds a member under it. Extraction
  // stops at that member, and the link it left behind is what later shows up as dest/escape in
  // outside().
  auto r = ca::extract_tar(fixture("through_link.tar"), dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing to extract through the symbolic link \"escape\"");
  EXPECT_TRUE(fs::is_empty(root_ / "OUTSIDE"));

  // Links already in the destination: a folder link stops the extraction, a file link is replaced.
  const auto dest2 = root_ / "dest2";
  fs::create_directories(dest2);
  spit(root_ / "OUTSIDE" / "victim.txt", "untouched");
  fs::create_directory_symlink(root_ / "OUTSIDE", dest2 / "docs");
  // A folder link named docs that already sits in the destination makes the tar extraction fail,
  // instead of the extraction writing into OUTSIDE through the link.
  EXPECT_FALSE(ca::extract_tar(fixture("tree.tar.gz"), dest2.string()));
  fs::remove(dest2 / "docs");
  fs::create_symlink(root_ / "OUTSIDE" / "victim.txt", dest2 / "readme");
  // The link named readme is removed and a regular file written in its place, and the link's
  // target stays unchanged.
  ASSERT_TRUE(ca::extract_zip(fixture("tree.zip"), dest2.string()));
  EXPECT_FALSE(fs::is_symlink(dest2 / "readme"));
  EXPECT_EQ(slurp(dest2 / "readme"), "read me\n");
  EXPECT_EQ(slurp(root_ / "OUTSIDE" / "victim.txt"), "untouched");
  EXPECT_EQ(outside(dest2), (std::set<std::string>{"OUTSIDE", "OUTSIDE/victim.txt", "dest", "dest/escape"}));
}

TEST_F(Scratch, ZipExtractionSkipsRefusedNamesAndReplacesFiles) {
  const auto dest = root_ / "work" / "dest";
  fs::create_directories(dest);
  // The existing content is longer than the member's, so reading back exactly "fine" shows that
  // the file is replaced and not overwritten in place.
  spit(dest / "fine.txt", "old content that is longer");
  auto r = ca::extract_zip(fixture("hostile.zip"), dest.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(outside(dest), (std::set<std::string>{"OUTSIDE", "work"}));
  std::set<std::string> inside;
  for (auto& e : fs::recursive_directory_iterator(dest)) inside.insert(e.path().lexically_relative(dest).string());
  // Only these three entries exist afterwards. Every refused name in the fixture is skipped
  // without failing the extraction.
  EXPECT_EQ(inside, (std::set<std::string>{"fine.txt", "sub", "sub/deep.txt"}));
  EXPECT_EQ(slurp(dest / "fine.txt"), "fine");

  // An encrypted member stops the extraction; the members before it are written.
  const auto dest2 = root_ / "enc";
  // Unlike the listing, extraction goes member by member: members are written until the encrypted
  // one fails.
  auto e = ca::extract_zip(fixture("encrypted_middle.zip"), dest2.string());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "unsupported Zip archive: Password required to decrypt file");
  EXPECT_EQ(slurp(dest2 / "before.txt"), "before\n");
  EXPECT_FALSE(fs::exists(dest2 / "open.txt"));
}

TEST_F(Scratch, CreatedArchivesReadWithIndependentTools) {
  const auto proj = root_ / "work" / "proj";
  fs::create_directories(proj / "src");
  spit(proj / "src" / "main.txt", std::string(5000, 'm'));
  // A 150-character name does not fit the plain 100-byte tar name field, so both writers are
  // checked on a name that long.
  const std::string long_name(150, 'L');
  spit(proj / long_name, "long");
  ::mkfifo((proj / "pipe").c_str(), 0644);  // never opened: it would block

  const auto zip = root_ / "out.zip";
  ASSERT_TRUE(ca::compress_zip(proj.string(), zip.string()));
  // Each printed line holds the name, the compression method and the Unix mode taken from the high
  // half of external_attr. Folders are expected stored (0) with 040755, files deflated (8) with
  // 0100755, and the FIFO absent.
  const auto zlist = python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, oct(i.external_attr >> 16))\n",
      zip.string());
  EXPECT_NE(zlist.find("proj/ 0 0o40755\n"), std::string::npos) << zlist;
  EXPECT_NE(zlist.find("proj/src/ 0 0o40755\n"), std::string::npos) << zlist;
  EXPECT_NE(zlist.find("proj/src/main.txt 8 0o100755\n"), std::string::npos) << zlist;
  EXPECT_NE(zlist.find("proj/" + long_name + " 8"), std::string::npos) << zlist;
  EXPECT_EQ(zlist.find("pipe"), std::string::npos) << zlist;
  EXPECT_LT(zlist.find("proj/src/ "), zlist.find("proj/src/main.txt"));  // a folder before its content

  const auto tgz = root_ / "notes.tgz";
  spit(root_ / "notes.txt", "my notes\n");
  ASSERT_TRUE(ca::compress_tar((root_ / "notes.txt").string(), tgz.string()));
  const std::string gz = slurp(tgz);
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));  // gzip, no name, comment or extra
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));                // no time
  EXPECT_EQ(python("import sys, tarfile\n"
                   "t = tarfile.open(sys.argv[1])\n"
                   "for m in t: print(m.name, t.extractfile(m).read().decode(), end='')\n",
                   tgz.string()),
            "notes.txt my notes\n");

  const auto tar = root_ / "tree.tar";
  ASSERT_TRUE(ca::compress_tar(proj.string(), tar.string()));
  // An output name without a gzip suffix gives a plain tar, so its first bytes must not be the
  // gzip magic.
  EXPECT_NE(slurp(tar).substr(0, 2), "\x1f\x8b");
  // tarfile prints the type character: 5 for a folder, which has size 0, and 0 for a regular file
  // with its byte count.
  const auto tlist =
      python("import sys, tarfile\nfor m in tarfile.open(sys.argv[1]): print(m.name, m.type.decode(), m.size)\n",
             tar.string());
  EXPECT_NE(tlist.find("proj 5 0\n"), std::string::npos) << tlist;
  EXPECT_NE(tlist.find("proj/src/main.txt 0 5000\n"), std::string::npos) << tlist;
  EXPECT_NE(tlist.find("proj/" + long_name + " 0 4\n"), std::string::npos) << tlist;

  // Our own reader agrees with what was written.
  EXPECT_EQ(*ca::read_archive_file(tar.string(), "proj/src/main.txt"), std::string(5000, 'm'));
  EXPECT_EQ(*ca::read_archive_file(zip.string(), "proj/" + long_name), "long");
}

TEST_F(Scratch, CreationEdgeCases) {
  // An archive written inside the folder it archives does not contain itself.
  const auto proj = root_ / "proj";
  fs::create_directories(proj);
  spit(proj / "a.txt", "a");
  // self.tar is created inside proj while proj is being read. The listing shows only a.txt of one
  // byte, so the archive did not include itself.
  ASSERT_TRUE(ca::compress_tar(proj.string(), (proj / "self.tar").string()));
  auto listing = ca::list_archive_directory((proj / "self.tar").string(), "proj");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->files, (std::vector<std::pair<std::string, std::uint64_t>>{{"a.txt", 1}}));

  // A source that does not exist: the archive file is created, then the failure is reported.
  const auto out = root_ / "none.zip";
  // The output already exists when the error is returned, which the check after it relies on.
  auto r = ca::compress_zip((root_ / "missing").string(), out.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(out));

  // Names that are not UTF-8 cannot go into a zip.
  const auto odd = root_ / "odd";
  fs::create_directories(odd);
  spit(odd / "\xff.txt", "x");
  EXPECT_EQ(ca::compress_zip(odd.string(), (root_ / "odd.zip").string()).error(), "Invalid path encoding");

  // Round trip through our own extraction: content and folder layout survive.
  ASSERT_TRUE(ca::compress_zip(proj.string(), (root_ / "rt.zip").string()));
  // The archived folder itself becomes the top entry, so a.txt comes back under rt/proj.
  ASSERT_TRUE(ca::extract_zip((root_ / "rt.zip").string(), (root_ / "rt").string()));
  EXPECT_EQ(slurp(root_ / "rt" / "proj" / "a.txt"), "a");
}
