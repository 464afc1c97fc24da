#pragma once
// Loopback ports for test servers: one that was free a moment ago (bound, then released), and whether a
// given process is the one listening on a port.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace test_support {

inline std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Whether process `pid` holds a socket listening on IPv4 `port`. Tests run side by side, so a port free a
// moment ago may have been taken by another test's server (and ours then failed to bind): a connect that
// succeeds does not say whose listener answered.
inline bool listens(pid_t pid, std::uint16_t port) {
  std::set<std::string> sockets;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // column names
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) sockets.insert("socket:[" + inode + "]");
  }
  if (sockets.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    char target[64];
    const auto n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && sockets.count(std::string(target, static_cast<std::size_t>(n)))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

enum class Started { Listening, Exited, TimedOut };

// Waits until child `pid` listens on `port`. A child that exits first is reaped (Exited): its pid is no
// longer the caller's to signal, and `status` (when given) holds how it ended. A failed fork (pid -1) is Exited
// at once: waitpid(-1) would reap some other child.
inline Started wait_listening(pid_t pid, std::uint16_t port, std::chrono::milliseconds limit, int* status = nullptr) {
  if (pid <= 0) return Started::Exited;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!listens(pid, port)) {
    if (::waitpid(pid, status, WNOHANG) == pid) return Started::Exited;
    if (std::chrono::steady_clock::now() > until) return Started::TimedOut;
    ::usleep(20000);
  }
  return Started::Listening;
}

}  // namespace test_support
