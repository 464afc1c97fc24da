#include "virtualfs/archive/archive_rpc.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <unordered_map>

#include "client-archives/source.hpp"
#include "client-archives/tar_reader.hpp"
#include "client-archives/zip_reader.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "platform/opener.hpp"
#include "platform/time.hpp"
#include "virtualfs/archive/archive_cache.hpp"
#include "virtualfs/remote_chunks.hpp"

namespace virtualfs::archive_rpc {
namespace rpc = fm_core::rpc;
namespace ca = client_archives;
using common::AppError;

namespace {

constexpr const char* kReadOnly = "Archive filesystem is read-only";
constexpr const char* kLinkNotEntered = "Not a folder: a link inside an archive is not entered";

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A zip reader failure: opening problems are messages, data problems are I/O errors.
AppError zip_error(ca::ArchiveError e) {
  return e.kind == ca::ArchiveError::Kind::Io ? AppError::io(std::move(e.text)) : AppError::message(std::move(e.text));
}

// A member path with "." and empty segments dropped and ".." applied, as extracting resolves it; none
// when it climbs above the archive's root.
std::optional<std::string> resolved_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (const auto& piece : common::path::split(path)) {
    const std::string_view seg(piece);
    if (seg == ".") continue;
    if (seg == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (const auto seg : parts) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

// A member path as extracting places it: leading, trailing and empty segments dropped, "." dropped and
// ".." applied ("\" counts as "/"); none when it climbs above the archive's root. Without allocating where
// the path is already so: the view into `path`, else into `held`.
std::optional<std::string_view> member_key(std::string_view path, std::string& held) {
  const std::string_view t = trim_slashes(path);
  bool plain = true;
  for (std::size_t i = 0; plain && i <= t.size();) {
    auto j = t.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = t.size();
    const auto seg = t.substr(i, j - i);
    plain = !seg.empty() && seg != "." && seg != ".." && (j == t.size() || t[j] == '/');
    i = j + 1;
  }
  if (plain || t.empty()) return t;
  auto resolved = resolved_path(t);
  if (!resolved) return std::nullopt;
  held = std::move(*resolved);
  return std::string_view(held);
}

// The member name, read as extracting places it, is `wanted` (a member_key).
bool name_matches(std::string_view name, std::string_view wanted) {
  std::string held;
  const auto key = member_key(name, held);
  return key && *key == wanted;
}

constexpr int kMaxLinkHops = 40;

// Where each link of a scanned tar reads its bytes. A hard link names a member before it (the last one
// of that name by then, as extracting links to what is there); a symbolic link names a path relative
// to its folder, read as the archive leaves it (the last member of that name), through at most
// kMaxLinkHops further links.
class TarLinks {
 public:
  explicit TarLinks(std::vector<ArchiveEntry>& out) : out_(out) {}

  void add(const ca::tar::Entry& e) {
    const std::size_t at = out_.size();
    out_.push_back(ArchiveEntry{slashes(common::text::utf8_lossy(e.path)),
                                e.mode,
                                e.size,
                                e.mtime.value_or(0),
                                e.is_dir(),
                                at,
                                {},
                                e.type == '1' || e.type == '2'});
    ArchiveEntry& m = out_.back();
    const std::string link = slashes(common::text::utf8_lossy(e.link_path));
    if (e.type == '1' && e.size == 0) {
      const auto target = resolved_path(link);
      const auto found = target ? names_.find(*target) : names_.end();
      if (found == names_.end()) {
        m.unreadable = "Link target not in the archive: " + link;
      } else if (symlinks_.count(found->second)) {
        symlinks_.emplace(at, symlinks_.at(found->second));  // a second name of that link
      } else {
        take_from(m, out_[found->second]);
      }
    } else if (e.type == '2') {
      // Relative to the link's folder; an absolute target is outside the archive.
      std::string folder;
      if (const auto own = resolved_path(m.path); own && own->rfind('/') != std::string::npos)
        folder = own->substr(0, own->rfind('/'));
      auto target = link.empty() || link.front() == '/' ? std::nullopt : resolved_path(folder + "/" + link);
      symlinks_.emplace(at, Symlink{std::move(target), link});
    } else if (e.type == '3' || e.type == '4' || e.type == '6') {
      m.unreadable = "Not a regular file";
    }
    if (auto key = resolved_path(m.path)) names_[*key] = at;
  }

  // Once every member is known.
  void resolve_symlinks() {
    for (const auto& [at, link] : symlinks_) {
      const Symlink* hop = &link;
      ArchiveEntry& m = out_[at];
      for (int n = 0;; ++n) {
        const auto found = hop->target ? names_.find(*hop->target) : names_.end();
        if (n == kMaxLinkHops) {
          m.unreadable = "Too many levels of symbolic links";
        } else if (found == names_.end()) {
          m.unreadable = "Link target not in the archive: " + hop->text;
        } else if (auto next = symlinks_.find(found->second); next != symlinks_.end()) {
          hop = &next->second;
          continue;
        } else {
          take_from(m, out_[found->second]);
        }
        break;
      }
    }
  }

 private:
  struct Symlink {
    std::optional<std::string> target;  // resolved inside the archive; none when it leaves it
    std::string text;                   // as stored
  };
  static void take_from(ArchiveEntry& link, const ArchiveEntry& target) {
    if (target.is_dir) {
      link.unreadable = "Is a directory";
      return;
    }
    link.size = target.size;
    link.data_at = target.data_at;
    link.unreadable = target.unreadable;
  }
  std::vector<ArchiveEntry>& out_;
  std::unordered_map<std::string, std::size_t> names_;  // resolved path: the last member of it so far
  std::map<std::size_t, Symlink> symlinks_;
};

std::vector<ArchiveEntry> scan_tar(std::string_view bytes) {
  std::vector<ArchiveEntry> out;
  ca::MemoryInput raw(bytes);
  std::optional<ca::GzipInput> gz;
  ca::InputStream* in = &raw;
  if (ca::has_gzip_magic(bytes)) in = &gz.emplace(raw);
  ca::tar::Reader reader(*in);
  TarLinks links(out);
  for (;;) {
    auto next = reader.next();
    if (!next || !*next) break;  // damage ends the scan with what came before it
    links.add(**next);
  }
  links.resolve_symlinks();
  return out;
}

Result<std::vector<ArchiveEntry>> scan_zip(std::string_view bytes) {
  ca::MemorySource src(bytes);
  auto ar = ca::zip::Archive::open(src);
  if (!ar) return common::fail(zip_error(std::move(ar).error()));
  std::vector<ArchiveEntry> out;
  out.reserve(ar->size());
  // Members written together share their times; each distinct one is converted once.
  std::unordered_map<std::uint32_t, std::int64_t> times;
  for (std::size_t i = 0; i < ar->size(); ++i) {
    if (!ar->open_member(i)) continue;  // encrypted, unknown method or damaged: left out
    const auto& e = ar->entries()[i];
    const std::uint32_t key = (static_cast<std::uint32_t>(e.dos_date) << 16) | e.dos_time;
    auto t = times.find(key);
    if (t == times.end()) t = times.emplace(key, dos_time_to_unix(e.dos_date, e.dos_time)).first;
    const auto mode = e.unix_mode();
    out.push_back(ArchiveEntry{slashes(e.name),
                               mode,
                               e.uncompressed_size,
                               t->second,
                               e.is_dir(),
                               i,
                               {},
                               mode && (*mode & 0170000) == 0120000});
  }
  return out;
}

// The last member named `path` in the list: the one a read reaches, as extracting leaves it.
const ArchiveEntry* find_member(const std::vector<ArchiveEntry>& members, const std::string& path) {
  std::string held;
  const auto wanted = member_key(path, held);
  if (!wanted) return nullptr;
  for (auto m = members.rbegin(); m != members.rend(); ++m)
    if (name_matches(m->path, *wanted)) return &*m;
  return nullptr;
}

// Hands the data of the tar member at place `at` to `sink`, piece by piece.
Result<void> tar_data_to(std::string_view bytes, std::uint64_t at, const std::string& path, const ca::Sink& sink) {
  ca::MemoryInput raw(bytes);
  std::optional<ca::GzipInput> gz;
  ca::InputStream* in = &raw;
  if (ca::has_gzip_magic(bytes)) in = &gz.emplace(raw);
  ca::tar::Reader reader(*in);
  for (std::uint64_t place = 0;; ++place) {
    auto next = reader.next();
    if (!next) return common::fail(AppError::from_io(std::errc::io_error, std::move(next).error().text));
    if (!*next) break;
    if (place != at) continue;
    auto data = reader.read_data_to(sink);
    if (!data) return common::fail(AppError::io(std::move(data).error().text));
    return {};
  }
  return common::fail_message("File not found in archive: " + path);
}

Result<void> tar_member_to(std::string_view bytes, const std::vector<ArchiveEntry>& members, const std::string& path,
                           const ca::Sink& sink) {
  const ArchiveEntry* m = find_member(members, path);
  // The scan stops at damage: a name it did not reach fails as reading the damaged stream does.
  if (!m) return tar_data_to(bytes, UINT64_MAX, path, sink);
  if (m->is_dir) return common::fail_message("Is a directory");
  if (!m->unreadable.empty()) return common::fail_message(m->unreadable);
  return tar_data_to(bytes, m->data_at, path, sink);
}

Result<void> zip_member_to(std::string_view bytes, const std::string& path, std::string_view wanted,
                           const ca::Sink& sink) {
  ca::MemorySource src(bytes);
  auto ar = ca::zip::Archive::open(src);
  if (!ar) return common::fail(AppError::message(std::move(ar).error().text));
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < ar->size(); ++i)
    if (name_matches(ar->entries()[i].name, wanted)) last = i;
  if (!last) return common::fail_message("File not found in archive: " + path);
  for (std::size_t i = 0;; ++i) {
    // A member on the way that cannot be opened stops the lookup.
    auto m = ar->open_member(i);
    if (!m) return common::fail(AppError::message(std::move(m).error().text));
    if (i < *last) continue;
    if (ar->entries()[i].is_dir()) return common::fail_message("Is a directory");
    auto data = ar->read_to(*m, sink);
    if (!data) return common::fail(zip_error(std::move(data).error()));
    return {};
  }
}

// A member's contents to `sink`; a tar's through its member list (scanned here when none is given).
Result<void> member_to(std::string_view bytes, const std::vector<ArchiveEntry>* members, const std::string& path,
                       bool is_tar, const ca::Sink& sink) {
  if (!is_tar) {
    std::string held;
    const auto wanted = member_key(path, held);
    if (!wanted) return common::fail_message("File not found in archive: " + path);
    return zip_member_to(bytes, path, *wanted, sink);
  }
  if (members) return tar_member_to(bytes, *members, path, sink);
  return tar_member_to(bytes, scan_tar(bytes), path, sink);
}

Result<Bytes> read_window(std::string_view bytes, const std::vector<ArchiveEntry>* members, const std::string& path,
                          bool is_tar, std::uint64_t offset, std::uint64_t length) {
  ca::WindowSink window(offset, length);
  if (window.full()) return Bytes{};
  auto r = member_to(bytes, members, path, is_tar, window.sink());
  if (!r && !window.full()) return common::fail(std::move(r).error());
  return window.take();
}

// The part after the last separator, trailing separators ignored; none for "", "/", "." and "..".
std::optional<std::string> last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto cut = path.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

// Writes the bytes as a new file in a new private folder (0700) of the temporary folder; never follows
// or replaces anything that already exists there.
Result<std::string> write_private_temp(const std::string& name, const std::function<Result<void>(int fd)>& fill) {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && *env ? env : "/tmp";
  std::string dir = base + "/varnolt-download-XXXXXX";
  if (!::mkdtemp(dir.data())) return common::fail_errno(errno);
  const std::string target = dir + "/" + name;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    ::rmdir(dir.c_str());
    return common::fail_errno(e);
  }
  if (auto r = fill(fd); !r) {
    ::close(fd);
    ::unlink(target.c_str());
    ::rmdir(dir.c_str());
    return common::fail(std::move(r).error());
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(target.c_str());
    ::rmdir(dir.c_str());
    return common::fail_errno(e);
  }
  return target;
}

}  // namespace

bool is_tar_format_from_name(std::string_view name) {
  return common::text::ends_with_ci(name, ".tar.gz") || common::text::ends_with_ci(name, ".tgz") ||
         common::text::ends_with_ci(name, ".tar");
}

std::int64_t dos_time_to_unix(std::uint16_t dos_date, std::uint16_t dos_time) {
  const int day = dos_date & 0x1F, month = (dos_date >> 5) & 0x0F, year = 1980 + (dos_date >> 9);
  const int second = (dos_time & 0x1F) * 2, minute = (dos_time >> 5) & 0x3F, hour = dos_time >> 11;
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return 0;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return 0;
  return platform::local_to_unix_exact({year, month, day, hour, minute, second});
}

Result<std::vector<ArchiveEntry>> scan_archive_from_memory(std::string_view bytes, bool is_tar) {
  if (is_tar) return scan_tar(bytes);
  return scan_zip(bytes);
}

Result<Bytes> read_file_from_archive_memory(std::string_view bytes, const std::string& path, bool is_tar) {
  return read_range_from_archive_memory(bytes, path, is_tar, 0, UINT64_MAX);
}

Result<Bytes> read_range_from_archive_memory(std::string_view bytes, const std::string& path, bool is_tar,
                                             std::uint64_t offset, std::uint64_t length) {
  return read_window(bytes, nullptr, path, is_tar, offset, length);
}

std::vector<RemoteFileEntry> list_members(const std::vector<ArchiveEntry>& members, std::string_view path) {
  std::string held_prefix;
  const auto wanted = member_key(path, held_prefix);
  if (!wanted) return {};
  const std::string_view prefix = *wanted;
  // Where members stand once resolved ("./a" is "a"), for the few whose stored path differs.
  std::deque<std::string> resolved;
  struct Slot {
    bool folder = false;
    const ArchiveEntry* first = nullptr;        // the first member whose trimmed path is this entry's full path
    const ArchiveEntry* file_member = nullptr;  // the last file member of it: the one a read gives
  };
  // One pass; names point into the member list, which outlives the listing.
  std::unordered_map<std::string_view, Slot> slots;
  for (const auto& m : members) {
    std::string held;
    const auto key = member_key(m.path, held);
    if (!key || key->empty()) continue;
    std::string_view t = *key;
    if (!held.empty()) t = resolved.emplace_back(std::move(held));
    std::string_view rel = t;
    if (!prefix.empty()) {
      if (t.size() <= prefix.size() + 1 || t.compare(0, prefix.size(), prefix) != 0 || t[prefix.size()] != '/')
        continue;
      rel = t.substr(prefix.size() + 1);
    }
    const auto cut = rel.find('/');
    if (cut == std::string_view::npos) {
      Slot& s = slots[rel];
      if (!s.first) s.first = &m;
      if (m.is_dir) {
        s.folder = true;
      } else {
        s.file_member = &m;
      }
    } else {
      slots[rel.substr(0, cut)].folder = true;
    }
  }
  std::vector<RemoteFileEntry> out;
  out.reserve(slots.size());
  for (const auto& [name, s] : slots) {
    RemoteFileEntry e;
    e.name = std::string(name);
    if (s.folder) {
      e.is_dir = true;
      e.permissions = s.first ? s.first->mode : std::optional<std::uint32_t>(0755);
      e.modified = s.first ? s.first->mtime : 0;
    } else {
      e.size = s.file_member->size;
      e.permissions = s.file_member->mode;
      e.modified = s.file_member->mtime;
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const RemoteFileEntry& a, const RemoteFileEntry& b) { return a.name < b.name; });
  return out;
}

ArchiveFileSystemRpc::ArchiveFileSystemRpc(std::string rel_path, FileSystemHandle parent_rpc)
    : rel_path_(std::move(rel_path)), parent_rpc_(std::move(parent_rpc)), token_(std::make_shared<char>()) {}

Task<Result<Loaded>> ArchiveFileSystemRpc::load(std::string rel_path, FileSystemHandle parent, Token token) {
  // Where the parent can tell the archive's size and time, its bytes are shared through the cache; the
  // provider itself keeps nothing, so history snapshots pin no archive data.
  ArchiveKey key{parent, rel_path, {}, token, true};
  if (auto* ranged = dynamic_cast<rpc::RangedRead*>(parent.get())) {
    auto stamp = co_await ranged->file_stamp(rel_path);
    if (!stamp) co_return common::fail(std::move(stamp).error());
    key = ArchiveKey{parent, rel_path, *stamp, {}, false};
  }
  if (auto hit = ArchiveCache::instance().find(key)) co_return Loaded{std::move(hit->entries), std::move(hit->bytes)};
  auto read = co_await parent->read_file(rel_path, nullptr);
  if (!read) co_return common::fail(std::move(read).error());
  SharedBytes bytes = std::make_shared<const std::string>(std::move(*read));
  const bool is_tar = is_tar_format_from_name(rel_path);
  auto scan = [bytes, is_tar]() -> Result<SharedEntries> {
    auto list = scan_archive_from_memory(*bytes, is_tar);
    if (!list) return common::fail(std::move(list).error());
    return std::make_shared<const std::vector<ArchiveEntry>>(std::move(*list));
  };
  auto job = co_await common::run_blocking(std::move(scan), common::blocking_failure::archive_load);
  if (!job) co_return common::fail(std::move(job).error());
  SharedEntries entries = std::move(*job);
  ArchiveCache::instance().put(std::move(key), CachedArchive{bytes, entries});
  co_return Loaded{std::move(entries), std::move(bytes)};
}

Task<Result<Loaded>> ArchiveFileSystemRpc::ensure_loaded() { return load(rel_path_, parent_rpc_, token_); }

Task<Result<std::vector<RemoteFileEntry>>> ArchiveFileSystemRpc::list_dir(std::string path) {
  auto loaded = co_await load(rel_path_, parent_rpc_, token_);
  if (!loaded) co_return common::fail(std::move(loaded).error());
  loaded->bytes.reset();
  auto listed = list_members(*loaded->entries, path);
  // A link lists as the file it reads as; entered, it would show an empty folder.
  if (const ArchiveEntry* m = find_member(*loaded->entries, path); m && m->link && listed.empty())
    co_return common::fail_message(kLinkNotEntered);
  co_return listed;
}

Task<Result<void>> ArchiveFileSystemRpc::create_directory(std::string, std::string, std::optional<std::uint32_t>) {
  co_return common::fail_message(kReadOnly);
}
Task<Result<void>> ArchiveFileSystemRpc::delete_entries(std::vector<std::string>) {
  co_return common::fail_message(kReadOnly);
}
Task<Result<void>> ArchiveFileSystemRpc::rename_entry(std::string, std::string) {
  co_return common::fail_message(kReadOnly);
}
Task<Result<void>> ArchiveFileSystemRpc::write_file(std::string, Bytes, std::optional<std::uint32_t>,
                                                    ProgressCallback) {
  co_return common::fail_message(kReadOnly);
}

Task<Result<Bytes>> ArchiveFileSystemRpc::read_file(std::string path, ProgressCallback progress) {
  const std::string rel_path = rel_path_;
  const bool is_tar = is_tar_format_from_name(rel_path);
  auto loaded = co_await load(rel_path, parent_rpc_, token_);
  if (!loaded) co_return common::fail(std::move(loaded).error());
  auto lookup = [bytes = std::move(loaded->bytes), entries = std::move(loaded->entries), path, is_tar]() {
    return read_window(*bytes, entries.get(), path, is_tar, 0, UINT64_MAX);
  };
  auto job = co_await common::run_blocking(std::move(lookup), common::blocking_failure::message);
  if (job && progress) progress(job->size());
  co_return job;
}

Task<Result<std::uint64_t>> ArchiveFileSystemRpc::file_size(std::string path) {
  auto stamp = co_await file_stamp(std::move(path));
  if (!stamp) co_return common::fail(std::move(stamp).error());
  co_return stamp->size;
}

Task<Result<rpc::FileStamp>> ArchiveFileSystemRpc::file_stamp(std::string path) {
  // The size the member's directory entry declares: limits are checked before anything is inflated,
  // and reading never gives more (a member longer than declared fails).
  auto loaded = co_await load(rel_path_, parent_rpc_, token_);
  if (!loaded) co_return common::fail(std::move(loaded).error());
  const ArchiveEntry* m = find_member(*loaded->entries, path);
  if (!m) co_return common::fail_message("File not found in archive: " + path);
  if (m->is_dir) co_return common::fail_message("Is a directory");
  if (!m->unreadable.empty()) co_return common::fail_message(m->unreadable);
  co_return rpc::FileStamp{m->size, m->mtime * 1'000'000'000};
}

Task<Result<Bytes>> ArchiveFileSystemRpc::read_range(std::string path, std::uint64_t offset, std::uint64_t length) {
  const std::string rel_path = rel_path_;
  const bool is_tar = is_tar_format_from_name(rel_path);
  auto loaded = co_await load(rel_path, parent_rpc_, token_);
  if (!loaded) co_return common::fail(std::move(loaded).error());
  auto lookup = [bytes = std::move(loaded->bytes), entries = std::move(loaded->entries), path, is_tar, offset,
                 length]() { return read_window(*bytes, entries.get(), path, is_tar, offset, length); };
  auto job = co_await common::run_blocking(std::move(lookup), common::blocking_failure::message);
  co_return job;
}

namespace {

// A member inflated on a pool thread into a bounded channel as the reader takes the pieces; the
// inflation's own failure is kept so the reader gets it as it is.
class MemberStream final : public rpc::ByteStream {
 public:
  MemberStream(ChunkReceiver chunks, std::shared_ptr<std::optional<AppError>> failure)
      : chunks_(std::move(chunks)), failure_(std::move(failure)) {}

  Task<Result<Bytes>> next() override {
    if (ended_) co_return Bytes();
    auto receiving = chunks_.recv();
    auto chunk = co_await std::move(receiving);
    if (chunk && !chunk->failure) {
      if (chunk->data.empty()) ended_ = true;
      co_return std::move(chunk->data);
    }
    ended_ = true;
    if (chunk && *failure_) co_return common::fail(**failure_);
    co_return common::fail_message("the archive member could not be read whole");
  }

 private:
  ChunkReceiver chunks_;
  std::shared_ptr<std::optional<AppError>> failure_;
  bool ended_ = false;
};

}  // namespace

Task<Result<rpc::ByteStreamHandle>> ArchiveFileSystemRpc::open_stream(std::string path, std::uint64_t offset) {
  if (offset != 0) co_return rpc::ByteStreamHandle();
  const bool is_tar = is_tar_format_from_name(rel_path_);
  auto loaded = co_await load(rel_path_, parent_rpc_, token_);
  if (!loaded) co_return common::fail(std::move(loaded).error());
  // A path that names no file fails now, as a read of it would.
  const ArchiveEntry* m = find_member(*loaded->entries, path);
  if (!m) co_return common::fail_message("File not found in archive: " + path);
  if (m->is_dir) co_return common::fail_message("Is a directory");
  if (!m->unreadable.empty()) co_return common::fail_message(m->unreadable);
  auto [tx, rx] = common::channel::bounded<FileChunk>(kChunkChannelCapacity);
  auto failure = std::make_shared<std::optional<AppError>>();
  auto pump = [bytes = std::move(loaded->bytes), entries = std::move(loaded->entries), path, is_tar, tx = std::move(tx),
               failure]() mutable {
    const ca::Sink to_channel = [&tx](std::string_view piece) -> ca::ArchiveResult<void> {
      // Large pieces go in parts, so the channel's bound holds a few MiB at most.
      for (std::size_t at = 0; at < piece.size(); at += kPumpChunkSize) {
        if (!send_chunk_blocking(tx, FileChunk::bytes(std::string(piece.substr(at, kPumpChunkSize)))))
          return ca::io_error("the reader is gone");
      }
      return {};
    };
    auto inflated = member_to(*bytes, entries.get(), path, is_tar, to_channel);
    if (inflated) {
      (void)send_chunk_blocking(tx, FileChunk::end());
    } else if (!tx.is_closed()) {
      *failure = std::move(inflated).error();
      (void)send_chunk_blocking(tx, FileChunk::failed(failure->value().display()));
    }
  };
  common::runtime::BlockingPool::instance().submit(std::move(pump));
  rpc::ByteStreamHandle stream = std::make_unique<MemberStream>(std::move(rx), std::move(failure));
  co_return stream;
}

Task<Result<std::string>> ArchiveFileSystemRpc::download(std::string rel_path, FileSystemHandle parent, Token token,
                                                         std::string path, Opener open) {
  const bool is_tar = is_tar_format_from_name(rel_path);
  auto loaded = co_await load(rel_path, std::move(parent), std::move(token));
  if (!loaded) co_return common::fail(std::move(loaded).error());
  auto name = last_component(path);
  if (!name) co_return common::fail_message("No filename found");
  // Streamed to the file: a large member is never held in memory.
  auto job_fn = [bytes = std::move(loaded->bytes), entries = std::move(loaded->entries), path, is_tar,
                 name = *name]() -> Result<std::string> {
    return write_private_temp(name, [&](int fd) -> Result<void> {
      const ca::Sink to_file = [fd](std::string_view piece) -> ca::ArchiveResult<void> {
        if (const int e = common::io::write_all(fd, piece); e != 0)
          return ca::io_error(common::error::os_error_text(e));
        return {};
      };
      return member_to(*bytes, entries.get(), path, is_tar, to_file);
    });
  };
  auto job = co_await common::run_blocking(std::move(job_fn), common::blocking_failure::message);
  if (!job) co_return job;
  // The file is opened with its default program, never run: it is written without execute bits.
  if (open) open(*job);
  co_return job;
}

Task<Result<std::string>> ArchiveFileSystemRpc::download_member(std::string path, Opener open) {
  return download(rel_path_, parent_rpc_, token_, std::move(path), std::move(open));
}

void ArchiveFileSystemRpc::request_file_download(std::string path) {
  auto task = [](Task<Result<std::string>> inner) -> Task<void> { (void)co_await std::move(inner); };
  Opener open = [](const std::string& p) { platform::open_with_default_app(p); };
  common::runtime::spawn(common::runtime::main_context().get_executor(),
                         task(download(rel_path_, parent_rpc_, token_, std::move(path), std::move(open))));
}

void ArchiveFileSystemRpc::trigger_file_upload(std::string, std::string, std::string) {}

std::string ArchiveFileSystemRpc::get_icon(const std::string& path) const {
  const std::string p = slashes(path);
  return p.empty() || p == "/" ? "/com/zandrel/gtk/file.svg" : "/com/zandrel/gtk/folder.svg";
}

std::shared_ptr<ArchiveFileSystemRpc> make_archive_provider(std::string archive_path, FileSystemHandle parent) {
  return std::make_shared<ArchiveFileSystemRpc>(std::move(archive_path), std::move(parent));
}

}  // namespace virtualfs::archive_rpc
