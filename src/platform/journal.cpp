#include "platform/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>

#include "common/fd_io.hpp"
#include "platform/dirs.hpp"

namespace platform::journal {

namespace {

// Open entries are few; the file only grows by their lines, and is emptied whenever none is open.
constexpr off_t kCompactAbove = 64 * 1024;

struct State {
  std::mutex lock;
  int fd = -1;
  std::string file;
  std::uint64_t next = 1;
  std::map<Id, Entry> open;      // recorded and not done
  std::vector<Pending> pending;  // remote entries taken over from ended processes
};
State& state() {
  static auto* s = new State;  // never destroyed: a pool thread may still record while the process exits
  return *s;
}

// Fields are separated by tabs and lines by newlines; both may stand in a name.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned value = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16).ptr == s.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

// "+id kind place path name", tab-separated, then the device and inode of `name_file` where there is one.
std::string added_line(Id id, const Entry& e) {
  std::string line(1, '+');
  for (const auto& part : {std::to_string(id), std::string(1, static_cast<char>(e.kind)), escape(e.place),
                           escape(e.path), escape(e.name)}) {
    line += part;
    line += '\t';
  }
  if (e.name_file) {
    line += std::to_string(e.name_file->dev);
    line += '\t';
    line += std::to_string(e.name_file->ino);
    line += '\t';
  }
  line.back() = '\n';
  return line;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), v).ptr != text.data() + text.size())
    return std::nullopt;
  return v;
}

// The entries a journal file leaves open, in the order they were recorded.
std::map<Id, Entry> read_open(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  std::map<Id, Entry> open;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line the process was killed while writing
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.size() < 2) continue;
    const Id id = std::strtoull(std::string(line.substr(1, line.find('\t') - 1)).c_str(), nullptr, 10);
    if (line[0] == '-') {
      open.erase(id);
      continue;
    }
    const auto f = fields(line.substr(1));
    if (line[0] != '+' || (f.size() != 5 && f.size() != 7) || f[1].size() != 1) continue;
    const char k = f[1][0];
    if (k != 't' && k != 'p' && k != 'a' && k != 'm' && k != 'w') continue;
    Entry e{static_cast<Kind>(k), unescape(f[2]), unescape(f[3]), unescape(f[4]), std::nullopt};
    if (f.size() == 7) {
      const auto dev = number(f[5]), ino = number(f[6]);
      if (!dev || !ino) continue;
      e.name_file = FileId{*dev, *ino};
    }
    // Written back only over the file recorded.
    if (k == 'w' && !e.name_file) continue;
    open[id] = std::move(e);
  }
  return open;
}

// Appends whole lines; the caller holds the lock.
void append(State& s, const std::string& line) {
  if (s.fd < 0) return;
  if (common::io::write_all(s.fd, line) != 0) {
    std::fprintf(stderr, "[journal] cannot write %s: %s\n", s.file.c_str(), std::strerror(errno));
  }
}

Id record_locked(State& s, const Entry& e) {
  if (s.fd < 0) return 0;
  const Id id = s.next++;
  s.open.emplace(id, e);
  append(s, added_line(id, e));
  return id;
}

bool same_link(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A saved content written back whole over the file it was saved from, then removed. False, and the saved copy
// kept, when that file is no longer under its name (another file took it, or it is gone) or cannot be
// written. Run again after a cut, it writes the whole content again.
bool write_back(const Entry& e) {
  common::io::UniqueFd saved(::open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Never made: the write in place had not begun.
  if (!saved.valid()) return errno == ENOENT;
  struct stat ss {};
  // Only a file this program could have made.
  if (::fstat(saved.get(), &ss) != 0 || !S_ISREG(ss.st_mode) || ss.st_uid != ::geteuid()) return false;
  common::io::UniqueFd target(::open(e.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!target.valid()) return false;
  struct stat ts {};
  if (::fstat(target.get(), &ts) != 0 || !S_ISREG(ts.st_mode) || !e.name_file ||
      FileId{static_cast<std::uint64_t>(ts.st_dev), static_cast<std::uint64_t>(ts.st_ino)} != *e.name_file)
    return false;
  if (common::io::write_over(saved.get(), target.get()) != 0) return false;
  return ::unlink(e.path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

std::optional<std::string> default_dir() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && x[0] == '/') return std::string(x) + "/varnolt";
  if (auto h = home_dir()) return *h + "/.local/state/varnolt";
  return std::nullopt;
}

std::string kept_name(std::string_view name, std::time_t when, int attempt) {
  std::tm tm{};
  char stamp[64] = "";
  if (::localtime_r(&when, &tm)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &tm);
  char tail[96];
  if (attempt > 1)
    std::snprintf(tail, sizeof tail, " (kept %s %d)", stamp, attempt);
  else
    std::snprintf(tail, sizeof tail, " (kept %s)", stamp);
  std::string out(name);
  out.append(tail);
  return out;
}

bool clean_local(const Entry& e, std::string* kept) {
  if (e.kind == Kind::write_back) return write_back(e);
  struct stat st {};
  if (::lstat(e.path.c_str(), &st) != 0) return errno == ENOENT;
  if ((e.kind == Kind::aside || e.kind == Kind::moved) && !e.name.empty()) {
    if (::renameat2(AT_FDCWD, e.path.c_str(), AT_FDCWD, e.name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
    if (e.kind == Kind::moved) {
      // Another program's file took the name while the move was cut: both stay, ours beside it.
      const std::time_t now = std::time(nullptr);
      for (int attempt = 1; attempt <= 100; ++attempt) {
        const auto beside = kept_name(e.name, now, attempt);
        if (::renameat2(AT_FDCWD, e.path.c_str(), AT_FDCWD, beside.c_str(), RENAME_NOREPLACE) == 0) {
          if (kept) *kept = beside;
          return true;
        }
        if (errno != EEXIST) return false;
      }
      return false;
    }
    // An overwrite's old file: the name holds the new file whole (renamed there in one step).
  }
  // Only a file we made: never a folder another program put under the name since.
  if (S_ISDIR(st.st_mode)) return false;
  return ::unlink(e.path.c_str()) == 0 || errno == ENOENT;
}

std::vector<std::string> open(const std::string& dir) {
  auto& s = state();
  std::lock_guard hold(s.lock);
  std::vector<std::string> said;
  if (s.fd >= 0) return said;
  // The folder and its parents; only the last is ours to keep private.
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = dir.find('/', slash + 1);
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), slash == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) {
      said.push_back("cannot make the state folder " + part + ": " + std::strerror(errno));
      return said;
    }
  }
  const std::string folder = dir + "/journal";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    said.push_back("cannot make " + folder + ": " + std::strerror(errno));
    return said;
  }
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string mine =
      folder + "/" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000000) + ".log";
  const int fd = ::open(mine.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    said.push_back("cannot open the journal " + mine + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return said;
  }
  s.fd = fd;
  s.file = mine;

  // Journals of processes that ended: their locks are free.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return said;
  std::vector<std::string> names;
  while (const dirent* de = ::readdir(d)) {
    const std::string n = de->d_name;
    if (n.size() > 4 && n.ends_with(".log")) names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    const std::string path = folder + "/" + n;
    if (path == mine) continue;
    common::io::UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!other.valid() || ::flock(other.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its process runs
    // Another starting process may have taken it over and removed it before our lock.
    struct stat held {
    }, named{};
    if (::fstat(other.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0 || !same_link(held, named)) continue;
    for (auto& [id, e] : read_open(other.get())) {
      if (e.place.empty()) {
        std::string kept;
        if (!clean_local(e, &kept)) {
          said.push_back(e.kind == Kind::write_back ? "the old content of " + e.name +
                                                          ", saved while an earlier run wrote it in place, could not "
                                                          "be written back; it is kept as " +
                                                          e.path
                                                    : "a temporary of an earlier run could not be removed: " + e.path);
          record_locked(s, e);
        } else if (!kept.empty()) {
          said.push_back("a file an earlier run was moving found its name " + e.name +
                         " taken by another file; it was kept as " + kept);
        }
      } else {
        const Id again = record_locked(s, e);
        s.pending.push_back(Pending{again, std::move(e)});
      }
    }
    ::unlink(path.c_str());
  }
  return said;
}

void close() {
  auto& s = state();
  std::lock_guard hold(s.lock);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.file.clear();
  s.open.clear();
  s.pending.clear();
}

bool is_open() {
  auto& s = state();
  std::lock_guard hold(s.lock);
  return s.fd >= 0;
}

Id record(const Entry& e) {
  auto& s = state();
  std::lock_guard hold(s.lock);
  return record_locked(s, e);
}

void done(Id id) {
  if (id == 0) return;
  auto& s = state();
  std::lock_guard hold(s.lock);
  if (s.fd < 0 || s.open.erase(id) == 0) return;
  if (s.open.empty()) {
    struct stat st {};
    if (::fstat(s.fd, &st) == 0 && st.st_size > kCompactAbove && ::ftruncate(s.fd, 0) == 0) return;
  }
  std::string line(1, '-');
  line += std::to_string(id);
  line += '\n';
  append(s, line);
}

std::vector<Pending> take_pending(std::string_view place) {
  auto& s = state();
  std::lock_guard hold(s.lock);
  std::vector<Pending> out;
  std::erase_if(s.pending, [&](Pending& p) {
    if (p.entry.place != place) return false;
    out.push_back(std::move(p));
    return true;
  });
  return out;
}

void give_back(Pending p) {
  auto& s = state();
  std::lock_guard hold(s.lock);
  s.pending.push_back(std::move(p));
}

}  // namespace platform::journal
