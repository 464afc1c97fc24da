/*
 * Runs tar::Reader over fixture bytes held in memory, either directly or through GzipInput, and
 * checks headers, names, numbers and the errors that damaged or cut archives give. read_all shows
 * the call order: next() for a header, then read_data() for that header's content, stopping at the
 * first error or at the clean end. Tests that edit a header call fix_checksum first, so the reader
 * gets past the checksum to the field under test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client-archives/tar_reader.hpp"
#include "fixture_path.hpp"

namespace tar = client_archives::tar;
using client_archives::GzipInput;
using client_archives::MemoryInput;

namespace {

struct Seen {
  std::vector<tar::Entry> entries;
  std::vector<std::string> data;
  std::string error;  // empty when the stream ended cleanly
};

// next() yields an error, an empty optional at the clean end, or an entry. The error text is kept
// so that a test can tell a clean end from a failure.
Seen read_all(client_archives::InputStream& in) {
  Seen s;
  tar::Reader r(in);
  for (;;) {
    auto next = r.next();
    if (!next) {
      s.error = next.error().text;
      break;
    }
    if (!*next) break;
    s.entries.push_back(**next);
    auto d = r.read_data();
    if (!d) {
      s.error = d.error().text;
      break;
    }
    s.data.push_back(*d);
  }
  return s;
}

// Rewrites a header's checksum after a test changed it.
void fix_checksum(std::string& bytes, std::size_t header) {
  // Standard tar checksum: the 8-byte field is counted as spaces, every byte of the 512-byte
  // header is summed unsigned, and the sum is written as six octal digits followed by a NUL,
  // leaving the last byte a space.
  std::memset(&bytes[header + 148], ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(bytes[header + i]);
  std::snprintf(&bytes[header + 148], 8, "%06o", sum);
}

}  // namespace

TEST(TarReader, ReadsGnuHeadersInOrder) {
  const auto bytes = archive_fixtures::read("mixed.tar");
  MemoryInput in(bytes);
  auto s = read_all(in);
  EXPECT_EQ(s.error, "");
  ASSERT_EQ(s.entries.size(), 7u);
  EXPECT_EQ(s.entries[0].path, "f.txt");
  EXPECT_EQ(s.data[0], "0123456789");
  EXPECT_EQ(s.entries[1].size, 20u);
  EXPECT_EQ(s.entries[1].mode, 0600u);
  EXPECT_EQ(s.entries[1].mtime, 1700000000);
  EXPECT_TRUE(s.entries[2].is_dir());
  // The 120-character folder makes the path longer than a plain header can hold, so the path comes
  // from a preceding long-name entry.
  EXPECT_EQ(s.entries[3].path, "deep/" + std::string(120, 'd') + "/leaf.txt");  // GNU long name
  EXPECT_EQ(s.data[3], "long\n");
  EXPECT_EQ(s.entries[4].mtime, -100);  // base-256
  // This name ends in a slash but has a regular-file type, and is_dir follows the type rather than
  // the name.
  EXPECT_EQ(s.entries[5].path, "x/");
  EXPECT_FALSE(s.entries[5].is_dir());
  EXPECT_EQ(s.data[5], "file named with slash");
  EXPECT_EQ(s.entries[6].type, '2');
}

TEST(TarReader, ReadsPaxPathsAndUstarPrefixes) {
  const auto pax = archive_fixtures::read("pax.tar");
  MemoryInput in(pax);
  auto s = read_all(in);
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].path, "p/\u00fcnicode-" + std::string(110, 'n') + ".txt");
  EXPECT_EQ(s.data[0], "pax named\n");

  const auto ustar = archive_fixtures::read("bsdtar_tree.tar");
  MemoryInput in2(ustar);
  auto t = read_all(in2);
  EXPECT_EQ(t.error, "");
  ASSERT_EQ(t.entries.size(), 5u);
  EXPECT_EQ(t.entries[4].path, "proj/src/main.c");
  EXPECT_EQ(t.data[4], "int main() {}\n");
}

TEST(TarReader, GzipStreamsAndCutsKeepWhatPrecedesTheCut) {
  const auto whole = archive_fixtures::read("tree.tar.gz");
  MemoryInput raw(whole);
  GzipInput gz(raw);
  auto s = read_all(gz);
  EXPECT_EQ(s.error, "");
  ASSERT_EQ(s.entries.size(), 4u);
  EXPECT_EQ(s.data[1], std::string(3000, 'A'));

  const auto cut = archive_fixtures::read("truncated.tar.gz");
  MemoryInput raw2(cut);
  GzipInput gz2(raw2);
  auto t = read_all(gz2);
  // The cut stream ends in an error, yet the members read before the cut are kept.
  EXPECT_EQ(t.error, "unexpected end of file");
  ASSERT_GE(t.data.size(), 2u);
  EXPECT_EQ(t.data[1], std::string(3000, 'A'));

  // Every cut of the compressed stream fails or ends cleanly, never crashes or loops.
  for (std::size_t n = 0; n < whole.size(); n += 11) {
    const std::string part = whole.substr(0, n);
    MemoryInput r(part);
    GzipInput g(r);
    (void)read_all(g);
  }
}

TEST(TarReader, DamageIsAnErrorThatSticks) {
  auto bytes = archive_fixtures::read("mixed.tar");
  // Flipping one bit of the name makes the stored checksum wrong. The error then sticks, so the
  // next call to next() fails as well instead of carrying on.
  bytes[10] ^= 1;  // inside the first name, checksum now wrong
  MemoryInput in(bytes);
  tar::Reader r(in);
  auto first = r.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "archive header checksum mismatch");
  EXPECT_FALSE(r.next());
}

TEST(TarReader, DeclaredSizesAreNotTrusted) {
  // The first member claims 8 GiB: reading it fails at the end of the stream without reserving that much.
  auto bytes = archive_fixtures::read("mixed.tar");
  // Eleven octal 7s is 8^11 − 1 = 8589934591 bytes, about 8 GiB. The read must fail at the end of
  // the stream rather than reserve that size first.
  std::memcpy(&bytes[124], "77777777777", 11);
  fix_checksum(bytes, 0);
  MemoryInput in(bytes);
  tar::Reader r(in);
  ASSERT_TRUE(r.next());
  auto d = r.read_data();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "unexpected end of file");

  // A GNU long name claiming more than any name needs.
  auto ln = archive_fixtures::read("mixed.tar");
  const auto at = ln.find("././@LongLink");
  ASSERT_NE(at, std::string::npos);
  // 07777777777 is 8^10 − 1, about 1 GiB claimed for a name. The three entries read before the
  // long-name header are still returned.
  std::memcpy(&ln[at + 124], "07777777777", 11);
  fix_checksum(ln, at);
  MemoryInput in2(ln);
  auto s = read_all(in2);
  EXPECT_EQ(s.error, "tar extension header too large");
  EXPECT_EQ(s.entries.size(), 3u);
}

TEST(TarReader, NumberForms) {
  struct Case {
    std::string field;
    std::optional<std::uint64_t> value;
  };
  // Octal digits may be padded with spaces or NULs. A leading 0x80 byte switches to base-256,
  // where the trailing bytes 0x01 0x02 give 0x102, and a non-octal character is refused.
  const Case cases[] = {
      {std::string("0000644\0", 8), 0644},
      {"  644  ", 0644},
      {std::string("644\0\0\0\0\0", 8), 0644},
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x02", 12), 0x102},
      {"", std::nullopt},
      {"64x", std::nullopt},
      {"9", std::nullopt},
      {std::string(8, '\0'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tar::parse_unsigned(c.field.data(), c.field.size()), c.value) << c.field;
  // In base-256 the leading all-ones bytes mark a negative two's-complement value, here −100.
  const std::string neg("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x9c", 12);
  EXPECT_EQ(tar::parse_signed(neg.data(), neg.size()), -100);
}
