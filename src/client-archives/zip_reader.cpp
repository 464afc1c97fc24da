/*
 * Opens zip archives from a random-access ByteSource by locating the end record, and a zip64 end
 * record when present, then parsing every central directory entry into Entry values. open_member
 * checks one entry's method, encryption flags and local header and finds where its compressed data
 * starts. read_to feeds that data through a fresh Decoder (stored, raw deflate, bzip2 or
 * Zstandard), passes each output chunk to the sink, and checks output size and CRC-32 against the
 * directory. Members point into the Archive's entries_, so the Archive, and the source it reads,
 * must outlive them.
 */
#include "client-archives/zip_reader.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/text.hpp"

namespace client_archives::zip {
namespace {

// Signatures of the end record, zip64 locator, zip64 end record, central entry and local header,
// compared with le32 of the bytes at each position.
constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kEocd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEocd64Sig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
// Fixed part of the end record; a comment of up to 65535 bytes may follow it.
constexpr std::size_t kEocdLen = 22;
constexpr std::size_t kChunk = 64 * 1024;

// Invalid errors report malformed structure; unsupported ones report features this reader does not
// handle.
common::Unexpected<ArchiveError> invalid(std::string why) {
  return {ArchiveError{ArchiveError::Kind::Invalid, "invalid Zip archive: " + why}};
}
common::Unexpected<ArchiveError> unsupported(std::string why) {
  return {ArchiveError{ArchiveError::Kind::Unsupported, "unsupported Zip archive: " + why}};
}

// Little-endian reads from a buffer whose bounds the caller has checked.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Code points for bytes 0x80 to 0xFF, indexed by the byte minus 0x80.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// One decompressor: consumes input, produces output, tells when its stream has ended.
class Decoder {
 public:
  // End means the compressed stream marked its own end; More means the caller should step again.
  enum class Step { More, End };
  virtual ~Decoder() = default;
  // Advances in/out; an error is a text.
  virtual common::TextResult<Step> step(const unsigned char*& in, std::size_t& in_len, char*& out,
                                        std::size_t& out_len) = 0;
};

class StoredDecoder final : public Decoder {
 public:
  common::TextResult<Step> step(const unsigned char*& in, std::size_t& in_len, char*& out,
                                std::size_t& out_len) override {
    // Copies as much as both buffers allow; having no end marker of its own, the member ends when
    // read_to runs out of input.
    const std::size_t n = std::min(in_len, out_len);
    std::memcpy(out, in, n);
    in += n, in_len -= n, out += n, out_len -= n;
    return Step::More;  // ends with its input
  }
};

class DeflateDecoder final : public Decoder {
 public:
  // Negative window bits make zlib read raw deflate with no header or trailer; a failed start is
  // reported by the first step, not here.
  DeflateDecoder() { ok_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK; }
  ~DeflateDecoder() override { inflateEnd(&zs_); }
  common::TextResult<Step> step(const unsigned char*& in, std::size_t& in_len, char*& out,
                                std::size_t& out_len) override {
    if (!ok_) return common::err(std::string("Deflate decoder could not start"));
    zs_.next_in = const_cast<Bytef*>(in);
    // z_stream counts are uInt, so each call offers at most 1 GiB; the rest is taken on later
    // steps.
    zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_len, 1u << 30));
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(out_len, 1u << 30));
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    // Consumption and production are measured from zlib's advanced pointers and mirrored onto the
    // caller's pointers and lengths.
    const std::size_t used = reinterpret_cast<const unsigned char*>(zs_.next_in) - in;
    const std::size_t made = reinterpret_cast<char*>(zs_.next_out) - out;
    in += used, in_len -= used, out += made, out_len -= made;
    if (rc == Z_STREAM_END) return Step::End;
    if (rc == Z_OK || rc == Z_BUF_ERROR) return Step::More;
    return common::err(std::string("corrupt deflate stream: ") + (zs_.msg ? zs_.msg : "invalid data"));
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  // The state is freed only when it was started, which ok_ records.
  Bzip2Decoder() { ok_ = BZ2_bzDecompressInit(&bs_, 0, 0) == BZ_OK; }
  ~Bzip2Decoder() override {
    if (ok_) BZ2_bzDecompressEnd(&bs_);
  }
  common::TextResult<Step> step(const unsigned char*& in, std::size_t& in_len, char*& out,
                                std::size_t& out_len) override {
    if (!ok_) return common::err(std::string("bzip2 decoder could not start"));
    bs_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    bs_.avail_in = static_cast<unsigned>(std::min<std::size_t>(in_len, 1u << 30));
    bs_.next_out = out;
    bs_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out_len, 1u << 30));
    const int rc = BZ2_bzDecompress(&bs_);
    const std::size_t used = reinterpret_cast<const unsigned char*>(bs_.next_in) - in;
    const std::size_t made = bs_.next_out - out;
    in += used, in_len -= used, out += made, out_len -= made;
    if (rc == BZ_STREAM_END) return Step::End;
    if (rc == BZ_OK) return Step::More;
    // Codes other than BZ_OK and BZ_STREAM_END are reported as corruption with their number.
    return common::err(std::string("corrupt bzip2 stream (error ") + std::to_string(rc) + ")");
  }

 private:
  bz_stream bs_{};
  bool ok_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  // A null stream from a failed create is reported on the first step.
  ZstdDecoder() : ds_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }
  common::TextResult<Step> step(const unsigned char*& in, std::size_t& in_len, char*& out,
                                std::size_t& out_len) override {
    if (!ds_) return common::err(std::string("Zstandard decoder could not start"));
    ZSTD_inBuffer ib{in, in_len, 0};
    ZSTD_outBuffer ob{out, out_len, 0};
    const std::size_t rc = ZSTD_decompressStream(ds_, &ob, &ib);
    // An error returns before the pointers move, so no partial progress is recorded.
    if (ZSTD_isError(rc)) return common::err(std::string("corrupt Zstandard stream: ") + ZSTD_getErrorName(rc));
    in += ib.pos, in_len -= ib.pos, out += ob.pos, out_len -= ob.pos;
    // 0 means a frame is complete; another frame may follow in the remaining input.
    return rc == 0 && in_len == 0 ? Step::End : Step::More;
  }

 private:
  ZSTD_DStream* ds_;
};

}  // namespace

// ASCII bytes are copied as they are; each byte from 0x80 up becomes the table's code point
// encoded as UTF-8.
std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      common::text::append_utf8(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

std::optional<std::uint32_t> Entry::unix_mode() const noexcept {
  // A zero attribute word carries no mode for any host.
  if (external_attr == 0) return std::nullopt;
  // The high byte of version_made_by names the host system, which decides how external_attr is
  // read.
  switch (version_made_by >> 8) {
    case 3:   // Unix
    case 19:  // OS X
      if ((external_attr >> 16) == 0) return std::nullopt;
      // The mode sits in the upper 16 bits: 0x81ED0000 yields 0x81ED, which is 0100755.
      return external_attr >> 16;
    case 0: {  // DOS: the directory and read-only attribute bits
      // Bit 0x10 gives a directory 040775, otherwise a file 0100664; bit 0x01 then clears the
      // write bits, turning 0664 into 0444.
      std::uint32_t mode = (external_attr & 0x10) ? (0040000u | 0775u) : (0100000u | 0664u);
      if (external_attr & 0x01) mode &= ~0222u;
      return mode;
    }
    default: return std::nullopt;
  }
}

namespace {

// Where the central directory lies, as the end records give it.
struct DirectoryEnd {
  std::uint64_t record_pos = 0;  // of the end record
  std::uint64_t disk = 0, cd_disk = 0;
  std::uint64_t count = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
  // Starts as the end record's position and becomes the zip64 record's when one is found.
  std::uint64_t cd_end = 0;  // where the central directory should end
};

ArchiveResult<DirectoryEnd> read_end_record(const ByteSource& src) {
  const std::uint64_t total = src.size();
  if (total < kEocdLen) return invalid("Could not find central directory end");
  // The end record lies at most 22 + 65535 bytes from the end, so only that tail is read.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(total, kEocdLen + 0xFFFF));
  const std::uint64_t tail_start = total - tail_len;
  std::vector<unsigned char> tail_buf;
  auto tail_view = src.bytes_at(tail_start, tail_len, tail_buf);
  if (!tail_view) return common::err(std::move(tail_view).error());
  const auto* tail = reinterpret_cast<const unsigned char*>(tail_view->data());

  // The end record nearest the end whose comment fits in the file.
  std::optional<std::size_t> eocd;
  // Scans backwards from the last position where 22 bytes fit; in a 100-byte file i runs from 78
  // down to 0.
  for (std::size_t i = tail_len - kEocdLen + 1; i-- > 0;) {
    if (le32(&tail[i]) != kEocdSig) continue;
    // A signature whose declared comment would run past the end of the file is taken as data, not
    // as the end record.
    if (i + kEocdLen + le16(&tail[i + 20]) > tail_len) continue;
    eocd = i;
    break;
  }
  if (!eocd) return invalid("Could not find central directory end");
  const unsigned char* e = &tail[*eocd];
  DirectoryEnd d;
  d.record_pos = tail_start + *eocd;
  d.disk = le16(e + 4);
  d.cd_disk = le16(e + 6);
  // The total entry count is used; the per-disk count is not read.
  d.count = le16(e + 10);
  d.cd_size = le32(e + 12);
  d.cd_offset = le32(e + 16);
  d.cd_end = d.record_pos;
  return d;
}

// Zip64: a locator right before the end record points at the 64-bit end record, whose values then hold.
ArchiveResult<void> read_zip64_record(const ByteSource& src, DirectoryEnd& d) {
  const std::uint64_t total = src.size();
  const std::uint64_t eocd_pos = d.record_pos;
  // Too close to the start for a 20-byte locator, so no zip64 data applies.
  if (eocd_pos < 20) return {};
  unsigned char loc[20];
  // A failed read or another signature means there is no locator, which is not an error.
  if (src.read_at(eocd_pos - 20, loc, sizeof loc) && le32(loc) == kEocd64LocatorSig) {
    const std::uint64_t rec_off = le64(loc + 8);
    // The record sits before the locator; a stub before the archive shifts it by a fixed amount.
    std::uint64_t rec_pos = eocd_pos - 20;
    unsigned char rec[56];
    bool found = false;
    // First tries the 56-byte record directly before the locator, where it sits even when bytes
    // were prepended to the archive.
    if (rec_pos >= sizeof rec) {
      rec_pos -= sizeof rec;
      found = src.read_at(rec_pos, rec, sizeof rec) && le32(rec) == kEocd64Sig;
    }
    // Otherwise tries the offset the locator stores.
    if (!found && rec_off <= total - sizeof rec) {
      rec_pos = rec_off;
      found = src.read_at(rec_pos, rec, sizeof rec) && le32(rec) == kEocd64Sig;
    }
    if (!found) return invalid("Could not find zip64 central directory end");
    d.disk = le32(rec + 16);
    d.cd_disk = le32(rec + 20);
    d.count = le64(rec + 32);
    d.cd_size = le64(rec + 40);
    d.cd_offset = le64(rec + 48);
    // The zip64 record now marks where the directory must end.
    d.cd_end = rec_pos;
  }
  return {};
}

// The central directory entry at `pos`, which moves past it.
ArchiveResult<Entry> read_central_entry(std::basic_string_view<unsigned char> cd, std::size_t& pos) {
  // Subtracting from cd.size() rather than adding to pos keeps the check free of overflow; pos
  // never exceeds cd.size() between entries.
  if (cd.size() - pos < 46 || le32(&cd[pos]) != kCentralSig) return invalid("Invalid Central Directory header");
  const unsigned char* h = &cd[pos];
  Entry en;
  en.version_made_by = le16(h + 4);
  en.flags = le16(h + 8);
  en.method = le16(h + 10);
  en.dos_time = le16(h + 12);
  en.dos_date = le16(h + 14);
  en.crc32 = le32(h + 16);
  en.compressed_size = le32(h + 20);
  en.uncompressed_size = le32(h + 24);
  const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
  en.external_attr = le32(h + 38);
  en.header_offset = le32(h + 42);
  // Name, extra field and comment must all lie inside the directory.
  if (cd.size() - pos - 46 < name_len + extra_len + comment_len) return invalid("Invalid Central Directory header");
  const std::string_view raw(reinterpret_cast<const char*>(h + 46), name_len);
  // Either slash at the end marks a directory, judged on the raw bytes before any conversion.
  en.stored_as_dir = !raw.empty() && (raw.back() == '/' || raw.back() == '\\');
  // Non-ASCII names are read as UTF-8 when flag bit 0x0800 is set and as code page 437 otherwise.
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    en.name.assign(raw);  // ASCII reads the same in both encodings
  else
    en.name = (en.flags & 0x0800) ? common::text::utf8_lossy(raw) : cp437_to_utf8(raw);

  // The zip64 extra field holds, in order, the values whose 32-bit fields are saturated.
  const unsigned char* x = h + 46 + name_len;
  std::size_t xl = extra_len;
  while (xl >= 4) {
    const std::uint16_t id = le16(x), len = le16(x + 2);
    // A block claiming more bytes than remain ends extra-field parsing without an error.
    if (len > xl - 4) break;
    if (id == 0x0001) {
      const unsigned char* v = x + 4;
      std::size_t vl = len;
      auto take = [&](std::uint64_t& field) -> bool {
        if (vl < 8) return false;
        field = le64(v);
        v += 8, vl -= 8;
        return true;
      };
      // Only saturated fields appear, in this order: with just the compressed size at 0xFFFFFFFF,
      // the block's first 8 bytes are that size.
      if (en.uncompressed_size == 0xFFFFFFFFu && !take(en.uncompressed_size))
        return invalid("Invalid zip64 extra field");
      if (en.compressed_size == 0xFFFFFFFFu && !take(en.compressed_size)) return invalid("Invalid zip64 extra field");
      if (en.header_offset == 0xFFFFFFFFu && !take(en.header_offset)) return invalid("Invalid zip64 extra field");
    }
    x += 4 + len;
    xl -= 4 + len;
  }
  // Moves past the fixed 46 bytes and all three variable parts.
  pos += 46 + name_len + extra_len + comment_len;
  return en;
}

}  // namespace

ArchiveResult<Archive> Archive::open(const ByteSource& src) {
  auto end = read_end_record(src);
  if (!end) return common::err(std::move(end).error());
  auto zip64 = read_zip64_record(src, *end);
  if (!zip64) return common::err(std::move(zip64).error());
  const auto& [record_pos, disk, cd_disk, count, cd_size, cd_offset, cd_end] = *end;
  // Multi-disk archives are refused, including zip64 ones whose disk numbers are non-zero.
  if (disk != 0 || cd_disk != 0) return unsupported("Support for multi-disk files is not implemented");
  // The directory must fit before cd_end; written as subtractions so no sum can overflow.
  if (cd_size > cd_end || cd_offset > cd_end - cd_size) return invalid("Invalid central directory size or offset");

  Archive ar(src);
  // The gap between where the directory ends and where its offset and size put it is taken as
  // prepended bytes: an end at 6200 with size 200 and offset 5000 gives base 1000, added to every
  // stored offset.
  ar.base_ = cd_end - cd_size - cd_offset;
  std::vector<unsigned char> cd_buf;
  auto cd_view = src.bytes_at(ar.base_ + cd_offset, static_cast<std::size_t>(cd_size), cd_buf);
  if (!cd_view) return common::err(std::move(cd_view).error());
  const std::basic_string_view<unsigned char> cd(reinterpret_cast<const unsigned char*>(cd_view->data()),
                                                 cd_view->size());

  // The declared count is not trusted for allocation: every entry takes at least 46 bytes.
  ar.entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cd.size() / 46)));
  std::size_t pos = 0;
  // Exactly count entries are parsed; bytes after them are ignored, and a shortfall fails on the
  // next header check.
  for (std::uint64_t i = 0; i < count; ++i) {
    auto en = read_central_entry(cd, pos);
    if (!en) return common::err(std::move(en).error());
    ar.entries_.push_back(std::move(*en));
  }
  return ar;
}

ArchiveResult<Member> Archive::open_member(std::size_t index) const {
  if (index >= entries_.size()) return invalid("no such member");
  const Entry& en = entries_[index];
  // An encrypted entry, or one with flag bit 0x0040, is refused before any data is read.
  if (en.encrypted() || (en.flags & 0x0040)) return unsupported("Password required to decrypt file");
  if (en.method != kStored && en.method != kDeflate && en.method != kBzip2 && en.method != kZstd)
    return unsupported("Compression method not supported");
  const std::uint64_t total = src_->size();
  // Checked against the room after base_, so adding the two cannot overflow.
  if (en.header_offset > total - base_) return invalid("Invalid local file header");
  const std::uint64_t at = base_ + en.header_offset;
  unsigned char h[30];
  if (at > total || total - at < sizeof h || !src_->read_at(at, h, sizeof h) || le32(h) != kLocalSig)
    return invalid("Invalid local file header");
  // Uses the local header's own name and extra lengths, which may differ from the directory's: a
  // header at 100 with an 8-byte name and 4-byte extra gives data at 142.
  const std::uint64_t data = at + 30 + le16(h + 26) + le16(h + 28);
  // The compressed data must end inside the source.
  if (data > total || en.compressed_size > total - data) return invalid("Invalid local file header");
  return Member{&en, data};
}

ArchiveResult<void> Archive::read_to(const Member& m, const Sink& sink) const {
  const Entry& en = *m.entry;
  // A fresh decoder per call, so a member can be read again from its start.
  std::unique_ptr<Decoder> dec;
  switch (en.method) {
    case kStored: dec = std::make_unique<StoredDecoder>(); break;
    case kDeflate: dec = std::make_unique<DeflateDecoder>(); break;
    case kBzip2: dec = std::make_unique<Bzip2Decoder>(); break;
    case kZstd: dec = std::make_unique<ZstdDecoder>(); break;
    default: return unsupported("Compression method not supported");
  }
  // Buffers are left uninitialised: they are always written before they are read.
  std::unique_ptr<unsigned char[]> inbuf;
  const std::unique_ptr<char[]> outbuf(new char[kChunk]);
  std::uint64_t in_left = en.compressed_size, in_off = m.data_offset, produced = 0;
  const unsigned char* in = nullptr;
  std::size_t in_len = 0;
  // When the whole compressed member is in memory it is decoded from one span and never refilled;
  // otherwise a 64 KiB input buffer is allocated.
  if (auto whole = src_->view(m.data_offset, static_cast<std::size_t>(en.compressed_size))) {
    in = reinterpret_cast<const unsigned char*>(whole->data());  // in memory: no copy
    in_len = whole->size();
    in_left = 0;
  } else {
    inbuf.reset(new unsigned char[kChunk]);
  }
  // crc32 with a null buffer returns the starting CRC value.
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  bool ended = false;
  while (!ended) {
    // Input is refilled only after the decoder has consumed all of the previous chunk.
    if (in_len == 0 && in_left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left, kChunk));
      if (auto r = src_->read_at(in_off, inbuf.get(), n); !r) return common::err(std::move(r).error());
      in = inbuf.get();
      in_len = n;
      in_off += n;
      in_left -= n;
    }
    char* out = outbuf.get();
    std::size_t out_len = kChunk;
    const std::size_t before_in = in_len;
    auto st = dec->step(in, in_len, out, out_len);
    if (!st) return io_error(std::move(st).error());
    const std::size_t made = kChunk - out_len;
    // Output beyond the declared size fails at once, before reaching the sink, so a member never
    // expands past what the directory states.
    if (made > en.uncompressed_size - produced) return io_error("member data is longer than its declared size");
    if (made) {
      produced += made;
      crc =
          static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(outbuf.get()), static_cast<uInt>(made)));
      // A sink error, such as the one a full WindowSink returns, is passed back unchanged.
      if (auto r = sink(std::string_view(outbuf.get(), made)); !r) return r;
    }
    // The decoder's own end stops the loop even if compressed bytes remain unread.
    if (*st == Decoder::Step::End)
      ended = true;
    else if (in_len == 0 && in_left == 0) {
      // All input consumed: a stored member is complete; a compressed one must also have nothing pending.
      if (en.method == kStored || (made == 0 && before_in == 0)) ended = true;
    } else if (made == 0 && before_in == in_len) {
      // Input was offered but nothing was consumed or produced, so stepping again would loop
      // forever.
      return io_error("corrupt compressed data: no progress");
    }
  }
  // A short member fails here even when the decoder ended cleanly.
  if (produced != en.uncompressed_size) return io_error("unexpected end of member data");
  // The CRC covers exactly the bytes handed to the sink.
  if (crc != en.crc32) return io_error("Invalid checksum");
  return {};
}

ArchiveResult<std::string> Archive::read(const Member& m) const {
  std::string out;
  // The declared size is only a hint: reserve no more than the compressed bytes could plausibly give.
  const std::uint64_t hint = std::min<std::uint64_t>(m.entry->uncompressed_size, 16u << 20);
  out.reserve(static_cast<std::size_t>(hint));
  Sink sink = [&out](std::string_view piece) -> ArchiveResult<void> {
    out.append(piece);
    return {};
  };
  if (auto r = read_to(m, sink); !r) return common::err(std::move(r).error());
  return out;
}

}  // namespace client_archives::zip
