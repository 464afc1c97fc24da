// Extraction into a destination folder that member paths can never leave: every path component is
// created and opened relative to the destination's descriptor with O_NOFOLLOW, so no symbolic link, in
// the archive or already on disk, is followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive-files/library.hpp"
#include "client-archives/source.hpp"
#include "client-archives/tar_reader.hpp"
#include "client-archives/zip_reader.hpp"
#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace client_archives {
namespace {

using Components = std::vector<std::string>;

TextResult<> text_fail(std::string t) { return common::err(std::move(t)); }

Components split(std::string_view s) {
  Components out;
  std::size_t i = 0;
  while (i <= s.size()) {
    const auto j = std::min(s.find('/', i), s.size());
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Tar: "\" separates, a leading "/" and a drive are dropped, "." and empty pieces vanish, and a name with
// any ".." is skipped (none).
std::optional<Components> tar_components(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string_view s = name;
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  if (common::path::has_drive_prefix(s)) s.remove_prefix(2);
  Components out;
  for (auto& c : split(s)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") return std::nullopt;
    out.push_back(std::move(c));
  }
  return out;
}

// Zip: refused when it holds a NUL, is absolute or carries a drive, or when ".." climbs above the top.
std::optional<Components> zip_components(std::string name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with('/') || common::path::has_drive_prefix(name)) return std::nullopt;
  Components out;
  for (auto& c : split(name)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string joined(const Components& c, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "/" : "") + c[i];
  return out;
}

using Fd = common::io::UniqueFd;

// The destination folder as a descriptor, and the member operations below it.
class Destination {
 public:
  static common::TextResult<Destination> open(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return common::err(common::error::os_error_text(ec.value()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return common::error::os_fail(errno);
    return Destination(Fd(fd));
  }

  // Opens (creating when missing) the folders c[0..n-1]; a link or a file on the way is an error.
  common::TextResult<Fd> folder(const Components& c, std::size_t n) {
    Fd cur(::dup(root_.get()));
    if (cur.get() < 0) return common::error::os_fail(errno);
    for (std::size_t i = 0; i < n; ++i) {
      if (::mkdirat(cur.get(), c[i].c_str(), 0777) != 0 && errno != EEXIST) return common::error::os_fail(errno);
      const int next = ::openat(cur.get(), c[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        const int e = errno;
        struct stat st {};
        if (::fstatat(cur.get(), c[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return common::err("refusing to extract through the symbolic link " + common::text::quoted(joined(c, i + 1)));
        return common::error::os_fail(e);
      }
      cur = Fd(next);
    }
    return cur;
  }

  // Clears the way for a new entry: anything but a folder at the name is removed first.
  static TextResult<> clear(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? TextResult<>{} : common::error::os_fail(errno);
    if (S_ISDIR(st.st_mode)) return common::error::os_fail(EISDIR);
    if (::unlinkat(dir, name.c_str(), 0) != 0) return common::error::os_fail(errno);
    return {};
  }

  // Writes a new regular file; `read_only` drops the write bits, `mtime` is restored when given.
  TextResult<> file(const Components& c, bool read_only, std::optional<std::int64_t> mtime,
                    const std::function<ArchiveResult<void>(const Sink&)>& produce) {
    auto dir = folder(c, c.size() - 1);
    if (!dir) return common::err(std::move(dir).error());
    const std::string& name = c.back();
    if (auto r = clear(dir->get(), name); !r) return r;
    Fd out(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return common::error::os_fail(errno);
    std::string write_error;
    Sink sink = [&](std::string_view piece) -> ArchiveResult<void> {
      if (const int e = common::io::write_all(out.get(), piece); e != 0) {
        write_error = common::error::os_error_text(e);
        return io_error(write_error);
      }
      return {};
    };
    if (auto r = produce(sink); !r) return common::err(std::move(r).error().text);
    if (read_only) {
      struct stat st {};
      if (::fstat(out.get(), &st) == 0) ::fchmod(out.get(), st.st_mode & 0555);
    }
    if (mtime) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*mtime), 0}};
      ::futimens(out.get(), times);
    }
    return {};
  }

  TextResult<> symlink(const Components& c, const std::string& target) {
    auto dir = folder(c, c.size() - 1);
    if (!dir) return common::err(std::move(dir).error());
    if (auto r = clear(dir->get(), c.back()); !r) return r;
    if (::symlinkat(target.c_str(), dir->get(), c.back().c_str()) != 0) return common::error::os_fail(errno);
    return {};
  }

  // A hard link to a regular file that this extraction wrote.
  TextResult<> hardlink(const Components& c, const Components& target) {
    auto from = folder(target, target.size() - 1);
    if (!from) return common::err(std::move(from).error());
    struct stat st {};
    if (::fstatat(from->get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return {};
    auto dir = folder(c, c.size() - 1);
    if (!dir) return common::err(std::move(dir).error());
    if (auto r = clear(dir->get(), c.back()); !r) return r;
    if (::linkat(from->get(), target.back().c_str(), dir->get(), c.back().c_str(), 0) != 0)
      return common::error::os_fail(errno);
    return {};
  }

 private:
  explicit Destination(Fd fd) : root_(std::move(fd)) {}
  Fd root_;
};

}  // namespace

TextResult<> extract_tar(const std::string& archive, const std::string& destination) {
  auto file = FdInput::open(archive);
  if (!file) return text_fail(std::move(file).error().text);
  auto dest = Destination::open(destination);
  if (!dest) return text_fail(std::move(dest).error());
  std::optional<GzipInput> gz;
  InputStream* in = file->get();
  if (is_gzip(archive)) in = &gz.emplace(**file);
  tar::Reader reader(*in);
  std::set<std::string> written;  // regular files of this run, the only allowed hard-link targets
  for (;;) {
    auto next = reader.next();
    if (!next) return text_fail(std::move(next).error().text);
    if (!*next) return {};
    const tar::Entry& e = **next;
    auto parts = tar_components(e.path);
    if (!parts || parts->empty()) continue;
    switch (e.type) {
      case '5':
        if (auto d = dest->folder(*parts, parts->size()); !d) return text_fail(std::move(d).error());
        break;
      case '0':
      case '\0':
      case '7': {
        const bool read_only = e.mode && (*e.mode & 0200) == 0;
        auto produce = [&reader](const Sink& sink) { return reader.read_data_to(sink); };
        if (auto r = dest->file(*parts, read_only, e.mtime, produce); !r) return r;
        written.insert(joined(*parts, parts->size()));
        break;
      }
      case '2':
        if (auto r = dest->symlink(*parts, e.link_path); !r) return r;
        break;
      case '1': {
        auto target = tar_components(e.link_path);
        if (!target || target->empty() || !written.count(joined(*target, target->size()))) break;
        if (auto r = dest->hardlink(*parts, *target); !r) return r;
        break;
      }
      default:  // devices, FIFOs and types this reader does not know are not created
        break;
    }
  }
}

TextResult<> extract_zip(const std::string& archive, const std::string& destination) {
  auto src = FileSource::open(archive);
  if (!src) return text_fail(std::move(src).error().text);
  auto ar = zip::Archive::open(**src);
  if (!ar) return text_fail(std::move(ar).error().text);
  auto dest = Destination::open(destination);
  if (!dest) return text_fail(std::move(dest).error());
  for (std::size_t i = 0; i < ar->size(); ++i) {
    auto m = ar->open_member(i);
    if (!m) return text_fail(std::move(m).error().text);
    const zip::Entry& e = ar->entries()[i];
    auto parts = zip_components(e.name);
    if (!parts || parts->empty()) continue;
    if (e.is_dir()) {
      if (auto d = dest->folder(*parts, parts->size()); !d) return text_fail(std::move(d).error());
      continue;
    }
    const zip::Archive& zar = *ar;
    const zip::Member member = *m;
    auto produce = [&zar, member](const Sink& sink) { return zar.read_to(member, sink); };
    if (auto r = dest->file(*parts, false, std::nullopt, produce); !r) return r;
  }
  return {};
}

}  // namespace client_archives
