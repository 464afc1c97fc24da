#pragma once
// Real OpenSSH servers for the SFTP tests: each on a free loopback port with its own config, host key
// and authorized keys, run as a child process and stopped with the test. A test user (needs root) logs in
// with a password or an ed25519 key, with or without a pass phrase. HOME is moved to a private folder so the
// known-hosts file of the machine is never touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

namespace sshd_test {

namespace fs = std::filesystem;

inline bool is_root() { return ::geteuid() == 0; }
inline const char* kNeedsRoot = "needs root: creates a test user and runs sshd on a loopback port";

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

using test_support::free_port;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `argv` with `input` on its standard input; "" when it succeeded, else what it said and how it ended.
inline std::string run(const std::vector<std::string>& argv, const std::string& input = {}) {
  // Everything the child needs is made before the fork, and the input is in the pipe before the child exists,
  // so no write can meet a reader that is gone.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::string("pipe: ") + std::strerror(errno);
  }
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return argv[0] + " ended with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
         ": " + said;
}

// The same, tried again a few times: the user database is locked while another process changes it.
inline std::string run_until_done(const std::vector<std::string>& argv, const std::string& input = {}) {
  std::string said;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if ((said = run(argv, input)).empty()) return said;
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
  }
  return said;
}

// When the process `pid` started (clock ticks after boot), or "" when there is none.
inline std::string started_at(pid_t pid) {
  const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// The test user is one system user, made once (`varnoltsftp`, no password). Each test process logs in as a
// name of its own for it ("varnoltsftp-<pid>-<start>", the same uid and group, made with useradd -o) with a
// password it sets itself, and removes that name when it ends; a name whose process is gone (killed, cut) is
// removed by the next process that starts. Nothing else is shared: test runs side by side never change each
// other's password, and one that was cut leaves nothing the next ones wait on (tests/api/sshd.mjs does the same).
inline constexpr const char* kBaseUser = "varnoltsftp";

inline void remove_names_of_ended_processes() {
  std::istringstream users(read_text("/etc/passwd"));
  const std::string prefix = std::string(kBaseUser) + "-";
  for (std::string line; std::getline(users, line);) {
    const auto name = line.substr(0, line.find(':'));
    if (!name.starts_with(prefix)) continue;
    const auto rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || rest.find_first_not_of("0123456789-") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::atol(rest.substr(0, dash).c_str()));
    // No -r: the name's home is the shared /tmp.
    if (started_at(pid) != rest.substr(dash + 1)) (void)run({"userdel", "-f", name});
  }
}

// The process-wide test user, its keys and a private HOME. Created on first use.
struct TestUser {
  std::string name;  // this process's own name for the user
  std::string password;
  std::string passphrase = "open sesame 42";
  fs::path dir;         // keys, authorized_keys, HOME
  fs::path key;         // ed25519 without pass phrase
  fs::path key_locked;  // ed25519 with `passphrase`
  fs::path authorized;  // both public keys
  uid_t uid = 0;
  gid_t gid = 0;

  // A user that could not be made fails every later call at once, with the same text.
  static TestUser& get() {
    static std::string failed;
    if (!failed.empty()) throw std::runtime_error(failed);
    try {
      static TestUser u = make();
      // Destroyed before `u` and after every server made later: the keys, the servers' folders and the name go.
      static const struct Remover {
        fs::path dir;
        std::string name;
        pid_t owner;
        ~Remover() {
          // A forked child that exits normally runs this too: only the process that made them removes them.
          if (::getpid() != owner) return;
          std::error_code ec;
          fs::remove_all(dir, ec);
          (void)run({"userdel", "-f", name});
        }
      } remover{u.dir, u.name, ::getpid()};
      return u;
    } catch (const std::exception& e) {
      failed = e.what();
      throw;
    }
  }

 private:
  static TestUser make() {
    TestUser u;
    u.dir = fs::temp_directory_path() / ("varnolt-sshd-" + std::to_string(::getpid()));
    fs::remove_all(u.dir);
    fs::create_directories(u.dir / "home" / ".ssh");
    ::setenv("HOME", (u.dir / "home").c_str(), 1);
    if (!::getpwnam(kBaseUser)) (void)run_until_done({"useradd", "-M", "-d", "/tmp", "-s", "/bin/bash", kBaseUser});
    const auto* pw = ::getpwnam(kBaseUser);
    if (!pw) throw std::runtime_error("could not create the test user " + std::string(kBaseUser));
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    remove_names_of_ended_processes();
    u.name = std::string(kBaseUser) + "-" + std::to_string(::getpid()) + "-" + started_at(::getpid());
    std::random_device rd;
    u.password = "Pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
    if (auto said = run_until_done({"useradd", "-o", "-u", std::to_string(u.uid), "-g", std::to_string(u.gid), "-N",
                                    "-M", "-d", "/tmp", "-s", "/bin/bash", u.name});
        !said.empty())
      throw std::runtime_error("could not name the test user " + u.name + ": " + said);
    if (auto said = run_until_done({"chpasswd"}, u.name + ":" + u.password + "\n"); !said.empty()) {
      (void)run({"userdel", "-f", u.name});
      throw std::runtime_error("could not set the test user's password: " + said);
    }
    u.key = u.dir / "id_plain";
    u.key_locked = u.dir / "id_locked";
    sh("ssh-keygen -q -t ed25519 -N '' -f '" + u.key.string() + "'");
    sh("ssh-keygen -q -t ed25519 -N '" + u.passphrase + "' -f '" + u.key_locked.string() + "'");
    u.authorized = u.dir / "authorized_keys";
    std::ofstream(u.authorized) << read_text(u.key.string() + ".pub") << read_text(u.key_locked.string() + ".pub");
    return u;
  }
};

// A folder owned by the test user, for one test's files.
inline fs::path user_folder(const std::string& tag) {
  (void)TestUser::get();  // the folder is handed to this user
  static int counter = 0;
  const auto d = fs::temp_directory_path() /
                 ("varnolt-sftp-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Gives the test user a tree made by the test (run after seeding), links as links. Done here, not by a
// chown run through a shell: on a loaded machine the fork may be refused, and a tree left to root then
// fails the test's first write on the server, far from the cause.
inline void hand_over(const fs::path& p) {
  auto& u = TestUser::get();
  const auto give = [&u](const fs::path& f) {
    if (::lchown(f.c_str(), u.uid, u.gid) != 0)
      throw std::runtime_error("could not hand " + f.string() + " to the test user: " + std::strerror(errno));
  };
  give(p);
  for (const auto& e : fs::recursive_directory_iterator(p)) give(e.path());
}

// A new host key of `type` ("ed25519", "ecdsa", ...), for servers that should share it.
inline fs::path make_host_key(const std::string& type) {
  static int counter = 0;
  const auto key = TestUser::get().dir / ("host_" + type + "_" + std::to_string(counter++));
  sh("ssh-keygen -q -t " + type + " -N '' -f '" + key.string() + "'");
  return key;
}

class SshdServer {
 public:
  // `extra` is appended to the config (e.g. "AllowTcpForwarding yes"); `host_keys` replace the new ed25519
  // key each server gets otherwise, in the order given.
  explicit SshdServer(const std::string& extra = "", std::vector<fs::path> host_keys = {}) {
    auto& u = TestUser::get();
    static int counter = 0;
    dir_ = u.dir / ("sshd" + std::to_string(counter++));
    fs::create_directories(dir_);
    fs::create_directories("/run/sshd");
    if (host_keys.empty()) {
      host_key_ = dir_ / "host_ed25519";
      sh("ssh-keygen -q -t ed25519 -N '' -f '" + host_key_.string() + "'");
      host_keys.push_back(host_key_);
    }
    host_key_ = host_keys.front();
    std::string key_lines;
    for (const auto& k : host_keys) key_lines += "HostKey " + k.string() + "\n";
    log_ = dir_ / "sshd.log";
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = free_port();
      std::ofstream(dir_ / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
                                          << key_lines << "PidFile none\n"
                                          << "AuthorizedKeysFile " << u.authorized.string() << "\n"
                                          << "StrictModes no\nUsePAM no\nPasswordAuthentication yes\n"
                                          << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                          << "PermitRootLogin no\nAllowUsers " << u.name << "\n"
                                          << "Subsystem sftp internal-sftp\nLogLevel DEBUG1\nMaxStartups 200\n"
                                          << "MaxSessions 50\nUseDNS no\n"
                                          << extra << "\n";
      start();
      // Until this sshd itself listens: when another server took the port first, it exits, and the next
      // attempt takes another port.
      const auto started = test_support::wait_listening(pid_, port_, std::chrono::seconds(10));
      if (started == test_support::Started::Exited) pid_ = -1;
      if (started == test_support::Started::TimedOut) stop();
    }
    if (pid_ <= 0) throw std::runtime_error("sshd did not start: " + read_text(log_));
  }
  ~SshdServer() { stop(); }
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const { return read_text(log_); }
  const fs::path& host_key() const { return host_key_; }

  void stop() {
    if (pid_ > 0) {
      // Each connection runs in a session of its own (a privileged monitor, the user's process, the sftp
      // subsystem): all of them, found by their parents before any ends, are gone when this returns, so a
      // client's connection to this server is closed by then, however slowly the machine runs.
      const auto tree = descendants(pid_);
      for (const pid_t id : tree) ::kill(id, SIGTERM);
      // A process that exited is a zombie until it is reaped, its sockets already closed.
      const auto ended = [](pid_t child) {
        const auto stat = read_text("/proc/" + std::to_string(child) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
      };
      for (const pid_t child : tree)
        for (int i = 0; i < 1000 && !ended(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  // Every process below `root`, parents first.
  static std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parent_of;  // (process, parent)
    for (const auto& e : fs::directory_iterator("/proc")) {
      const auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto stat = read_text(e.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent_of.emplace_back(std::stoi(name), ppid);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
      const pid_t parent = frontier.back();
      frontier.pop_back();
      for (const auto& [id, ppid] : parent_of)
        if (ppid == parent) {
          out.push_back(id);
          frontier.push_back(id);
        }
    }
    return out;
  }

  void start() {
    pid_ = ::fork();
    if (pid_ > 0) ::setpgid(pid_, pid_);
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const auto log = log_.string();
      // Only the log file: sshd must not keep the test runner's pipes open after the test ends.
      std::FILE* f = std::freopen(log.c_str(), "a", stderr);
      (void)f;
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      const auto cfg = (dir_ / "sshd_config").string();
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  fs::path dir_;
  fs::path host_key_;
  fs::path log_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace sshd_test
