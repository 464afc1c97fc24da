#pragma once
// ProFTPD (FTP, and SFTP through its mod_sftp) and pure-ftpd as Debian ships them, unpacked by scripts/setup
// into build-peers/, each on a free loopback port with the package's own default settings plus the least that
// shares one folder: a local user made for it (needs root) whose home is that folder, the address and port,
// and logs and run files in a folder of the server's own. Mirrors tests/support/shipped-ftp.mjs.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/ftp_server.hpp"

namespace shipped_test {

namespace fs = std::filesystem;

inline fs::path peers() { return fs::path(VARNOLT_TESTS_DIR) / ".." / "build-peers"; }

// Why `which` ("proftpd", "pure-ftpd") cannot run here, or "".
inline std::string missing(const std::string& which) {
  if (::geteuid() != 0) return which + " needs root (it logs in a local user)";
  const auto needed = which == "pure-ftpd" ? peers() / "usr/sbin/pure-ftpd" : peers() / "usr/lib/proftpd/mod_sftp.so";
  if (!fs::exists(needed)) return which + " is not unpacked in build-peers/ (scripts/setup does it)";
  return "";
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A local user whose home is `dir`/home; removed with the object. Its name holds the whole pid, so no other
// live test process (C++ or script, whose names differ in their letter) makes the same one; a name left by a
// killed process of the same pid goes first.
class LocalUser {
 public:
  LocalUser(const std::string& tag, const fs::path& dir) : home_(dir / "home") {
    static int counter = 0;
    fs::create_directories(home_);
    name_ = "vrn" + tag + std::to_string(::getpid()) + "c" + std::to_string(counter++);
    (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    retry("useradd -M -d " + home_.string() + " -s /bin/bash " + name_);
    retry("echo '" + name_ + ":" + password() + "' | chpasswd");
    own();
  }
  ~LocalUser() {
    for (int i = 0; i < 50 && std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str()) != 0; ++i)
      ::usleep(100000);
  }
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;
  const std::string& name() const { return name_; }
  std::string password() const { return "Sh-peer-3"; }
  const fs::path& home() const { return home_; }
  // Files made by the test process belong to root: handed to the user.
  void own() const { std::system(("chown -R -h " + name_ + " " + home_.string()).c_str()); }

 private:
  // Parallel test processes contend for the locks on /etc/passwd and /etc/shadow, and a loaded machine holds
  // them long: try again for up to a minute, then say what the command said.
  static void retry(const std::string& cmd) {
    const auto said = fs::temp_directory_path() / ("varnolt-useradd-" + std::to_string(::getpid()));
    for (int i = 0;; ++i) {
      if (std::system((cmd + " >'" + said.string() + "' 2>&1").c_str()) == 0) break;
      if (i == 300) {
        const auto text = read_text(said);
        fs::remove(said);
        throw std::runtime_error("\"" + cmd + "\" failed: " + text);
      }
      ::usleep(100000 + 100000 * (i % 3));
    }
    fs::remove(said);
  }
  fs::path home_;
  std::string name_;
};

// The server's own folder, the user, and the child; stopped (its process group) on destruction.
class ShippedServer {
 public:
  std::uint16_t port() const { return child_.port(); }
  const fs::path& root() const { return user_.home(); }
  std::string user() const { return user_.name(); }
  std::string password() const { return user_.password(); }
  void own_tree() const { user_.own(); }
  ~ShippedServer() {
    child_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 protected:
  explicit ShippedServer(const std::string& tag) : dir_(ftp_test::fresh_folder(tag)), user_(tag, dir_) {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  // Starts `argv` on a port `config(port)` prepares, trying another port when one was taken meanwhile.
  template <class Config>
  void start(const Config& config) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto port = ftp_test::free_port();
      child_.start(config(port), false);
      child_.set_port(port);
      if (child_.wait_listening()) return;
      child_.stop();
    }
    throw std::runtime_error("a shipped FTP server did not start in " + dir_.string());
  }
  fs::path dir_;
  LocalUser user_;
  ftp_test::ChildServer child_;
};

// ProFTPD with Debian's proftpd.conf and modules.conf; with `sftp`, mod_sftp speaks SFTP on the port
// instead (its sample settings, with a host key of its own).
class ProftpdServer : public ShippedServer {
 public:
  explicit ProftpdServer(bool sftp = false) : ShippedServer(sftp ? "psftp" : "pro") {
    const auto templates = peers() / "usr/share/proftpd/templates";
    std::string modules =
        std::regex_replace(read_text(templates / "modules.conf"), std::regex("(^|\n)ModulePath [^\n]*"),
                           "$1ModulePath " + (peers() / "usr/lib/proftpd").string());
    std::string sftp_block;
    if (sftp) {
      const auto key = dir_ / "host_ecdsa";
      std::system(("ssh-keygen -q -m PEM -t ecdsa -N '' -f '" + key.string() + "'").c_str());
      modules += "\nLoadModule mod_sftp.c\n";
      sftp_block = "<IfModule mod_sftp.c>\nSFTPEngine on\nSFTPLog " + (dir_ / "sftp.log").string() + "\nSFTPHostKey " +
                   key.string() + "\n</IfModule>\n";
    }
    std::ofstream(dir_ / "modules.conf") << modules;
    const std::string tpl = read_text(templates / "proftpd.conf");
    start([&](std::uint16_t port) {
      std::string conf = tpl;
      conf = std::regex_replace(conf, std::regex("(^|\n)Include /etc/proftpd/modules\\.conf"),
                                "$1Include " + (dir_ / "modules.conf").string());
      conf = std::regex_replace(conf, std::regex("(^|\n)Include /etc/proftpd/conf\\.d/"), "$1");
      conf = std::regex_replace(conf, std::regex("(^|\n)Port\\s+21"), "$1Port " + std::to_string(port));
      conf = std::regex_replace(conf, std::regex("(^|\n)User\\s+proftpd"), "$1User nobody");
      conf = std::regex_replace(conf,
                                std::regex("(^|\n)(\\s*)(TransferLog|SystemLog|ControlsLog|ControlsSocket)[ \t][^\n]*"),
                                "$1$2$3 " + dir_.string() + "/$3");
      std::ofstream(dir_ / "proftpd.conf")
          << conf << "\nDefaultAddress 127.0.0.1\nSocketBindTight on\nScoreboardFile " << (dir_ / "scoreboard").string()
          << "\nPidFile " << (dir_ / "proftpd.pid").string() << "\nWtmpLog off\n"
          << sftp_block;
      return std::vector<std::string>{(peers() / "usr/sbin/proftpd").string(), "-n", "-c",
                                      (dir_ / "proftpd.conf").string()};
    });
  }
};

// pure-ftpd with the options Debian's wrapper makes of its default settings, bound to loopback.
class PureFtpdServer : public ShippedServer {
 public:
  PureFtpdServer() : ShippedServer("pure") {
    start([&](std::uint16_t port) {
      return std::vector<std::string>{(peers() / "usr/sbin/pure-ftpd").string(),
                                      "-l",
                                      "pam",
                                      "-E",
                                      "-u",
                                      "1000",
                                      "-O",
                                      "clf:" + (dir_ / "transfer.log").string(),
                                      "-J",
                                      "HIGH",
                                      "-S",
                                      "127.0.0.1," + std::to_string(port),
                                      "-g",
                                      (dir_ / "pure-ftpd.pid").string()};
    });
  }
};

}  // namespace shipped_test
