/*
 * Opens a file read-only and records its device, inode, size and modification time from fstat on
 * the open descriptor. Each read adds its byte count to `read_`, so callers read until 0 (read_all
 * does) before asking `changed`. `changed` first compares a fresh fstat of the descriptor with the
 * recorded size, time and bytes read, then checks that the path still leads to the same device and
 * inode.
 */
#include "functions/local/upload_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"

namespace zandrel_functions::fs_local {

UploadSource::UploadSource(int fd, std::string path, const struct ::stat& st)
    : fd_(fd),
      path_(std::move(path)),
      dev_(st.st_dev),
      ino_(st.st_ino),
      size_(static_cast<std::uint64_t>(st.st_size)),
      mtime_(st.st_mtim) {}

UploadSource::UploadSource(UploadSource&& o) noexcept
    : fd_(o.fd_),
      path_(std::move(o.path_)),
      dev_(o.dev_),
      ino_(o.ino_),
      size_(o.size_),
      mtime_(o.mtime_),
      read_(o.read_) {
  // The moved-from object gets -1 so its destructor does not close the descriptor now owned here.
  o.fd_ = -1;
}

UploadSource::~UploadSource() {
  if (fd_ >= 0) ::close(fd_);
}

common::TextResult<UploadSource> UploadSource::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::error::os_fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    return common::error::os_fail(e);
  }
  return UploadSource(fd, path, st);
}

common::TextResult<std::size_t> UploadSource::read(char* buf, std::size_t len) {
  for (;;) {
    const auto n = ::read(fd_, buf, len);
    if (n >= 0) {
      read_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return common::error::os_fail(errno);
  }
}

common::TextResult<std::string> UploadSource::read_all() {
  std::string out;
  // The size from open time is only a hint; a file that grew or shrank still appends correctly.
  out.reserve(static_cast<std::size_t>(size_));
  char buf[65536];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return common::err(std::move(n).error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string UploadSource::changed() const {
  struct stat now {};
  if (::fstat(fd_, &now) != 0) return common::error::os_error_text(errno);
  // Only a regular file has a size to hold the bytes read against.
  if (S_ISREG(now.st_mode) && (static_cast<std::uint64_t>(now.st_size) != size_ || read_ != size_ ||
                               now.st_mtim.tv_sec != mtime_.tv_sec || now.st_mtim.tv_nsec != mtime_.tv_nsec))
    return kSourceChanged;
  struct stat named {};
  // A missing path or a different device/inode means the name was removed or replaced after open.
  if (::stat(path_.c_str(), &named) != 0 || named.st_dev != dev_ || named.st_ino != ino_) return kSourceReplaced;
  return {};
}

}  // namespace zandrel_functions::fs_local
