#include "virtualfs/local/batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/fd_io.hpp"
#include "functions/local/fs_local.hpp"
#include "virtualfs/local/local_rpc.hpp"

namespace virtualfs::local_rpc {
namespace {

using common::AppError;
using Fd = common::io::UniqueFd;

// The regular file `from` (as `st` found it, links followed) copied into `to`, which did not exist:
// created in place, so a folder of new files costs no temporary names, and removed again when its copy
// fails. EEXIST when `to` appeared meanwhile (nothing written). `stamp` gets the source's stamp.
int copy_into_new(const std::string& from, const std::string& to, FileStamp* stamp) {
  // Without blocking: the entry may have become a FIFO since it was examined.
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  Fd in_guard(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  (void)::fcntl(in, F_SETFL, 0);
  if (stamp) *stamp = stamp_of(st);
  // O_EXCL never follows a link: a name that appeared meanwhile is left to the replacing copy.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return errno;
  int e = copy_content(in, out, static_cast<std::uint64_t>(st.st_size));
  if (::close(out) != 0 && e == 0) e = errno;
  if (e != 0) ::unlink(to.c_str());
  return e;
}

int copy_one(const std::string& from, const std::string& to, bool target_absent) {
  if (target_absent) {
    const int e = copy_into_new(from, to, nullptr);
    if (e != EEXIST) return e;
  }
  return copy_file_replacing(from, to);
}

// `lst`: the source not following a link.
int move_one(const std::string& from, const std::string& to, const struct stat& lst, bool target_absent) {
  if (!target_absent || !S_ISREG(lst.st_mode)) return move_file(from, to);
  // Within one file system the entry itself moves; RENAME_NOREPLACE keeps a name that appeared meanwhile.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST || errno == EINVAL) return move_file(from, to);
  if (errno != EXDEV) return errno;
  FileStamp before{};
  if (const int e = copy_into_new(from, to, &before); e != 0) return e == EEXIST ? move_file(from, to) : e;
  // Across file systems: the source goes only when nothing changed it while it was copied.
  struct stat now {};
  if (::stat(from.c_str(), &now) != 0) return errno;
  if (stamp_of(now) != before) return EBUSY;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

std::optional<AppError> transfer_one(const BatchItem& item, bool move) {
  auto from = zandrel_functions::fs_local::to_disk_path(item.from);
  if (!from) return std::move(from).error();
  auto to = zandrel_functions::fs_local::to_disk_path(item.to);
  if (!to) return std::move(to).error();
  // A move looks at the entry itself (a link moves as a link); folders are told apart through links.
  struct stat lst {
  }, src{};
  int src_error = 0;
  if (::fstatat(AT_FDCWD, from->c_str(), &lst, move ? AT_SYMLINK_NOFOLLOW : 0) != 0) src_error = errno;
  src = lst;
  if (src_error == 0 && S_ISLNK(lst.st_mode) && ::stat(from->c_str(), &src) != 0) src_error = errno;
  if (src_error == 0 && S_ISDIR(src.st_mode)) return AppError::message("Folders are not copied");
  if (item.same_path) return AppError::message("The source and the target are the same file");
  struct stat dst {};
  bool target_absent = false;
  if (::lstat(to->c_str(), &dst) != 0) {
    target_absent = errno == ENOENT;
  } else if (src_error == 0 && (!S_ISLNK(dst.st_mode) || ::stat(to->c_str(), &dst) == 0) && dst.st_dev == src.st_dev &&
             dst.st_ino == src.st_ino) {
    return AppError::message("The source and the target are the same file");
  }
  if (item.into_drive_list) return AppError::message("Cannot copy into drives root");
  if (src_error != 0) return disk_error(src_error);
  // Only regular files have content to copy: a pipe or device is never opened.
  if (!move && !S_ISREG(src.st_mode)) return disk_error(kNotRegularFile);
  const int e = move ? move_one(*from, *to, lst, target_absent) : copy_one(*from, *to, target_absent);
  if (e != 0) return disk_error(e);
  return std::nullopt;
}

}  // namespace

BatchStep transfer_items(const std::vector<BatchItem>& items, std::size_t begin, bool move,
                         std::chrono::steady_clock::duration budget) {
  BatchStep step;
  const auto until = std::chrono::steady_clock::now() + budget;
  std::size_t i = begin;
  while (i < items.size()) {
    if (auto failed = transfer_one(items[i], move)) step.failed.push_back({i, std::move(*failed)});
    ++i;
    if (std::chrono::steady_clock::now() >= until) break;
  }
  step.next = i;
  return step;
}

}  // namespace virtualfs::local_rpc
