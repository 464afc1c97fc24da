/*
 * Implements the readers' byte access: bounds-checked random reads from memory or a file,
 * sequential streams over memory, a descriptor or a gzip decoder stacked on another stream, and a
 * sink that captures a byte window. Random sources answer read_at with exactly n bytes or an
 * "unexpected end of file" error, and bytes_at tries a copy-free view before reading into a
 * caller's buffer. Streams may return short reads, with zero only at the end; skip and read_exact
 * call read repeatedly until their count is met. GzipInput keeps its zlib state and a 64 KiB input
 * buffer in State and reads the inner stream only when that buffer is drained.
 */
#include "client-archives/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/error.hpp"

namespace client_archives {
namespace {
// One shared text for every short read, so memory, file and stream readers report truncation
// identically.
constexpr const char* kUnexpectedEof = "unexpected end of file";

// Turns an errno value into an Io-kind error carrying the system's text for it.
common::Unexpected<ArchiveError> os_error(int errnum) { return io_error(common::error::os_error_text(errnum)); }
}  // namespace

ArchiveResult<void> MemorySource::read_at(std::uint64_t offset, void* out, std::size_t n) const {
  // Written as a subtraction so offset plus n can never overflow; with a 10-byte buffer, offset 8
  // and n 3 fail because 3 > 2.
  if (offset > bytes_.size() || n > bytes_.size() - offset) return io_error(kUnexpectedEof);
  if (n) std::memcpy(out, bytes_.data() + offset, n);
  return {};
}

ArchiveResult<std::string_view> ByteSource::bytes_at(std::uint64_t offset, std::size_t n,
                                                     std::vector<unsigned char>& buffer) const {
  // A memory source answers here without copying; other sources fall through to a bounds check and
  // a read into buffer, and the returned view then points into buffer, which must outlive it and
  // stay unresized.
  if (auto v = view(offset, n)) return *v;
  if (offset > size() || n > size() - offset) return io_error(kUnexpectedEof);
  buffer.resize(n);
  if (auto r = read_at(offset, buffer.data(), n); !r) return common::err(std::move(r).error());
  return std::string_view(reinterpret_cast<const char*>(buffer.data()), n);
}

ArchiveResult<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  // A directory can be opened read-only but yields no archive bytes, so it is refused as EISDIR.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return os_error(EISDIR);
  }
  // The size is taken once at open; read_at checks ranges against this snapshot, not the live
  // file.
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

// pread leaves the descriptor's file position untouched, so reads at different offsets never
// disturb one another.
ArchiveResult<void> FileSource::read_at(std::uint64_t offset, void* out, std::size_t n) const {
  if (offset > size_ || n > size_ - offset) return io_error(kUnexpectedEof);
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // Zero bytes inside a range that passed the size check means the file shrank after open.
    if (got == 0) return io_error(kUnexpectedEof);
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

// A zero length is full from the start, so the very first piece already stops the reader.
WindowSink::WindowSink(std::uint64_t offset, std::uint64_t length)
    : offset_(offset), length_(length), full_(length == 0) {
  // The lambda captures this, so the WindowSink must stay at one address while its sink is used; a
  // copied or moved sink would still write into the original object.
  sink_ = [this](std::string_view piece) -> ArchiveResult<void> {
    if (full_) return io_error("window filled");
    const std::uint64_t end = pos_ + piece.size();
    if (end > offset_) {
      // Worked case: offset 10, length 5, pieces of 8 bytes; the first piece ends at 8 and is
      // dropped, the second spans 8 to 16, so from is 2 and take is min(6, 5) = 5, and the window
      // is full.
      const std::uint64_t from = offset_ > pos_ ? offset_ - pos_ : 0;
      const std::uint64_t take = std::min<std::uint64_t>(piece.size() - from, length_ - out_.size());
      out_.append(piece.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(take)));
    }
    pos_ = end;
    if (out_.size() < length_) return {};
    full_ = true;
    // This error stops the producer early; callers tell it apart from a real failure by checking
    // full().
    return io_error("window filled");
  };
}

ArchiveResult<void> InputStream::skip(std::uint64_t n) {
  char buf[16384];
  while (n > 0) {
    auto got = read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf)));
    if (!got) return common::err(std::move(got).error());
    // A zero read before n bytes have been passed means the stream ended early.
    if (*got == 0) return io_error(kUnexpectedEof);
    n -= *got;
  }
  return {};
}

ArchiveResult<void> InputStream::read_exact(char* out, std::size_t n) {
  while (n > 0) {
    auto got = read(out, n);
    if (!got) return common::err(std::move(got).error());
    if (*got == 0) return io_error(kUnexpectedEof);
    out += *got;
    n -= *got;
  }
  return {};
}

ArchiveResult<std::size_t> MemoryInput::read(char* out, std::size_t n) {
  const std::size_t take = std::min(n, bytes_.size() - pos_);
  if (take) std::memcpy(out, bytes_.data() + pos_, take);
  pos_ += take;
  return take;
}

ArchiveResult<void> MemoryInput::skip(std::uint64_t n) {
  // An overlong skip moves to the end before failing, so later reads return 0.
  if (n > bytes_.size() - pos_) {
    pos_ = bytes_.size();
    return io_error(kUnexpectedEof);
  }
  pos_ += static_cast<std::size_t>(n);
  return {};
}

ArchiveResult<std::unique_ptr<FdInput>> FdInput::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return os_error(EISDIR);
  }
  return std::unique_ptr<FdInput>(new FdInput(fd));
}

FdInput::~FdInput() { ::close(fd_); }

ArchiveResult<std::size_t> FdInput::read(char* out, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, out, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return os_error(errno);
  }
}

struct GzipInput::State {
  InputStream& inner;
  z_stream zs{};
  std::vector<unsigned char> in;
  bool inner_eof = false;
  bool finished = false;  // the last member ended and nothing follows
  bool member_done = false;
  std::string failure;  // a sticky error, reported once the data before it is delivered

  explicit State(InputStream& s) : inner(s), in(64 * 1024) {}

  // Refills the input buffer when it is empty; false at the end of the inner stream.
  ArchiveResult<bool> fill() {
    // Input left over from the previous inflate call is used before any new read, so no bytes are
    // lost between calls.
    if (zs.avail_in > 0) return true;
    if (inner_eof) return false;
    auto got = inner.read(reinterpret_cast<char*>(in.data()), in.size());
    if (!got) return common::err(std::move(got).error());
    if (*got == 0) {
      inner_eof = true;
      return false;
    }
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(*got);
    return true;
  }
};

GzipInput::GzipInput(InputStream& inner) : st_(std::make_unique<State>(inner)) {
  // Window bits of 16 plus MAX_WBITS make zlib expect a gzip header and trailer; a failed start is
  // kept as the sticky failure, so the first read reports it.
  if (inflateInit2(&st_->zs, 16 + MAX_WBITS) != Z_OK) st_->failure = "gzip decoder could not start";
}

GzipInput::~GzipInput() { inflateEnd(&st_->zs); }

ArchiveResult<std::size_t> GzipInput::read(char* out, std::size_t n) {
  State& s = *st_;
  // A zero-length request or a finished stream returns 0 without touching the decoder.
  if (n == 0 || s.finished) return std::size_t{0};
  // A failure saved by an earlier call is reported now that the data before it has been delivered.
  if (!s.failure.empty()) return io_error(s.failure);
  std::size_t produced = 0;
  // Loops until some output exists, because a step that consumes only header bytes or ends a
  // member can produce nothing, and returning 0 would falsely signal the end.
  while (produced == 0) {
    if (s.member_done) {
      // Another gzip member may follow; anything else ends the stream.
      auto more = s.fill();
      if (!more) return common::err(std::move(more).error());
      if (!*more) {
        s.finished = true;
        return std::size_t{0};
      }
      // Only the first byte of the next member is checked here; inflate checks the rest of its
      // header after the reset.
      if (s.zs.next_in[0] != 0x1F) {
        s.finished = true;
        return std::size_t{0};
      }
      inflateReset(&s.zs);
      s.member_done = false;
    }
    auto more = s.fill();
    if (!more) return common::err(std::move(more).error());
    if (!*more) {
      // The inner stream ended inside a member; the failure is saved so every later call reports
      // it too.
      s.failure = kUnexpectedEof;
      return io_error(s.failure);
    }
    s.zs.next_out = reinterpret_cast<Bytef*>(out);
    // avail_out is a zlib uInt, so at most 1 GiB is requested per call.
    s.zs.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    const int rc = inflate(&s.zs, Z_NO_FLUSH);
    produced = static_cast<std::size_t>(reinterpret_cast<char*>(s.zs.next_out) - out);
    if (rc == Z_STREAM_END) {
      s.member_done = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // Z_BUF_ERROR only means no progress was possible and is retried by the loop; other codes
      // are corruption.
      s.failure = std::string("corrupt gzip stream: ") + (s.zs.msg ? s.zs.msg : "invalid data");
      // When output was produced it is returned now, and the saved failure is reported by the next
      // call.
      if (produced == 0) return io_error(s.failure);
    }
  }
  return produced;
}

}  // namespace client_archives
