#pragma once
// Byte sources (random access, for zip) and input streams (sequential, for tar and gzip) over memory or a
// file, and the one error type of the readers. Every read is bounds-checked: archive bytes are untrusted.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace client_archives {

struct ArchiveError {
  enum class Kind : std::uint8_t { Invalid, Unsupported, Io };
  Kind kind = Kind::Io;
  std::string text;  // the display text, e.g. "invalid Zip archive: ..."
};

template <class T>
using ArchiveResult = common::Expected<T, ArchiveError>;

inline common::Unexpected<ArchiveError> io_error(std::string text) {
  return {ArchiveError{ArchiveError::Kind::Io, std::move(text)}};
}

// Receives decompressed data piece by piece.
using Sink = std::function<ArchiveResult<void>(std::string_view)>;

// Keeps `length` bytes from `offset` of the data handed to its sink, and stops the reader (with an error
// the caller ignores when full() holds) as soon as it has them, so nothing past the window is inflated.
class WindowSink {
 public:
  WindowSink(std::uint64_t offset, std::uint64_t length);
  const Sink& sink() const noexcept { return sink_; }
  bool full() const noexcept { return full_; }
  std::string take() { return std::move(out_); }

 private:
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t pos_ = 0;
  bool full_;
  std::string out_;
  Sink sink_;
};

// Random access to a fixed run of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly n bytes at offset; fails when the range leaves the source.
  virtual ArchiveResult<void> read_at(std::uint64_t offset, void* out, std::size_t n) const = 0;
  // The bytes in place when the source is in memory (no copy); none otherwise or out of range.
  virtual std::optional<std::string_view> view(std::uint64_t, std::size_t) const { return std::nullopt; }
  // The bytes in place when possible, else read into `buffer`.
  ArchiveResult<std::string_view> bytes_at(std::uint64_t offset, std::size_t n,
                                           std::vector<unsigned char>& buffer) const;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  ArchiveResult<void> read_at(std::uint64_t offset, void* out, std::size_t n) const override;
  std::optional<std::string_view> view(std::uint64_t offset, std::size_t n) const override {
    if (offset > bytes_.size() || n > bytes_.size() - offset) return std::nullopt;
    return bytes_.substr(static_cast<std::size_t>(offset), n);
  }

 private:
  std::string_view bytes_;
};

// A file read with pread; the descriptor is owned.
class FileSource final : public ByteSource {
 public:
  static ArchiveResult<std::unique_ptr<FileSource>> open(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::uint64_t size() const override { return size_; }
  ArchiveResult<void> read_at(std::uint64_t offset, void* out, std::size_t n) const override;

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// Sequential bytes. read() returns 0 only at the end.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual ArchiveResult<std::size_t> read(char* out, std::size_t n) = 0;
  // Passes over n bytes; fails with "unexpected end of file" when fewer remain.
  virtual ArchiveResult<void> skip(std::uint64_t n);
  // Exactly n bytes, else "unexpected end of file".
  ArchiveResult<void> read_exact(char* out, std::size_t n);
};

class MemoryInput final : public InputStream {
 public:
  explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
  ArchiveResult<std::size_t> read(char* out, std::size_t n) override;
  ArchiveResult<void> skip(std::uint64_t n) override;

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Reads a file descriptor it owns from its current position.
class FdInput final : public InputStream {
 public:
  static ArchiveResult<std::unique_ptr<FdInput>> open(const std::string& path);
  ~FdInput() override;
  FdInput(const FdInput&) = delete;
  FdInput& operator=(const FdInput&) = delete;
  ArchiveResult<std::size_t> read(char* out, std::size_t n) override;

 private:
  explicit FdInput(int fd) : fd_(fd) {}
  int fd_;
};

// A gzip decoder over another stream; concatenated gzip members read as one stream, bytes after the last
// member that do not start another one are ignored. A stream that breaks off fails only once the data
// before the break has been delivered.
class GzipInput final : public InputStream {
 public:
  explicit GzipInput(InputStream& inner);
  ~GzipInput() override;
  GzipInput(const GzipInput&) = delete;
  GzipInput& operator=(const GzipInput&) = delete;
  ArchiveResult<std::size_t> read(char* out, std::size_t n) override;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// True when the bytes start with the gzip magic 0x1F 0x8B.
inline bool has_gzip_magic(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

}  // namespace client_archives
