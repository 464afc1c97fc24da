#include "platform/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "common/fd_io.hpp"
#include "common/path.hpp"
#include "platform/dirs.hpp"

namespace platform::journal {

namespace {

// One row per kind: how a taken name reads, and what becomes of the entry in each state found.
struct Row {
  Kind kind;
  Found taken;
  Act missing, name_free, taken_by_new, taken_by_other;
};
// clang-format off
constexpr Row kTable[] = {
  //  kind             a taken name holds    file gone     name free      taken by new       taken by another
  {Kind::temporary, Found::taken_by_other, Act::settle, Act::remove,   Act::remove,      Act::remove},
  {Kind::probe,     Found::taken_by_other, Act::settle, Act::remove,   Act::remove,      Act::remove},
  // The new file holds the name whole: the old one is not needed.
  {Kind::aside,     Found::taken_by_new,   Act::settle, Act::put_back, Act::remove,      Act::keep_beside},
  // Whatever holds the name may be short or another program's: the old file is the only whole one.
  {Kind::unchecked, Found::taken_by_other, Act::settle, Act::put_back, Act::remove,      Act::keep_beside},
  {Kind::moved,     Found::taken_by_other, Act::settle, Act::put_back, Act::keep_beside, Act::keep_beside},
  // Only over the file it was saved from; while another holds the name, or none, it waits for a later start.
  {Kind::write_back, Found::taken_by_other, Act::settle, Act::wait,    Act::write_back,  Act::wait},
};
// clang-format on

const Row* row_of(Kind kind) {
  for (const auto& r : kTable)
    if (r.kind == kind) return &r;
  return nullptr;
}

// Open entries are few; the file only grows by their lines, and is emptied whenever none is open.
constexpr off_t kCompactAbove = 64 * 1024;
// What a journal read keeps: no line of ours is longer (two escaped paths of 4 KiB and an account's key),
// and the open entries of a real journal are few.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxKeptBytes = 8 * 1024 * 1024;

// How long a write on a pool thread waits for the journal to open at start (it opens once the server listens):
// long enough for any disk that answers; one that does not is not waited on again.
constexpr auto kWaitForOpen = std::chrono::seconds(2);

struct State {
  std::mutex lock;
  std::condition_variable opened;  // the journal's own file opened, or could not be
  bool awaited = false;            // an open is on its way (`expect_open`)
  std::thread::id starter;         // the thread that said so, which never waits
  bool settled = false;            // ... and it was tried
  bool waited_out = false;         // a write waited kWaitForOpen for it in vain: none waits again
  int fd = -1;
  std::string file;
  std::uint64_t next = 1;
  std::map<Id, Entry> open;      // recorded and not done
  std::vector<Pending> pending;  // remote entries taken over from ended processes
  bool taken_over = false;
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

// The identity field: what is known, each as a letter and its value, joined by ",": "d<device>:<inode>",
// "s<size>", "n<new file's size>", "f<device>:<inode>" of the file under the entry's name.
std::string identity_text(const Entry& e) {
  std::string out;
  const auto add = [&](char key, const std::string& value) {
    if (!out.empty()) out += ',';
    out += key;
    out += value;
  };
  if (e.disk_id) add('d', std::to_string(e.disk_id->device) + ":" + std::to_string(e.disk_id->inode));
  if (e.size) add('s', std::to_string(*e.size));
  if (e.new_size) add('n', std::to_string(*e.new_size));
  if (e.name_id) add('f', std::to_string(e.name_id->device) + ":" + std::to_string(e.name_id->inode));
  return out;
}
template <class T>
bool number(std::string_view s, T& out) {
  return !s.empty() && std::from_chars(s.data(), s.data() + s.size(), out).ptr == s.data() + s.size();
}
bool read_identity(std::string_view field, Entry& e) {
  while (!field.empty()) {
    const auto comma = field.find(',');
    const std::string_view s = field.substr(0, comma);
    field.remove_prefix(comma == std::string_view::npos ? field.size() : comma + 1);
    if (s.empty()) return false;
    const std::string_view v = s.substr(1);
    std::uint64_t n = 0;
    if (s[0] == 's' || s[0] == 'n') {
      if (!number(v, n)) return false;
      (s[0] == 's' ? e.size : e.new_size) = n;
      continue;
    }
    const auto colon = v.find(':');
    DiskId id;
    if ((s[0] != 'd' && s[0] != 'f') || colon == std::string_view::npos || !number(v.substr(0, colon), id.device) ||
        !number(v.substr(colon + 1), id.inode))
      return false;
    (s[0] == 'd' ? e.disk_id : e.name_id) = id;
  }
  return true;
}

// "+id kind place path name identity": a "+" line of an id already open replaces its entry.
std::string added_line(Id id, const Entry& e) {
  std::string line(1, '+');
  for (const auto& part : {std::to_string(id), std::string(1, static_cast<char>(e.kind)), escape(e.place),
                           escape(e.path), escape(e.name), identity_text(e)}) {
    line += part;
    line += '\t';
  }
  line.back() = '\n';
  return line;
}

// An entry from the fields of its line after the id: kind, place, path, name and, on newer lines, identity.
std::optional<Entry> parse_fields(std::string_view rest) {
  std::array<std::string_view, 5> f;
  std::size_t n = 0;
  for (;;) {
    const auto next = rest.find('\t');
    if (n == f.size()) return std::nullopt;  // more fields than any line has
    f[n++] = rest.substr(0, next);
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  if (n < 4 || f[0].size() != 1 || !row_of(static_cast<Kind>(f[0][0]))) return std::nullopt;
  Entry e{static_cast<Kind>(f[0][0]), unescape(f[1]), unescape(f[2]), unescape(f[3]), {}, {}, {}, {}};
  if (n == 5 && !read_identity(f[4], e)) return std::nullopt;
  // A saved content is written back only over the file it names.
  if (e.kind == Kind::write_back && !e.name_id) return std::nullopt;
  return e;
}

// The entries a journal leaves open, kept as their lines' text within kMaxKeptBytes (most are closed a few
// lines later, so only those left are read into entries); lines longer than any of ours, or past the bound,
// are counted and skipped.
struct OpenEntries {
  std::map<Id, std::string> lines;
  std::size_t bytes = 0;
  std::size_t skipped = 0;

  void erase(Id id) {
    if (auto it = lines.find(id); it != lines.end()) {
      bytes -= it->second.size();
      lines.erase(it);
    }
  }
  void line(std::string_view line) {
    if (line.size() < 2 || (line[0] != '+' && line[0] != '-')) return;
    const auto tab = line.find('\t');
    Id id = 0;
    if (!number(line.substr(1, tab == std::string_view::npos ? tab : tab - 1), id)) return;
    erase(id);
    if (line[0] == '-' || tab == std::string_view::npos) return;
    const std::string_view rest = line.substr(tab + 1);
    if (bytes + rest.size() > kMaxKeptBytes) {
      ++skipped;
      return;
    }
    bytes += rest.size();
    lines.emplace(id, rest);
  }
  // In the order they were recorded.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for (const auto& [id, rest] : lines)
      if (auto e = parse_fields(rest)) out.push_back(std::move(*e));
    return out;
  }
};

// Reads a journal as a stream: only whole lines count (the last may have been cut by a kill).
OpenEntries read_open(int fd) {
  OpenEntries out;
  std::string carry;
  bool skipping = false;  // inside a line too long to be ours
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      if (!skipping && carry.size() + piece.size() > kMaxLine) {
        skipping = true;
        ++out.skipped;
        carry.clear();
      }
      if (nl == std::string_view::npos) {
        if (!skipping) carry.append(piece);
        break;
      }
      if (skipping) {
        skipping = false;
      } else if (carry.empty()) {
        out.line(piece);
      } else {
        carry.append(piece);
        out.line(carry);
        carry.clear();
      }
    }
  }
  return out;
}

// Appends whole lines; the caller holds the lock.
void append(State& s, const std::string& line) {
  if (s.fd < 0) return;
  if (common::io::write_all(s.fd, line) != 0) {
    std::fprintf(stderr, "[journal] cannot write %s: %s\n", s.file.c_str(), std::strerror(errno));
  }
}

Id record_locked(State& s, const Entry& e) {
  // Before the journal opens its entries are kept, and written to it once it does.
  if (s.fd < 0 && !(s.awaited && !s.settled)) return 0;
  const Id id = s.next++;
  s.open.emplace(id, e);
  append(s, added_line(id, e));
  return id;
}

bool same_link(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A journal's own name: "<pid>-<number>.log".
bool journal_name(std::string_view n) {
  const auto dash = n.find('-');
  if (dash == 0 || dash == std::string_view::npos || !n.ends_with(".log")) return false;
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(n.substr(0, dash)) && digits(n.substr(dash + 1, n.size() - dash - 5));
}

bool absolute_without_dots(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  for (const auto piece : common::path::split(path))
    if (piece == "." || piece == "..") return false;
  return true;
}

// A file of ours whose name another file took is kept beside it.
bool keep_beside(const Entry& e, std::string& kept) {
  const std::time_t now = std::time(nullptr);
  for (int attempt = 1; attempt <= 100; ++attempt) {
    auto beside = kept_name(e.name, now, attempt);
    if (::renameat2(AT_FDCWD, e.path.c_str(), AT_FDCWD, beside.c_str(), RENAME_NOREPLACE) == 0) {
      kept = std::move(beside);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// A saved content written back whole over the file it was saved from, then removed. False, and the saved copy
// kept, when that file is no longer under its name or cannot be written. Run again after a cut, it writes the
// whole content again.
bool write_back(const Entry& e) {
  common::io::UniqueFd saved(::open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!saved.valid()) return false;
  struct stat ss {};
  if (::fstat(saved.get(), &ss) != 0 || !S_ISREG(ss.st_mode) || ss.st_uid != ::geteuid()) return false;
  common::io::UniqueFd target(::open(e.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!target.valid()) return false;
  struct stat ts {};
  if (::fstat(target.get(), &ts) != 0 || !S_ISREG(ts.st_mode) || !e.name_id ||
      DiskId{static_cast<std::uint64_t>(ts.st_dev), static_cast<std::uint64_t>(ts.st_ino)} != *e.name_id)
    return false;
  if (common::io::write_over(saved.get(), target.get()) != 0) return false;
  return ::unlink(e.path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

Act act_on(Kind kind, Found found) {
  const Row* r = row_of(kind);
  if (!r) return Act::settle;
  switch (found) {
    case Found::missing: return r->missing;
    case Found::name_free: return r->name_free;
    case Found::taken_by_new: return r->taken_by_new;
    case Found::taken_by_other: return r->taken_by_other;
  }
  return Act::settle;
}

Found taken_as(Kind kind) {
  const Row* r = row_of(kind);
  return r ? r->taken : Found::taken_by_other;
}

bool name_matters(Kind kind) {
  const Act free = act_on(kind, Found::name_free);
  return free != act_on(kind, Found::taken_by_new) || free != act_on(kind, Found::taken_by_other);
}

bool names_ours(const Entry& e) {
  if (!row_of(e.kind) || !absolute_without_dots(e.path)) return false;
  if (!e.name.empty()) return absolute_without_dots(e.name) && common::path::is_hidden_beside(e.path, e.name);
  if (name_matters(e.kind)) return false;  // an aside always records where it goes back
  // An older temporary's line: the name it was made for is the one its hidden name carries.
  const std::string_view last = common::path::last_name(e.path);
  if (last.size() < 2) return false;
  const auto tail = last.rfind('.');
  if (tail == 0 || tail == std::string_view::npos) return false;
  std::string beside(e.path.substr(0, e.path.size() - last.size()));
  beside += last.substr(1, tail - 1);
  return common::path::is_hidden_beside(e.path, beside);
}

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

Cleaned clean_local(const Entry& e) {
  using How = Cleaned::How;
  struct stat st {};
  if (::lstat(e.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return {};
    return {act_on(e.kind, Found::missing) == Act::settle ? How::settled : How::failed, {}};
  }
  // Only a file we made: never a folder, nor another file that took the name since.
  if (S_ISDIR(st.st_mode) || (e.disk_id && (st.st_dev != e.disk_id->device || st.st_ino != e.disk_id->inode)))
    return {How::not_ours, {}};
  Found found = Found::name_free;
  // A free name is known by renaming onto it without replacing; else it is looked at.
  if (name_matters(e.kind) && act_on(e.kind, Found::name_free) != Act::put_back) {
    struct stat held {};
    if (::lstat(e.name.c_str(), &held) == 0) {
      found = taken_as(e.kind);
      // The very file recorded under the name (a saved content's own).
      if (e.name_id && held.st_dev == e.name_id->device && held.st_ino == e.name_id->inode) found = Found::taken_by_new;
    }
  }
  for (;;) {
    switch (act_on(e.kind, found)) {
      case Act::settle: return {How::settled, {}};
      case Act::remove: return {::unlink(e.path.c_str()) == 0 || errno == ENOENT ? How::settled : How::failed, {}};
      case Act::put_back:
        if (found != Found::name_free) return {};
        if (::renameat2(AT_FDCWD, e.path.c_str(), AT_FDCWD, e.name.c_str(), RENAME_NOREPLACE) == 0)
          return {How::settled, {}};
        if (errno != EEXIST) return {};
        found = taken_as(e.kind);
        continue;
      case Act::keep_beside: {
        Cleaned out;
        if (keep_beside(e, out.kept)) out.how = How::kept;
        return out;
      }
      case Act::write_back: return {write_back(e) ? How::settled : How::failed, {}};
      case Act::wait: return {};
    }
    return {};
  }
}

std::string clean_taken(const Pending& p) {
  const auto& e = p.entry;
  const auto cleaned = clean_local(e);
  switch (cleaned.how) {
    case Cleaned::How::settled: done(p.id); return {};
    case Cleaned::How::kept:
      done(p.id);
      return std::string(e.kind == Kind::moved ? "a file an earlier run was moving"
                                               : "an old file an earlier run set aside") +
             " found its name " + e.name + " taken by another file; it was kept as " + cleaned.kept;
    case Cleaned::How::not_ours:
      done(p.id);
      return e.path + " is no longer the file an earlier run made there; it was left alone";
    case Cleaned::How::failed: break;
  }
  if (e.kind == Kind::write_back)
    return "the old content of " + e.name + ", saved while an earlier run wrote it in place, could not be written " +
           "back; it is kept as " + e.path;
  return "a temporary of an earlier run could not be removed: " + e.path;
}

Opened open(const std::string& dir) {
  auto& s = state();
  Opened out;
  if (is_open()) return out;
  // However the open ends, writes waiting for it go on.
  struct Settle {
    State& s;
    ~Settle() {
      {
        std::lock_guard hold(s.lock);
        s.settled = true;
      }
      s.opened.notify_all();
    }
  } settle{s};
  const std::string folder = dir + "/journal";
  const auto cannot = [&](const std::string& why) {
    out.said.push_back("cannot open the journal " + folder + ": " + why +
                       "; until it can, writes cut short by a kill leave their temporaries behind");
    return out;
  };
  // The folder and its parents; only the last two are ours to keep private.
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = dir.find('/', slash + 1);
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), slash == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST)
      return cannot("cannot make " + part + ": " + std::strerror(errno));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return cannot(std::strerror(errno));
  // Every journal in it is trusted as far as its entries name our own files: it must be this user's folder,
  // not a link to another, and no one else's to write in.
  common::io::UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) return cannot(errno == ELOOP || errno == ENOTDIR ? "it is not a folder" : std::strerror(errno));
  struct stat folder_st {};
  if (::fstat(dir_fd.get(), &folder_st) != 0) return cannot(std::strerror(errno));
  if (folder_st.st_uid != ::geteuid()) return cannot("it belongs to another user");
  if ((folder_st.st_mode & 022) != 0) return cannot("other users may write in it");

  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string mine = std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000000) + ".log";
  const int fd =
      ::openat(dir_fd.get(), mine.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return cannot(std::strerror(e));
  }
  {
    std::lock_guard hold(s.lock);
    s.fd = fd;
    s.file = folder + "/" + mine;
    // What was recorded while it opened.
    for (const auto& [id, e] : s.open) append(s, added_line(id, e));
    s.settled = true;
  }
  s.opened.notify_all();

  // Journals of processes that ended: their locks are free. Nothing but a regular file of ours is read, and
  // nothing waits on one (a FIFO named as a journal).
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(dir_fd.get()))) {
    while (const dirent* de = ::readdir(d))
      if (journal_name(de->d_name) && de->d_name != mine) names.emplace_back(de->d_name);
    ::closedir(d);
  }
  for (const auto& n : names) {
    const std::string path = folder + "/" + n;
    common::io::UniqueFd other(
        ::openat(dir_fd.get(), n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat held {};
    if (!other.valid() || ::fstat(other.get(), &held) != 0) continue;
    if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
      out.said.push_back(path + " is not a journal of this user; it was left alone");
      continue;
    }
    if (::flock(other.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its process runs
    // Another starting process may have taken it over and removed it before our lock.
    struct stat named {};
    if (::fstatat(dir_fd.get(), n.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_link(held, named)) continue;
    // Read without the lock: a journal may be long, and writers record meanwhile.
    auto read = read_open(other.get());
    std::lock_guard hold(s.lock);
    if (read.skipped > 0)
      out.said.push_back(path + ": " + std::to_string(read.skipped) +
                         " lines longer than any entry or past the bound of open entries were skipped");
    for (auto& e : read.entries()) {
      if (!names_ours(e)) {
        out.said.push_back("a journal entry names " + e.path + ", not a hidden name of this program" +
                           (e.name.empty() ? "" : " beside " + e.name) + "; it was left alone");
        continue;
      }
      const Id again = record_locked(s, e);
      if (e.place.empty())
        out.local.push_back(Pending{again, std::move(e)});
      else
        s.pending.push_back(Pending{again, std::move(e)});
    }
    ::unlinkat(dir_fd.get(), n.c_str(), 0);
  }
  std::lock_guard hold(s.lock);
  s.taken_over = true;
  return out;
}

void close() {
  auto& s = state();
  std::lock_guard hold(s.lock);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.file.clear();
  s.open.clear();
  s.pending.clear();
  s.taken_over = false;
  s.awaited = s.settled = s.waited_out = false;
}

bool is_open() {
  auto& s = state();
  std::lock_guard hold(s.lock);
  return s.fd >= 0;
}

bool taken_over() {
  auto& s = state();
  std::lock_guard hold(s.lock);
  return s.taken_over;
}

void expect_open() {
  auto& s = state();
  std::lock_guard hold(s.lock);
  if (s.fd < 0 && !s.settled) {
    s.awaited = true;
    s.starter = std::this_thread::get_id();
  }
}

Id record(const Entry& e) {
  auto& s = state();
  std::unique_lock hold(s.lock);
  // A write on a pool thread makes its file only once the journal holds the entry; the thread that opens it
  // (the main thread) never waits: its entry is kept, and written once the journal opens.
  if (s.fd < 0 && s.awaited && !s.settled && !s.waited_out && std::this_thread::get_id() != s.starter)
    s.waited_out = !s.opened.wait_for(hold, kWaitForOpen, [&] { return s.settled; });
  return record_locked(s, e);
}

void update(Id id, const Entry& e) {
  if (id == 0) return;
  auto& s = state();
  std::lock_guard hold(s.lock);
  const auto it = s.open.find(id);
  if (it == s.open.end()) return;
  it->second = e;
  append(s, added_line(id, e));
}

void done(Id id) {
  if (id == 0) return;
  auto& s = state();
  std::lock_guard hold(s.lock);
  if (s.open.erase(id) == 0 || s.fd < 0) return;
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
