#include "virtualfs/local/local_rpc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/blocking.hpp"
#include "common/fd_io.hpp"
#include "common/path.hpp"
#include "common/request_path.hpp"
#include "common/text.hpp"
#include "functions/local/fs_local.hpp"
#include "platform/drives.hpp"
#include "platform/opener.hpp"
#include "platform/part_file.hpp"
#include "platform/time.hpp"
#include "platform/umask.hpp"
#include "virtualfs/drives_root/drive_list.hpp"
#include "virtualfs/host_name.hpp"

namespace virtualfs::local_rpc {
namespace fs = zandrel_functions::fs_local;
using common::AppError;

namespace {

using Fd = common::io::UniqueFd;
using common::io::write_all;

rpc::Result<void> from_text(fs::TextResult<> r) {
  if (!r) return common::fail_message(std::move(r).error());
  return {};
}

common::Result<std::string> disk_path(std::string_view panel_path) {
  return platform::to_native(sanitize_windows_path(panel_path));
}

// A pool step on a panel path's disk path: the conversion itself may look at the disk (a name holding "\"
// or U+FFFD), so it runs in the step too, never on the main thread.
template <class F>
auto on_disk_path(std::string panel_path, F f) {
  using R = std::invoke_result_t<F&, const std::string&>;
  return [panel_path = std::move(panel_path), f = std::move(f)]() mutable -> R {
    auto native = zandrel_functions::fs_local::to_disk_path(panel_path);
    if (!native) return common::fail(std::move(native).error());
    return f(*native);
  };
}

// What a dangling link names, created through it. Without blocking, and nothing but a regular file: the name
// may have become a FIFO since it was examined.
int fill_through_link(const std::string& path, const ContentFiller& fill) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return errno == ENXIO ? kNotRegularTarget : errno;
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularTarget;
  if (::ftruncate(fd, 0) != 0) return errno;
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (int e = fill(fd); e != 0) return e;
  return ::close(guard.release()) == 0 ? 0 : errno;
}

// A failed open_regular as a failure value.
common::Unexpected<AppError> open_failure(int e) { return {disk_error(e)}; }

rpc::Result<rpc::Bytes> read_whole(const std::string& native) {
  const int fd = open_regular(native);
  if (fd < 0) return open_failure(-fd);
  Fd guard(fd);
  rpc::Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail_errno(errno);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The last component's extension, lower-cased: the text after its last "."; none for ".name" or no dot.
std::string extension_of(const std::string& path) {
  auto end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  const auto start = path.find_last_of("/\\", end == 0 ? 0 : end - 1);
  const std::string name =
      path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = name.substr(dot + 1);
  if (!common::text::is_valid_utf8(ext)) return {};
  return common::text::ascii_lower(ext);
}

bool tar_gzip_name(const std::string& path) { return path.ends_with(".tar.gz") || path.ends_with(".tgz"); }

// The given archive operation, or "Not implemented" when none was given; blocking.
fs::TextResult<> archive_library_call(const ArchiveOperations::Operation& op, const std::string& a,
                                      const std::string& b) {
  if (!op) return common::err(std::string(rpc::kNotImplemented));
  return op(a, b);
}

// The extended attributes of the file at `from` (its ACL among them, as system.posix_acl_*) set on `to`. Best
// effort: a name this process may not set (trusted.*, a security label) stays as the new file has it.
void copy_attributes(const std::string& from, int to) {
  std::string list(1024, '\0');
  ssize_t n;
  while ((n = ::llistxattr(from.c_str(), list.data(), list.size())) < 0 && errno == ERANGE) {
    const ssize_t need = ::llistxattr(from.c_str(), nullptr, 0);
    if (need < 0) return;
    list.resize(static_cast<std::size_t>(need) + 1);
  }
  if (n <= 0) return;
  list.resize(static_cast<std::size_t>(n));
  std::string value;
  for (std::size_t at = 0; at < list.size();) {
    const char* name = list.c_str() + at;
    at += std::char_traits<char>::length(name) + 1;
    ssize_t size = ::lgetxattr(from.c_str(), name, nullptr, 0);
    if (size < 0) continue;
    value.resize(static_cast<std::size_t>(size));
    size = ::lgetxattr(from.c_str(), name, value.data(), value.size());
    if (size < 0) continue;
    (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0);
  }
}

common::Task<void> upload_copy(std::string source, std::string destination) {
  auto step = [s = std::move(source), d = std::move(destination)]() -> fs::TextResult<> {
    auto native = platform::to_native(d);
    if (!native) return common::err(native.error().text());
    return fs::copy_file(s, *native);
  };
  (void)co_await common::run_blocking(std::move(step), common::blocking_failure::text, common::runtime::disk_step());
}

// `opener` is picked as the call is made; the path is converted on the pool.
common::Task<void> open_on_pool(std::string opener, std::string path) {
  auto step = [p = std::move(path), opener = std::move(opener)] {
    if (auto native = fs::to_disk_path(p)) platform::open_with(opener, *native);
  };
  (void)co_await common::run_blocking(std::move(step), common::blocking_failure::text, common::runtime::disk_step());
}

}  // namespace

std::string sanitize_windows_path(std::string_view path) { return fs::sanitize_windows_path(path); }

std::int64_t parse_date_str(std::string_view text) { return platform::parse_local(text, "%Y-%m-%d %H:%M:%S"); }

namespace {

constexpr std::uint64_t kCopySlice = 64 << 20;

int open_part_for_reading(const platform::PartFile& part) {
  const int fd = ::open(part.part_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

// A file with other names (hard links) keeps its inode, as cp writes it: the new content goes to a hidden
// temporary first (a cut source never touches the file), and only then over the file in place, its old
// content kept aside until that write ended (platform::write_in_place).
int fill_linked(const std::string& target, const struct stat& st, const ContentFiller& fill, SaveCheck* check) {
  const int in_place = ::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in_place < 0) return errno;
  Fd guard(in_place);
  struct stat now {};
  if (::fstat(in_place, &now) != 0) return errno;
  if (!S_ISREG(now.st_mode)) return kNotRegularTarget;
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return EAGAIN;
  auto fresh = platform::PartFile::create_hidden(target, 0600);
  if (!fresh) return fresh.error();
  if (const int e = fill(fresh->fd()); e != 0) return e;
  const int fresh_in = open_part_for_reading(*fresh);
  if (fresh_in < 0) return -fresh_in;
  Fd fresh_guard(fresh_in);
  if (check && check->unchanged) {
    struct stat before {};
    if (::fstat(in_place, &before) != 0) return errno;
    if (!check->unchanged(stamp_of_status(before))) return kChangedOnDisk;
  }
  const int written = platform::write_in_place(in_place, target, fresh_in);
  if (written == 0) {
    struct stat after {};
    if (check && ::fstat(in_place, &after) == 0) check->saved = stamp_of_status(after);
  }
  return written;
}

}  // namespace

rpc::FileStamp stamp_of_status(const struct stat& st) {
  return rpc::FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec,
                        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
}

namespace {

// Puts a written part file in place through `commit`; with a check, the file's stamp as it then is goes to
// `saved` (read from a second descriptor of the file: commit lets go of its own).
int commit_checked(platform::PartFile& file, SaveCheck* check, const std::function<int()>& commit) {
  const int kept = check ? ::dup(file.fd()) : -1;
  Fd kept_guard(kept);
  const int e = commit();
  struct stat now {};
  if (e == 0 && kept >= 0 && ::fstat(kept, &now) == 0) check->saved = stamp_of_status(now);
  return e;
}

}  // namespace

int replace_file_content(const std::string& native_path, const ContentFiller& fill, mode_t new_mode, SaveCheck* check) {
  struct stat st {};
  const bool exists = ::stat(native_path.c_str(), &st) == 0;
  // The file the user read is gone: nothing is made in its place.
  if (!exists && check && check->unchanged) return kChangedOnDisk;
  if (exists && S_ISDIR(st.st_mode)) return EISDIR;
  // A pipe, socket or device is never opened for writing: a pipe's open waits for a reader for good.
  if (exists && !S_ISREG(st.st_mode)) return kNotRegularTarget;
  // Write through a link to the file it names, so the link itself stays.
  std::string target = native_path;
  struct stat lst {};
  const bool is_link = ::lstat(native_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  if (is_link && !exists) return fill_through_link(native_path, fill);  // a dangling link: create what it names
  if (is_link) {
    char* real = ::realpath(native_path.c_str(), nullptr);
    if (!real) return errno;
    target = real;
    std::free(real);
  }
  if (!exists) {
    // A new name: written beside and put in place only if the name is still free, so a file that another
    // writer put there meanwhile is kept and a cut copy never shows under the name.
    auto file = platform::PartFile::create_new(target, new_mode);
    if (!file) return file.error();
    if (const int e = fill(file->fd()); e != 0) return e;
    return commit_checked(*file, check, [&] { return file->commit_new(platform::PartFile::Sync::none); });
  }
  if (st.st_nlink > 1) return fill_linked(target, st, fill, check);
  // No temporary file (full disk, no inodes, unwritable folder): fail, never fall back to a partial write.
  auto file = platform::PartFile::create_hidden(target, st.st_mode & 07777);
  if (!file) return file.error();
  if (::geteuid() == 0) (void)::fchown(file->fd(), st.st_uid, st.st_gid);
  // The new content takes the old file's ACL and other attributes before it takes the name.
  copy_attributes(target, file->fd());
  if (const int e = fill(file->fd()); e != 0) return e;
  // As late as a rename allows: the file as it is now must still be the one the user read.
  if (check && check->unchanged) {
    struct stat now {};
    if (::stat(target.c_str(), &now) != 0 || !check->unchanged(stamp_of_status(now))) return kChangedOnDisk;
  }
  // Replacing existing content: make the new bytes durable before the old ones go.
  return commit_checked(*file, check, [&] { return file->commit(platform::PartFile::Sync::data); });
}

int write_file_replacing(const std::string& native_path, std::string_view data) {
  return replace_file_content(native_path, [data](int fd) { return write_all(fd, data); });
}

namespace {

// /proc, /sys and some FUSE files say 0 and still have content: their size is what a read of `fd` gives.
rpc::Result<std::uint64_t> size_by_reading(int fd) {
  std::uint64_t total = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return total;
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail_errno(errno);
    }
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

int open_regular(const std::string& native, struct stat* opened, bool follow, bool checked_later) {
  struct stat st {};
  if ((follow ? ::stat(native.c_str(), &st) : ::lstat(native.c_str(), &st)) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (!S_ISREG(st.st_mode)) return -kNotRegularFile;
  // Without blocking: the entry may have become a FIFO since the check. O_NONBLOCK stays: reads of a
  // regular file ignore it, so clearing it would only cost two calls per file.
  const int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return -errno;
  if (checked_later) {
    if (opened) *opened = st;
    return fd;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -kNotRegularFile;
  }
  if (opened) *opened = st;
  return fd;
}

int open_checked(int dir, const char* name, const struct stat& checked, struct stat& st, bool follow) {
  const int in = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (in < 0) return errno == ELOOP && !follow ? -kSourceReplaced : -errno;
  Fd guard(in);
  if (::fstat(in, &st) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (!S_ISREG(st.st_mode)) return -kNotRegularFile;
  if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino) return -kSourceReplaced;
  return guard.release();
}

AppError disk_error(int e) {
  if (e == kNotRegularFile) return AppError::message(kNotRegularText);
  if (e == kNotRegularTarget) return AppError::message(kNotRegularTargetText);
  if (e == kMovedSourceChanged) return AppError::message(kMovedSourceChangedText);
  if (e == kSourceReplaced) return AppError::message(kSourceReplacedText);
  return AppError::from_errno(e);
}

int copy_file_replacing(const std::string& from, const std::string& to, FileStamp* stamp, bool follow) {
  struct stat st {};
  const int in = open_regular(from, &st, follow);
  if (in < 0) return -in;
  Fd in_guard(in);
  if (stamp) *stamp = stamp_of(st);
  return copy_open_replacing(in, st, to);
}

int copy_open_replacing(int in, const struct stat& st, const std::string& to) {
  // A new file takes the source's permission bits less the umask, as cp gives them.
  return replace_file_content(
      to, [in, &st](int out) { return copy_content(in, out, static_cast<std::uint64_t>(st.st_size)); },
      st.st_mode & 0777);
}

namespace {

// A file with holes copied as data ranges only, the holes left unwritten and the length set at the end, as
// cp does: a 4 GiB file of 1 MiB data takes 1 MiB. Both descriptors go on from their current offsets.
// std::nullopt where the file system cannot tell holes (the caller copies densely then).
std::optional<int> copy_sparse(int in, int out) {
  const off_t in_start = ::lseek(in, 0, SEEK_CUR), out_start = ::lseek(out, 0, SEEK_CUR);
  if (in_start < 0 || out_start < 0) return std::nullopt;
  off_t at = in_start;
  for (;;) {
    if (platform::writes_stopped()) return ECANCELED;
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (at == in_start) return std::nullopt;
      return errno;
    }
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return errno;
    if (const int e = common::io::copy_range(in, data, out, out_start + (data - in_start),
                                             static_cast<std::uint64_t>(hole - data), platform::writes_stopped);
        e != 0)
      return e;
    at = hole;
  }
  // The end: the source's length now, so a trailing hole stays a hole.
  struct stat st {};
  if (::fstat(in, &st) != 0) return errno;
  const off_t end = std::max(at, st.st_size);
  if (::ftruncate(out, out_start + (end - in_start)) != 0) return errno;
  (void)::lseek(in, end, SEEK_SET);
  (void)::lseek(out, out_start + (end - in_start), SEEK_SET);
  return 0;
}

}  // namespace

int copy_content(int in, int out, std::uint64_t size) {
  // A source with fewer blocks than its length has holes: only its data is copied.
  if (struct stat st{}; ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size)) {
    if (auto sparse = copy_sparse(in, out)) return *sparse;
  }
  // In slices, so an ending process stops a large copy within one slice.
  constexpr std::uint64_t kSlice = kCopySlice;
  auto left = size;
  while (left > 0) {
    if (platform::writes_stopped()) return ECANCELED;
    const auto n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(std::min(left, kSlice)), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
      return errno;
    }
    if (n == 0) return 0;
    left -= static_cast<std::uint64_t>(n);
  }
  // Where the kernel cannot copy between these files, a plain loop from where it stopped.
  char buf[1 << 16];
  for (;;) {
    if (platform::writes_stopped()) return ECANCELED;
    const ssize_t r = ::read(in, buf, sizeof buf);
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int e = write_all(out, std::string_view(buf, static_cast<std::size_t>(r))); e != 0) return e;
  }
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

int move_across(const std::string& from, const std::string& to, bool only_new, bool follow) {
  const int in = open_regular(from, nullptr, follow);
  if (in < 0) return -in;
  Fd in_guard(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) return errno;
  const FileStamp start = stamp_of(st);
  const mode_t mode = st.st_mode & 07777;
  // A new file made with the mode already has it unless the umask took bits away.
  bool mode_given = false;
  const auto fill = [&](int out) {
    if (const int e = copy_content(in, out, static_cast<std::uint64_t>(st.st_size)); e != 0) return e;
    // The same file by the name, unchanged: else nothing is put at the target.
    struct stat now {};
    if (::stat(from.c_str(), &now) != 0) return errno;
    if (stamp_of(now) != start) return kMovedSourceChanged;
    // What mv keeps: every permission bit and the times.
    if (!mode_given) (void)::fchmod(out, mode);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out, times);
    return 0;
  };
  if (only_new) {
    // Straight to a new file: the name is taken only if it is still free when the copy is whole.
    auto file = platform::PartFile::create_new(to, mode);
    if (!file) return file.error();
    mode_given = (mode & ~platform::process_umask()) == mode;
    if (const int e = fill(file->fd()); e != 0) return e;
    if (const int e = file->commit_new(platform::PartFile::Sync::none); e != 0) return e;
  } else if (const int e = replace_file_content(to, fill, mode); e != 0) {
    return e;
  }
  // The source goes only when it is still what was copied; a change since the check keeps both.
  struct stat now {};
  if (::stat(from.c_str(), &now) != 0) return errno;
  if (stamp_of(now) != start) return kMovedSourceChanged;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

int move_file(const std::string& from, const std::string& to) {
  struct stat lst {};
  if (::lstat(from.c_str(), &lst) != 0) return errno;
  if (S_ISDIR(lst.st_mode)) return EISDIR;
  if (!S_ISREG(lst.st_mode) && !S_ISLNK(lst.st_mode)) return kNotRegularFile;
  // Within one file system the entry itself moves: nothing appended meanwhile can be lost.
  if (S_ISREG(lst.st_mode)) {
    std::string target = to;
    struct stat tl {};
    if (::lstat(to.c_str(), &tl) == 0 && S_ISLNK(tl.st_mode)) {
      char* real = ::realpath(to.c_str(), nullptr);
      if (real) {
        target = real;
        std::free(real);
      }
    }
    if (::rename(from.c_str(), target.c_str()) == 0) return 0;
    if (errno != EXDEV) return errno;
  }
  // A regular file swapped for a link since it was looked at is not followed.
  return move_across(from, to, false, S_ISLNK(lst.st_mode));
}

bool changes_drive_list(std::string_view provider_path) {
  // Told from the path as read, never from its text ("/C:\/" and "//" are the root and the drive list too).
  // A path that reads as neither a drive path nor an absolute one is changed nowhere.
  const auto path = common::path::read_request_path(provider_path, common::path::Reading::disk);
  if (!path) return true;
  // A drive's root, the drive list itself, or a name directly in it.
  return path->drive ? path->names.empty() : path->names.size() <= 1;
}

rpc::Task<rpc::Result<std::vector<rpc::RemoteFileEntry>>> LocalFileSystemRpc::list_dir(std::string path) {
  // On the pool: a folder on a mount that stopped answering holds this step, never the main thread. The
  // entries go straight into the listing (folders first, each group in enumeration order): a list of
  // 100,000 costs its fresh pages once, not twice.
  auto step = [path = std::move(path)]() -> rpc::Result<std::vector<rpc::RemoteFileEntry>> {
    std::vector<rpc::RemoteFileEntry> folders;
    std::vector<rpc::RemoteFileEntry> files;
    fs::read_local_directory_each(
        path, [&](std::size_t n) { files.reserve(n); },
        [&](fs::LocalEntry&& f) {
          rpc::RemoteFileEntry e;
          // The instant itself: a time in the hour the clocks repeat names one file time all the same.
          e.modified = f.modified.value_or(0);
          e.name = std::move(f.name);
          e.is_dir = f.is_dir;
          if (!f.is_dir) e.size = f.size;
          (f.is_dir ? folders : files).push_back(std::move(e));
        });
    if (folders.empty()) return files;
    folders.reserve(folders.size() + files.size());
    std::move(files.begin(), files.end(), std::back_inserter(folders));
    return folders;
  };
  co_return co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
}

rpc::Task<rpc::Result<void>> LocalFileSystemRpc::create_directory(std::string parent, std::string name,
                                                                  std::optional<std::uint32_t>) {
  auto path = fs::join_path(parent, name);
  if (changes_drive_list(path)) co_return common::fail_message(utils::kDrivesRootCreate);
  auto r = co_await fs::create_local_directory(std::move(path));
  co_return from_text(std::move(r));
}

rpc::Task<rpc::Result<void>> LocalFileSystemRpc::delete_entries(std::vector<std::string> paths) {
  // One trip to the pool for the whole list: a trip costs more than removing a small file. The paths go in
  // order and the first failure ends the list.
  auto step = [paths = std::move(paths)]() -> fs::TextResult<> {
    for (const auto& p : paths) {
      if (changes_drive_list(p)) return common::err(std::string(utils::kDrivesRootDelete));
      if (auto r = fs::remove_local_entry(p); !r) return r;
    }
    return {};
  };
  auto r = co_await common::run_blocking(std::move(step), common::blocking_failure::background_text,
                                         common::runtime::disk_step());
  if (!r) co_return common::fail_message(std::move(r).error());
  co_return rpc::Result<void>{};
}

rpc::Task<rpc::Result<void>> LocalFileSystemRpc::rename_entry(std::string old_path, std::string new_path) {
  if (changes_drive_list(old_path) || changes_drive_list(new_path))
    co_return common::fail_message(utils::kDrivesRootRename);
  auto r = co_await fs::rename_local_entry(std::move(old_path), std::move(new_path));
  co_return from_text(std::move(r));
}

rpc::Task<rpc::Result<void>> LocalFileSystemRpc::duplicate_entry(std::string source, std::string destination) {
  if (changes_drive_list(destination)) co_return common::fail_message(utils::kDrivesRootWrite);
  auto r = co_await fs::duplicate_local_entry(std::move(source), std::move(destination));
  co_return from_text(std::move(r));
}

rpc::Task<rpc::Result<std::uint32_t>> LocalFileSystemRpc::get_permissions(std::string path) {
  auto step = [path = std::move(path)]() -> rpc::Result<std::uint32_t> {
    auto native = disk_path(path);
    if (!native) return common::fail(std::move(native).error());
    struct stat st {};
    if (::stat(native->c_str(), &st) != 0) return common::fail_errno(errno);
    return static_cast<std::uint32_t>(S_ISDIR(st.st_mode) ? 0777 : 0666);
  };
  co_return co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
}

rpc::Task<rpc::Result<void>> LocalFileSystemRpc::set_permissions(std::string path, std::uint32_t) {
  (void)sanitize_windows_path(path);
  co_return rpc::Result<void>{};
}

rpc::Task<rpc::Result<rpc::Bytes>> LocalFileSystemRpc::read_file(std::string path, rpc::ProgressCallback progress) {
  auto step = on_disk_path(std::move(path), [](const std::string& p) { return read_whole(p); });
  auto r = co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
  if (r && progress) progress(r->size());
  co_return r;
}

rpc::Task<rpc::Result<void>> LocalFileSystemRpc::write_file(std::string path, rpc::Bytes data,
                                                            std::optional<std::uint32_t>,
                                                            rpc::ProgressCallback progress) {
  if (changes_drive_list(path)) co_return common::fail_message(utils::kDrivesRootWrite);
  const std::uint64_t length = data.size();
  auto step = on_disk_path(std::move(path), [d = std::move(data)](const std::string& p) -> rpc::Result<void> {
    if (const int e = write_file_replacing(p, d); e != 0) return common::fail(disk_error(e));
    return {};
  });
  auto r = co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
  if (!r) co_return common::fail(std::move(r).error());
  if (progress) progress(length);
  co_return rpc::Result<void>{};
}

rpc::Task<rpc::Result<std::optional<rpc::FileStamp>>> LocalFileSystemRpc::save_file(
    std::string path, rpc::Bytes data, std::function<bool(const rpc::FileStamp&)> unchanged) {
  if (changes_drive_list(path)) co_return common::fail_message(utils::kDrivesRootWrite);
  auto step = on_disk_path(std::move(path),
                           [d = std::move(data), unchanged = std::move(unchanged)](
                               const std::string& p) -> rpc::Result<std::optional<rpc::FileStamp>> {
                             SaveCheck check{unchanged, {}};
                             const int e = replace_file_content(
                                 p, [&d](int fd) { return write_all(fd, d); }, 0666, &check);
                             if (e == kChangedOnDisk) return std::optional<rpc::FileStamp>();
                             if (e != 0) return common::fail(disk_error(e));
                             return std::optional<rpc::FileStamp>(check.saved);
                           });
  co_return co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
}

namespace {

// replace_file_content of a panel path in a pool step.
rpc::Task<rpc::Result<void>> replace_on_disk(std::string path, ContentFiller fill) {
  if (changes_drive_list(path)) co_return common::fail_message(utils::kDrivesRootWrite);
  auto step = on_disk_path(std::move(path), [fill = std::move(fill)](const std::string& p) -> rpc::Result<void> {
    if (const int written = replace_file_content(p, fill); written != 0) return common::fail(disk_error(written));
    return {};
  });
  co_return co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
}

// A stream that writes its bytes itself, several parts of the file at once: each part goes straight into
// the temporary at its offset. The first failure of a write (a full disk, a process ending) is the
// write's, and stops the transfer; otherwise the stream's own failure is the outcome.
rpc::Task<rpc::Result<std::uint64_t>> write_at_offsets(std::string path, rpc::ByteStreamHandle source) {
  auto stream = std::make_shared<rpc::ByteStreamHandle>(std::move(source));
  auto failure = std::make_shared<std::optional<AppError>>();
  auto total = std::make_shared<std::uint64_t>(0);
  ContentFiller fill = [stream, failure, total](int fd) {
    std::atomic<int> first{0};
    rpc::ByteStream::OffsetWriter write = [fd, &first](std::uint64_t at, std::string_view bytes) {
      int e = first.load();
      if (e == 0 && platform::writes_stopped()) e = ECANCELED;
      if (e == 0) e = common::io::pwrite_all(fd, bytes, at);
      if (e != 0) {
        int none = 0;
        first.compare_exchange_strong(none, e);
      }
      return e;
    };
    auto written = rpc::write_at_offsets_blocking(**stream, std::move(write));
    stream->reset();  // every connection is closed already; nothing of the transfer outlives the step
    if (const int e = first.load(); e != 0) return e;
    if (!written) {
      *failure = std::move(written).error();
      return ECANCELED;
    }
    *total = *written;
    return 0;
  };
  auto writing = replace_on_disk(std::move(path), std::move(fill));
  auto written = co_await std::move(writing);
  if (!written && *failure) co_return common::fail(std::move(**failure));
  if (!written) co_return common::fail(std::move(written).error());
  co_return *total;
}

}  // namespace

rpc::Task<rpc::Result<void>> LocalFileSystemRpc::write_fed(std::string path, ContentFeed feed) {
  ContentFiller fill = [feed = std::move(feed)](int fd) {
    int e = 0;
    const bool whole = feed([&](std::string_view piece) {
      if (e == 0 && platform::writes_stopped()) e = ECANCELED;
      if (e == 0) e = write_all(fd, piece);
      return e;
    });
    if (e != 0) return e;
    return whole ? 0 : ECANCELED;
  };
  auto writing = replace_on_disk(std::move(path), std::move(fill));
  co_return co_await std::move(writing);
}

rpc::Task<rpc::Result<void>> LocalFileSystemRpc::write_stream(std::string path, rpc::ByteStreamHandle source,
                                                              rpc::ProgressCallback progress) {
  if (source && source->writes_at_offsets()) {
    auto writing = write_at_offsets(std::move(path), std::move(source));
    auto written = co_await std::move(writing);
    if (!written) co_return common::fail(std::move(written).error());
    if (progress) progress(*written);
    co_return rpc::Result<void>{};
  }
  auto pieces = std::make_shared<rpc::BlockingPieces>(std::move(source));
  auto failure = std::make_shared<std::optional<AppError>>();
  auto total = std::make_shared<std::uint64_t>(0);
  ContentFeed feed = [pieces, failure, total](const PieceWriter& write) {
    for (;;) {
      auto piece = pieces->next();
      if (!piece) {
        *failure = std::move(piece).error();
        return false;
      }
      if (piece->empty()) return true;
      if (write(*piece) != 0) return false;
      *total += piece->size();
    }
  };
  auto writing = write_fed(std::move(path), std::move(feed));
  auto written = co_await std::move(writing);
  // The stream's own failure, not the write's cancelled end.
  if (!written && *failure) co_return common::fail(std::move(**failure));
  if (written && progress) progress(*total);
  co_return written;
}

rpc::Task<rpc::Result<std::uint64_t>> LocalFileSystemRpc::file_size(std::string path) {
  auto step = on_disk_path(std::move(path), [](const std::string& p) -> rpc::Result<std::uint64_t> {
    // Opened as read_file opens it, so the same paths fail with the same texts.
    const int fd = open_regular(p);
    if (fd < 0) return open_failure(-fd);
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return common::fail_errno(errno);
    if (st.st_size > 0) return static_cast<std::uint64_t>(st.st_size);
    return size_by_reading(fd);
  });
  auto r = co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
  co_return r;
}

rpc::Task<rpc::Result<rpc::FileStamp>> LocalFileSystemRpc::file_stamp(std::string path) {
  auto step = on_disk_path(std::move(path), [](const std::string& p) -> rpc::Result<rpc::FileStamp> {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return common::fail_errno(errno);
    if (S_ISDIR(st.st_mode)) return common::fail_errno(EISDIR);
    return stamp_of_status(st);
  });
  auto r = co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
  co_return r;
}

namespace {

constexpr const char* kChangedWhileStreamed = "the file changed while it was read";

// An open file read from an offset. A regular file with a size is offered for sendfile; /proc-style files
// that say 0 are read piece by piece on the pool.
class LocalFileStream final : public rpc::ByteStream {
 public:
  // `opened` is the file's status when it was opened, which unchanged() compares.
  LocalFileStream(int fd, std::uint64_t offset, const struct stat& opened)
      : fd_(std::make_shared<Fd>(fd)),
        offset_(offset),
        sendable_(S_ISREG(opened.st_mode) && opened.st_size > 0),
        opened_(opened) {}

  rpc::Task<rpc::Result<rpc::Bytes>> next() override {
    sendable_ = false;
    auto step = [fd = fd_, at = offset_]() -> rpc::Result<rpc::Bytes> {
      rpc::Bytes out(256 * 1024, '\0');
      for (;;) {
        const ssize_t n = ::pread(fd->get(), out.data(), out.size(), static_cast<off_t>(at));
        if (n >= 0) {
          out.resize(static_cast<std::size_t>(n));
          return out;
        }
        if (errno != EINTR) return common::fail_errno(errno);
      }
    };
    auto r = co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
    if (r) offset_ += r->size();
    co_return r;
  }
  int native_fd() const override { return sendable_ ? fd_->get() : -1; }
  std::uint64_t native_offset() const override { return offset_; }
  // A write or a cut changes the time and the change time before it touches the bytes, so a reader that
  // asks after reading its last bytes learns of any change they may hold. `opened` may be the path's status
  // from just before the open, so another file put under the name in between shows here too (another inode).
  // fstat of an open descriptor waits on no disk, so it runs where it is asked.
  rpc::Task<rpc::Result<void>> unchanged() override {
    struct stat now {};
    if (::fstat(fd_->get(), &now) != 0) co_return common::fail_errno(errno);
    const auto same_time = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (now.st_ino != opened_.st_ino || now.st_dev != opened_.st_dev || now.st_size != opened_.st_size ||
        !same_time(now.st_mtim, opened_.st_mtim) || !same_time(now.st_ctim, opened_.st_ctim))
      co_return common::fail(common::AppError::message(kChangedWhileStreamed));
    co_return rpc::Result<void>{};
  }

 private:
  std::shared_ptr<Fd> fd_;  // shared with a read still running on the pool
  std::uint64_t offset_;
  bool sendable_;
  struct stat opened_;
};

}  // namespace

rpc::Task<rpc::Result<rpc::ByteStreamHandle>> LocalFileSystemRpc::open_stream(std::string path, std::uint64_t offset) {
  auto step = on_disk_path(std::move(path), [offset](const std::string& p) -> rpc::Result<rpc::ByteStreamHandle> {
    // Opened as read_file opens it, so the same paths fail with the same texts.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return common::fail_errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      return common::fail_errno(e);
    }
    rpc::ByteStreamHandle s = std::make_unique<LocalFileStream>(fd, offset, st);
    return s;
  });
  auto r = co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
  co_return r;
}

rpc::Task<rpc::Result<rpc::ByteStreamHandle>> open_checked_stream(std::string native, struct stat checked,
                                                                  bool follow) {
  auto step = [native = std::move(native), checked, follow]() -> rpc::Result<rpc::ByteStreamHandle> {
    struct stat st {};
    const int fd = open_checked(AT_FDCWD, native.c_str(), checked, st, follow);
    if (fd < 0) return open_failure(-fd);
    rpc::ByteStreamHandle s = std::make_unique<LocalFileStream>(fd, 0, st);
    return s;
  };
  auto r = co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
  co_return r;
}

rpc::Task<rpc::Result<rpc::SizedStream>> LocalFileSystemRpc::open_sized_stream(std::string path, std::uint64_t limit) {
  // A small file is mostly the cost of its trips: one stat, one open, one step. The stream's end check
  // compares the descriptor with that stat, so the descriptor is not asked here.
  auto step = on_disk_path(std::move(path), [limit](const std::string& p) -> rpc::Result<rpc::SizedStream> {
    struct stat st {};
    const int fd = open_regular(p, &st, true, true);
    if (fd < 0) return open_failure(-fd);
    Fd guard(fd);
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) {
      // Counted as file_size counts it; the reading is left to the caller.
      auto counted = size_by_reading(fd);
      if (!counted) return common::fail(std::move(counted).error());
      return rpc::SizedStream{*counted, rpc::ByteStreamHandle()};
    }
    if (size > limit) return rpc::SizedStream{size, rpc::ByteStreamHandle()};
    rpc::ByteStreamHandle s = std::make_unique<LocalFileStream>(guard.release(), 0, st);
    return rpc::SizedStream{size, std::move(s)};
  });
  auto r = co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
  co_return r;
}

rpc::Task<rpc::Result<rpc::Bytes>> LocalFileSystemRpc::read_range(std::string path, std::uint64_t offset,
                                                                  std::uint64_t length) {
  auto step = on_disk_path(std::move(path), [offset, length](const std::string& p) -> rpc::Result<rpc::Bytes> {
    const int fd = open_regular(p);
    if (fd < 0) return open_failure(-fd);
    Fd guard(fd);
    struct stat st {};
    std::uint64_t want = length;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      want = offset >= size ? 0 : std::min(length, size - offset);
    }
    rpc::Bytes out;
    // Grown as bytes arrive, so a wrong size guess never allocates the whole request up front.
    std::uint64_t got = 0;
    while (got < length) {
      if (got == out.size())
        out.resize(static_cast<std::size_t>(std::min(length, std::max<std::uint64_t>({want, got * 2, 1 << 16}))));
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::fail_errno(errno);
      }
      got += static_cast<std::uint64_t>(n);
    }
    out.resize(static_cast<std::size_t>(got));
    return out;
  });
  auto r = co_await common::run_blocking(std::move(step), common::blocking_failure::io, common::runtime::disk_step());
  co_return r;
}

rpc::Task<rpc::Result<void>> LocalFileSystemRpc::extract_archive(std::string archive_path) {
  return extract_local_archive(std::move(archive_path), archives_);
}

rpc::Task<rpc::Result<void>> LocalFileSystemRpc::compress_to_archive(std::string source, std::string destination) {
  return compress_local_to_archive(std::move(source), std::move(destination), archives_);
}

rpc::Task<rpc::Result<void>> extract_local_archive(std::string archive_path, ArchiveOperations ops) {
  const std::string converted = sanitize_windows_path(archive_path);
  auto native = platform::to_native(converted);
  if (!native) co_return common::fail(std::move(native).error());
  std::string parent;
  {
    auto end = native->size();
    while (end > 1 && (*native)[end - 1] == '/') --end;
    const auto slash = native->rfind('/', end == 0 ? 0 : end - 1);
    // A drive root has no parent: extracting next to it would leave the drive.
    const bool drive_root = common::path::has_drive_prefix(converted) && platform::drive_root(converted[0]) == *native;
    if (native->empty() || *native == "/" || drive_root)
      co_return common::fail(AppError::io("No parent directory found"));
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : native->substr(0, slash);
  }
  const std::string ext = extension_of(converted);
  ArchiveOperations::Operation op;
  if (ext == "zip")
    op = std::move(ops.extract_zip);
  else if (ext == "tar" || tar_gzip_name(converted))
    op = std::move(ops.extract_tar);
  else
    co_return common::fail_message("Unsupported archive format: " + ext);
  auto step = [op = std::move(op), a = std::move(*native), d = std::move(parent)] {
    return archive_library_call(op, a, d);
  };
  auto r =
      co_await common::run_blocking(std::move(step), common::blocking_failure::message, common::runtime::disk_step());
  if (!r) co_return common::fail(std::move(r).error());
  co_return from_text(std::move(*r));
}

rpc::Task<rpc::Result<void>> compress_local_to_archive(std::string source, std::string destination,
                                                       ArchiveOperations ops) {
  const std::string converted = sanitize_windows_path(destination);
  auto src = platform::to_native(sanitize_windows_path(source));
  if (!src) co_return common::fail(std::move(src).error());
  auto dst = platform::to_native(converted);
  if (!dst) co_return common::fail(std::move(dst).error());
  const std::string ext = extension_of(converted);
  ArchiveOperations::Operation op;
  if (ext == "zip")
    op = std::move(ops.compress_zip);
  else if (ext == "tar" || tar_gzip_name(converted))
    op = std::move(ops.compress_tar);
  else
    co_return common::fail_message("Unsupported destination archive format: " + ext);
  auto step = [op = std::move(op), s = std::move(*src), d = std::move(*dst)] { return archive_library_call(op, s, d); };
  auto r =
      co_await common::run_blocking(std::move(step), common::blocking_failure::message, common::runtime::disk_step());
  if (!r) co_return common::fail(std::move(r).error());
  co_return from_text(std::move(*r));
}

void LocalFileSystemRpc::request_file_download(std::string path) {
  common::runtime::spawn(common::runtime::main_context().get_executor(),
                         open_on_pool(platform::default_opener(), std::move(path)));
}

void LocalFileSystemRpc::trigger_file_upload(std::string dest_folder, std::string file_name, std::string local_source) {
  common::runtime::spawn(
      common::runtime::main_context().get_executor(),
      upload_copy(std::move(local_source), fs::join_path(sanitize_windows_path(dest_folder), file_name)));
}

std::optional<std::string> LocalFileSystemRpc::display_name() const { return virtualfs::hostname(); }

std::string LocalFileSystemRpc::get_icon(const std::string& path) const {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string home;
  auto valid_env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && common::text::is_valid_utf8(v) ? v : nullptr;
  };
  if (const char* h = valid_env("HOME"))
    home = h;
  else if (const char* u = valid_env("USERPROFILE"))
    home = u;
  std::replace(home.begin(), home.end(), '\\', '/');
  if (p == "~" || p == home) return "/com/zandrel/gtk/at-home.svg";
  if (p.empty() || p == "/") return "/com/zandrel/gtk/home.svg";
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (common::path::is_drive(p)) return "/com/zandrel/gtk/ssd.svg";
  return "/com/zandrel/gtk/folder.svg";
}

}  // namespace virtualfs::local_rpc
