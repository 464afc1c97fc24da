/*
 * Starts a command on a new pseudo-terminal and wraps the two ends for the rest of the program.
 * spawn builds every string, pointer array and descriptor bound before fork. The forked child then
 * only resets signals, takes the secondary side as its controlling terminal and standard streams,
 * and tries each exec candidate. An error pipe that closes on exec tells the parent the outcome:
 * end of file means exec succeeded, and an int carries the child's errno. The caller gets a
 * Primary, which reads and writes the nonblocking primary descriptor and can be woken through an
 * eventfd, and a Child, which waits for and reaps the process.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/dirs.hpp"

// The inherited environment, read by build_env.
extern char** environ;

namespace platform::pty {
namespace {

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The inherited environment with `set` laid over it.
std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  // An inherited entry is dropped when any key in set has its name, and an entry without '='
  // counts its whole text as the name. The entries of set follow in their own order, so a key
  // listed twice appears twice.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(kv);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

// Gives the value of the first entry named exactly name; the '=' check keeps PATH from matching an
// entry such as PATHX=...
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& kv : env) {
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=')
      return kv.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Where exec looks for the program, in order, as the shell's PATH search does.
std::vector<std::string> exec_candidates(const std::string& program, const std::vector<std::string>& env) {
  // An empty program yields no candidate, so the child reports ENOENT; a name containing a slash
  // is used as given.
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const auto path = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find(':', start);
    auto dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH component stands for the bare program name, resolved against the current
    // directory: PATH /bin::/usr/bin with ls gives /bin/ls, ls, /usr/bin/ls.
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Everything below runs in the forked child: async-signal-safe calls only, no allocation.
[[noreturn]] void child_after_fork(int secondary, int err_fd, const char* dir, char* const* argv, char* const* envp,
                                   const char* const* candidates, std::size_t n_candidates, const sigset_t& empty_mask,
                                   long max_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // SIGKILL and SIGSTOP are skipped because their dispositions cannot be changed; every other
  // inherited handler goes back to its default before the mask is emptied below.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);

  // Sends the errno as an int down the error pipe, retrying on EINTR, and exits 127; spawn reads
  // that int and reports it as the start failure.
  auto fail = [&err_fd](int e) {
    while (::write(err_fd, &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };

  // setsid must come first, because TIOCSCTTY only gives a controlling terminal to a session
  // leader that has none.
  if (::setsid() < 0) fail(errno);
  if (::ioctl(secondary, TIOCSCTTY, 0) < 0) fail(errno);
  // Keep both descriptors clear of 0..2 before the standard streams are replaced.
  if (err_fd < 3) err_fd = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
  if (secondary < 3) secondary = ::fcntl(secondary, F_DUPFD, 3);
  if (err_fd < 0 || secondary < 0) ::_exit(127);
  // dup2 clears close-on-exec on the new descriptor, so 0, 1 and 2 outlive exec even though spawn
  // opened the secondary side close-on-exec.
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(secondary, fd) < 0) fail(errno);
  }
  // Every other descriptor goes, except the close-on-exec error pipe.
  const bool ranged = ::syscall(SYS_close_range, 3u, static_cast<unsigned>(err_fd - 1), 0u) == 0 &&
                      ::syscall(SYS_close_range, static_cast<unsigned>(err_fd + 1), ~0u, 0u) == 0;
  // When err_fd is 3 the first range runs from 3 to 2 and close_range rejects it, and when the
  // syscall is unavailable both calls fail; either way this loop closes everything below max_fd,
  // which spawn computed.
  if (!ranged) {
    for (long fd = 3; fd < max_fd; ++fd) {
      if (fd != err_fd) ::close(static_cast<int>(fd));
    }
  }
  // A directory that cannot be entered is ignored and the command starts in the inherited current
  // directory; dir is null when resolve_working_dir found none.
  if (dir) (void)::chdir(dir);

  // EACCES is remembered and the search goes on, not-found style errors move to the next
  // candidate, and any other error stops the search. After /a/ls gives EACCES and /b/ls ENOENT,
  // the child reports EACCES; with no candidates it reports ENOENT.
  int result = ENOENT;
  bool denied = false;
  for (std::size_t i = 0; i < n_candidates; ++i) {
    ::execve(candidates[i], argv, envp);
    const int e = errno;
    if (e == EACCES) {
      denied = true;
      continue;
    }
    result = e;
    if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) break;
  }
  fail(denied && (result == ENOENT || result == ENOTDIR) ? EACCES : result);
  ::_exit(127);
}

}  // namespace

std::optional<std::string> resolve_working_dir(const std::optional<std::string>& cwd,
                                               const std::optional<std::string>& home) {
  if (cwd && !cwd->empty() && is_dir(*cwd)) return cwd;
  if (home && !home->empty() && is_dir(*home)) return home;
  return std::nullopt;
}

// ---------------------------------------------------------------- Primary

Primary::Primary(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Primary::~Primary() {
  close_quietly(fd_);
  close_quietly(wake_);
}

// The descriptor is nonblocking, so EAGAIN means nothing is buffered. Before close() the call
// sleeps in poll on both the terminal and the wake eventfd; after it, one last 50 ms poll gives
// late output a chance, then 0 is returned.
std::size_t Primary::read(char* buf, std::size_t len) {
  for (;;) {
    const auto n = ::read(fd_, buf, len);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return 0;  // EIO: the secondary side is gone
    if (closed_.load()) {
      // Output the command wrote just before the close may still be on its way through the line discipline.
      pollfd last{fd_, POLLIN, 0};
      if (::poll(&last, 1, 50) > 0 && (last.revents & POLLIN)) continue;
      return 0;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, wake_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return 0;
    // The eventfd is never read, so once close() has written it, it stays readable and every later
    // poll here or in write_all returns at once.
    if (fds[1].revents) closed_.store(true);
  }
}

// Writes may be partial, and each round rechecks closed_. EAGAIN or a zero-byte write waits for
// POLLOUT, and a wake signal ends the call with false.
bool Primary::write_all(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return false;
    const auto n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, wake_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents) return false;
  }
  return true;
}

common::Result<void> Primary::resize(WinSize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  // The kernel sends SIGWINCH to the terminal's foreground process group when the size changes.
  if (::ioctl(fd_, TIOCSWINSZ, &ws) < 0) return common::fail_errno(errno);
  return {};
}

void Primary::close() {
  // The flag is stored before the eventfd write, so a thread woken by it already sees closed_ set.
  closed_.store(true);
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

// ---------------------------------------------------------------- Child

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The process this handle held is released first, so it goes to the reaper rather than being
    // forgotten.
    release();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() { release(); }

// Clears pid_ first, so later calls do nothing. A process that has already exited is reaped here,
// one still running is waited for by a detached thread, and a waitpid error leaves it alone.
void Child::release() noexcept {
  if (pid_ <= 0 || reaped_) return;
  const pid_t pid = pid_;
  pid_ = -1;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r != 0) return;
  try {
    std::thread([pid] {
      int s = 0;
      while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child stays unreaped until this process ends.
  }
}

common::Result<std::optional<int>> Child::try_wait() {
  if (pid_ <= 0) return common::fail_errno(ECHILD);
  // Once reaped, the cached status is returned without another waitpid, since the number may by
  // then name another process.
  if (reaped_) return std::optional<int>(status_);
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return common::fail_errno(errno);
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  status_ = st;
  return std::optional<int>(st);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return -1;
  reaped_ = true;
  status_ = st;
  return st;
}

common::Result<void> Child::kill() {
  // Once reaped, the number may already belong to another process.
  if (pid_ <= 0 || reaped_) return {};
  // ESRCH, no such process, counts as done.
  if (::kill(pid_, SIGKILL) < 0 && errno != ESRCH) return common::fail_errno(errno);
  return {};
}

// ---------------------------------------------------------------- spawn

common::Result<Spawned> spawn(const Command& cmd) {
  // A command needs at least the program name; without one, spawn returns EINVAL.
  if (cmd.args.empty()) return common::fail_errno(EINVAL);

  // Everything the child touches is built here, before fork.
  const auto env = build_env(cmd.env);
  // A HOME from the built environment, including one set in cmd.env, wins over home_dir for the
  // fallback folder.
  const auto home = env_value(env, "HOME") ? env_value(env, "HOME") : home_dir();
  const auto dir = resolve_working_dir(cmd.cwd, home);
  const auto candidates = exec_candidates(cmd.args.front(), env);
  std::vector<char*> argv;
  // execve takes char* const*; these pointers point into cmd.args and env, which stay unchanged
  // until fork has duplicated them into the child.
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<const char*> cand;
  for (const auto& c : candidates) cand.push_back(c.c_str());
  sigset_t all, empty, old;
  sigfillset(&all);
  sigemptyset(&empty);
  // The bound for the child's close loop; 65536 when sysconf reports no limit.
  const long max_fd = [] {
    const long m = ::sysconf(_SC_OPEN_MAX);
    return m > 0 ? m : 65536;
  }();

  struct winsize ws {};
  ws.ws_row = cmd.size.rows;
  ws.ws_col = cmd.size.cols;
  int primary = -1, secondary = -1;
  // The window size is set at open, so the command sees cmd.size from the start.
  if (::openpty(&primary, &secondary, nullptr, nullptr, &ws) < 0) return common::fail_errno(errno);
  ::fcntl(primary, F_SETFD, FD_CLOEXEC);
  ::fcntl(secondary, F_SETFD, FD_CLOEXEC);
  ::fcntl(primary, F_SETFL, ::fcntl(primary, F_GETFL) | O_NONBLOCK);

  int err_pipe[2];
  // Both ends close on exec: the child's write end vanishes when exec succeeds, which the parent's
  // read sees as end of file.
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) {
    const int e = errno;
    close_quietly(primary);
    close_quietly(secondary);
    return common::fail_errno(e);
  }

  // No handler of this process may run in the child before its dispositions are reset.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    child_after_fork(secondary, err_pipe[1], dir ? dir->c_str() : nullptr, argv.data(), envp.data(), cand.data(),
                     cand.size(), empty, max_fd);
  }
  // errno is saved before pthread_sigmask and close can change it.
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Without this copy the output side would never see the end when the command exits.
  close_quietly(secondary);
  // The parent's write end must close too, or the read below would never see end of file.
  close_quietly(err_pipe[1]);
  if (pid < 0) {
    close_quietly(err_pipe[0]);
    close_quietly(primary);
    return common::fail_errno(fork_errno);
  }

  // Reads one int: zero bytes means exec succeeded, a full int is the child's errno, and a partial
  // read is reported as ECHILD.
  int child_errno = 0;
  std::size_t got = 0;
  while (got < sizeof child_errno) {
    const auto n = ::read(err_pipe[0], reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close_quietly(err_pipe[0]);
  if (got > 0) {
    // The child exits right after writing, so this wait returns promptly and reaps it.
    Child failed(pid);
    failed.wait();
    close_quietly(primary);
    return common::fail_errno(got == sizeof child_errno && child_errno ? child_errno : ECHILD);
  }
  // The Primary owns the primary descriptor from here and closes it with its eventfd.
  return Spawned{std::make_shared<Primary>(primary), Child(pid)};
}

}  // namespace platform::pty
