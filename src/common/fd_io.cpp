/*
 * Descriptor helpers that report failures as errno values, not exceptions. The write loops retry
 * EINTR and go on after short writes. copy_range uses copy_file_range where it can and read/write
 * otherwise. write_over builds on copy_range, then truncates and syncs the target.
 * download_receive_buffer reads the system cap once per process.
 */
#include "common/fd_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace common::io {

void UniqueFd::reset(int fd) noexcept {
  // Resetting to the descriptor already held does not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  // Releasing first leaves the handle empty even when close(2) fails.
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

int copy_range(int in, off_t from, int out, off_t to, std::uint64_t length, bool (*stopped)()) noexcept {
  // In slices, so a stop is heard within one.
  constexpr std::uint64_t kSlice = 64 << 20;
  while (length > 0) {
    if (stopped && stopped()) return ECANCELED;
    // Copies of the offsets: the kernel advances these, while the loop moves from and to itself,
    // and the descriptors' own file positions stay untouched.
    loff_t in_at = from, out_at = to;
    const auto n = ::copy_file_range(in, &in_at, out, &out_at, static_cast<std::size_t>(std::min(length, kSlice)), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors mean the kernel will not copy between this pair, for example across file
      // systems. One 64 KiB read and write is done instead, and the next turn tries
      // copy_file_range again.
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return errno;
      char buf[1 << 16];
      const ssize_t r = ::pread(in, buf, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof buf)), from);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      // The end of `in` before `length` bytes counts as success.
      if (r == 0) return 0;
      if (const int e = pwrite_all(out, std::string_view(buf, static_cast<std::size_t>(r)), to); e != 0) return e;
      from += r;
      to += r;
      length -= static_cast<std::uint64_t>(r);
      continue;
    }
    if (n == 0) return 0;
    from += n;
    to += n;
    length -= static_cast<std::uint64_t>(n);
  }
  return 0;
}

int write_over(int from, int to, bool (*stopped)()) noexcept {
  struct stat st {};
  if (::fstat(from, &st) != 0) return errno;
  if (const int e = copy_range(from, 0, to, 0, static_cast<std::uint64_t>(st.st_size), stopped); e != 0) return e;
  // Cuts off any longer old tail of `to`: a 10-byte `from` over a 100-byte `to` leaves 10 bytes.
  if (::ftruncate(to, st.st_size) != 0) return errno;
  return ::fdatasync(to) == 0 ? 0 : errno;
}

int download_receive_buffer(int wanted) noexcept {
  // Computed once on first call. An unreadable or unparsable file gives 0, so any positive
  // `wanted` then returns 0.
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
