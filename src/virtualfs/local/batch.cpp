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
#include "virtualfs/drives_root/drive_list.hpp"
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
int copy_into_new(Folders::At from, Folders::At to, const std::string& to_path, const struct stat& checked) {
  struct stat st {};
  const int in = open_checked(from.dir, from.name, checked, st);
  if (in < 0) return -in;
  Fd in_guard(in);
  auto out = to.dir == AT_FDCWD ? platform::PartFile::create_new(to_path, st.st_mode & 0777)
                                : platform::PartFile::create_new_at(to.dir, to.name, to_path, st.st_mode & 0777);
  if (!out) return out.error();
  if (const int e = copy_content(in, out->fd(), static_cast<std::uint64_t>(st.st_size)); e != 0) return e;
  return out->commit_new(platform::PartFile::Sync::none);
}

// The same over a file that is there: replaced through a temporary file and a rename.
int copy_over(Folders::At from, const std::string& to_path, const struct stat& checked) {
  struct stat st {};
  const int in = open_checked(from.dir, from.name, checked, st);
  if (in < 0) return -in;
  Fd in_guard(in);
  return copy_open_replacing(in, st, to_path);
}

// A link is copied as the link the listing shows: what it names is never opened, so a link another user put
// there hands nobody a file they could not read. To a free name only while it is free; over an existing
// file (never a folder) in one rename.
int copy_link(Folders::At from, Folders::At to, const std::string& to_path, const struct stat& lnk,
              bool target_absent) {
  std::string text(static_cast<std::size_t>(lnk.st_size) + 1, '\0');
  const ssize_t n = ::readlinkat(from.dir, from.name, text.data(), text.size());
  if (n < 0) return errno == EINVAL ? kSourceReplaced : errno;  // no link by now
  // Longer than when it was checked: another link took the name.
  if (static_cast<std::size_t>(n) >= text.size()) return kSourceReplaced;
  text.resize(static_cast<std::size_t>(n));
  if (target_absent) return ::symlinkat(text.c_str(), to.dir, to.name) == 0 ? 0 : errno;
  return platform::replace_with_link(to_path, text);
}

// A link moves as a link: renamed within one file system, else copied as a link and then removed.
int move_link(Folders::At from, Folders::At to, const std::string& to_path, const struct stat& lnk,
              bool target_absent) {
  if (::renameat2(from.dir, from.name, to.dir, to.name, target_absent ? RENAME_NOREPLACE : 0) == 0) return 0;
  if (target_absent && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without RENAME_NOREPLACE: link(2) never replaces either.
    if (::linkat(from.dir, from.name, to.dir, to.name, 0) == 0)
      return ::unlinkat(from.dir, from.name, 0) == 0 ? 0 : errno;
  }
  if (errno != EXDEV) return errno;
  if (const int e = copy_link(from, to, to_path, lnk, target_absent); e != 0) return e;
  return ::unlinkat(from.dir, from.name, 0) == 0 ? 0 : errno;
}

// `lst`: the source not following a link.
int move_one(const std::string& from, const std::string& to, Folders::At from_at, Folders::At to_at,
             const struct stat& lst, bool target_absent) {
  if (S_ISLNK(lst.st_mode)) return move_link(from_at, to_at, to, lst, target_absent);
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
  // The entry itself is copied or moved (a link as a link); folders are told apart through links, and a
  // link that names nothing this process may see is still a link.
  struct stat lst {
  }, src{};
  int src_error = 0;
  if (::fstatat(from_at.dir, from_at.name, &lst, AT_SYMLINK_NOFOLLOW) != 0) src_error = errno;
  const bool link = src_error == 0 && S_ISLNK(lst.st_mode);
  if (!link || ::fstatat(from_at.dir, from_at.name, &src, 0) != 0) src = lst;
  if (src_error == 0 && S_ISDIR(src.st_mode)) return AppError::message(moves::kFolderNotCopied);
  if (item.same_path) return AppError::message(moves::kSameFile);
  struct stat dst {};
  bool target_absent = false;
  const auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  if (::fstatat(to_at.dir, to_at.name, &dst, AT_SYMLINK_NOFOLLOW) != 0) {
    target_absent = errno == ENOENT;
  } else if (link ? same(dst, lst) || (!S_ISLNK(dst.st_mode) && same(dst, src))
                  : src_error == 0 && (!S_ISLNK(dst.st_mode) || ::fstatat(to_at.dir, to_at.name, &dst, 0) == 0) &&
                        same(dst, src)) {
    // A link copied as itself replaces only another link to its file, never the file.
    return AppError::message(moves::kSameFile);
  }
  if (item.into_drive_list) return AppError::message(utils::kIntoDrivesRoot);
  if (src_error != 0) return disk_error(src_error);
  // Only regular files have content to copy: a pipe or device is never opened.
  if (!move && !link && !S_ISREG(src.st_mode)) return disk_error(kNotRegularFile);
  if (!target_absent && !folders.target_in_place())
    return AppError::message("The target folder was replaced by another while the items were copied");
  // A source that was a regular file is opened without following a link that took its name since, and
  // must be the file checked, whether its copy takes a new name or replaces a file.
  const int e = move            ? move_one(*from, *to, from_at, to_at, lst, target_absent)
                : link          ? copy_link(from_at, to_at, *to, lst, target_absent)
                : target_absent ? copy_into_new(from_at, to_at, *to, src)
                                : copy_over(from_at, *to, src);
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
