/*
 * Writes tar archives, optionally wrapped in gzip, and zip archives as they are streamed. FdOutput
 * and GzipOutput are OutputStreams that can be chained, with GzipOutput deflating into whatever
 * inner stream it wraps. TarWriter needs begin_entry, then write_data calls totalling the declared
 * size, then end_entry for each member, and finish at the end. ZipWriter writes each local header
 * before the data, with zero CRC and sizes, and patches them in place in end_file. Its finish then
 * appends the central directory and end record. Each ZipWriter file must run begin_file,
 * write_data, end_file in that order.
 */
#include "archive-files/writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/error.hpp"
#include "common/fd_io.hpp"

namespace client_archives {
namespace {

// Little-endian, as zip fields require. put16(s, 0x1234) appends 0x34 then 0x12.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF)), s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

TextResult<> write_fd(int fd, std::string_view bytes) {
  if (const int e = common::io::write_all(fd, bytes); e != 0) return common::error::os_fail(e);
  return {};
}

// Octal, zero padded, NUL terminated in `len` bytes; base-256 when it does not fit.
void put_number(char* field, std::size_t len, std::uint64_t v) {
  // `len - 1` octal digits hold values below 8^(len-1). For a 12-byte size field the limit is 8^11
  // = 8589934592, and for an 8-byte field it is 2097152. From 22 digits on, the shift would pass
  // 63 bits, so the limit becomes UINT64_MAX.
  const std::uint64_t limit = len - 1 >= 22 ? UINT64_MAX : (std::uint64_t{1} << (3 * (len - 1)));
  if (v < limit) {
    field[len - 1] = '\0';
    for (std::size_t i = len - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
    return;
  }
  // Base-256 form: the first byte carries the 0x80 flag, and the value fills the remaining bytes
  // big-endian from the right.
  std::memset(field, 0, len);
  field[0] = static_cast<char>(0x80);
  for (std::size_t i = len; i-- > 1 && v;) {
    field[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

}  // namespace

TextResult<> FdOutput::write(std::string_view bytes) {
  offset_ += bytes.size();
  return write_fd(fd_, bytes);
}

struct GzipOutput::State {
  OutputStream& inner;
  z_stream zs{};
  bool ok = false;
  explicit State(OutputStream& o) : inner(o) {}
};

// 16 + MAX_WBITS makes zlib write a gzip header and trailer. A failed start is kept in `ok` and
// reported by the first pump.
GzipOutput::GzipOutput(OutputStream& inner, int level) : st_(std::make_unique<State>(inner)) {
  st_->ok = deflateInit2(&st_->zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipOutput::~GzipOutput() {
  if (st_->ok) deflateEnd(&st_->zs);
}

// Drains the encoder through a 64 KiB buffer into the inner stream. With Z_NO_FLUSH it returns
// once all input is consumed. With Z_FINISH it loops until Z_STREAM_END. Z_BUF_ERROR only means no
// progress and is not an error.
TextResult<> GzipOutput::pump(int flush) {
  if (!st_->ok) return common::err(std::string("gzip encoder could not start"));
  char buf[64 * 1024];
  for (;;) {
    st_->zs.next_out = reinterpret_cast<Bytef*>(buf);
    st_->zs.avail_out = sizeof buf;
    const int rc = deflate(&st_->zs, flush);
    const std::size_t made = sizeof buf - st_->zs.avail_out;
    if (made)
      if (auto r = st_->inner.write(std::string_view(buf, made)); !r) return r;
    if (rc == Z_STREAM_END) return {};
    if (rc != Z_OK && rc != Z_BUF_ERROR) return common::err(std::string("gzip encoder failed"));
    if (flush == Z_NO_FLUSH && st_->zs.avail_in == 0) return {};
    if (flush == Z_FINISH) continue;
    if (made == 0) return {};
  }
}

TextResult<> GzipOutput::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Input is fed in chunks of at most 1 GiB so the count fits zlib's uInt avail_in.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    st_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    st_->zs.avail_in = static_cast<uInt>(n);
    if (auto r = pump(Z_NO_FLUSH); !r) return r;
    bytes.remove_prefix(n);
  }
  return {};
}

TextResult<> GzipOutput::finish() {
  st_->zs.next_in = nullptr;
  st_->zs.avail_in = 0;
  if (auto r = pump(Z_FINISH); !r) return r;
  return st_->inner.finish();
}

// Names longer than 100 bytes are cut here, and begin_entry has already emitted them in full. Mode
// is masked to 12 bits and a negative mtime is stored as 0. The checksum is summed with its own
// field set to spaces. It is then written as six octal digits and a NUL, leaving the eighth byte a
// space.
TextResult<> TarWriter::header_block(const TarHeader& h, std::string_view name) {
  char b[512] = {};
  std::memcpy(b, name.data(), std::min<std::size_t>(name.size(), 100));
  put_number(b + 100, 8, h.mode & 07777);
  put_number(b + 108, 8, h.uid);
  put_number(b + 116, 8, h.gid);
  put_number(b + 124, 12, h.size);
  put_number(b + 136, 12, h.mtime < 0 ? 0 : static_cast<std::uint64_t>(h.mtime));
  b[156] = h.type;
  std::memcpy(b + 257, "ustar  ", 8);  // GNU magic and version
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::snprintf(b + 148, 8, "%06o", sum);
  return out_.write(std::string_view(b, 512));
}

// A long name goes first into a GNU 'L' record whose data is the name plus a NUL, padded to 512
// bytes. A 150-byte name gives size 151 and one 512-byte data block, and the real header follows.
TextResult<> TarWriter::begin_entry(const TarHeader& h) {
  if (h.name.size() > 100) {
    TarHeader ln;
    ln.type = 'L';
    ln.mode = 0;
    ln.size = h.name.size() + 1;
    if (auto r = header_block(ln, "././@LongLink"); !r) return r;
    std::string data = h.name;
    data.push_back('\0');
    data.append((512 - data.size() % 512) % 512, '\0');
    if (auto r = out_.write(data); !r) return r;
  }
  written_ = 0;
  expected_ = h.size;
  return header_block(h, h.name);
}

TextResult<> TarWriter::write_data(std::string_view bytes) {
  // written_ never exceeds expected_, so the subtraction cannot wrap.
  if (bytes.size() > expected_ - written_) return common::err(std::string("file grew while it was archived"));
  written_ += bytes.size();
  return out_.write(bytes);
}

TextResult<> TarWriter::end_entry() {
  if (written_ != expected_) return common::err(std::string("file shrank while it was archived"));
  // Pads data to a 512-byte boundary: a 1000-byte member gets 24 zero bytes, and a 1024-byte one
  // gets none.
  const std::size_t pad = static_cast<std::size_t>((512 - expected_ % 512) % 512);
  return pad ? out_.write(std::string(pad, '\0')) : TextResult<>{};
}

TextResult<> TarWriter::finish() {
  // Two zero blocks mark the end of the tar archive.
  if (auto r = out_.write(std::string(1024, '\0')); !r) return r;
  return out_.finish();
}

struct ZipWriter::Deflate {
  z_stream zs{};
  bool ok = false;
  std::uint32_t crc = 0;
  std::uint64_t usize = 0, csize = 0;
  // Negative window bits give raw deflate without a zlib header, which is what zip method 8
  // stores.
  Deflate() { ok = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflate() {
    if (ok) deflateEnd(&zs);
  }
};

TextResult<> ZipWriter::put(std::string_view bytes) {
  pos_ += bytes.size();
  return write_fd(fd_, bytes);
}

// Version 20. Flag 0x0800 marks the name as UTF-8 when any byte has its high bit set. CRC and
// sizes are still zero here. end_file overwrites them at offset + 14, just past the signature,
// version, flags, method, time and date (4+2+2+2+2+2 bytes).
TextResult<> ZipWriter::local_header(const Record& r) {
  std::string h;
  put32(h, 0x04034b50);
  put16(h, 20);
  put16(h, r.name.size() && std::any_of(r.name.begin(), r.name.end(), [](char c) { return c & 0x80; }) ? 0x0800 : 0);
  put16(h, r.method), put16(h, r.dos_time), put16(h, r.dos_date);
  put32(h, r.crc), put32(h, r.csize), put32(h, r.usize);
  put16(h, static_cast<unsigned>(r.name.size())), put16(h, 0);
  h += r.name;
  return put(h);
}

TextResult<> ZipWriter::add_directory(const std::string& name, const Options& o) {
  // Folders are stored with method 0, no data and mode 040755.
  Record r{name, 0, o.dos_time, o.dos_date, 0, 0, 0, 040755, pos_};
  if (auto x = local_header(r); !x) return x;
  records_.push_back(std::move(r));
  return {};
}

// The record remembers pos_ before its header, which end_file uses for patching and finish uses
// for the central directory. A fresh encoder replaces the previous one for each file.
TextResult<> ZipWriter::begin_file(const std::string& name, const Options& o) {
  Record r{name, 8, o.dos_time, o.dos_date, 0, 0, 0, o.unix_mode, pos_};
  if (auto x = local_header(r); !x) return x;
  records_.push_back(std::move(r));
  def_ = std::make_shared<Deflate>();
  if (!def_->ok) return common::err(std::string("Deflate encoder could not start"));
  return {};
}

// The loop runs until all input is taken and the last output pass did not fill the buffer.
TextResult<> ZipWriter::write_data(std::string_view bytes) {
  Deflate& d = *def_;
  d.crc = static_cast<std::uint32_t>(
      crc32(d.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  d.usize += bytes.size();
  d.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  d.zs.avail_in = static_cast<uInt>(bytes.size());
  char buf[64 * 1024];
  do {
    d.zs.next_out = reinterpret_cast<Bytef*>(buf);
    d.zs.avail_out = sizeof buf;
    deflate(&d.zs, Z_NO_FLUSH);
    const std::size_t made = sizeof buf - d.zs.avail_out;
    d.csize += made;
    if (made)
      if (auto r = put(std::string_view(buf, made)); !r) return r;
  } while (d.zs.avail_in > 0 || d.zs.avail_out == 0);
  return {};
}

TextResult<> ZipWriter::end_file() {
  Deflate& d = *def_;
  char buf[64 * 1024];
  int rc;
  do {
    d.zs.next_out = reinterpret_cast<Bytef*>(buf);
    d.zs.avail_out = sizeof buf;
    rc = deflate(&d.zs, Z_FINISH);
    const std::size_t made = sizeof buf - d.zs.avail_out;
    d.csize += made;
    if (made)
      if (auto r = put(std::string_view(buf, made)); !r) return r;
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  // Without 64-bit extensions, sizes and offsets must fit in 32 bits.
  Record& r = records_.back();
  // 0xFFFFFFFF is also excluded, because zip readers treat that value as a pointer to 64-bit
  // fields.
  if (d.usize > 0xFFFFFFFEu || d.csize > 0xFFFFFFFEu || r.offset > 0xFFFFFFFEu)
    return common::err(std::string("Large file option has not been set"));
  r.crc = d.crc;
  r.csize = static_cast<std::uint32_t>(d.csize);
  r.usize = static_cast<std::uint32_t>(d.usize);
  def_.reset();
  std::string patch;
  put32(patch, r.crc), put32(patch, r.csize), put32(patch, r.usize);
  // pwrite leaves the file position alone, so later writes still land at pos_.
  if (const int e = common::io::pwrite_all(fd_, patch, static_cast<off_t>(r.offset + 14)); e != 0)
    return common::error::os_fail(e);
  return {};
}

// "Made by" 3<<8 marks Unix, so the external attributes carry the Unix mode in their high 16 bits.
// The end record holds zero disk numbers, the entry count twice, the directory size, the directory
// offset (pos_ before it is written) and no comment.
TextResult<> ZipWriter::finish() {
  std::string cd;
  for (const auto& r : records_) {
    put32(cd, 0x02014b50);
    put16(cd, (3 << 8) | 20);
    put16(cd, 20);
    put16(cd, std::any_of(r.name.begin(), r.name.end(), [](char c) { return c & 0x80; }) ? 0x0800 : 0);
    put16(cd, r.method), put16(cd, r.dos_time), put16(cd, r.dos_date);
    put32(cd, r.crc), put32(cd, r.csize), put32(cd, r.usize);
    put16(cd, static_cast<unsigned>(r.name.size())), put16(cd, 0), put16(cd, 0), put16(cd, 0), put16(cd, 0);
    put32(cd, r.mode << 16);
    put32(cd, static_cast<std::uint32_t>(r.offset));
    cd += r.name;
  }
  if (records_.size() > 0xFFFF || pos_ > 0xFFFFFFFEu || cd.size() > 0xFFFFFFFEu)
    return common::err(std::string("Large file option has not been set"));
  std::string end;
  put32(end, 0x06054b50), put16(end, 0), put16(end, 0);
  put16(end, static_cast<unsigned>(records_.size())), put16(end, static_cast<unsigned>(records_.size()));
  put32(end, static_cast<std::uint32_t>(cd.size())), put32(end, static_cast<std::uint32_t>(pos_)), put16(end, 0);
  if (auto r = put(cd); !r) return r;
  return put(end);
}

// DOS dates keep the year since 1980 in 7 bits, so only years 1980 to 2107 fit. Any other year
// falls back to 0x21, which is day 1 of month 1 of 1980. Seconds are halved, so 13:45:31 gives
// (13<<11)|(45<<5)|15.
void dos_now_utc(std::uint16_t& date, std::uint16_t& time) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  const int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) {
    date = 0x21, time = 0;
    return;
  }
  date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

}  // namespace client_archives
