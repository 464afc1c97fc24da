#include "platform/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "common/fd_io.hpp"
#include "common/path.hpp"
#include "platform/journal.hpp"

namespace platform {

namespace {

// "<target>.part", numbered when a part file of another download of the same name is there; a name too
// long to take the suffix is cut to fit.
std::string part_name(const std::string& target, int n) {
  const std::string_view base = common::path::last_name(target);
  std::string suffix;
  if (n != 0) suffix.append(".").append(std::to_string(n));
  suffix += ".part";
  std::string out = target.substr(0, target.size() - base.size());
  out += common::path::name_within(base, suffix.size());
  out += suffix;
  return out;
}

// Every part file that exists, so an ending process can remove those whose writers did not get to it.
struct Unfinished {
  std::mutex lock;
  std::unordered_set<std::string> paths;
};
Unfinished& unfinished() {
  static auto* u = new Unfinished;  // never destroyed: a pool thread may still discard while the process exits
  return *u;
}
std::atomic<bool> g_stopped{false};
// Unnamed files have nothing to unlink: remove_unfinished moves this on, and one made before refuses to be
// linked in.
std::atomic<std::uint64_t> g_removals{0};
std::atomic<std::size_t> g_unnamed{0};
// Writes in place running (write_in_place), which an ending process waits for like part files.
std::atomic<std::size_t> g_in_place{0};

// An unnamed file can be given a name through /proc without any privilege (linkat's AT_EMPTY_PATH needs
// CAP_DAC_READ_SEARCH); without /proc the hidden names serve.
bool can_name_unnamed() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

int link_unnamed(int fd, int dir, const char* target) {
  // Once the capability proved missing (ENOENT here, and /proc then linked the same file), only /proc is used.
  static std::atomic<bool> empty_path{true};
  const bool tried = empty_path.load(std::memory_order_relaxed);
  if (tried) {
    if (::linkat(fd, "", dir, target, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return errno;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir, target, AT_SYMLINK_FOLLOW) != 0) return errno;
  if (tried) empty_path.store(false, std::memory_order_relaxed);
  return 0;
}

// A temporary for `target` is in the journal before it is made, and its identity once it exists: the next
// start removes it only while it is still that file.
journal::Id record_temporary(const std::string& path, const std::string& target) {
  return journal::record(
      {journal::Kind::temporary, {}, path, target, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
}
void record_identity(journal::Id id, const std::string& path, const std::string& target, const struct stat& st) {
  journal::update(id, {journal::Kind::temporary,
                       {},
                       path,
                       target,
                       journal::DiskId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                       std::nullopt,
                       std::nullopt,
                       std::nullopt});
}

// Opens a new file under `path` for `target` (O_EXCL: never through a file or link someone put there),
// recorded in the journal before it exists, so a process killed before it is gone leaves it to the next start.
int open_recorded(const std::string& path, const std::string& target, mode_t mode, journal::Id& id) {
  id = record_temporary(path, target);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    const int e = errno;
    journal::done(std::exchange(id, 0));
    errno = e;
    return fd;
  }
  if (struct stat st{}; id != 0 && ::fstat(fd, &st) == 0) record_identity(id, path, target, st);
  return fd;
}

// A hidden name beside `target` (common::path::hidden_beside) that nothing else has, made by `make` (which
// fails with EEXIST for a name that is there); what `make` gives, -1 with errno.
template <class Make>
int make_hidden(const std::string& target, std::string& temp, Make make) {
  for (int tries = 0;; ++tries) {
    temp = common::path::hidden_beside(target);
    const int made = make(temp);
    if (made >= 0 || errno != EEXIST || tries >= 100) return made;
  }
}

int open_hidden(const std::string& target, mode_t mode, std::string& temp, journal::Id& id) {
  return make_hidden(target, temp, [&](const std::string& path) { return open_recorded(path, target, mode, id); });
}

void remember(const std::string& part) {
  auto& u = unfinished();
  std::lock_guard hold(u.lock);
  u.paths.insert(part);
}
void forget(const std::string& part) {
  auto& u = unfinished();
  std::lock_guard hold(u.lock);
  u.paths.erase(part);
}

}  // namespace

PartFile::PartFile(int fd, std::string part, std::string target, journal::Id id)
    : fd_(fd), part_(std::move(part)), target_(std::move(target)), journal_(id) {
  remember(part_);
}

PartFile::PartFile(int fd, std::string target, int dir, std::string name)
    : fd_(fd), target_(std::move(target)), unnamed_(true), dir_(dir), name_(std::move(name)) {
  epoch_ = g_removals.load();
  g_unnamed.fetch_add(1);
}

common::Expected<PartFile, int> PartFile::create(const std::string& target) {
  for (int n = 0;; ++n) {
    auto part = part_name(target, n);
    journal::Id id = 0;
    const int fd = open_recorded(part, target, 0666, id);
    if (fd >= 0) return PartFile(fd, std::move(part), target, id);
    if (errno != EEXIST || n >= 99) return common::err(errno);
  }
}

common::Expected<PartFile, int> PartFile::create_hidden(const std::string& target, mode_t mode) {
  std::string temp;
  journal::Id id = 0;
  const int fd = open_hidden(target, 0600, temp, id);
  if (fd < 0) return common::err(errno);
  PartFile file(fd, std::move(temp), target, id);
  if (::fchmod(fd, mode) != 0) return common::err(errno);
  return file;
}

common::Expected<PartFile, int> PartFile::create_new(const std::string& target, mode_t mode) {
  if (can_name_unnamed()) {
    // A file with no name in the target's folder: nothing of it shows until it is linked in whole, and a
    // process killed part way leaves nothing at all. No O_EXCL: that would forbid the link.
    const std::string folder = common::path::parent(target);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777);
    if (fd >= 0) return PartFile(fd, target);
    // Older kernels take the flag for O_DIRECTORY (EISDIR); some file systems have no unnamed files.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return common::err(errno);
  }
  // The mode goes through open(), so the umask applies as it does to any new file.
  std::string temp;
  journal::Id id = 0;
  const int fd = open_hidden(target, mode & 07777, temp, id);
  if (fd < 0) return common::err(errno);
  return PartFile(fd, std::move(temp), target, id);
}

common::Expected<PartFile, int> PartFile::create_new_at(int dir, const std::string& name, const std::string& target,
                                                        mode_t mode) {
  if (can_name_unnamed()) {
    const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777);
    if (fd >= 0) return PartFile(fd, target, dir, name);
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return common::err(errno);
  }
  return create_new(target, mode);
}

PartFile::PartFile(PartFile&& o) noexcept
    : fd_(o.fd_),
      part_(std::move(o.part_)),
      target_(std::move(o.target_)),
      journal_(std::exchange(o.journal_, 0)),
      unnamed_(o.unnamed_),
      dir_(o.dir_),
      name_(std::move(o.name_)),
      epoch_(o.epoch_) {
  o.fd_ = -1;
  o.part_.clear();
  o.unnamed_ = false;
}

PartFile::~PartFile() { discard(); }

void PartFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (unnamed_) g_unnamed.fetch_sub(1);
  unnamed_ = false;
  if (!part_.empty()) {
    if (::unlink(part_.c_str()) == 0 || errno == ENOENT) journal::done(std::exchange(journal_, 0));
    forget(part_);
  }
  part_.clear();
}

int PartFile::write(std::string_view data) {
  if (fd_ < 0) return EBADF;
  if (writes_stopped()) return ECANCELED;
  return common::io::write_all(fd_, data, -1);
}

int PartFile::commit(Sync sync) { return finish(sync, true); }

int PartFile::commit_new(Sync sync) { return finish(sync, false); }

namespace {

// `part` under the name `target` unless that name is taken; errno or 0.
int put_in_place(const std::string& part, const std::string& target) {
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // No RENAME_NOREPLACE here: link(2) never replaces either.
  if (::link(part.c_str(), target.c_str()) != 0) return errno;
  ::unlink(part.c_str());
  return 0;
}

}  // namespace

int PartFile::finish(Sync sync, bool replace) {
  if (fd_ < 0) return EBADF;
  if (writes_stopped()) {
    discard();
    return ECANCELED;
  }
  int e = 0;
  if (sync == Sync::full && ::fsync(fd_) != 0) e = errno;
  if (sync == Sync::data && ::fdatasync(fd_) != 0) e = errno;
  if (unnamed_) {
    // Only ever to a free name: linkat never replaces.
    if (e == 0 && epoch_ != g_removals.load()) e = ENOENT;
    const bool linked = e == 0 && (e = dir_ >= 0 ? link_unnamed(fd_, dir_, name_.c_str())
                                                 : link_unnamed(fd_, AT_FDCWD, target_.c_str())) == 0;
    const int fd = fd_;
    fd_ = -1;
    g_unnamed.fetch_sub(1);
    unnamed_ = false;
    if (::close(fd) != 0 && e == 0) {
      // A write the close reports lost: the name just given holds a file that may not be whole.
      e = errno;
      if (linked) dir_ >= 0 ? ::unlinkat(dir_, name_.c_str(), 0) : ::unlink(target_.c_str());
    }
    if (e != 0) return e;
  } else {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e == 0) {
      if (replace) {
        if (::rename(part_.c_str(), target_.c_str()) != 0) e = errno;
      } else {
        e = put_in_place(part_, target_);
      }
    }
    if (e != 0) {
      discard();
      return e;
    }
    forget(part_);
    part_.clear();
    journal::done(std::exchange(journal_, 0));
  }
  if (sync != Sync::full) return 0;
  // The rename itself must reach the disk before the file counts as saved.
  common::io::UniqueFd dir(::open(common::path::parent(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return 0;
}

void stop_writes() { g_stopped.store(true); }

bool writes_stopped() { return g_stopped.load(std::memory_order_relaxed); }

std::size_t unfinished_count() {
  auto& u = unfinished();
  std::lock_guard hold(u.lock);
  return u.paths.size() + g_unnamed.load() + g_in_place.load();
}

void remove_unfinished() {
  g_removals.fetch_add(1);
  auto& u = unfinished();
  std::lock_guard hold(u.lock);
  for (const auto& p : u.paths) ::unlink(p.c_str());
  u.paths.clear();
}

namespace {

// A saved content's journal entry and name, from when it is whole until it is written back or no longer
// needed.
struct SavedContent {
  std::string target;
  std::string path;
  journal::Id id = 0;
  common::io::UniqueFd fd;

  // The content is no longer needed (the file holds the new content, or the old one again): it goes. A
  // temporary entry covers the name from the moment the write-back entry is taken off, so a process killed
  // in between leaves a name the next start removes, never writes back.
  void drop() {
    const auto gone = record_temporary(path, target);
    journal::done(std::exchange(id, 0));
    fd.reset();
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) journal::done(gone);
  }
};

struct Counted {
  Counted() { g_in_place.fetch_add(1); }
  ~Counted() { g_in_place.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// The content of `target_fd` (`st`) saved whole beside `target`: copied and synced under a journalled
// temporary (a process killed meanwhile leaves only a temporary), then put, never over a name that is there,
// under a name journalled as the write-back entry. Nothing holds the temporary open when its name goes (a FUSE
// mount would keep an open file's name as a hidden file of its own). Errno, or 0 with `saved` filled.
int save_content(int target_fd, const struct stat& st, const std::string& target, SavedContent& saved) {
  std::string temp;
  journal::Id temp_id = 0;
  common::io::UniqueFd copy(open_hidden(target, 0600, temp, temp_id));
  if (!copy.valid()) return errno;
  remember(temp);
  const auto fail = [&](int e) {
    copy.reset();
    if (::unlink(temp.c_str()) == 0 || errno == ENOENT) journal::done(temp_id);
    forget(temp);
    return e;
  };
  if (const int e =
          common::io::copy_range(target_fd, 0, copy.get(), 0, static_cast<std::uint64_t>(st.st_size), writes_stopped);
      e != 0)
    return fail(e);
  if (::fdatasync(copy.get()) != 0) return fail(errno);
  struct stat copied {};
  if (::fstat(copy.get(), &copied) != 0) return fail(errno);
  if (const int e = copy.close(); e != 0) return fail(e);
  const auto id_of = [](const struct stat& x) {
    return journal::DiskId{static_cast<std::uint64_t>(x.st_dev), static_cast<std::uint64_t>(x.st_ino)};
  };
  saved.target = target;
  const int made = make_hidden(target, saved.path, [&](const std::string& path) {
    saved.id = journal::record(
        {journal::Kind::write_back, {}, path, target, id_of(copied), std::nullopt, std::nullopt, id_of(st)});
    const int e = put_in_place(temp, path);
    if (e == 0) return 0;
    journal::done(std::exchange(saved.id, 0));
    errno = e;
    return -1;
  });
  if (made < 0) return fail(errno);
  forget(temp);
  journal::done(temp_id);
  saved.fd.reset(::open(saved.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!saved.fd.valid()) {
    const int e = errno;
    saved.drop();
    return e;
  }
  // The saved name reaches the disk before the file is touched.
  common::io::UniqueFd dir(::open(common::path::parent(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return 0;
}

}  // namespace

int write_in_place(int target_fd, const std::string& target, int fresh) {
  const Counted running;
  struct stat st {};
  if (::fstat(target_fd, &st) != 0) return errno;
  SavedContent saved;
  if (const int e = save_content(target_fd, st, target, saved); e != 0) return e;
  const int written = common::io::write_over(fresh, target_fd, writes_stopped);
  if (written == 0) {
    saved.drop();
    return 0;
  }
  // Put back what the file held, whatever stops the process meanwhile; if that fails too, the saved copy
  // and its entry stay for the next start.
  if (common::io::write_over(saved.fd.get(), target_fd) == 0) saved.drop();
  return written;
}

int replace_with_link(const std::string& target, const std::string& link_text) {
  std::string temp;
  journal::Id id = 0;
  const int made = make_hidden(target, temp, [&](const std::string& path) {
    id = record_temporary(path, target);
    if (::symlink(link_text.c_str(), path.c_str()) == 0) {
      if (struct stat st{}; id != 0 && ::lstat(path.c_str(), &st) == 0) record_identity(id, path, target, st);
      return 0;
    }
    const int e = errno;
    journal::done(std::exchange(id, 0));
    errno = e;
    return -1;
  });
  if (made < 0) return errno;
  const int e = ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (e != 0) ::unlink(temp.c_str());
  journal::done(id);
  return e;
}

int write_file_atomically(const std::string& target, std::string_view body, mode_t mode) {
  auto file = PartFile::create_hidden(target, mode);
  if (!file) return file.error();
  if (const int e = common::io::write_all(file->fd(), body); e != 0) return e;
  return file->commit();
}

}  // namespace platform
