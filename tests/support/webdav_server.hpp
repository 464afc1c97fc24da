#pragma once
// Real WebDAV servers for the tests, started as children on free loopback ports with their own config
// and folders: apache2 with mod_dav_fs and basic auth (run in the foreground, never the system service),
// `rclone serve webdav`, and the servers as Debian ships them (tests/support/debian_webdav.py: apache2.conf,
// nginx, lighttpd). Each is stopped when its handle goes (and dies with the test process).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

namespace test_support {

namespace fs = std::filesystem;

// Files the tests write must be writable by the server's user (apache drops root for "nobody").
inline void open_up(const fs::path& p) {
  std::error_code ec;
  fs::permissions(p, fs::perms::all, fs::perm_options::add, ec);
  if (fs::is_directory(p, ec))
    for (const auto& e : fs::recursive_directory_iterator(p, ec))
      fs::permissions(e.path(), fs::perms::all, fs::perm_options::add, ec);
}

class WebDavServer {
 public:
  enum class Kind { Apache, Rclone, ApacheDebian, Nginx, Lighttpd };
  static constexpr int kKinds = 5;

  // Null when the server program is missing or would not start; `why` says which.
  static std::unique_ptr<WebDavServer> start(Kind kind, std::string* why = nullptr) {
    const char* program = kind == Kind::Apache || kind == Kind::ApacheDebian ? "/usr/sbin/apache2"
                          : kind == Kind::Nginx                              ? "/usr/sbin/nginx"
                          : kind == Kind::Lighttpd                           ? "/usr/sbin/lighttpd"
                                                                             : "/usr/bin/rclone";
    if (::access(program, X_OK) != 0) {
      if (why) *why = std::string(program) + " is not installed (scripts/setup installs it)";
      return nullptr;
    }
    // A port free a moment ago may be taken by then, and a loaded machine may refuse a fork for a moment.
    std::string failures;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
      std::unique_ptr<WebDavServer> s(new WebDavServer(kind));
      std::string failed;
      if (s->launch(failed)) return s;
      failures += "\n  " + failed;
    }
    if (why) *why = std::string(program) + " did not start:" + failures;
    return nullptr;
  }

  ~WebDavServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = 0;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Kind kind() const { return kind_; }
  int port() const { return port_; }
  // The share's base URL, without credentials.
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) +
           (kind_ == Kind::Apache || kind_ == Kind::ApacheDebian ? "/dav" : "");
  }
  const fs::path& data() const { return data_; }
  const std::string user = "alice";
  const std::string pass = "s3cret pass";

 private:
  explicit WebDavServer(Kind kind) : kind_(kind) {
    static int counter = 0;
    root_ =
        fs::temp_directory_path() / ("varnolt-webdav-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    data_ = root_ / "data";
    fs::create_directories(data_);
    fs::create_directories(root_ / "logs");
    port_ = free_port();
  }

  // ---- The servers as Debian ships them: the script writes each one's config from its package's own.
  std::vector<std::string> debian_argv() const {
    const char* name = kind_ == Kind::ApacheDebian ? "apache-debian" : kind_ == Kind::Nginx ? "nginx" : "lighttpd";
    return {"/usr/bin/python3",
            std::string(VARNOLT_TESTS_DIR) + "/support/debian_webdav.py",
            name,
            root_.string(),
            data_.string(),
            std::to_string(port_),
            user,
            pass};
  }
  // ---- end of the servers as Debian ships them

  // False with `failed` saying why: the failed step, how the program ended and the end of what it printed.
  bool launch(std::string& failed) {
    std::vector<std::string> argv;
    if (kind_ == Kind::ApacheDebian || kind_ == Kind::Nginx || kind_ == Kind::Lighttpd) {
      argv = debian_argv();
    } else if (kind_ == Kind::Apache) {
      const auto conf = root_ / "httpd.conf";
      const std::string htpasswd = (root_ / "htpasswd").string();
      const std::string cmd = "htpasswd -b -c -m '" + htpasswd + "' " + user + " '" + pass + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        failed = "htpasswd failed";
        return false;
      }
      const std::string mods = "/usr/lib/apache2/modules/";
      std::ofstream c(conf);
      c << "ServerRoot \"" << root_.string() << "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" << port_ << "\n"
        << "PidFile " << (root_ / "httpd.pid").string() << "\nErrorLog " << (root_ / "logs/error.log").string() << "\n";
      // The modules Debian enables by default, each with its settings file as Debian ships it, then dav.
      std::vector<std::string> loaded;
      std::ifstream list(std::string(VARNOLT_TESTS_DIR) + "/support/apache-modules.txt");
      for (std::string line; std::getline(list, line);)
        if (!line.empty() && line.front() != '#') loaded.push_back(line);
      if (loaded.empty()) {
        failed = "no Apache modules listed";
        return false;
      }
      loaded.insert(loaded.end(), {"dav", "dav_fs"});
      for (const auto& m : loaded) {
        c << "LoadModule " << m << "_module " << mods << "mod_" << m << ".so\n";
        const auto settings = "/etc/apache2/mods-available/" + m + ".conf";
        if (fs::exists(settings)) c << "Include " << settings << "\n";
      }
      c << "User nobody\nGroup nogroup\nTimeout 30\nMaxKeepAliveRequests 0\n"
        << "DavLockDB " << (root_ / "davlock").string() << "\n"
        << "Alias /dav \"" << data_.string() << "\"\n<Directory \"" << data_.string() << "\">\n"
        << "  Dav On\n  AuthType Basic\n  AuthName \"varnolt tests\"\n  AuthUserFile " << htpasswd << "\n"
        << "  Require valid-user\n</Directory>\n";
      c.close();
      open_up(root_);
      argv = {"/usr/sbin/apache2", "-f", conf.string(), "-DFOREGROUND"};
    } else {
      const auto conf = root_ / "rclone.conf";
      std::ofstream(conf).close();
      argv = {"/usr/bin/rclone",
              "serve",
              "webdav",
              "--config",
              conf.string(),
              "--addr",
              "127.0.0.1:" + std::to_string(port_),
              "--user",
              user,
              "--pass",
              pass,
              "--dir-cache-time",
              "0s",
              "--log-file",
              (root_ / "logs/rclone.log").string(),
              data_.string()};
    }
    const auto output = (root_ / "logs/launch.out").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      const int devnull = ::open("/dev/null", O_RDWR);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(devnull, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ < 0) {
      failed = std::string("fork failed: ") + std::strerror(errno);
      pid_ = 0;
      return false;
    }
    int status = 0;
    const auto started = wait_listening(pid_, static_cast<std::uint16_t>(port_), std::chrono::seconds(10), &status);
    if (started == Started::Listening) return true;
    if (started == Started::TimedOut) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      failed = "not listening on port " + std::to_string(port_) + " after 10 s";
    } else {
      failed = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                   : "exited " + std::to_string(WEXITSTATUS(status));
    }
    std::ifstream printed(output);
    std::string text((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
    if (text.size() > 600) text = "…" + text.substr(text.size() - 600);
    if (!text.empty()) failed += ": " + text;
    pid_ = 0;
    port_ = free_port();
    return false;
  }

  Kind kind_;
  fs::path root_;
  fs::path data_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// One server of each kind per test process, started on first use.
inline WebDavServer* shared_webdav_server(WebDavServer::Kind kind, std::string* why = nullptr) {
  static std::unique_ptr<WebDavServer> servers[WebDavServer::kKinds];
  static std::string reasons[WebDavServer::kKinds];
  static bool tried[WebDavServer::kKinds] = {};
  const int i = static_cast<int>(kind);
  if (!tried[i]) {
    tried[i] = true;
    servers[i] = WebDavServer::start(kind, &reasons[i]);
  }
  if (why) *why = reasons[i];
  return servers[i].get();
}

}  // namespace test_support
