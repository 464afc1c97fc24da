/*
 * Checks the FTP listing parser on single lines and whole replies. Unix "ls -l" lines and DOS
 * lines become folders, files and links, with the name taken as the rest of the line after one
 * separator. Dot entries and names holding a "/" anywhere but a folder's trailing mark are
 * dropped, and bytes that are not UTF-8 are kept. Sizes that are not plain unsigned decimal become
 * 0. listing_names gives the names a recursive delete walks, with links counted as files.
 */
#include <gtest/gtest.h>

#include "functions/ftp/ftp_listing.hpp"

namespace zandrel_functions::fs_ftp {
namespace {

// Expected result of one line; links defaults to empty because most cases have none.
struct LineCase {
  const char* line;
  std::vector<FtpFolder> folders;
  std::vector<FtpFile> files;
  std::vector<FtpLink> links = {};
};

// A line that does not have the shape of a Unix entry is read as a DOS line: two date tokens, a
// size token that gives 0 when not a number, and the rest as a file name. The owner-less
// "drwxr-xr-x" line and the "crw" line show this, as does "<dir>", which only matches in capitals.
TEST(FtpListing, FieldsByTokenPositionAndTheNameAsWritten) {
  const std::vector<LineCase> cases = {
      {"total 12", {}, {}},
      {"", {}, {}},
      {"   ", {}, {}},
      {"drwxr-xr-x 2 owner group 4096 Jan 5 12:34 My Docs", {{"My Docs", "Jan 5 12:34"}}, {}},
      {"-rw-r--r-- 1 owner group 1234 Mar 10 2023 notes.txt", {}, {{"notes.txt", 1234, "Mar 10 2023"}}},
      {"-rw-r--r--   1 owner  group    1234 Mar 10  2023 notes.txt", {}, {{"notes.txt", 1234, "Mar 10 2023"}}},
      // The name is the rest of the line after one separator: runs of blanks, blanks at either end and
      // tabs are part of it.
      {"-rw-r--r-- 1 owner group 10 Jan 5 12:34 a    b  ", {}, {{"a    b  ", 10, "Jan 5 12:34"}}},
      {"-rw-r--r-- 1 owner group 10 Jan 5 12:34  lead", {}, {{" lead", 10, "Jan 5 12:34"}}},
      {"-rw-r--r-- 1 owner group 10 Jan 5 12:34 tab\tname", {}, {{"tab\tname", 10, "Jan 5 12:34"}}},
      {"\t-rw-r--r--\t1 o g 3 Jan 5 12:34 tabbed\t", {}, {{"tabbed\t", 3, "Jan 5 12:34"}}},
      {"-rw-r--r-- 1 o g 3 Jan 5 12:34 x\xc2\xa0y\xe3\x80\x80z", {}, {{"x\xc2\xa0y\xe3\x80\x80z", 3, "Jan 5 12:34"}}},
      {"drwxr-xr-x 2 owner group 4096 Jan 5 12:34 .", {}, {}},
      {"drwxr-xr-x 2 owner group 4096 Jan 5 12:34 ..", {}, {}},
      {"-rw-r--r-- 1 owner group 7 Jan 5 12:34 ..", {}, {}},
      // A link lists under its own name, the text before " -> ".
      {"lrwxrwxrwx 1 owner group 7 Jan 5 12:34 link -> target", {}, {}, {{"link", 7, "Jan 5 12:34"}}},
      {"lrwxrwxrwx 1 owner group 7 Jan 5 12:34 my link -> ../a -> b", {}, {}, {{"my link", 7, "Jan 5 12:34"}}},
      {"lrwxrwxrwx 1 owner group 7 Jan 5 12:34 .. -> /", {}, {}},
      {"drwxr-xr-x 2 owner 4096 Jan 5 12:34 dir", {}, {{"4096 Jan 5 12:34 dir", 0, "drwxr-xr-x 2"}}},
      {"crw-r--r-- 1 o g 5 Jan 5 12:34 dev", {}, {{"g 5 Jan 5 12:34 dev", 0, "crw-r--r-- 1"}}},
      // DOS: the name after one blank behind a size, after the padding behind <DIR>.
      {"01-05-23  12:34PM  <DIR>  Projects", {{"Projects", "01-05-23 12:34PM"}}, {}},
      {"01-05-23  12:34PM       <DIR>          My Projects ", {{"My Projects ", "01-05-23 12:34PM"}}, {}},
      {"01-05-23 12:34PM <DIR> ..", {}, {}},
      {"01-05-23 12:34PM 5120 report final.doc", {}, {{"report final.doc", 5120, "01-05-23 12:34PM"}}},
      {"01-05-23 12:34PM                 5120  two  blanks", {}, {{" two  blanks", 5120, "01-05-23 12:34PM"}}},
      {"01-05-23 12:34PM <dir> x", {}, {{"x", 0, "01-05-23 12:34PM"}}},
      {"01-05-23 12:34PM 5 .", {}, {}},
      {"01-05-23 12:34PM 5 ..", {}, {}},
      {"-rw-r--r-- 1 o g -1 Jan 5 12:34 neg", {}, {{"neg", 0, "Jan 5 12:34"}}},
      {"-rw-r--r-- 1 o g 12a Jan 5 12:34 junk", {}, {{"junk", 0, "Jan 5 12:34"}}},
      {"-rw-r--r-- 1 o g +42 Jan 5 12:34 plus", {}, {{"plus", 42, "Jan 5 12:34"}}},
      {"-rw-r--r-- 1 o g 18446744073709551615 Jan 5 12:34 max", {}, {{"max", 18446744073709551615ull, "Jan 5 12:34"}}},
      {"-rw-r--r-- 1 o g 18446744073709551616 Jan 5 12:34 over", {}, {{"over", 0, "Jan 5 12:34"}}},
      // A name is never a path: one holding "/" is not listed, but a "/" after a folder's name marks it.
      {"-rw-r--r-- 1 o g 3 Jan 5 12:34 a/b.txt", {}, {}},
      {"-rw-r--r-- 1 o g 3 Jan 5 12:34 /abs.txt", {}, {}},
      {"-rw-r--r-- 1 o g 3 Jan 5 12:34 file/", {}, {}},
      {"01-05-23 12:34PM 5 ../up.txt", {}, {}},
      {"lrwxrwxrwx 1 o g 7 Jan 5 12:34 a/b -> c", {}, {}},
      {"drwxr-xr-x 2 o g 0 Jan 5 12:34 dir/", {{"dir", "Jan 5 12:34"}}, {}},
      {"drwxr-xr-x 2 o g 0 Jan 5 12:34 dir//", {{"dir", "Jan 5 12:34"}}, {}},
      {"01-05-23 12:34PM <DIR> dosdir/", {{"dosdir", "01-05-23 12:34PM"}}, {}},
      {"lrwxrwxrwx 1 o g 7 Jan 5 12:34 up/ -> ..", {}, {}, {{"up", 7, "Jan 5 12:34"}}},
      {"drwxr-xr-x 2 o g 0 Jan 5 12:34 /", {}, {}},
      {"drwxr-xr-x 2 o g 0 Jan 5 12:34 ../", {}, {}},
      {"drwxr-xr-x 2 o g 0 Jan 5 12:34 a/b/", {}, {}},
      // Bytes that are not UTF-8 stay as they are, in the name and around it.
      {"-rw-r--r-- 1 o g 3 Jan 5 12:34 caf\xe9.txt", {}, {{"caf\xe9.txt", 3, "Jan 5 12:34"}}},
      {"-rw-r--r-- 1 \xff g 3 Jan 5 12:34 \xff \xfe", {}, {{"\xff \xfe", 3, "Jan 5 12:34"}}},
      {"01-05-23 12:34PM <DIR> d\xff", {{"d\xff", "01-05-23 12:34PM"}}, {}},
  };
  // Each line goes into a fresh listing so entries from earlier lines cannot show up in a later
  // case.
  for (const auto& c : cases) {
    FtpListing got;
    parse_listing_line(c.line, got);
    EXPECT_EQ(got.folders, c.folders) << c.line;
    EXPECT_EQ(got.files, c.files) << c.line;
    EXPECT_EQ(got.links, c.links) << c.line;
  }
}

// Lines may end in CRLF or LF, the last may have no end, the "total" line is skipped, and each
// group keeps the server's order.
TEST(FtpListing, WholeReplyKeepsServerOrderPerGroup) {
  const auto got = parse_listing(
      "total 4\r\n"
      "-rw-r--r-- 1 o g 1 Jan 5 12:34 z\r\n"
      "drwxr-xr-x 2 o g 0 Jan 5 12:34 b\r\n"
      "-rw-r--r-- 1 o g 2 Jan 5 12:34 y\n"
      "drwxr-xr-x 2 o g 0 Jan 5 12:34 a");
  ASSERT_EQ(got.folders.size(), 2u);
  EXPECT_EQ(got.folders[0].name, "b");
  EXPECT_EQ(got.folders[1].name, "a");
  ASSERT_EQ(got.files.size(), 2u);
  EXPECT_EQ(got.files[0].name, "z");
  EXPECT_EQ(got.files[1].name, "y");
}

TEST(FtpListing, DeleteNamesSkipDotsInEveryFormAndTakeLinksAsFiles) {
  const auto got = listing_names(
      "drwxr-xr-x 2 o g 0 Jan 5 12:34 .\r\n"
      "drwxr-xr-x 2 o g 0 Jan 5 12:34 sub  dir\r\n"
      "-rw-r--r-- 1 o g 1 Jan 5 12:34  f1\r\n"
      "lrwxrwxrwx 1 o g 3 Jan 5 12:34 up -> ..\r\n"
      "01-05-23 12:34PM <DIR> dosdir\r\n"
      "01-05-23 12:34PM 5 ..\r\n"
      "01-05-23 12:34PM 5 dosfile\r\n"
      "-rw-r--r-- 1 o g 1 Jan 5 12:34 ../../escape\r\n"
      "drwxr-xr-x 2 o g 0 Jan 5 12:34 marked/\r\n"
      "-rw-r--r-- 1 o g 1 Jan 5 12:34 caf\xe9\r\n"
      "short line\r\n");
  // "../../escape" holds a "/" and is dropped, the short line is ignored, and the trailing "/" is
  // taken off "marked".
  EXPECT_EQ(got.folders, (std::vector<std::string>{"sub  dir", "dosdir", "marked"}));
  // A link is removed as a link: never entered, whatever it points to.
  EXPECT_EQ(got.files, (std::vector<std::string>{" f1", "up", "dosfile", "caf\xe9"}));
}

// Only digits with at most one leading "+" make a size. An empty token, a sign alone, a minus, an
// exponent, "++" or a leading blank give 0, as does a value past 2^64-1 in the line cases.
TEST(FtpListing, SizeTokens) {
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {"0", 0}, {"123", 123}, {"+7", 7}, {"", 0}, {"+", 0}, {"-", 0}, {"-5", 0}, {"1e3", 0}, {"++1", 0}, {" 1", 0},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(parse_listing_size(token), want) << token;
}

}  // namespace
}  // namespace zandrel_functions::fs_ftp
