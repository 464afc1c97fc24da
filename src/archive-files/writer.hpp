#pragma once
// Output streams (a file, a gzip encoder over another stream), a GNU tar writer and a zip writer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive-files/library.hpp"

namespace client_archives {

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual TextResult<> write(std::string_view bytes) = 0;
  virtual TextResult<> finish() { return {}; }
};

// Writes to a descriptor it does not own.
class FdOutput final : public OutputStream {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  TextResult<> write(std::string_view bytes) override;
  std::uint64_t offset() const noexcept { return offset_; }

 private:
  int fd_;
  std::uint64_t offset_ = 0;
};

// A gzip member (no name, comment or time in its header) at the given level.
class GzipOutput final : public OutputStream {
 public:
  GzipOutput(OutputStream& inner, int level);
  ~GzipOutput() override;
  GzipOutput(const GzipOutput&) = delete;
  GzipOutput& operator=(const GzipOutput&) = delete;
  TextResult<> write(std::string_view bytes) override;
  TextResult<> finish() override;

 private:
  TextResult<> pump(int flush);
  struct State;
  std::unique_ptr<State> st_;
};

struct TarHeader {
  std::string name;
  char type = '0';
  std::uint32_t mode = 0644;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint32_t uid = 0, gid = 0;
};

// GNU headers; a name over 100 bytes goes into a "././@LongLink" entry first.
class TarWriter {
 public:
  explicit TarWriter(OutputStream& out) : out_(out) {}
  TextResult<> begin_entry(const TarHeader& h);
  TextResult<> write_data(std::string_view bytes);  // exactly h.size bytes in total, in any pieces
  TextResult<> end_entry();                         // pads the data to a block
  TextResult<> finish();                            // the two end blocks

 private:
  TextResult<> header_block(const TarHeader& h, std::string_view name);
  OutputStream& out_;
  std::uint64_t written_ = 0, expected_ = 0;
};

// Zip entries written through a seekable descriptor (sizes and CRC are patched into the local header).
class ZipWriter {
 public:
  explicit ZipWriter(int fd) : fd_(fd) {}
  struct Options {
    std::uint16_t dos_date = 0x21;  // 1980-01-01
    std::uint16_t dos_time = 0;
    std::uint32_t unix_mode = 0100755;
  };
  TextResult<> add_directory(const std::string& name, const Options& o);  // name ends with "/"
  TextResult<> begin_file(const std::string& name, const Options& o);
  TextResult<> write_data(std::string_view bytes);
  TextResult<> end_file();
  TextResult<> finish();  // the central directory

 private:
  struct Record {
    std::string name;
    std::uint16_t method, dos_time, dos_date;
    std::uint32_t crc, csize, usize, mode;
    std::uint64_t offset;
  };
  TextResult<> put(std::string_view bytes);
  TextResult<> local_header(const Record& r);
  int fd_;
  std::uint64_t pos_ = 0;
  std::vector<Record> records_;
  struct Deflate;
  std::shared_ptr<Deflate> def_;
};

// Current UTC time as DOS fields; 1980-01-01 00:00:00 outside what zip can store.
void dos_now_utc(std::uint16_t& date, std::uint16_t& time);

}  // namespace client_archives
