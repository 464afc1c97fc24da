/*
 * Opens fixture zips through MemorySource and zip::Archive, checking decompression, name decoding,
 * zip64 fields, mode mapping and the kind and text of each refusal. Opening reads the central
 * directory, open_member then checks a single member, and read returns that member's data;
 * read_member chains the two. Errors carry a kind: Invalid for broken structure, Unsupported for
 * refused features, and Io for data that fails while being read. Several tests patch bytes or
 * truncate the archive to show that false sizes and cuts give an error instead of a huge
 * allocation or a read past the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client-archives/zip_reader.hpp"
#include "fixture_path.hpp"

namespace zip = client_archives::zip;
using client_archives::ArchiveError;
using client_archives::MemorySource;

namespace {

std::string payload() {
  std::string p;
  for (int i = 0; i < 200; ++i) p += "line " + std::to_string(i) + " of the payload\n";
  return p;
}

// A missing name records a test failure but still returns 0, so the test goes on with the first
// member instead of stopping.
std::size_t index_of(const zip::Archive& ar, const std::string& name) {
  for (std::size_t i = 0; i < ar.size(); ++i)
    if (ar.entries()[i].name == name) return i;
  ADD_FAILURE() << "no member " << name;
  return 0;
}

// An open failure is returned as the result's error, so callers see a refusal from either step in
// the same way.
client_archives::ArchiveResult<std::string> read_member(const zip::Archive& ar, std::size_t i) {
  auto m = ar.open_member(i);
  if (!m) return common::err(m.error());
  return ar.read(*m);
}

}  // namespace

TEST(ZipReader, DecompressesEverySupportedMethodAndRefusesOthers) {
  const auto bytes = archive_fixtures::read("methods.zip");
  MemorySource src(bytes);
  auto ar = zip::Archive::open(src);
  ASSERT_TRUE(ar) << ar.error().text;
  for (const char* name : {"stored.txt", "deflate.txt", "bzip2.txt"}) {
    auto data = read_member(*ar, index_of(*ar, name));
    ASSERT_TRUE(data) << name << ": " << data.error().text;
    EXPECT_EQ(*data, payload()) << name;
  }
  std::string zstd_expected;
  for (int i = 0; i < 20; ++i) zstd_expected += "zstd member payload\n";
  auto z = read_member(*ar, index_of(*ar, "zstd.txt"));
  ASSERT_TRUE(z) << z.error().text;
  EXPECT_EQ(*z, zstd_expected);

  // LZMA is refused as Unsupported when the member is opened, before any data is read.
  auto lzma = ar->open_member(index_of(*ar, "lzma.txt"));
  ASSERT_FALSE(lzma);
  EXPECT_EQ(lzma.error().kind, ArchiveError::Kind::Unsupported);
  EXPECT_EQ(lzma.error().text, "unsupported Zip archive: Compression method not supported");
}

TEST(ZipReader, DecodesNamesByTheirFlag) {
  const auto bytes = archive_fixtures::read("names.zip");
  MemorySource src(bytes);
  auto ar = zip::Archive::open(src);
  ASSERT_TRUE(ar) << ar.error().text;
  ASSERT_EQ(ar->size(), 3u);
  EXPECT_EQ(ar->entries()[0].name, "caf\u00e9.txt");                  // UTF-8 flag set
  // The backslash is kept as stored and is not turned into a folder separator.
  EXPECT_EQ(ar->entries()[1].name, "sub\\x.txt");                     // stored as is
  EXPECT_EQ(ar->entries()[2].name, "\u00e9\u00f6\u00a2\u00df_.txt");  // code page 437
  EXPECT_EQ(zip::cp437_to_utf8("\xb0\xff"), "\u2591\u00a0");
}

TEST(ZipReader, ReadsZip64SizesAndOffsets) {
  const auto bytes = archive_fixtures::read("zip64.zip");
  MemorySource src(bytes);
  auto ar = zip::Archive::open(src);
  ASSERT_TRUE(ar) << ar.error().text;
  ASSERT_EQ(ar->size(), 2u);
  // 950 is 50 copies of the 19-byte line built below. The sizes and offsets for this entry come
  // from its zip64 fields.
  EXPECT_EQ(ar->entries()[0].uncompressed_size, 950u);
  std::string first;
  for (int i = 0; i < 50; ++i) first += "first zip64 member\n";
  EXPECT_EQ(*read_member(*ar, 0), first);
  EXPECT_EQ(*read_member(*ar, 1), "second\n");
  // 0100644 is a regular file with mode rw-r--r--.
  EXPECT_EQ(ar->entries()[1].unix_mode(), 0100644u);
}

TEST(ZipReader, MemberFailuresAreReportedPerMember) {
  struct Case {
    const char* fixture;
    std::size_t bad;
    ArchiveError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"encrypted_first.zip", 0, ArchiveError::Kind::Unsupported,
       "unsupported Zip archive: Password required to decrypt file"},
      {"damaged_local.zip", 1, ArchiveError::Kind::Invalid, "invalid Zip archive: Invalid local file header"},
  };
  for (const auto& c : cases) {
    const auto bytes = archive_fixtures::read(c.fixture);
    MemorySource src(bytes);
    auto ar = zip::Archive::open(src);
    ASSERT_TRUE(ar) << c.fixture;
    for (std::size_t i = 0; i < ar->size(); ++i) {
      auto m = ar->open_member(i);
      // Only the member at bad is refused. Every other member must still open and read, so one bad
      // member does not spoil the rest of the archive.
      if (i == c.bad) {
        ASSERT_FALSE(m) << c.fixture;
        EXPECT_EQ(m.error().kind, c.kind);
        EXPECT_EQ(m.error().text, c.text);
      } else {
        EXPECT_TRUE(m && ar->read(*m)) << c.fixture << " member " << i;
      }
    }
  }
}

TEST(ZipReader, DataErrorsAreIoErrors) {
  const auto bytes = archive_fixtures::read("bad_crc.zip");
  MemorySource src(bytes);
  auto ar = zip::Archive::open(src);
  ASSERT_TRUE(ar);
  // The archive opens fine. The CRC mismatch appears only once the data is read, and it is
  // reported as an Io error.
  auto data = read_member(*ar, 0);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, ArchiveError::Kind::Io);
  EXPECT_EQ(data.error().text, "Invalid checksum");
}

// An empty source, the signature alone, the tar_named.zip fixture and 100 zero bytes all fail in
// the same way, because none has an end record the reader finds.
TEST(ZipReader, RefusesWhatIsNotAZip) {
  for (const std::string bytes :
       {std::string(), std::string("PK"), archive_fixtures::read("tar_named.zip"), std::string(100, '\0')}) {
    MemorySource src(bytes);
    auto ar = zip::Archive::open(src);
    ASSERT_FALSE(ar);
    EXPECT_EQ(ar.error().text, "invalid Zip archive: Could not find central directory end");
  }
}

// Each record of the directory refuses its own faults with its own text.
TEST(ZipReader, DirectoryRecordFaultsAreNamed) {
  struct Case {
    const char* fixture;
    const char* find;  // the record patched: the first match of this signature
    std::size_t at;    // offset inside the record
    // Built with an explicit length where the bytes contain a NUL, because a C string would stop
    // at it.
    std::string bytes;
    ArchiveError::Kind kind;
    const char* text;
  };
  // These patches set the disk number at offset 4 of the end record to 1, put a directory offset
  // far past the file at offset 16, and change byte 3 of a signature so that the signature no
  // longer matches.
  const Case cases[] = {
      {"tree.zip", "PK\x05\x06", 4, std::string("\x01\x00", 2), ArchiveError::Kind::Unsupported,
       "unsupported Zip archive: Support for multi-disk files is not implemented"},
      {"tree.zip", "PK\x05\x06", 16, "\xff\xff\xff\x7f", ArchiveError::Kind::Invalid,
       "invalid Zip archive: Invalid central directory size or offset"},
      {"zip64.zip", "PK\x06\x06", 3, "\x07", ArchiveError::Kind::Invalid,
       "invalid Zip archive: Could not find zip64 central directory end"},
      {"tree.zip", "PK\x01\x02", 3, "\x03", ArchiveError::Kind::Invalid,
       "invalid Zip archive: Invalid Central Directory header"},
      // The zip64 extra field of the first entry made empty: its saturated sizes have nowhere to come from.
      {"zip64.zip", "PK\x01\x02", 46 + 11 + 2, std::string("\x00\x00", 2), ArchiveError::Kind::Invalid,
       "invalid Zip archive: Invalid zip64 extra field"},
  };
  for (const auto& c : cases) {
    auto bytes = archive_fixtures::read(c.fixture);
    const auto record = bytes.find(c.find);
    ASSERT_NE(record, std::string::npos) << c.text;
    // replace keeps the length unchanged, so every later offset in the file stays where it was.
    bytes.replace(record + c.at, c.bytes.size(), c.bytes);
    MemorySource src(bytes);
    auto ar = zip::Archive::open(src);
    ASSERT_FALSE(ar) << c.text;
    EXPECT_EQ(ar.error().kind, c.kind) << c.text;
    EXPECT_EQ(ar.error().text, c.text);
  }
}

TEST(ZipReader, ReadsAfterAPrependedStub) {
  // With 777 bytes in front, every offset stored in the archive falls 777 bytes short, and the
  // reader must still find the members.
  const auto bytes = std::string(777, 'S') + archive_fixtures::read("tree.zip");
  MemorySource src(bytes);
  auto ar = zip::Archive::open(src);
  ASSERT_TRUE(ar) << ar.error().text;
  EXPECT_EQ(*read_member(*ar, index_of(*ar, "docs/a.txt")), "alpha\n");
}

TEST(ZipReader, LyingSizesNeitherAllocateNorOverrun) {
  // Patch the central directory: a huge uncompressed size for the stored "readme", and a huge count.
  auto bytes = archive_fixtures::read("tree.zip");
  const auto eocd = bytes.rfind("PK\x05\x06");
  // Steps through central records until one has the name readme, which starts at byte 46 of the
  // record.
  std::size_t p = bytes.find("PK\x01\x02");
  while (bytes.compare(p + 46, 6, "readme") != 0) p = bytes.find("PK\x01\x02", p + 4);
  const std::uint32_t huge = 0xFFFFFFF0u;
  // Offset 24 of a central record is the uncompressed size. About 4 GiB claimed for a stored
  // member must fail as Io without being allocated.
  std::memcpy(&bytes[p + 24], &huge, 4);
  auto ar_src = MemorySource(bytes);
  auto ar = zip::Archive::open(ar_src);
  ASSERT_TRUE(ar);
  auto data = read_member(*ar, index_of(*ar, "readme"));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, ArchiveError::Kind::Io);

  auto counted = archive_fixtures::read("tree.zip");
  const std::uint16_t many = 0xFFFE;
  // Offset 10 of the end record is the total entry count. Claiming 0xFFFE entries, far more than
  // the directory holds, makes opening fail as Invalid.
  std::memcpy(&counted[eocd + 10], &many, 2);
  MemorySource src2(counted);
  auto ar2 = zip::Archive::open(src2);
  ASSERT_FALSE(ar2);
  EXPECT_EQ(ar2.error().kind, ArchiveError::Kind::Invalid);
}

TEST(ZipReader, EveryTruncationFailsCleanly) {
  const auto whole = archive_fixtures::read("methods.zip");
  // Cuts are taken every 7 bytes, from empty up to the last multiple of 7 below the full size.
  // After a refusal the loop continues, so every member is still tried.
  for (std::size_t cut = 0; cut < whole.size(); cut += 7) {
    const std::string bytes = whole.substr(0, cut);
    MemorySource src(bytes);
    auto ar = zip::Archive::open(src);
    // Either the archive is refused, or some member is: a cut archive never reads as whole.
    bool refused = !ar;
    for (std::size_t i = 0; ar && i < ar->size(); ++i) {
      auto m = ar->open_member(i);
      if (!m) {
        refused = true;
        continue;
      }
      auto data = ar->read(*m);
      if (!data) refused = true;
    }
    EXPECT_TRUE(refused) << "cut at " << cut << " of " << whole.size();
  }
}

TEST(ZipReader, ModesFromUnixAndDosHosts) {
  zip::Entry e;
  // The high byte of version_made_by names the host. Host 3 (Unix) takes the mode from the high 16
  // bits of external_attr. Host 0 (DOS) maps attribute 0x10 to a folder with 040775 and the
  // read-only bit to 0100444, and zero attributes give no mode.
  e.version_made_by = 3 << 8;
  e.external_attr = 0100640u << 16;
  EXPECT_EQ(e.unix_mode(), 0100640u);
  e.version_made_by = 0;
  e.external_attr = 0x10;
  EXPECT_EQ(e.unix_mode(), 040775u);
  e.external_attr = 0x21;  // archive + read-only
  EXPECT_EQ(e.unix_mode(), 0100444u);
  e.external_attr = 0;
  EXPECT_EQ(e.unix_mode(), std::nullopt);
  e.version_made_by = 7 << 8;  // a host whose attributes mean nothing here
  e.external_attr = 0x10;
  EXPECT_EQ(e.unix_mode(), std::nullopt);
}
