#include "platform/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd_io.hpp"
#include "common/path.hpp"

namespace platform {

namespace {

// "<target>.part"; a name too long to take the suffix, or a part file left by another download of the
// same name, gets a numbered one.
std::string part_name(const std::string& target, int n) {
  const std::string_view base = common::path::last_name(target);
  std::string out = target.substr(0, target.size() - base.size());
  out += base.size() > 200 ? std::string_view(".download") : base;
  if (n != 0) {
    out += '.';
    out += std::to_string(n);
  }
  out += ".part";
  return out;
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

common::Expected<PartFile, int> PartFile::create_hidden(const std::string& target, mode_t mode) {
  const std::string_view base = common::path::last_name(target);
  std::string temp = common::path::parent(target);
  if (temp == "/") temp.clear();
  temp += "/.";
  temp += base.size() > 200 ? std::string_view("varnolt-write") : base;
  temp += ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return common::err(errno);
  PartFile file(fd, std::move(temp), target);
  if (::fchmod(fd, mode) != 0) return common::err(errno);
  return file;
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
  return common::io::write_all(fd_, data, -1);
}

int PartFile::commit(Sync sync) {
  if (fd_ < 0) return EBADF;
  int e = 0;
  if (sync == Sync::full && ::fsync(fd_) != 0) e = errno;
  if (sync == Sync::data && ::fdatasync(fd_) != 0) e = errno;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(part_.c_str(), target_.c_str()) != 0) e = errno;
  if (e != 0) {
    discard();
    return e;
  }
  part_.clear();
  if (sync != Sync::full) return 0;
  // The rename itself must reach the disk before the file counts as saved.
  common::io::UniqueFd dir(::open(common::path::parent(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return 0;
}

int write_file_atomically(const std::string& target, std::string_view body, mode_t mode) {
  auto file = PartFile::create_hidden(target, mode);
  if (!file) return file.error();
  if (const int e = common::io::write_all(file->fd(), body); e != 0) return e;
  return file->commit();
}

}  // namespace platform
