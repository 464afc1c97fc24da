#pragma once
// A zip reader over a ByteSource: the central directory (zip64 included), member names in UTF-8 or code
// page 437, and member data stored, Deflate, bzip2 or Zstandard with its CRC-32 checked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client-archives/source.hpp"

namespace client_archives::zip {

struct Entry {
  std::string name;            // decoded: UTF-8 when flag bit 11 is set, else code page 437
  bool stored_as_dir = false;  // the stored name ends with "/" or "\"
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attr = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t header_offset = 0;  // of the local header, relative to the archive's start

  // A folder member: the stored name ends with "/" or "\".
  bool is_dir() const noexcept { return stored_as_dir; }
  bool encrypted() const noexcept { return (flags & 0x0001) != 0; }
  // Unix mode bits: from the high half of the external attributes when made on Unix, derived from the DOS
  // attributes when made on DOS; none otherwise.
  std::optional<std::uint32_t> unix_mode() const noexcept;
};

// Where an opened member's data lies.
struct Member {
  const Entry* entry = nullptr;
  std::uint64_t data_offset = 0;  // absolute, within the source
};

enum Method : std::uint16_t { kStored = 0, kDeflate = 8, kBzip2 = 12, kZstd = 93 };

class Archive {
 public:
  // Reads the central directory. The source must outlive the archive.
  static ArchiveResult<Archive> open(const ByteSource& src);

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }

  // Checks that the member can be read: not encrypted, a known method, a sound local header, its data
  // inside the source.
  ArchiveResult<Member> open_member(std::size_t index) const;

  // The member's uncompressed data, delivered in pieces; fails (Io) when it does not decompress, is longer
  // or shorter than the directory says, or fails its CRC-32.
  ArchiveResult<void> read_to(const Member& m, const Sink& sink) const;
  ArchiveResult<std::string> read(const Member& m) const;

 private:
  explicit Archive(const ByteSource& src) : src_(&src) {}
  const ByteSource* src_;
  std::uint64_t base_ = 0;  // bytes before the archive (a self-extracting stub)
  std::vector<Entry> entries_;
};

// Code page 437 bytes as UTF-8 (the lower half is ASCII).
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace client_archives::zip
