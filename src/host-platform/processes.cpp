#include "host-platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

namespace platform::processes {
namespace {

// Reads a small /proc file whole into `out`; false when it cannot be opened or read.
bool read_small(int dir_fd, const char* name, std::string& out) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

std::uint64_t field_u64(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (v > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

struct Clock {
  long ticks = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  double uptime = 0;
};

double read_uptime() {
  std::string s;
  const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool ok = read_small(fd, "uptime", s);
  ::close(fd);
  return ok ? std::strtod(s.c_str(), nullptr) : 0;
}

class UserNames {
 public:
  const std::string& of(std::uint32_t uid) {
    auto it = names_.find(uid);
    if (it != names_.end()) return it->second;
    std::string name = std::to_string(uid);
    passwd pw{}, *res = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name) name = res->pw_name;
    return names_.emplace(uid, std::move(name)).first->second;
  }

 private:
  std::map<std::uint32_t, std::string> names_;
};

// Reads one process below an open /proc/<pid> folder.
std::optional<ProcessInfo> read_at(int pid_fd, std::uint32_t pid, const Clock& clock, UserNames& users) {
  std::string stat;
  if (!read_small(pid_fd, "stat", stat)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so cut at the last ")".
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessInfo p;
  p.pid = pid;
  p.name = stat.substr(open + 1, close - open - 1);
  std::vector<std::string_view> f;  // f[0] is the state (field 3)
  std::string_view rest(stat);
  rest.remove_prefix(std::min(rest.size(), close + 2));
  while (!rest.empty()) {
    const auto sp = rest.find(' ');
    f.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  if (f.size() < 22) return std::nullopt;
  p.parent = static_cast<std::uint32_t>(field_u64(f[1]));
  const auto ticks = field_u64(f[11]) + field_u64(f[12]);  // utime + stime
  p.start_ticks = field_u64(f[19]);
  p.memory = field_u64(f[21]) * static_cast<std::uint64_t>(clock.page > 0 ? clock.page : 4096);
  const double hz = clock.ticks > 0 ? double(clock.ticks) : 100.0;
  p.cpu_time_ms = static_cast<std::uint64_t>(double(ticks) * 1000.0 / hz);
  const double alive = clock.uptime - double(p.start_ticks) / hz;
  p.cpu_usage = alive > 0 ? static_cast<float>(double(ticks) / hz / alive * 100.0) : 0.0f;

  std::string cmd;
  if (read_small(pid_fd, "cmdline", cmd)) {
    while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    for (auto& c : cmd)
      if (c == '\0') c = ' ';
    p.command_line = std::move(cmd);
  }
  struct stat st {};
  if (::fstat(pid_fd, &st) != 0) return std::nullopt;
  p.uid = st.st_uid;
  p.user = users.of(st.st_uid);
  return p;
}

std::optional<std::uint32_t> pid_of(const char* name) {
  if (!*name) return std::nullopt;
  std::uint64_t v = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(*c - '0');
    if (v > INT_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::vector<ProcessInfo> snapshot() {
  std::vector<ProcessInfo> out;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return out;
  DIR* d = ::fdopendir(proc);
  if (!d) {
    ::close(proc);
    return out;
  }
  Clock clock;
  clock.uptime = read_uptime();
  UserNames users;
  while (dirent* e = ::readdir(d)) {
    const auto pid = pid_of(e->d_name);
    if (!pid) continue;
    const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;  // ended since the listing
    if (auto p = read_at(fd, *pid, clock, users)) out.push_back(std::move(*p));
    ::close(fd);
  }
  ::closedir(d);
  return out;
}

std::optional<ProcessInfo> read_process(std::uint32_t pid) {
  if (pid == 0 || pid > INT_MAX) return std::nullopt;
  const auto path = "/proc/" + std::to_string(pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Clock clock;
  clock.uptime = read_uptime();
  UserNames users;
  auto p = read_at(fd, pid, clock, users);
  ::close(fd);
  return p;
}

KillResult kill_process(std::uint32_t pid, std::uint64_t start_ticks) {
  if (pid == 0 || pid > INT_MAX) return KillResult::Refused;
  // Hold the process by a descriptor, then check it is still the one asked for: a pid freed and
  // reused after the snapshot must not receive the signal.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0 && errno == ESRCH) return KillResult::Gone;
  const auto now = read_process(pid);
  if (!now || now->start_ticks != start_ticks) {
    if (pidfd >= 0) ::close(pidfd);
    return KillResult::Gone;
  }
  int rc;
  if (pidfd >= 0) {
    rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
    ::close(pidfd);
  } else {
    rc = ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  if (rc == 0) return KillResult::Sent;
  return errno == ESRCH ? KillResult::Gone : KillResult::Refused;
}

}  // namespace platform::processes
