// Archive creation from a file or a folder tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "archive-files/library.hpp"
#include "archive-files/writer.hpp"
#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/text.hpp"

namespace client_archives {
namespace {

using Fd = common::io::UniqueFd;

// One entry of the walk: its disk path, its name relative to the source's parent, and whether it is a
// folder when links are followed.
struct WalkEntry {
  // Disk path, built by joining the walk's root and each child name with "/".
  std::string path;
  // Name inside the archive. It is empty for the source itself when the source has no last
  // component, and the visitors write nothing for such an entry.
  std::string name;
  // True for real folders and for links that resolve to one. A linked folder gets its own entry,
  // but its contents are not added.
  bool folder = false;
};

// The source folder first, then each folder's entries right after it, in the order the file system
// gives them; links are not walked into. Entries that cannot be examined are passed over, and so is the
// archive being written (by device and inode) and anything that is neither file nor folder.
TextResult<> walk(const std::string& root, const std::string& root_name, const struct stat& skip,
                  const std::function<TextResult<>(const WalkEntry&)>& visit) {
  // The folder is visited before its entries, so each folder's entry precedes its contents in the
  // archive.
  if (auto r = visit({root, root_name, true}); !r) return r;
  DIR* d = ::opendir(root.c_str());
  // A folder that cannot be opened still counts as success; only its own entry has been added.
  if (!d) return {};
  // All names are read and the handle closed before recursing, so open directory handles do not
  // pile up with depth.
  std::vector<std::string> children;
  while (const dirent* de = ::readdir(d)) {
    const std::string n = de->d_name;
    if (n != "." && n != "..") children.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : children) {
    const std::string path = root + "/" + n;
    // With root_name "docs" and child "a.txt" this gives "docs/a.txt". With an empty root_name the
    // child keeps its bare name.
    const std::string name = root_name.empty() ? n : root_name + "/" + n;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) continue;
    // Matches the archive being written, which would otherwise be read into itself when it lies
    // inside the source.
    if (lst.st_dev == skip.st_dev && lst.st_ino == skip.st_ino) continue;
    if (S_ISDIR(lst.st_mode)) {
      if (auto r = walk(path, name, skip, visit); !r) return r;
      continue;
    }
    struct stat st {};
    // A dangling link fails stat and is passed on as a file, so copying it returns the open error.
    const bool followed = ::stat(path.c_str(), &st) == 0;
    if (followed && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // FIFOs, sockets, devices
    if (auto r = visit({path, name, followed && S_ISDIR(st.st_mode)}); !r) return r;
  }
  return {};
}

// The source without trailing separators, and its last component ("" when it has none).
std::pair<std::string, std::string> source_and_name(std::string source) {
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  // After trimming, "/home/a/docs//" becomes "/home/a/docs" with name "docs". "/" stays "/", and
  // the text after its slash is empty, so its name is empty.
  const auto cut = source.rfind('/');
  std::string name = cut == std::string::npos ? source : source.substr(cut + 1);
  if (name == "." || name == ".." || name == "/") name.clear();
  return {source, name};
}

// Streams a file's content in pieces.
TextResult<> copy_file(const std::string& path, std::uint64_t* size_out,
                       const std::function<TextResult<>(std::uint64_t size)>& begin,
                       const std::function<TextResult<>(std::string_view)>& piece) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return common::error::os_fail(errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return common::error::os_fail(errno);
  if (size_out) *size_out = static_cast<std::uint64_t>(st.st_size);
  // begin receives the fstat size before any data, since a tar header must state the size ahead of
  // the content.
  if (auto r = begin(static_cast<std::uint64_t>(st.st_size)); !r) return r;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(f.get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried. A result of zero means end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::error::os_fail(errno);
    if (n == 0) return {};
    if (auto r = piece(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r) return r;
  }
}

TextResult<> open_archive(const std::string& archive, Fd& out, struct stat& st) {
  // Truncates an existing archive, and the 0666 mode is reduced by the umask.
  out.reset(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return common::error::os_fail(errno);
  // The archive's device and inode let walk skip it.
  if (::fstat(out.get(), &st) != 0) return common::error::os_fail(errno);
  return {};
}

}  // namespace

TextResult<> compress_tar(const std::string& source, const std::string& archive) {
  Fd fd;
  struct stat self {};
  // The archive is opened before the source is examined, so its identity is known to the walk.
  if (auto r = open_archive(archive, fd, self); !r) return r;
  FdOutput file(fd.get());
  std::optional<GzipOutput> gz;
  OutputStream* out = &file;
  // gz is declared before tar, so tar is destroyed first and never outlives the gzip layer or file
  // it writes into. Gzip is chosen by is_gzip on the archive name.
  if (is_gzip(archive)) out = &gz.emplace(file, 6);
  TarWriter tar(*out);

  auto [src, base] = source_and_name(source);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return common::error::os_fail(errno);
  auto add = [&tar](const WalkEntry& e) -> TextResult<> {
    if (e.name.empty()) return {};
    struct stat s {};
    if (::stat(e.path.c_str(), &s) != 0) return common::error::os_fail(errno);
    TarHeader h;
    // Only the permission bits are kept; the entry's type goes in its own field.
    h.mode = s.st_mode & 0777;
    h.mtime = s.st_mtime;
    h.uid = s.st_uid;
    h.gid = s.st_gid;
    if (e.folder) {
      h.name = e.name + "/";
      h.type = '5';
      return tar.begin_entry(h);
    }
    h.name = e.name;
    // h is captured by reference and lives until add returns, which is after copy_file has called
    // begin.
    auto begin = [&tar, &h](std::uint64_t size) {
      h.size = size;
      return tar.begin_entry(h);
    };
    auto piece = [&tar](std::string_view b) { return tar.write_data(b); };
    if (auto r = copy_file(e.path, nullptr, begin, piece); !r) return r;
    return tar.end_entry();
  };
  if (S_ISDIR(st.st_mode)) {
    if (auto r = walk(src, base, self, add); !r) return r;
  } else {
    // A file source with no last component is refused rather than stored under an empty name.
    if (base.empty()) return common::err(std::string("No filename found"));
    if (auto r = add({src, base, false}); !r) return r;
  }
  // Reached only when every entry was added without error.
  return tar.finish();
}

TextResult<> compress_zip(const std::string& source, const std::string& archive) {
  Fd fd;
  struct stat self {};
  if (auto r = open_archive(archive, fd, self); !r) return r;
  ZipWriter zip(fd.get());
  ZipWriter::Options opts;
  // One timestamp and one Unix mode, taken here, go to every entry, folders included, rather than
  // each file's own.
  dos_now_utc(opts.dos_date, opts.dos_time);
  opts.unix_mode = 0100755;

  auto [src, base] = source_and_name(source);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return common::error::os_fail(errno);
  auto add = [&zip, &opts](const WalkEntry& e) -> TextResult<> {
    if (e.name.empty()) return {};
    // A name that is not valid UTF-8 stops the whole archive with an error instead of being
    // skipped.
    if (!common::text::is_valid_utf8(e.name)) return common::err(std::string("Invalid path encoding"));
    std::string name = e.name;
    // Backslashes inside names become '/', the zip separator.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (e.folder) return zip.add_directory(name + "/", opts);
    // The zip writer takes no size up front, so the size copy_file reads is ignored here.
    auto begin = [&zip, &opts, &name](std::uint64_t) { return zip.begin_file(name, opts); };
    auto piece = [&zip](std::string_view b) { return zip.write_data(b); };
    if (auto r = copy_file(e.path, nullptr, begin, piece); !r) return r;
    return zip.end_file();
  };
  if (S_ISDIR(st.st_mode)) {
    if (auto r = walk(src, base, self, add); !r) return r;
  } else {
    if (base.empty()) return common::err(std::string("No filename found"));
    if (auto r = add({src, base, false}); !r) return r;
  }
  return zip.finish();
}

}  // namespace client_archives
