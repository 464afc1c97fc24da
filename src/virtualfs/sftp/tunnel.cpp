#include "virtualfs/sftp/tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace virtualfs::sftp_rpc {

namespace fs_sftp = zandrel_functions::fs_sftp;

namespace {

std::atomic<int> g_threads{0};
// Set at process exit: tunnel threads stop before the crypto library's own exit handlers run.
std::atomic<bool> g_stopping{false};

void stop_tunnels_at_exit() {
  g_stopping = true;
  for (int i = 0; i < 150 && g_threads.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
// Large enough for a whole SFTP request of the client and for several packets of the server at once: a
// request cut in two goes out as two SSH packets and two writes on the jump host's side.
constexpr std::size_t kBuffer = 65536;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A loopback listener for one caller: it takes one connection, or closes once the caller's connect time
// limit has passed.
struct Listener {
  int fd = -1;
  std::int64_t until_ms = 0;
  std::uint16_t port = 0;
  // Whether it takes only the peer its caller names (`TunnelCore::expected`) before connecting; any
  // other local process that connects first is closed and the listener waits on.
  bool checked = false;
};

// Bound to 127.0.0.1 on a port the system picks, non-blocking; the failure text when it cannot be made.
common::TextResult<std::pair<int, std::uint16_t>> make_listener() {
  using common::err;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  const auto failed = [fd](std::string text) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return err(text + common::error::os_error_text(e));
  };
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
    return failed("Failed to bind local loopback listener: ");
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    return failed("Failed to set listener non-blocking: ");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed("Failed to get local port: ");
  return std::pair<int, std::uint16_t>{fd, ntohs(addr.sin_port)};
}

// A forwarded packet is often cut in two (a full read and its tail): with Nagle's algorithm the tail would
// wait for the peer's delayed acknowledgement of the first part, some 40 ms for every request.
void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Conn {
  int fd = -1;
  std::uint16_t listener = 0;  // the port it came through
  LIBSSH2_CHANNEL* channel = nullptr;
  bool open = false;
  std::string up;  // loopback -> server, pending from up_at
  std::size_t up_at = 0;
  std::string down;  // server -> loopback
  std::size_t down_at = 0;
  bool client_eof = false;
  bool server_eof = false;
  bool failed = false;
};

enum class Step { Progress, Idle, Blocked, Failed };

}  // namespace

struct TunnelCore {
  int ssh_fd = -1;
  fs_sftp::SocketWatch watch;  // the session's receive hook reads through it: declared before the session
  int wake_fd = -1;
  LIBSSH2_SESSION* session = nullptr;
  std::string target_host;
  std::uint16_t target_port = 0;
  int connect_ms = 10'000;
  std::weak_ptr<TunnelSlot> slot;
  std::atomic<bool> retired{false};
  std::atomic<bool> alive{true};
  // Each caller handed a port connects once, right after, to a listener of its own; a tunnel that leaves
  // its slot meanwhile keeps that listener until the caller arrived (or its connect time limit passed).
  // Handing out and deciding to end take `life`, so no caller is ever handed the port of a tunnel that
  // has decided to end.
  std::mutex life;
  bool ended = false;
  std::vector<Listener> fresh;      // handed out, not yet taken up by the thread
  std::vector<Listener> listeners;  // the tunnel thread's own

  // The port of a new listener for one caller; nothing once the tunnel has decided to end.
  std::optional<std::uint16_t> hand_out(bool checked) {
    std::lock_guard lock(life);
    if (ended || !alive) return std::nullopt;
    auto made = make_listener();
    if (!made) return std::nullopt;
    fresh.push_back({made->first, now_ms() + connect_ms, made->second, checked});
    return made->second;
  }
  // The local port of the one client socket a checked listener takes, named by its caller once bound.
  std::map<std::uint16_t, std::uint16_t> expected;
  void expect(std::uint16_t listener_port, std::uint16_t peer_port) {
    std::lock_guard lock(life);
    expected[listener_port] = peer_port;
  }
  // Why the jump host could not reach the target for the connection through a listener, recorded before
  // that connection is closed: its caller then sees only the end of the stream.
  std::map<std::uint16_t, std::string> unreached;
  std::string unreached_through(std::uint16_t listener_port) {
    std::lock_guard lock(life);
    const auto it = unreached.find(listener_port);
    if (it == unreached.end()) return {};
    return std::move(unreached.extract(it).mapped());
  }
  // Whether `peer` is the client socket the caller of a checked listener named.
  bool is_expected(const Listener& l, const sockaddr_in& peer) {
    if (!l.checked) return true;
    std::lock_guard lock(life);
    const auto it = expected.find(l.port);
    if (it == expected.end() || peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
        ntohs(peer.sin_port) != it->second)
      return false;
    expected.erase(it);
    return true;
  }
  // The loop's exit: decided and recorded in one step with the hand-outs.
  bool decide_end() {
    if (g_stopping || !alive) {
      std::lock_guard lock(life);
      ended = true;
      return true;
    }
    if (!retired || !conns.empty() || !listeners.empty()) return false;
    std::lock_guard lock(life);
    if (!fresh.empty()) return false;
    ended = true;
    return true;
  }

  std::list<Conn> conns;
  std::vector<LIBSSH2_CHANNEL*> closing;  // channels whose close waits on the network
  Conn* opening = nullptr;                // libssh2 opens one channel at a time per session

  ~TunnelCore() {
    release_session();
    close_listeners();
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void close_listeners() {
    std::lock_guard lock(life);
    for (auto* list : {&fresh, &listeners})
      for (auto& l : *list) ::close(l.fd);
    fresh.clear();
    listeners.clear();
  }

  void release_session() {
    for (auto& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
    conns.clear();
    closing.clear();
    if (session) {
      // Channels still closing are closed with the session; a dead peer fails fast, a slow one is cut.
      libssh2_session_set_blocking(session, 1);
      libssh2_session_set_timeout(session, 2000);
      libssh2_session_free(session);
      session = nullptr;
    }
    if (ssh_fd >= 0) ::close(ssh_fd);
    ssh_fd = -1;
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  bool outbound_blocked() const {
    return (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
  }

  // A libssh2 call that would block: Blocked when a half-sent packet must be finished before any other send.
  Step again() { return outbound_blocked() ? Step::Blocked : Step::Idle; }

  Step failed_call(int rc) {
    if (rc == LIBSSH2_ERROR_SOCKET_SEND || rc == LIBSSH2_ERROR_SOCKET_RECV || rc == LIBSSH2_ERROR_SOCKET_DISCONNECT ||
        rc == LIBSSH2_ERROR_SOCKET_TIMEOUT || rc == LIBSSH2_ERROR_SOCKET_NONE)
      alive = false;
    return Step::Failed;
  }

  Step step_open(Conn& c) {
    if (opening && opening != &c) return Step::Idle;
    opening = &c;
    c.channel = libssh2_channel_direct_tcpip_ex(session, target_host.c_str(), target_port, "127.0.0.1", 22);
    if (!c.channel) {
      const int rc = libssh2_session_last_errno(session);
      if (rc == LIBSSH2_ERROR_EAGAIN) return again();
      opening = nullptr;
      if (rc == LIBSSH2_ERROR_CHANNEL_FAILURE) {
        // SSH has one reason for every failed connect; a closed port is by far its commonest cause.
        char* msg = nullptr;
        libssh2_session_last_error(session, &msg, nullptr, 0);
        const std::string said = msg ? msg : "";
        std::lock_guard lock(life);
        unreached[c.listener] =
            said.find("connect failed") != std::string::npos ? common::error::os_error_text(ECONNREFUSED) : said;
      }
      return failed_call(rc);
    }
    opening = nullptr;
    c.open = true;
    return Step::Progress;
  }

  Step step_up(Conn& c) {
    Step out = Step::Idle;
    if (c.up_at == c.up.size() && !c.client_eof) {
      c.up.resize(kBuffer);
      const auto n = ::recv(c.fd, c.up.data(), kBuffer, 0);
      if (n > 0) {
        c.up.resize(static_cast<std::size_t>(n));
        c.up_at = 0;
        out = Step::Progress;
      } else {
        c.up.clear();
        c.up_at = 0;
        if (n == 0)
          c.client_eof = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          return Step::Failed;
      }
    }
    // One packet per call, as many as the channel's window takes.
    while (c.up_at < c.up.size()) {
      const auto w = libssh2_channel_write(c.channel, c.up.data() + c.up_at, c.up.size() - c.up_at);
      if (w == LIBSSH2_ERROR_EAGAIN) {
        const auto s = again();
        return s == Step::Blocked ? s : out;
      }
      if (w < 0) return failed_call(static_cast<int>(w));
      if (w == 0) break;
      c.up_at += static_cast<std::size_t>(w);
      out = Step::Progress;
    }
    return out;
  }

  Step step_down(Conn& c) {
    Step out = Step::Idle;
    if (c.down_at == c.down.size() && !c.server_eof) {
      c.down.resize(kBuffer);
      const auto n = libssh2_channel_read(c.channel, c.down.data(), kBuffer);
      if (n == LIBSSH2_ERROR_EAGAIN) {
        c.down.clear();
        c.down_at = 0;
        const auto s = again();
        if (s == Step::Blocked) return s;
      } else if (n < 0) {
        return failed_call(static_cast<int>(n));
      } else {
        c.down.resize(static_cast<std::size_t>(n));
        c.down_at = 0;
        if (n == 0 && libssh2_channel_eof(c.channel)) c.server_eof = true;
        if (n > 0) out = Step::Progress;
      }
    }
    if (c.down_at < c.down.size()) {
      const auto w = ::send(c.fd, c.down.data() + c.down_at, c.down.size() - c.down_at, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Step::Failed;
      } else {
        c.down_at += static_cast<std::size_t>(w);
        out = Step::Progress;
      }
    }
    return out;
  }

  bool finished(const Conn& c) const {
    if (c.failed) return true;
    if (c.client_eof && c.up_at == c.up.size()) return true;
    if (c.server_eof && c.down_at == c.down.size()) return true;
    return false;
  }

  // A forwarded connection that ends takes its tunnel out of the slot: the next operation builds anew.
  void leave_slot() {
    auto s = slot.lock();
    if (!s) return;
    std::unique_ptr<TunnelSession> dropped;
    {
      std::lock_guard lock(s->mutex);
      if (s->tunnel && s->tunnel->core() == this) dropped = std::move(s->tunnel);
    }
  }

  void end_conn(std::list<Conn>::iterator it) {
    // Out of the slot before the socket closes: a caller that sees its connection end finds no tunnel to
    // hand it again.
    leave_slot();
    if (opening == &*it) opening = nullptr;
    ::close(it->fd);
    if (it->channel) closing.push_back(it->channel);
    conns.erase(it);
  }

  // Takes up the listeners handed out since the last pass.
  void take_up_listeners() {
    std::lock_guard lock(life);
    for (auto& l : fresh) listeners.push_back(l);
    fresh.clear();
  }

  // Each listener takes its one connection and closes; one whose caller never came closes at its limit.
  void accept_or_expire(const std::vector<pollfd>& fds) {
    const auto now = now_ms();
    std::vector<Listener> waiting;
    for (const auto& l : listeners) {
      const auto p = std::find_if(fds.begin(), fds.end(), [&](const pollfd& x) { return x.fd == l.fd; });
      const bool ready = p != fds.end() && (p->revents & POLLIN);
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      const int fd =
          ready ? ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC) : -1;
      if (fd >= 0 && !is_expected(l, peer)) {
        ::close(fd);
        if (now < l.until_ms) {
          waiting.push_back(l);
          continue;
        }
      } else if (fd >= 0) {
        no_delay(fd);
        Conn c;
        c.fd = fd;
        c.listener = l.port;
        conns.push_back(std::move(c));
      } else if (now < l.until_ms) {
        waiting.push_back(l);
        continue;
      }
      ::close(l.fd);
    }
    listeners = std::move(waiting);
  }

  // One pass over everything; true when anything moved.
  bool pass(Conn*& pending) {
    bool progress = false;
    for (auto it = closing.begin(); it != closing.end();) {
      if (pending) break;
      const int rc = libssh2_channel_free(*it);
      if (rc == LIBSSH2_ERROR_EAGAIN) {
        if (outbound_blocked()) return progress;
        ++it;
        continue;
      }
      it = closing.erase(it);
      progress = true;
    }
    for (auto it = conns.begin(); it != conns.end();) {
      auto& c = *it;
      if (pending && pending != &c) {
        ++it;
        continue;
      }
      Step s = Step::Idle;
      if (!c.open) {
        s = step_open(c);
      } else {
        s = step_up(c);
        if (s != Step::Blocked && s != Step::Failed) {
          const auto d = step_down(c);
          if (d == Step::Blocked || d == Step::Failed || d == Step::Progress) s = d;
        }
      }
      if (s == Step::Blocked) {
        pending = &c;
        return progress;
      }
      pending = nullptr;
      if (s == Step::Failed) c.failed = true;
      if (s == Step::Progress) progress = true;
      if (finished(c)) {
        auto gone = it++;
        end_conn(gone);
        progress = true;
        continue;
      }
      ++it;
    }
    return progress;
  }

  void run() {
    Conn* pending = nullptr;
    bool progress = true;
    for (;;) {
      take_up_listeners();
      if (decide_end()) break;
      std::vector<pollfd> fds;
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({ssh_fd, POLLIN, 0});
      if (outbound_blocked()) fds.back().events |= POLLOUT;
      for (const auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
      for (const auto& c : conns) {
        short ev = 0;
        if (c.open && c.up_at == c.up.size() && !c.client_eof) ev |= POLLIN;
        if (c.down_at < c.down.size()) ev |= POLLOUT;
        fds.push_back({c.fd, ev, 0});
      }
      // Acknowledge what the jump host sends at once: an OpenSSH jump host sends a window adjustment and,
      // a moment later, the server's reply as two small segments, and holds the second (Nagle) until the
      // first is acknowledged; a delayed acknowledgement would hold each such reply some 40 ms. Linux
      // leaves quick acknowledgements again on its own, so this is renewed before every wait.
      const int one = 1;
      ::setsockopt(ssh_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      // Data may already wait inside the library after a pass that moved anything.
      const int timeout = progress ? 0 : 200;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake_fd, &n, sizeof n);
      }
      if (fds[1].revents & (POLLHUP | POLLERR)) alive = false;
      accept_or_expire(fds);
      progress = pass(pending);
      // A send may have read the next packets into the library's queues, data or a window adjustment;
      // the socket then stays quiet.
      for (const auto& c : conns)
        if (!progress && c.open &&
            ((c.down_at == c.down.size() && !c.server_eof &&
              (libssh2_poll_channel_read(c.channel, 0) || libssh2_channel_eof(c.channel))) ||
             (c.up_at < c.up.size() && libssh2_channel_window_write(c.channel) > 0)))
          progress = true;
    }
    if (g_stopping) {
      // Whoever still holds the core later must find no library state to free.
      release_session();
      return;
    }
    // No caller waits for a listener any more; a late stray connect is refused rather than left hanging.
    close_listeners();
    // The jump host went away: every forwarded connection ends and the tunnel leaves its slot.
    while (!conns.empty()) end_conn(conns.begin());
    leave_slot();
    // The jump session and its socket go now, not when the last holder of the core lets go.
    release_session();
  }
};

TunnelSession::TunnelSession(std::shared_ptr<TunnelCore> core, std::uint16_t local_port)
    : core_(std::move(core)), local_port_(local_port) {}

TunnelSession::~TunnelSession() {
  core_->retired = true;
  core_->wake();
}

std::optional<std::uint16_t> TunnelSession::hand_out_port() const {
  auto port = core_->hand_out(false);
  if (port) core_->wake();
  return port;
}

std::optional<fs_sftp::Target> TunnelSession::hand_out_target(const fs_sftp::HostKeyName& key) const {
  auto port = core_->hand_out(true);
  if (!port) return std::nullopt;
  core_->wake();
  return target_for(*port, key);
}

fs_sftp::Target TunnelSession::target_for(std::uint16_t port, const fs_sftp::HostKeyName& key) const {
  fs_sftp::Target out{"127.0.0.1", port, key, {}, {}};
  out.bound = [core = core_, port](std::uint16_t own) { core->expect(port, own); };
  out.unreached = [core = core_, port] { return core->unreached_through(port); };
  return out;
}

void retire_tunnel(const TunnelSlotRef& slot) {
  std::unique_ptr<TunnelSession> dropped;
  std::lock_guard lock(slot->mutex);
  dropped = std::move(slot->tunnel);
}

int live_tunnel_threads() { return g_threads.load(); }

common::TextResult<fs_sftp::Target> open_tunnel(const TunnelSlotRef& slot, const JumpSettings& jump,
                                                const std::string& target_host, std::uint16_t target_port,
                                                const fs_sftp::HostKeyName& key, const fs_sftp::TimeLimits& limits) {
  using common::err;
  if (!jump.host) return err(std::string("Tunnel host not configured"));
  const std::uint16_t jump_port = jump.port.value_or(22);
  if (!jump.user) return err(std::string("Tunnel user not configured"));

  fs_sftp::init_library();
  // Registered after the library's set-up, so it runs before the crypto library's exit handlers.
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(stop_tunnels_at_exit); });

  auto core = std::make_shared<TunnelCore>();
  core->target_host = target_host;
  core->target_port = target_port;
  core->connect_ms = limits.connect_ms;
  core->slot = slot;
  // The first listener is for the caller of this set-up.
  auto first = make_listener();
  if (!first) return err(std::move(first).error());
  core->listeners.push_back({first->first, now_ms() + limits.connect_ms, first->second, true});
  const std::uint16_t local_port = first->second;
  core->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  auto fd = fs_sftp::tcp_connect(*jump.host, jump_port, limits.connect_ms);
  if (!fd) return err("Tunnel TCP connect error: " + fd.error());
  core->ssh_fd = *fd;
  no_delay(core->ssh_fd);
  // What the jump host sends is forwarded, not held: only the login's time is bounded.
  core->watch.bound_unread = false;
  core->session = fs_sftp::new_watched_session(core->watch);
  if (!core->session) return err("Failed to create SSH session: " + fs_sftp::session_error_text(nullptr));
  auto* s = core->session;
  if (!jump.auth_type) return err(std::string("Tunnel SSH auth type not specified"));
  fs_sftp::Credentials creds{*jump.user, std::nullopt, std::nullopt, jump.passphrase};
  if (*jump.auth_type == "key") {
    if (!jump.key_path) return err(std::string("Tunnel SSH private key path not configured"));
    creds.key_path = jump.key_path;
  } else {
    if (!jump.pass) return err(std::string("Tunnel SSH password not configured"));
    creds.password = jump.pass;
  }
  fs_sftp::LoginTexts texts;
  texts.handshake = "Tunnel SSH Handshake failed: ";
  texts.host_key = "Tunnel ";
  texts.key_auth = "Tunnel SSH key auth failed: ";
  texts.password_auth = "Tunnel SSH password auth failed: ";
  if (auto in = fs_sftp::log_in(s, core->ssh_fd, core->watch, {*jump.host, jump_port}, creds, limits.connect_ms, texts);
      !in)
    return err(std::move(in).error());
  libssh2_session_set_blocking(s, 0);

  ++g_threads;
  std::thread([core]() mutable {
    ::pthread_setname_np(::pthread_self(), "varnolt-tunnel");
    core->run();
    core.reset();
    --g_threads;
  }).detach();
  auto made = std::make_unique<TunnelSession>(core, local_port);
  // The first listener's target comes from this tunnel itself: another caller may put a newer one in the
  // slot meanwhile.
  auto target = made->target_for(local_port, key);
  std::unique_ptr<TunnelSession> replaced;
  {
    std::lock_guard lock(slot->mutex);
    replaced = std::exchange(slot->tunnel, std::move(made));
  }
  return target;
}

}  // namespace virtualfs::sftp_rpc
