/*
 * Parses tar archives header by header from a sequential stream, folding GNU long-name and
 * long-link entries and pax records into the ordinary entry that follows them. next() first skips
 * whatever data and padding the previous entry left unread, then reads 512-byte headers, verifies
 * each checksum, and returns an Entry with data_left_ and pad_left_ set for it. read_data_to and
 * read_data deliver that entry's data from the same stream, so they belong after next() and before
 * the following next(). A stream or format error met in next(), or a stream failure or truncation
 * while reading data, is stored in failed_ and returned by every later call.
 */
#include "client-archives/tar_reader.hpp"

#include <algorithm>
#include <cstring>

namespace client_archives::tar {
namespace {

// Headers, and each data area once padded, occupy whole 512-byte blocks.
constexpr std::size_t kBlock = 512;
// Long names and pax headers are read into memory; more than this is not a name.
constexpr std::uint64_t kMaxMetaSize = 1u << 20;

// A header text field ends at its first NUL, or at its full width when it has none.
std::string field_text(const char* f, std::size_t len) { return std::string(f, strnlen(f, len)); }

// Bytes needed to reach the next block boundary: size 1000 needs 24, size 1024 needs 0.
std::uint64_t padding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// Only these pax keys are used; records with other keys are parsed and dropped.
struct Pax {
  std::optional<std::string> path, link_path;
  std::optional<std::uint64_t> size;
};

// Records "<len> <key>=<value>\n"; the length counts the whole record.
ArchiveResult<void> parse_pax(const std::string& data, Pax& pax) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data[pos] == '\0') break;  // padding some writers leave
    std::size_t sp = pos;
    std::uint64_t len = 0;
    while (sp < data.size() && data[sp] >= '0' && data[sp] <= '9' && sp - pos < 20) len = len * 10 + (data[sp++] - '0');
    // Rejects a record with no digits, no space after them, a length leaving no room for the key,
    // or a length that runs past the data.
    if (sp == pos || sp >= data.size() || data[sp] != ' ' || len <= sp - pos + 1 || len > data.size() - pos)
      return io_error("malformed pax extension");
    // Worked case: "13 path=a/bc\n" has two digits, so rec covers the 10 bytes after the space,
    // "path=a/bc\n".
    const std::string_view rec(data.data() + sp + 1, static_cast<std::size_t>(len) - (sp + 1 - pos));
    if (rec.empty() || rec.back() != '\n') return io_error("malformed pax extension");
    const auto eq = rec.find('=');
    if (eq == std::string_view::npos) return io_error("malformed pax extension");
    const std::string_view key = rec.substr(0, eq);
    // The value excludes the key, the = and the trailing newline, giving "a/bc" in that example; a
    // later record with the same key replaces an earlier one.
    const std::string_view value = rec.substr(eq + 1, rec.size() - eq - 2);
    if (key == "path") {
      pax.path = std::string(value);
    } else if (key == "linkpath") {
      pax.link_path = std::string(value);
    } else if (key == "size") {
      std::uint64_t v = 0;
      // At most 19 digits, so the value always fits in 64 bits.
      if (value.empty() || value.size() > 19) return io_error("malformed pax size");
      for (char c : value) {
        if (c < '0' || c > '9') return io_error("malformed pax size");
        v = v * 10 + (c - '0');
      }
      pax.size = v;
    }
    // Moving by the declared length lands on the next record's digits.
    pos += static_cast<std::size_t>(len);
  }
  return {};
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(const char* f, std::size_t len) {
  const auto* u = reinterpret_cast<const unsigned char*>(f);
  // Base-256 form: a set high bit on the first byte marks a big-endian binary number in the
  // remaining bits.
  if (len > 0 && (u[0] & 0x80)) {
    if (u[0] == 0xFF) return std::nullopt;  // negative
    std::uint64_t v = u[0] & 0x7F;
    for (std::size_t i = 1; i < len; ++i) {
      // Stops before a shift would push bits out of 64; a 0xFF lead byte marks a negative number,
      // which this unsigned form rejects.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | u[i];
    }
    return v;
  }
  std::size_t i = 0, end = len;
  while (i < end && f[i] == ' ') ++i;
  while (end > i && (f[end - 1] == ' ' || f[end - 1] == '\0')) --end;
  // A field of only spaces or NULs holds no number.
  if (i == end) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < end; ++i) {
    // Only octal digits are accepted, and v >> 61 guards the multiply by 8; "0000644" followed by
    // a NUL yields 420.
    if (f[i] < '0' || f[i] > '7' || (v >> 61)) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(f[i] - '0');
  }
  return v;
}

std::optional<std::int64_t> parse_signed(const char* f, std::size_t len) {
  const auto* u = reinterpret_cast<const unsigned char*>(f);
  if (len > 0 && u[0] == 0xFF) {
    // Two's complement base-256.
    std::int64_t v = -1;
    for (std::size_t i = 1; i < len; ++i) {
      // Only the last eight bytes may carry value bits; earlier ones must be 0xFF sign extension.
      // In a 12-byte field bytes 1 to 3 must be 0xFF, and eleven 0xFF bytes followed by 0xFE give
      // -2.
      if (i + 8 < len && u[i] != 0xFF) return std::nullopt;
      v = static_cast<std::int64_t>((static_cast<std::uint64_t>(v) << 8) | u[i]);
    }
    return v;
  }
  auto v = parse_unsigned(f, len);
  // A value above INT64_MAX cannot be represented and counts as unparsable.
  if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

ArchiveResult<void> Reader::skip_rest() {
  // Unread data and its padding are skipped in one call and then cleared, so a second call does
  // nothing.
  const std::uint64_t n = data_left_ + pad_left_;
  data_left_ = pad_left_ = 0;
  return n ? in_.skip(n) : ArchiveResult<void>{};
}

ArchiveResult<std::optional<Entry>> Reader::next() {
  if (failed_) return common::err(*failed_);
  if (ended_) return std::optional<Entry>{};
  // Every failing path goes through fail, which records the error so later calls return it as
  // well.
  auto fail = [this](ArchiveError e) -> ArchiveResult<std::optional<Entry>> {
    failed_ = e;
    return common::err(std::move(e));
  };
  // Skipping first is what lets callers ignore an entry's data or stop partway through it.
  if (auto r = skip_rest(); !r) return fail(std::move(r).error());

  // Extension results gather across loop passes and apply only to the next ordinary header.
  Pax pax;
  std::optional<std::string> gnu_name, gnu_link;
  for (;;) {
    char h[kBlock];
    std::size_t got = 0;
    // A stream may return fewer bytes than asked, so a header is assembled from several reads.
    while (got < kBlock) {
      auto n = in_.read(h + got, kBlock - got);
      if (!n) return fail(std::move(n).error());
      if (*n == 0) break;
      got += *n;
    }
    // A clean end of stream exactly on a block boundary is taken as the archive's end.
    if (got == 0) {
      ended_ = true;
      return std::optional<Entry>{};
    }
    if (got < kBlock) return fail({ArchiveError::Kind::Io, "unexpected end of file"});
    // An all-zero block is the end marker; nothing after it is read.
    if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) {
      ended_ = true;
      return std::optional<Entry>{};
    }
    // The checksum counts its own field as spaces.
    std::uint64_t sum = 0;
    // The eight checksum bytes counted as spaces add 256, so a header whose other bytes are all
    // zero stores 256.
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    const auto stored = parse_unsigned(h + 148, 8);
    if (!stored || *stored != sum) return fail({ArchiveError::Kind::Io, "archive header checksum mismatch"});

    const auto size = parse_unsigned(h + 124, 12);
    if (!size) return fail({ArchiveError::Kind::Io, "invalid size field in tar header"});
    const char type = h[156];

    // GNU long-name (L), long-link (K) and pax (x) headers carry their payload as data and
    // describe the next header rather than being entries themselves.
    if (type == 'L' || type == 'K' || type == 'x') {
      // A payload over 1 MiB is refused before any allocation.
      if (*size > kMaxMetaSize) return fail({ArchiveError::Kind::Io, "tar extension header too large"});
      std::string data(static_cast<std::size_t>(*size), '\0');
      if (auto r = in_.read_exact(data.data(), data.size()); !r) return fail(std::move(r).error());
      if (auto r = in_.skip(padding(*size)); !r) return fail(std::move(r).error());
      if (type == 'x') {
        if (auto r = parse_pax(data, pax); !r) return fail(std::move(r).error());
      } else {
        // The stored name normally ends in a NUL, which is cut off here.
        data.resize(strnlen(data.data(), data.size()));
        (type == 'L' ? gnu_name : gnu_link) = std::move(data);
      }
      continue;
    }
    if (type == 'g') {  // global pax settings: not applied
      if (auto r = in_.skip(*size + padding(*size)); !r) return fail(std::move(r).error());
      continue;
    }

    Entry e;
    e.type = type;
    // Only headers carrying the ustar magic, including its NUL, have the 155-byte prefix joined in
    // front of the name.
    const bool ustar = std::memcmp(h + 257, "ustar\0", 6) == 0;
    std::string name = field_text(h, 100);
    if (ustar) {
      std::string prefix = field_text(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // Precedence is pax path, then GNU long name, then the header's own name.
    e.path = pax.path ? *pax.path : gnu_name ? *gnu_name : std::move(name);
    e.link_path = pax.link_path ? *pax.link_path : gnu_link ? *gnu_link : field_text(h + 157, 100);
    // A mode that does not parse or exceeds 32 bits leaves mode empty.
    if (auto m = parse_unsigned(h + 100, 8); m && *m <= 0xFFFFFFFFu) e.mode = static_cast<std::uint32_t>(*m);
    e.mtime = parse_signed(h + 136, 12);
    // A pax size replaces the header size and also decides how much data and padding the next call
    // to next() skips.
    e.size = pax.size ? *pax.size : *size;
    data_left_ = e.size;
    pad_left_ = padding(e.size);
    return std::optional<Entry>(std::move(e));
  }
}

// data_left_ already counts only the bytes read, so when a sink stops early the next call to
// next() skips the rest; the sink's own error is returned without becoming sticky.
ArchiveResult<void> Reader::read_data_to(const Sink& sink) {
  if (failed_) return common::err(*failed_);
  char buf[64 * 1024];
  while (data_left_ > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, sizeof buf));
    auto n = in_.read(buf, want);
    if (!n || *n == 0) {
      // A zero read before all data has arrived is a truncated archive; it and a stream error both
      // become sticky.
      failed_ = n ? ArchiveError{ArchiveError::Kind::Io, "unexpected end of file"} : std::move(n).error();
      return common::err(*failed_);
    }
    data_left_ -= *n;
    if (auto r = sink(std::string_view(buf, *n)); !r) return r;
  }
  return {};
}

ArchiveResult<std::string> Reader::read_data() {
  std::string out;
  // The declared size may be far larger than the stream; reserve only a modest first step.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, 16u << 20)));
  Sink sink = [&out](std::string_view piece) -> ArchiveResult<void> {
    out.append(piece);
    return {};
  };
  if (auto r = read_data_to(sink); !r) return common::err(std::move(r).error());
  return out;
}

}  // namespace client_archives::tar
