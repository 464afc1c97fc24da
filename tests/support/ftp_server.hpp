#pragma once
// Real FTP servers for the tests, on loopback, each with its own folder and config: pyftpdlib (through
// tests/support/ftp_server.py) and vsftpd (needs root to create its local user). Stopped on destruction.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

namespace ftp_test {

namespace fs = std::filesystem;

inline fs::path fresh_folder(const std::string& tag) {
  static std::atomic<int> counter{0};
  auto dir = fs::temp_directory_path() /
             ("varnolt_ftp_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A child process whose stdout is read until a line "PORT <n>" (or given up after 15 s).
class ChildServer {
 public:
  ChildServer() = default;
  ChildServer(const ChildServer&) = delete;
  ~ChildServer() { stop(); }

  void start(const std::vector<std::string>& argv, bool read_port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::setpgid(0, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    if (!read_port) return;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (got.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
        throw std::runtime_error("test FTP server did not start");
      char buf[256];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("test FTP server exited: " + argv[0]);
      got.append(buf, static_cast<std::size_t>(n));
    }
    port_ = static_cast<std::uint16_t>(std::stoi(got.substr(got.find("PORT ") + 5)));
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  std::uint16_t port() const { return port_; }
  void set_port(std::uint16_t p) { port_ = p; }
  // Waits up to 5 s for this child itself to listen on port(); false when it exits or never does.
  bool wait_listening() {
    const auto started = test_support::wait_listening(pid_, port_, std::chrono::seconds(5));
    if (started == test_support::Started::Exited) pid_ = -1;
    return started == test_support::Started::Listening;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

using test_support::free_port;

inline std::string support_dir() { return std::string(VARNOLT_TESTS_DIR) + "/support"; }

struct PyFtpOptions {
  bool dos = false;
  int idle = 0;
  bool cut_retr = false;
  bool silent = false;
  bool no_rename_over = false;
  bool keep_less = false;      // a finished STOR keeps half of what it was sent
  bool hide_dot = false;       // LIST, MLST, SIZE and MDTM hide names starting with "."
  bool upload_only = false;    // RNFR and DELE refused
  std::string hold_retr = {};  // a RETR of this name waits for the gate
  std::string gate = {};       // the folder of the gate: "held" appears there, "go" lets it on
};

// pyftpdlib serving `root` (created when empty) as user "tester" / "secret".
class PyFtpServer {
 public:
  explicit PyFtpServer(PyFtpOptions o = {}, fs::path root = {})
      : root_(root.empty() ? fresh_folder("py") : root), own_(root.empty()) {
    std::vector<std::string> argv{"/usr/bin/python3", support_dir() + "/ftp_server.py", "--root", root_.string()};
    if (o.dos) argv.push_back("--dos");
    if (o.idle) argv.insert(argv.end(), {"--idle", std::to_string(o.idle), "--drops", drops_file()});
    if (o.cut_retr) argv.push_back("--cut-retr");
    if (o.silent) argv.push_back("--silent");
    if (o.no_rename_over) argv.push_back("--no-rename-over");
    if (o.keep_less) argv.push_back("--keep-less");
    if (o.hide_dot) argv.push_back("--hide-dot");
    if (o.upload_only) argv.push_back("--upload-only");
    if (!o.hold_retr.empty()) argv.insert(argv.end(), {"--hold-retr", o.hold_retr});
    if (!o.gate.empty()) argv.insert(argv.end(), {"--gate", o.gate});
    child_.start(argv, true);
  }
  ~PyFtpServer() {
    child_.stop();
    std::error_code ec;
    fs::remove(drops_file(), ec);
    if (own_) fs::remove_all(root_);
  }
  std::uint16_t port() const { return child_.port(); }
  const fs::path& root() const { return root_; }
  std::string user() const { return "tester"; }
  std::string password() const { return "secret"; }
  // Waits until the server has dropped an idle connection (started with `idle`); false after `limit`.
  bool wait_for_idle_drop(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(drops_file())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::string drops_file() const { return root_.string() + ".drops"; }

  fs::path root_;
  bool own_;
  ChildServer child_;
};

// vsftpd on 127.0.0.1 with a local user made for it; only as root (skip otherwise).
class VsftpdServer {
 public:
  static bool available() { return ::geteuid() == 0 && fs::exists("/usr/sbin/vsftpd"); }
  static constexpr const char* kSkip = "vsftpd tests need root (they create a local user); skipped";

  VsftpdServer() {
    dir_ = fresh_folder("vsftpd");
    root_ = dir_ / "home";
    fs::create_directories(root_);
    fs::create_directories(dir_ / "empty");
    user_ = "vrnftp" + std::to_string(::getpid() % 100000);
    // Parallel test processes contend for the lock on /etc/passwd: try again for a while.
    retry("useradd -M -d " + root_.string() + " -s /bin/bash " + user_ + " 2>/dev/null");
    retry("echo '" + user_ + ":" + password() + "' | chpasswd 2>/dev/null");
    std::system(("chown " + user_ + " " + root_.string()).c_str());
    // Another test's server may take the port between free_port and vsftpd's bind: then take another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto port = free_port();
      const auto pasv = 40000 + (::getpid() * 7 + port) % 20000;
      std::ofstream(dir_ / "vsftpd.conf")
          << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port
          << "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
          << "pam_service_name=vsftpd\nsecure_chroot_dir=" << (dir_ / "empty").string()
          << "\nlocal_root=" << root_.string()
          << "\nchroot_local_user=YES\nallow_writeable_chroot=YES\npasv_enable=YES\npasv_min_port=" << pasv
          << "\npasv_max_port=" << pasv + 40 << "\nseccomp_sandbox=NO\nuserlist_enable=NO\ncheck_shell=NO\n"
          << "xferlog_enable=NO\nuse_localtime=NO\nmax_clients=200\nmax_per_ip=200\n";
      child_.start({"/usr/sbin/vsftpd", (dir_ / "vsftpd.conf").string()}, false);
      child_.set_port(port);
      if (child_.wait_listening()) return;
      child_.stop();
    }
    throw std::runtime_error("vsftpd did not start");
  }
  ~VsftpdServer() {
    child_.stop();
    retry("userdel " + user_ + " 2>/dev/null");
    fs::remove_all(dir_);
  }
  std::uint16_t port() const { return child_.port(); }
  const fs::path& root() const { return root_; }
  std::string user() const { return user_; }
  std::string password() const { return "Vs-test-9"; }
  // Files made by the test process belong to root: hand them to the FTP user.
  void own_tree() const { std::system(("chown -R " + user_ + " " + root_.string()).c_str()); }

 private:
  static void retry(const std::string& cmd) {
    for (int i = 0; i < 50; ++i) {
      if (std::system(cmd.c_str()) == 0) return;
      ::usleep(100000);
    }
  }
  fs::path dir_;
  fs::path root_;
  std::string user_;
  ChildServer child_;
};

}  // namespace ftp_test
