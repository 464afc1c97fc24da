#pragma once
// File descriptors: an owning handle and the write loops every layer needs.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

#include <string_view>
#include <utility>

namespace common::io {

// Owns one descriptor and closes it when dropped.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;
  // Closes now: 0, or the errno of close(2) (a late write error of some file systems shows only here).
  int close() noexcept;

 private:
  int fd_;
};

// Writes all of `data`, going on after short and interrupted writes. 0, or an errno value; a write that
// takes nothing gives `on_zero` (EIO unless the caller names its own) rather than a loop without end.
int write_all(int fd, std::string_view data, int on_zero = EIO) noexcept;

// The same at a file offset (pwrite(2)); the file position stays.
int pwrite_all(int fd, std::string_view data, off_t offset) noexcept;

// `length` bytes from offset `from` of `in` to offset `to` of `out` (copy_file_range where the kernel can,
// else read and write); an end of `in` before that is no failure. `stopped`, when given, is asked before each
// slice and ends the copy with ECANCELED. 0 or an errno value.
int copy_range(int in, off_t from, int out, off_t to, std::uint64_t length, bool (*stopped)() = nullptr) noexcept;

// The whole content of `from` written over `to` from its start, `to` cut to that length and its data synced:
// `to` keeps its inode. `stopped` as for copy_range. 0 or an errno value.
int write_over(int from, int to, bool (*stopped)() = nullptr) noexcept;

// A socket receive buffer of `wanted` bytes for a long download, or 0 where the system would cap it lower
// (net.core.rmem_max): a fixed buffer turns the kernel's autotuning off, and a capped one would hold a
// long-distance link below what autotuning reaches.
int download_receive_buffer(int wanted) noexcept;

}  // namespace common::io
