/*
 * Local-disk side of the panel's file operations. Panel paths, which may carry a leading "/"
 * before a drive letter, are turned into native paths before any system call. Listing "/" yields
 * the drive table instead of reading the disk. Create, delete, rename and duplicate each wrap
 * their work in a lambda that run_step hands to run_blocking, and they return an OS error text on
 * failure. Deleting walks folders through open descriptors without following links; copying takes
 * only regular files and uses copy_file_range with a read/write fallback.
 */
#include "functions/local/fs_local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>

#include "common/blocking.hpp"
#include "common/fd_io.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "platform/drives.hpp"

namespace zandrel_functions::fs_local {
namespace {

std::string os_text(int errnum) { return common::error::os_error_text(errnum); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

using Fd = common::io::UniqueFd;

// Only the exact names "." and ".." match; names such as ".a" or "..x" are ordinary entries.
bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Writes exactly two decimal digits, so it is right only for 0 to 99; for example 7 becomes "07".
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Valid UTF-8 names are copied unchanged; any other name goes through utf8_lossy.
std::string name_text(const char* name) {
  std::string_view v(name);
  if (common::text::is_valid_utf8(v)) return std::string(v);
  return common::text::utf8_lossy(v);
}

// Folder test following links; a path that cannot be examined is no folder.
bool is_folder_following(const std::string& native) {
  // stat follows links, so a link to a folder counts as a folder. Any failure, such as a missing
  // entry or no permission, gives false.
  struct stat st {};
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the path with any missing parents, parents first. It returns 0 or an errno, and an empty
// path gives 0. An existing non-folder at the path gives EEXIST.
int mkdir_all(const std::string& path) {
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  // Runs of slashes are skipped, so "a//b" recurses on "a" rather than "a/". A slash at index 0
  // means the parent is "/", which is not created.
  auto slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    if (int e = mkdir_all(path.substr(0, slash)); e != 0) return e;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int e = errno;
  // EEXIST still counts as success when a folder now stands at the path, for example one made by
  // another process between the stat and the mkdir.
  if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e;
}

std::string parent_of(const std::string& native) {
  // Trailing slashes are ignored: "/a/b/" gives "/a", "/a" gives "/", and "a" gives "" (no
  // parent).
  auto end = native.size();
  while (end > 1 && native[end - 1] == '/') --end;
  const auto slash = native.rfind('/', end - 1);
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

// Removes everything inside the open folder `dfd` (links are unlinked, never followed); errno or 0.
int remove_contents(int dfd) {
  // fdopendir takes over the descriptor it is given and closedir closes it. A duplicate keeps
  // `dfd` open for the unlinkat calls and for the caller's own guard.
  const int dup = ::dup(dfd);
  if (dup < 0) return errno;
  DirHandle d(::fdopendir(dup));
  if (!d) {
    const int e = errno;
    ::close(dup);
    return e;
  }
  for (;;) {
    // errno is reset so that a null result from readdir can be told apart: end of folder with
    // errno 0, or a read error.
    errno = 0;
    dirent* ent = ::readdir(d.get());
    if (!ent) {
      if (errno != 0) return errno;
      break;
    }
    if (is_dot_or_dotdot(ent->d_name)) continue;
    bool dir = ent->d_type == DT_DIR;
    // Some filesystems leave d_type unknown. fstatat without following links then decides, so a
    // link to a folder is unlinked, never entered.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      dir = S_ISDIR(st.st_mode);
    }
    if (dir) {
      // O_NOFOLLOW makes the open fail if the entry was replaced by a link after the type check,
      // instead of emptying the link's target.
      const int sub = ::openat(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return errno;
      Fd guard(sub);
      if (int e = remove_contents(sub); e != 0) return e;
      // A folder is removed only after its contents. The first failure stops the walk and leaves
      // the rest in place.
      if (::unlinkat(dfd, ent->d_name, AT_REMOVEDIR) != 0) return errno;
    } else if (::unlinkat(dfd, ent->d_name, 0) != 0) {
      return errno;
    }
  }
  return 0;
}

// Every coroutine below sends its disk work through here, so all of it runs through run_blocking
// with disk_step().
template <class F>
common::Task<TextResult<>> run_step(F f) {
  return common::run_blocking(std::move(f), common::blocking_failure::background_text, common::runtime::disk_step());
}

// Copies a tree; `skip` is the identity of the top destination so that a copy into the source's own
// subtree does not copy itself again.
TextResult<> copy_tree_inner(const std::string& source, const std::string& destination, dev_t skip_dev,
                             ino_t skip_ino) {
  if (int e = mkdir_all(destination); e != 0) return common::err(os_text(e));
  DirHandle d(::opendir(source.c_str()));
  if (!d) return common::err(os_text(errno));
  // Entries are examined relative to the open source folder, so the source path is not resolved
  // again for each one.
  const int dfd = ::dirfd(d.get());
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d.get());
    if (!ent) {
      if (errno != 0) return common::err(os_text(errno));
      break;
    }
    if (is_dot_or_dotdot(ent->d_name)) continue;
    struct stat st {};
    // Links are not followed here, so a link to a folder is not walked. copy_file opens the entry
    // following links: a link to a regular file is copied as that file's content, and a link to a
    // folder fails with the not-a-regular-file text.
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return common::err(os_text(errno));
    const std::string from = join_path(source, ent->d_name);
    const std::string to = join_path(destination, ent->d_name);
    if (S_ISDIR(st.st_mode)) {
      // Example: when copying /a into /a/b, /a/b exists before the walk, and its identity matches
      // when the walk of /a reaches b. Skipping it stops b from being copied into b/b without end.
      if (st.st_dev == skip_dev && st.st_ino == skip_ino) continue;
      if (auto r = copy_tree_inner(from, to, skip_dev, skip_ino); !r) return r;
    } else if (auto r = copy_file(from, to); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

// "%Y-%m-%d %H:%M:%S" in local time, without strftime's locale machinery for the common years.
std::string format_date(std::time_t t) {
  std::tm tm{};
  // If localtime_r fails, the result is an empty string.
  if (!::localtime_r(&t, &tm)) return {};
  const int year = tm.tm_year + 1900;
  // Years that do not fit four digits, including negative ones, go to strftime.
  if (year < 0 || year > 9999) {
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
  }
  // The string is 19 characters long. Index 10 keeps the fill space that separates the date from
  // the time.
  std::string out(19, ' ');
  char* p = out.data();
  // The year is written as two pairs; for example 987 becomes "09" and "87", giving "0987".
  put2(p, year / 100);
  put2(p + 2, year % 100);
  p[4] = '-';
  put2(p + 5, tm.tm_mon + 1);
  p[7] = '-';
  put2(p + 8, tm.tm_mday);
  put2(p + 11, tm.tm_hour);
  p[13] = ':';
  put2(p + 14, tm.tm_min);
  p[16] = ':';
  put2(p + 17, tm.tm_sec);
  return out;
}

std::string sanitize_windows_path(std::string_view path) {
  // Example: "/C:/x" gives "C:/x". The check starts at index 1, and a multi-byte second character
  // still lands on the right byte.
  std::string text = common::text::is_valid_utf8(path) ? std::string(path) : common::text::utf8_lossy(path);
  if (text.size() > 2 && text[0] == '/') {
    // The third character: skip "/" and one whole code point.
    std::size_t third = 1;
    (void)common::text::decode_utf8(text, third);
    if (third < text.size() && text[third] == ':') return text.substr(1);
  }
  return text;
}

common::Result<std::string> to_disk_path(std::string_view panel_path) {
  // Drive-form panel paths lose their leading "/" before platform::to_native maps them.
  return platform::to_native(sanitize_windows_path(panel_path));
}

std::string join_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (out.empty()) return std::string(name);
  // A trailing "\" separates only after a drive letter ("C:\"); elsewhere it ends a name.
  const std::string converted = out.back() == '\\' ? sanitize_windows_path(out) : std::string();
  // Example: "dir" + "x" gives "dir/x", while "dir\" + "x" gives "dir\/x". A parent whose
  // converted form is a 3-character drive form, such as "C:\", gets no extra separator when
  // is_drive_form accepts it.
  const bool ends_in_separator = out.back() == '/' || (converted.size() == 3 && common::path::is_drive_form(converted));
  if (!ends_in_separator) out += '/';
  out.append(name);
  return out;
}

void read_local_directory_each(const std::string& path, const std::function<void(std::size_t)>& expect,
                               const std::function<void(LocalEntry&&)>& take) {
  // The root shows one folder per drive, with size 0 and no date, without touching the disk.
  if (path == "/") {
    for (const auto& d : platform::drive_table()) take({std::string(1, d.letter) + ":\\", true, 0, {}});
    return;
  }
  auto native = to_disk_path(path);
  // A path that cannot be converted, an empty native path, or a folder that cannot be opened all
  // yield no entries, the same as an empty folder.
  if (!native || native->empty()) return;
  DirHandle d(::opendir(native->c_str()));
  if (!d) return;
  // The size hint is the folder's st_size / 16, capped at 1 << 17 entries; for example 4096 bytes
  // gives 256.
  const int dfd = ::dirfd(d.get());
  // About as many entries as the folder's own size suggests (ext4 gives its dirent blocks, tmpfs 20 bytes
  // an entry): a list grown by doubling would move every entry again into fresh pages up to 14 times. A
  // folder that once held far more keeps its size; the bound keeps that guess to a few MB of untouched pages.
  if (struct stat self{}; ::fstat(dfd, &self) == 0 && self.st_size > 0)
    expect(std::min<std::size_t>(static_cast<std::size_t>(self.st_size) / 16, 1 << 17));
  while (dirent* ent = ::readdir(d.get())) {
    if (is_dot_or_dotdot(ent->d_name)) continue;
    struct stat st {};
    // An entry that vanished after readdir, or that cannot be examined, is skipped. Links are
    // reported as themselves, so a link to a folder appears as a file with the link's own size.
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool dir = S_ISDIR(st.st_mode);
    // Folders always report size 0.
    take({name_text(ent->d_name), dir, dir ? 0 : static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
}

std::vector<LocalEntry> read_local_directory(const std::string& path) {
  std::vector<LocalEntry> folders;
  std::vector<LocalEntry> files;
  // Folders come first, then files, each in readdir order with no sorting. The hint reserves only
  // the files vector, which is returned as it stands when there are no folders.
  read_local_directory_each(
      path, [&](std::size_t n) { files.reserve(n); },
      [&](LocalEntry&& e) { (e.is_dir ? folders : files).push_back(std::move(e)); });
  if (folders.empty()) return files;
  folders.reserve(folders.size() + files.size());
  std::move(files.begin(), files.end(), std::back_inserter(folders));
  return folders;
}

LocalListing list_local_directory(const std::string& path) {
  LocalListing out;
  for (auto& e : read_local_directory(path)) {
    // An entry without a modification time, such as a drive entry, gets an empty date.
    auto date = e.modified ? format_date(static_cast<std::time_t>(*e.modified)) : std::string();
    if (e.is_dir) {
      out.folders.push_back({std::move(e.name), std::move(date)});
    } else {
      out.files.push_back({std::move(e.name), e.size, std::move(date)});
    }
  }
  return out;
}

common::Task<TextResult<>> create_local_directory(std::string path) {
  auto step = [path = std::move(path)]() -> TextResult<> {
    auto native = to_disk_path(path);
    if (!native) return common::err(native.error().text());
    // Plain mkdir, not mkdir_all: a missing parent or an existing entry fails with the OS text.
    if (::mkdir(native->c_str(), 0777) != 0) return common::err(os_text(errno));
    return {};
  };
  co_return co_await run_step(std::move(step));
}

// A real folder is emptied through its descriptor and then removed with rmdir. Everything else,
// including a link that lstat finds where a folder was asked for, is unlinked. Returns 0 or an
// errno.
int remove_path(const std::string& native_path, bool as_folder) {
  if (as_folder) {
    struct stat st {};
    if (::lstat(native_path.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the folder was replaced by a link after the lstat.
      const int fd = ::open(native_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return errno;
      Fd guard(fd);
      if (int e = remove_contents(fd); e != 0) return e;
      return ::rmdir(native_path.c_str()) == 0 ? 0 : errno;
    }
    // A link to a folder: the link goes, the target stays.
  }
  return ::unlink(native_path.c_str()) == 0 ? 0 : errno;
}

TextResult<> remove_local_entry(const std::string& path) {
  auto native = to_disk_path(path);
  if (!native) return common::err(native.error().text());
  // "lnk/" would name the folder behind a link: the entry itself is what goes.
  while (native->size() > 1 && native->back() == '/') native->pop_back();
  // Example: for "lnk/", the trimmed "lnk" follows to a folder, so as_folder is true. The lstat in
  // remove_path then sees a link and only the link is unlinked. The size check keeps "/" itself
  // intact.
  if (int e = remove_path(*native, is_folder_following(*native)); e != 0) return common::err(os_text(e));
  return {};
}

common::Task<TextResult<>> delete_local_entry(std::string path) {
  auto step = [p = std::move(path)] { return remove_local_entry(p); };
  co_return co_await run_step(std::move(step));
}

common::Task<TextResult<>> rename_local_entry(std::string old_path, std::string new_path) {
  auto step = [old_path = std::move(old_path), new_path = std::move(new_path)]() -> TextResult<> {
    auto from = to_disk_path(old_path);
    auto to = to_disk_path(new_path);
    if (to) {
      // Missing parent folders of the destination are made before the rename. A failure there is
      // ignored and left for rename to report.
      if (auto parent = parent_of(*to); !parent.empty()) (void)mkdir_all(parent);
    }
    if (!from) return common::err(from.error().text());
    if (!to) return common::err(to.error().text());
    if (::rename(from->c_str(), to->c_str()) != 0) return common::err(os_text(errno));
    return {};
  };
  co_return co_await run_step(std::move(step));
}

TextResult<> copy_file(const std::string& source, const std::string& destination) {
  // Opened without blocking, as a FIFO would hold the thread in open() until a writer came.
  const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return common::err(os_text(errno));
  Fd in_guard(in);
  struct stat st {};
  // Non-regular sources are refused before the non-blocking flag is cleared, so later reads block
  // normally.
  if (::fstat(in, &st) != 0) return common::err(os_text(errno));
  // Devices and pipes would never end or never start; only regular files are copied.
  if (!S_ISREG(st.st_mode))
    return common::err(std::string("the source path is neither a regular file nor a symlink to a regular file"));
  if (const int flags = ::fcntl(in, F_GETFL); flags >= 0) (void)::fcntl(in, F_SETFL, flags & ~O_NONBLOCK);
  // A pipe at the destination would hold open() until a reader came; only a regular file is written.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, st.st_mode & 07777);
  // O_CREAT without O_TRUNC: the file is truncated only after it is shown to be a regular file. It
  // is created with the source's permission bits, and fchmod then sets them on an existing file
  // too.
  if (out < 0) return common::err(os_text(errno));
  Fd out_guard(out);
  struct stat out_st {};
  if (::fstat(out, &out_st) != 0) return common::err(os_text(errno));
  if (!S_ISREG(out_st.st_mode)) return common::err(std::string("Not a regular file"));
  if (::ftruncate(out, 0) != 0) return common::err(os_text(errno));
  if (const int flags = ::fcntl(out, F_GETFL); flags >= 0) (void)::fcntl(out, F_SETFL, flags & ~O_NONBLOCK);
  (void)::fchmod(out, st.st_mode & 07777);
  for (;;) {
    // Up to 1 GiB per call, advancing both files' own offsets; a return of 0 means the end of the
    // source.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Only the errors meaning the call cannot copy between these files switch to the plain loop;
    // any other error fails the copy.
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return common::err(os_text(errno));
    // Fall back to a plain read/write loop from where copy_file_range stopped.
    char buf[1 << 16];
    for (;;) {
      const ssize_t r = ::read(in, buf, sizeof buf);
      if (r == 0) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        return common::err(os_text(errno));
      }
      if (const int e = common::io::write_all(out, std::string_view(buf, static_cast<std::size_t>(r))); e != 0)
        return common::err(os_text(e));
    }
    break;
  }
  // The close result is checked, because an error there means written data may not have reached
  // the file.
  if (const int e = out_guard.close(); e != 0) return common::err(os_text(e));
  return {};
}

TextResult<> copy_tree(const std::string& source, const std::string& destination) {
  // The destination is made first, so its device and inode exist to be skipped during the walk.
  if (int e = mkdir_all(destination); e != 0) return common::err(os_text(e));
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) return common::err(os_text(errno));
  return copy_tree_inner(source, destination, st.st_dev, st.st_ino);
}

common::Task<TextResult<>> duplicate_local_entry(std::string source, std::string destination) {
  auto step = [source = std::move(source), destination = std::move(destination)]() -> TextResult<> {
    auto from = to_disk_path(source);
    if (!from) return common::err(from.error().text());
    auto to = to_disk_path(destination);
    if (!to) return common::err(to.error().text());
    // The folder test follows links, so a link to a folder is copied as a tree of its target.
    return is_folder_following(*from) ? copy_tree(*from, *to) : copy_file(*from, *to);
  };
  co_return co_await run_step(std::move(step));
}

std::optional<LocalMetadata> get_local_metadata(const std::string& path) {
  auto native = to_disk_path(path);
  if (!native) return std::nullopt;
  struct stat st {};
  // stat follows links; a path that cannot be examined gives no metadata.
  if (::stat(native->c_str(), &st) != 0) return std::nullopt;
  // The last normal component: trailing separators and "." are not components; ".." has no name.
  std::string p = *native;
  // Example: "/a/b/./" trims to "/a/b", giving the name "b". A path whose last name is "." or ".."
  // gets an empty name.
  for (;;) {
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.size() >= 2 && p.ends_with("/.")) {
      p.resize(p.size() - 2);
      continue;
    }
    break;
  }
  std::string name(common::path::last_name(p));
  if (name == ".." || name == ".") name.clear();
  return LocalMetadata{name_text(name.c_str()), S_ISDIR(st.st_mode) ? "Directory" : "File",
                       static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> resolve_and_sandbox_path(std::string_view base, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  // "\" counts as a separator too: drive-form paths treat it as one when they reach the disk.
  std::size_t i = 0;
  // Leading slashes were stripped so the result cannot escape `base`. Any ".." component between
  // "/" or "\" rejects the whole path, while "a..b" is kept. The loop runs to i == size so that
  // the last component is checked too.
  while (i <= relative.size()) {
    auto j = relative.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = relative.size();
    if (relative.substr(i, j - i) == "..") return std::nullopt;
    i = j + 1;
  }
  std::string out(base);
  // An empty base returns the relative part unchanged.
  if (out.empty()) return std::string(relative);
  // A separator is added unless the base already ends in "/" or is a drive form ending in "\".
  if (out.back() != '/' && !(out.back() == '\\' && common::path::is_drive_form(out))) out += '/';
  out.append(relative);
  return out;
}

}  // namespace zandrel_functions::fs_local
