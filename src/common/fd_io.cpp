#include "common/fd_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace common::io {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  const int fd = release();
  if (fd < 0) return EBADF;
  return ::close(fd) == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view data, int on_zero) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return on_zero;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int pwrite_all(int fd, std::string_view data, off_t offset) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

int download_receive_buffer(int wanted) noexcept {
  static const long most = [] {
    long v = 0;
    if (std::FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "re")) {
      if (std::fscanf(f, "%ld", &v) != 1) v = 0;
      std::fclose(f);
    }
    return v;
  }();
  return most >= wanted ? wanted : 0;
}

}  // namespace common::io
