#pragma once
// Real OpenSSH servers for the SFTP tests: each on a free loopback port with its own config, host key
// and authorized keys, run as a child process and stopped with the test. A test user (created once, needs
// root) logs in with a password or an ed25519 key, with or without a pass phrase. HOME is moved to a
// private folder so the known-hosts file of the machine is never touched.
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

// Test processes run side by side: the first one sets the user's password and leaves it in a root-only
// file; the others wait for that file and read it (tests/api/sshd.mjs does the same).
inline std::string shared_password(const std::string& user) {
  const fs::path file = fs::temp_directory_path() / "varnolt-sftp-test-user.pw";
  const fs::path lock = fs::temp_directory_path() / "varnolt-sftp-test-user.lock";
  const int fd = ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd >= 0) {
    ::close(fd);
    std::random_device rd;
    const auto pw = "Pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
    const auto tmp = file.string() + "." + std::to_string(::getpid());
    { std::ofstream(tmp) << user << ":" << pw << "\n"; }
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
    sh("chpasswd < '" + tmp + "'");
    fs::rename(tmp, file);
  }
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto line = read_text(file);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line.substr(line.find(':') + 1);
}

// The process-wide test user, its keys and a private HOME. Created on first use.
struct TestUser {
  std::string name = "varnoltsftp";
  std::string password;
  std::string passphrase = "open sesame 42";
  fs::path dir;         // keys, authorized_keys, HOME
  fs::path key;         // ed25519 without pass phrase
  fs::path key_locked;  // ed25519 with `passphrase`
  fs::path authorized;  // both public keys
  uid_t uid = 0;
  gid_t gid = 0;

  static TestUser& get() {
    static TestUser u = make();
    // Destroyed before `u` and after every server made later: the keys and the servers' folders go.
    static const struct Remover {
      fs::path dir;
      ~Remover() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } remover{u.dir};
    return u;
  }

 private:
  static TestUser make() {
    TestUser u;
    u.dir = fs::temp_directory_path() / ("varnolt-sshd-" + std::to_string(::getpid()));
    fs::remove_all(u.dir);
    fs::create_directories(u.dir / "home" / ".ssh");
    ::setenv("HOME", (u.dir / "home").c_str(), 1);
    if (!::getpwnam(u.name.c_str())) sh("useradd -M -d /tmp -s /bin/bash " + u.name + " >/dev/null 2>&1");
    const auto* pw = ::getpwnam(u.name.c_str());
    if (!pw) throw std::runtime_error("could not create the test user");
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    u.password = shared_password(u.name);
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
      // Connection children start sessions of their own: end them by id, then the listener.
      std::vector<pid_t> children;
      for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_text(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0, group = 0;
        rest >> state >> ppid >> group;
        const pid_t id = std::stoi(name);
        if (id != pid_ && group == pid_) children.push_back(id);  // the connections' processes, all of them
        if (ppid == pid_) ::kill(id, SIGTERM);
      }
      // Gone with their connections when this returns: a process that exited is a zombie until it is reaped,
      // its sockets already closed.
      const auto ended = [](pid_t child) {
        const auto stat = read_text("/proc/" + std::to_string(child) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
      };
      for (const pid_t child : children)
        for (int i = 0; i < 1000 && !ended(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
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
