#pragma once
// A local file read for sending to a server, and the check that it stayed the same file with the same
// content while it was read: a file changed or replaced mid-send must not pass for a good upload.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "common/expected.hpp"

namespace zandrel_functions::fs_local {

inline constexpr const char* kSourceChanged = "the local file changed while it was being sent";
inline constexpr const char* kSourceReplaced = "the local file was removed or replaced while it was being sent";

class UploadSource {
 public:
  // Fails with the system's error text.
  static common::TextResult<UploadSource> open(const std::string& path);

  UploadSource(UploadSource&& o) noexcept;
  UploadSource& operator=(UploadSource&&) = delete;
  UploadSource(const UploadSource&) = delete;
  ~UploadSource();

  // Up to `len` bytes, 0 at the end; an interrupted read is repeated. Fails with the system's error text.
  common::TextResult<std::size_t> read(char* buf, std::size_t len);
  // The whole rest of the file.
  common::TextResult<std::string> read_all();
  // After the last read: empty when the bytes read are the file as it was opened and the path still
  // names that file, else the failure text.
  std::string changed() const;

 private:
  UploadSource(int fd, std::string path, const struct ::stat& st);

  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t size_ = 0;
  timespec mtime_{};
  std::uint64_t read_ = 0;
};

}  // namespace zandrel_functions::fs_local
