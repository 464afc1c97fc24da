#include "virtualfs/local/batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "common/fd_io.hpp"
#include "functions/local/fs_local.hpp"
#include "platform/part_file.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "virtualfs/moves.hpp"

namespace virtualfs::local_rpc {
namespace {

using common::AppError;
using Fd = common::io::UniqueFd;

using Folders = BatchFolders;

// The regular file `from` copied to the name `to`, which was free: written as a file without a name (or
// under a hidden temporary) beside it with the source's permission bits less the umask (as cp), and put in
// place only while the name is still free, so a cut copy never shows under the name. EEXIST when another
// file took the name meanwhile (that file stays).
// For a process that may read anything (root): whether the owner of link `lnk` could read `file`, the file it
// names. A link another user put in place of a listed file must not hand that user what only root may read.
bool link_owner_may_read(const struct stat& lnk, const struct stat& file) {
  if (::geteuid() != 0 || lnk.st_uid == 0 || file.st_uid == lnk.st_uid) return true;
  if (file.st_mode & S_IROTH) return true;
  return (file.st_mode & S_IRGRP) && file.st_gid == lnk.st_gid;
}

int copy_into_new(Folders::At from, Folders::At to, const std::string& to_path, bool follow,
                  const struct stat& checked) {
  // Without blocking: the entry may have become a FIFO since it was examined. A regular file's reads
  // do not heed O_NONBLOCK, so it stays set. One that was no link is not followed if it became one.
  const int in = ::openat(from.dir, from.name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (in < 0) return errno;
  Fd in_guard(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  // The file that was checked, not one a link names since.
  if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino) return EAGAIN;
  auto out = to.dir == AT_FDCWD ? platform::PartFile::create_new(to_path, st.st_mode & 0777)
                                : platform::PartFile::create_new_at(to.dir, to.name, to_path, st.st_mode & 0777);
  if (!out) return out.error();
  if (const int e = copy_content(in, out->fd(), static_cast<std::uint64_t>(st.st_size)); e != 0) return e;
  return out->commit_new(platform::PartFile::Sync::none);
}

// `lst`: the source not following a link.
int move_one(const std::string& from, const std::string& to, Folders::At from_at, Folders::At to_at,
             const struct stat& lst, bool target_absent) {
  if (!target_absent || !S_ISREG(lst.st_mode)) return move_file(from, to);
  // Within one file system the entry itself moves; RENAME_NOREPLACE keeps a name that appeared meanwhile.
  if (::renameat2(from_at.dir, from_at.name, to_at.dir, to_at.name, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without RENAME_NOREPLACE: link(2) never replaces either.
    if (::linkat(from_at.dir, from_at.name, to_at.dir, to_at.name, 0) == 0)
      return ::unlinkat(from_at.dir, from_at.name, 0) == 0 ? 0 : errno;
    if (errno != EXDEV) return errno;
  } else if (errno != EXDEV) {
    return errno;
  }
  // Across file systems, still to a new name only.
  return move_across(from, to, true, false);
}

std::optional<AppError> transfer_one(const BatchItem& item, bool move, Folders& folders) {
  auto from = zandrel_functions::fs_local::to_disk_path(item.from);
  if (!from) return std::move(from).error();
  auto to = zandrel_functions::fs_local::to_disk_path(item.to);
  if (!to) return std::move(to).error();
  const auto from_at = folders.source(*from);
  const auto to_at = folders.target(*to);
  // A move looks at the entry itself (a link moves as a link); folders are told apart through links.
  struct stat lst {
  }, src{};
  int src_error = 0;
  if (::fstatat(from_at.dir, from_at.name, &lst, AT_SYMLINK_NOFOLLOW) != 0) src_error = errno;
  src = lst;
  if (src_error == 0 && S_ISLNK(lst.st_mode) && ::fstatat(from_at.dir, from_at.name, &src, 0) != 0) src_error = errno;
  if (src_error == 0 && S_ISDIR(src.st_mode)) return AppError::message(moves::kFolderNotCopied);
  if (item.same_path) return AppError::message(moves::kSameFile);
  struct stat dst {};
  bool target_absent = false;
  if (::fstatat(to_at.dir, to_at.name, &dst, AT_SYMLINK_NOFOLLOW) != 0) {
    target_absent = errno == ENOENT;
  } else if (src_error == 0 && (!S_ISLNK(dst.st_mode) || ::fstatat(to_at.dir, to_at.name, &dst, 0) == 0) &&
             dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    return AppError::message(moves::kSameFile);
  }
  if (item.into_drive_list) return AppError::message(moves::kIntoDrivesRoot);
  if (src_error != 0) return disk_error(src_error);
  // Only regular files have content to copy: a pipe or device is never opened.
  if (!move && !S_ISREG(src.st_mode)) return disk_error(kNotRegularFile);
  if (!target_absent && !folders.target_in_place())
    return AppError::message("The target folder was replaced by another while the items were copied");
  // A source that was a regular file is opened without following a link that took its name since.
  const bool follow = S_ISLNK(lst.st_mode);
  if (follow && !move && !link_owner_may_read(lst, src))
    return AppError::message("Not copied: the link's owner may not read the file it names");
  const int e = move            ? move_one(*from, *to, from_at, to_at, lst, target_absent)
                : target_absent ? copy_into_new(from_at, to_at, *to, follow, src)
                                : copy_file_replacing(*from, *to, nullptr, follow);
  if (e != 0) return disk_error(e);
  return std::nullopt;
}

}  // namespace

BatchFolders::At BatchFolders::at(Open& open, const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return {AT_FDCWD, path.c_str()};
  const std::string_view folder(path.data(), slash == 0 ? 1 : slash);
  if (open.path != folder || !open.fd.valid()) {
    open.path.assign(folder);
    open.fd = common::io::UniqueFd(::open(open.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // A folder that cannot be opened is left to the path, which then fails as it always did.
  if (!open.fd.valid()) return {AT_FDCWD, path.c_str()};
  return {open.fd.get(), path.c_str() + slash + 1};
}

bool BatchFolders::target_in_place() const {
  if (!target_.fd.valid()) return true;
  struct stat held {};
  struct stat named {};
  return ::fstat(target_.fd.get(), &held) == 0 && ::stat(target_.path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

BatchStep transfer_items(const std::vector<BatchItem>& items, std::size_t begin, bool move,
                         std::chrono::steady_clock::duration budget) {
  BatchFolders folders;
  return transfer_items(items, begin, move, budget, folders);
}

BatchStep transfer_items(const std::vector<BatchItem>& items, std::size_t begin, bool move,
                         std::chrono::steady_clock::duration budget, BatchFolders& folders) {
  BatchStep step;
  const auto until = std::chrono::steady_clock::now() + budget;
  std::size_t i = begin;
  while (i < items.size()) {
    // An ending process starts no more items.
    if (platform::writes_stopped()) {
      i = items.size();
      break;
    }
    if (auto failed = transfer_one(items[i], move, folders)) step.failed.push_back({i, std::move(*failed)});
    ++i;
    if (std::chrono::steady_clock::now() >= until) break;
  }
  step.next = i;
  return step;
}

}  // namespace virtualfs::local_rpc
