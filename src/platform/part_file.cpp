#include "platform/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "<target>.part"; a name too long to take the suffix, or a part file left by another download of the
// same name, gets a numbered one.
std::string part_name(const std::string& target, int n) {
  const auto slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > 200) base = ".download";
  return folder + base + (n == 0 ? "" : "." + std::to_string(n)) + ".part";
}

}  // namespace

common::Expected<PartFile, int> PartFile::create(const std::string& target) {
  for (int n = 0;; ++n) {
    auto part = part_name(target, n);
    // O_EXCL: never write through a file or link someone put there.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return PartFile(fd, std::move(part), target);
    if (errno != EEXIST || n >= 99) return common::err(errno);
  }
}

PartFile::PartFile(PartFile&& o) noexcept : fd_(o.fd_), part_(std::move(o.part_)), target_(std::move(o.target_)) {
  o.fd_ = -1;
  o.part_.clear();
}

PartFile::~PartFile() { discard(); }

void PartFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!part_.empty()) ::unlink(part_.c_str());
  part_.clear();
}

int PartFile::write(std::string_view data) {
  if (fd_ < 0) return EBADF;
  while (!data.empty()) {
    const auto n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int PartFile::commit() {
  if (fd_ < 0) return EBADF;
  int e = 0;
  if (::fsync(fd_) != 0) e = errno;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(part_.c_str(), target_.c_str()) != 0) e = errno;
  if (e != 0) {
    discard();
    return e;
  }
  part_.clear();
  // The rename itself must reach the disk before the file counts as saved.
  const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace platform
