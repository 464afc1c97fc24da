#include "functions/ftp/ftp_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/own_server.hpp"
#include "common/path.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"

namespace zandrel_functions::fs_ftp {

namespace {

using Clock = std::chrono::steady_clock;

std::string conn_error(std::string what) { return "Connection error: " + what; }
std::string conn_errno(int e) { return conn_error(common::error::os_error_text(e)); }

// Whether `peer` (with the port a passive reply named) is this program's own API server: a server on this
// machine could otherwise have the bytes of a stored file read there as requests from the user.
bool is_own_server(const sockaddr_storage& peer) {
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
    port = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    port = ntohs(a.sin_port);
  }
  return common::own_server::is_this_server(ip, port);
}

// How often a wait looks whether its step was asked to stop.
constexpr std::chrono::milliseconds kStopCheck{100};
// A data connection's receive buffer from its start, rather than one that autotuning grows during the
// transfer: the server sends in larger runs and the pump wakes less often. Only where the system allows
// the whole size (see download_receive_buffer).
constexpr int kDataReceiveBuffer = 4 << 20;

// Waits until the descriptor is ready for `events`; false (errno set) on the limit, a stop request of
// the step's owner, or a failure.
bool wait_ready(int fd, short events, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (common::runtime::step_stop_requested()) {
      errno = ECANCELED;
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min(left, kStopCheck).count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// ------------------------------------------------------------------ socket

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    io_ = o.io_;
    timed_out_ = o.timed_out_;
    o.fd_ = -1;
  }
  return *this;
}

TextResult<void> Socket::wait(short events, std::chrono::milliseconds limit) {
  if (wait_ready(fd_, events, limit)) return {};
  const int e = errno;
  if (e == ETIMEDOUT) timed_out_ = true;
  return common::err(conn_errno(e));
}

Socket::~Socket() { close(); }

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TextResult<Socket> Socket::connect_addr(const void* addr, unsigned len, const TimeLimits& limits, int receive_buffer) {
  const auto* sa = static_cast<const sockaddr*>(addr);
  Socket s(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), limits.io);
  if (!s.is_open()) return common::err(conn_errno(errno));
  if (receive_buffer > 0) ::setsockopt(s.fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (::connect(s.fd_, sa, len) != 0) {
    if (errno != EINPROGRESS) return common::err(conn_errno(errno));
    if (auto ready = s.wait(POLLOUT, limits.connect); !ready) return common::err(std::move(ready).error());
    int so = 0;
    socklen_t sl = sizeof so;
    ::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &so, &sl);
    if (so != 0) return common::err(conn_errno(so));
  }
  int one = 1;
  ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

TextResult<Socket> Socket::connect(const std::string& host, std::uint16_t port, const TimeLimits& limits) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const auto service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    return common::err(conn_error(rc == EAI_SYSTEM ? common::error::os_error_text(errno) : ::gai_strerror(rc)));
  std::string last = conn_errno(ECONNREFUSED);
  for (auto* ai = list; ai; ai = ai->ai_next) {
    auto s = connect_addr(ai->ai_addr, ai->ai_addrlen, limits);
    if (s) {
      ::freeaddrinfo(list);
      return s;
    }
    last = std::move(s).error();
  }
  ::freeaddrinfo(list);
  return common::err(std::move(last));
}

TextResult<std::size_t> Socket::read_some(char* buf, std::size_t len) {
  iovec one{buf, len};
  return read_vector(&one, 1);
}

TextResult<std::size_t> Socket::read_some_into(std::span<std::string> bufs) {
  std::array<iovec, 64> vec{};
  const auto count = std::min(bufs.size(), vec.size());
  for (std::size_t i = 0; i < count; ++i) vec[i] = {bufs[i].data(), bufs[i].size()};
  return read_vector(vec.data(), count);
}

// One receive into `count` buffers; waits (within the time limit) while nothing has arrived.
TextResult<std::size_t> Socket::read_vector(iovec* vec, std::size_t count) {
  for (;;) {
    const auto n = ::readv(fd_, vec, static_cast<int>(count));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return common::err(conn_errno(errno));
    if (auto ready = wait(POLLIN, io_); !ready) return common::err(std::move(ready).error());
  }
}

TextResult<void> Socket::write_all(std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return common::err(conn_errno(errno));
    if (auto ready = wait(POLLOUT, io_); !ready) return common::err(std::move(ready).error());
  }
  return {};
}

// ------------------------------------------------------------------ replies

std::string invalid_response(const FtpReply& reply) {
  return "Invalid response: [" + std::to_string(reply.code) + "] " + reply.text;
}

TextResult<void> check_path(std::string_view path) {
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return common::err(std::string("Invalid path: FTP paths cannot hold a line break or NUL"));
  return {};
}

TextResult<FtpReply> FtpSession::read_reply() {
  for (;;) {
    auto reply = replies_.next();
    if (!reply) {
      // The server did answer, with something past the bounds: a reply, not a failed connection.
      ++answered_;
      drop_control(false);
      return common::err(std::move(reply).error());
    }
    if (*reply) {
      ++answered_;
      last_code_ = (*reply)->code;
      return std::move(**reply);
    }
    char buf[4096];
    auto n = ctl_.read_some(buf, sizeof buf);
    if (!n || *n == 0) {
      broken_ = true;
      if (ctl_.timed_out()) drop_control(true);
      if (!n) return common::err(std::move(n).error());
      return common::err(conn_error("unexpected end of file"));
    }
    replies_.feed(std::string_view(buf, *n));
  }
}

TextResult<FtpReply> FtpSession::command(std::string_view cmd, std::string_view arg,
                                         std::initializer_list<int> accepted) {
  if (auto ok = check_path(arg); !ok) return common::err(std::move(ok).error());
  std::string line(cmd);
  if (!arg.empty()) {
    line += ' ';
    line += arg;
  }
  line += "\r\n";
  if (auto w = ctl_.write_all(line); !w) {
    broken_ = true;
    if (ctl_.timed_out()) drop_control(true);
    return common::err(std::move(w).error());
  }
  auto reply = read_reply();
  if (!reply) return reply;
  for (int code : accepted)
    if (reply->code == code) return reply;
  return common::err(invalid_response(*reply));
}

// ------------------------------------------------------------------ login and commands

TextResult<FtpSession> FtpSession::connect(const std::string& host, std::uint16_t port, const std::string& user,
                                           const std::string& password, const TimeLimits& limits) {
  if (auto ok = check_path(user); !ok) return common::err(std::move(ok).error());
  if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return common::err(std::string("Invalid password: it cannot hold a line break or NUL"));
  auto sock = Socket::connect(host, port, limits);
  if (!sock) return common::err(std::move(sock).error());
  FtpSession s(std::move(*sock), limits);
  auto greeting = s.read_reply();
  if (!greeting) return common::err(std::move(greeting).error());
  if (greeting->code != 220) return common::err(invalid_response(*greeting));
  auto u = s.command("USER", user, {230, 331});
  if (!u) return common::err(std::move(u).error());
  if (u->code == 331) {
    // Sent without the argument check above: a password is never shown in a failure.
    if (auto w = s.ctl_.write_all("PASS " + password + "\r\n"); !w) return common::err(std::move(w).error());
    auto p = s.read_reply();
    if (!p) return common::err(std::move(p).error());
    if (p->code != 230 && p->code != 202) return common::err(invalid_response(*p));
  }
  // Binary transfers: the default ASCII type would rewrite line ends in every file.
  if (auto t = s.command("TYPE", "I", {200}); !t) return common::err(std::move(t).error());
  return s;
}

FtpSession& FtpSession::operator=(FtpSession&& o) noexcept {
  if (this != &o) {
    say_goodbye();
    ctl_ = std::move(o.ctl_);
    replies_ = std::move(o.replies_);
    limits_ = o.limits_;
    data_open_ = o.data_open_;
    list_all_ = o.list_all_;
    alone_ = o.alone_;
    broken_ = o.broken_;
    stalled_ = o.stalled_;
    answered_ = o.answered_;
    last_code_ = o.last_code_;
  }
  return *this;
}

FtpSession::~FtpSession() { say_goodbye(); }

void FtpSession::say_goodbye() {
  // Not in the middle of a transfer or a reply, where QUIT would be read as part of something else.
  if (!ctl_.is_open() || broken_ || data_open_) return;
  static constexpr std::string_view kQuit = "QUIT\r\n";
  (void)::send(ctl_.fd(), kQuit.data(), kQuit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool FtpSession::is_alive() { return pwd().has_value(); }

std::optional<std::string> FtpSession::probe() {
  auto r = pwd();
  if (r) return std::nullopt;
  return std::move(r).error();
}

void FtpSession::drop_control(bool silent) {
  if (silent) stalled_ = broken_ = true;
  ctl_.close();
  replies_.clear();
}

TextResult<std::string> FtpSession::pwd() {
  auto r = command("PWD", "", {257});
  if (!r) return common::err(std::move(r).error());
  // 257 "/the/folder" is the current folder; a doubled quote inside stands for one.
  const auto& t = r->text;
  const auto open = t.find('"');
  if (open == std::string::npos) return t.size() > 4 ? t.substr(4) : std::string();
  std::string out;
  for (auto i = open + 1; i < t.size(); ++i) {
    if (t[i] == '"') {
      if (i + 1 < t.size() && t[i + 1] == '"') {
        out += '"';
        ++i;
        continue;
      }
      break;
    }
    out += t[i];
  }
  return out;
}

TextResult<void> FtpSession::cwd(const std::string& path) {
  auto r = command("CWD", path, {250, 200});
  if (!r) return common::err(std::move(r).error());
  return {};
}

TextResult<void> FtpSession::dele(const std::string& path) {
  auto r = command("DELE", path, {250, 200});
  if (!r) return common::err(std::move(r).error());
  return {};
}

bool FtpSession::remove_made(const std::string& path) {
  if (dele(path)) return true;
  if (broken_ || last_code_ != 550) return false;
  return !size(path) && !broken_ && last_code_ == 550;
}

remote::CleanSteps FtpSession::cleaning() {
  remote::CleanSteps steps;
  steps.remove = [this](const std::string& p) { return remove_made(p); };
  steps.put_back = [this](const std::string& aside, const std::string& name) {
    if (size(name)) return remote::PutBack::taken;
    // Only a name SIZE says is not there is free: RNTO may replace a file on this server.
    if (broken_ || last_code_ != 550 || !check_path(name)) return remote::PutBack::failed;
    // RNFR refuses an aside that is not there (550); it was made by a rename here, so renames are allowed.
    if (!command("RNFR", aside, {350}))
      return !broken_ && last_code_ == 550 ? remote::PutBack::missing : remote::PutBack::failed;
    return command("RNTO", name, {250, 200}) ? remote::PutBack::done : remote::PutBack::failed;
  };
  steps.connection_failed = [this] { return broken_; };
  steps.size = [this](const std::string& p) -> std::optional<std::uint64_t> {
    auto known = size(p);
    return known ? std::optional<std::uint64_t>(*known) : std::nullopt;
  };
  return steps;
}

TextResult<void> FtpSession::rmd(const std::string& path) {
  auto r = command("RMD", path, {250, 200});
  if (!r) return common::err(std::move(r).error());
  return {};
}

TextResult<void> FtpSession::create_dir(const std::string& path) {
  auto r = command("MKD", path, {257, 250});
  if (!r) return common::err(std::move(r).error());
  return {};
}

TextResult<void> FtpSession::rename(const std::string& from, const std::string& to) {
  if (auto ok = check_path(to); !ok) return common::err(std::move(ok).error());
  auto a = command("RNFR", from, {350});
  if (!a) return common::err(std::move(a).error());
  auto b = command("RNTO", to, {250, 200});
  if (!b) return common::err(std::move(b).error());
  return {};
}

TextResult<std::uint64_t> FtpSession::size(const std::string& path) {
  auto r = command("SIZE", path, {213});
  if (!r) return common::err(std::move(r).error());
  const auto v = r->text.size() > 4 ? std::string_view(r->text).substr(4) : std::string_view();
  if (!common::text::only_digits(v)) return common::err(std::string(kInvalidSyntax));
  return parse_listing_size(v);
}

TextResult<std::int64_t> FtpSession::mdtm(const std::string& path) {
  auto r = command("MDTM", path, {213});
  if (!r) return common::err(std::move(r).error());
  // "213 YYYYMMDDHHMMSS", maybe with a fraction.
  const auto v = r->text.size() > 4 ? std::string_view(r->text).substr(4, 14) : std::string_view();
  if (v.size() != 14 || !common::text::only_digits(v)) return common::err(std::string(kInvalidSyntax));
  const auto num = [&](std::size_t at, std::size_t n) {
    int out = 0;
    for (std::size_t i = at; i < at + n; ++i) out = out * 10 + (v[i] - '0');
    return out;
  };
  std::tm t{};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(4, 2) - 1;
  t.tm_mday = num(6, 2);
  t.tm_hour = num(8, 2);
  t.tm_min = num(10, 2);
  t.tm_sec = num(12, 2);
  return static_cast<std::int64_t>(::timegm(&t));
}

void FtpSession::quit() { (void)command("QUIT", "", {221}); }

// ------------------------------------------------------------------ data connections

TextResult<Socket> FtpSession::open_passive() {
  // The data connection goes to the control connection's own peer: a reply naming another address is
  // not followed, so a server cannot aim it elsewhere.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(ctl_.fd(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return common::err(conn_errno(errno));
  int port = -1;
  if (peer.ss_family == AF_INET6) {
    auto r = command("EPSV", "", {229});
    if (!r) return common::err(std::move(r).error());
    // 229 Entering Extended Passive Mode (|||port|)
    const auto open = r->text.find("(|||");
    if (open == std::string::npos) return common::err(std::string(kInvalidSyntax));
    const auto close = r->text.find('|', open + 4);
    const auto digits = r->text.substr(open + 4, close == std::string::npos ? 0 : close - open - 4);
    if (!common::text::only_digits(digits) || digits.size() > 5) return common::err(std::string(kInvalidSyntax));
    port = std::atoi(digits.c_str());
    reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    auto r = command("PASV", "", {227});
    if (!r) return common::err(std::move(r).error());
    // 227 Entering Passive Mode (h1,h2,h3,h4,p1,p2): only the port is taken.
    int nums[6];
    int count = 0;
    const auto& t = r->text;
    std::size_t i = 4;
    while (i < t.size() && (t[i] < '0' || t[i] > '9')) ++i;
    while (i < t.size() && count < 6) {
      std::size_t j = i;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
      if (j == i || j - i > 3) break;
      nums[count++] = std::atoi(t.substr(i, j - i).c_str());
      if (count == 6 || j >= t.size() || t[j] != ',') break;
      i = j + 1;
    }
    if (count != 6 || nums[4] > 255 || nums[5] > 255) return common::err(std::string(kInvalidSyntax));
    port = nums[4] * 256 + nums[5];
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(static_cast<std::uint16_t>(port));
  }
  if (is_own_server(peer)) return common::err(std::string(kOwnServerData));
  return Socket::connect_addr(&peer, len, limits_, common::io::download_receive_buffer(kDataReceiveBuffer));
}

TextResult<Socket> FtpSession::start_transfer(std::string_view cmd, std::string_view arg) {
  if (data_open_) return common::err(std::string(kDataAlreadyOpen));
  if (auto ok = check_path(arg); !ok) return common::err(std::move(ok).error());
  auto data = open_passive();
  if (!data) return data;
  auto r = command(cmd, arg, {125, 150});
  if (!r) return common::err(std::move(r).error());
  data_open_ = true;
  return data;
}

TextResult<void> FtpSession::end_transfer() {
  data_open_ = false;
  // Only 226 or 250 says the whole file went through; 426 or 451 means it was cut.
  auto r = read_reply();
  if (!r) return common::err(std::move(r).error());
  if (r->code != 226 && r->code != 250) return common::err(invalid_response(*r));
  return {};
}

TextResult<std::string> FtpSession::list_raw() {
  if (list_all_ == ListAll::no) return list_with("");
  auto all = list_with("-a");
  if (list_all_ == ListAll::yes || (!all && (broken_ || ctl_.fd() < 0))) return all;
  // A server may refuse the option, or take "-a" for a name in the folder: the plain listing tells. Only a
  // listing that holds every name the plain one shows is the folder's own; else (or when it was refused
  // where the plain one answers) this session lists plainly.
  auto plain = list_with("");
  if (!plain) return all ? std::move(all) : std::move(plain);
  if (all) {
    auto shown = listing_names(*all);
    const std::unordered_set<std::string> files(std::make_move_iterator(shown.files.begin()),
                                                std::make_move_iterator(shown.files.end()));
    const std::unordered_set<std::string> folders(std::make_move_iterator(shown.folders.begin()),
                                                  std::make_move_iterator(shown.folders.end()));
    const auto names = listing_names(*plain);
    const bool whole =
        std::all_of(names.files.begin(), names.files.end(), [&](const std::string& n) { return files.contains(n); }) &&
        std::all_of(names.folders.begin(), names.folders.end(),
                    [&](const std::string& n) { return folders.contains(n); });
    if (whole) {
      list_all_ = ListAll::yes;
      return all;
    }
  }
  list_all_ = ListAll::no;
  return plain;
}

namespace {

// The lines of a reply of several lines between its first and its last, each without its CRLF.
std::vector<std::string_view> inner_lines(std::string_view text) {
  std::vector<std::string_view> out;
  auto at = text.find("\r\n");
  while (at != std::string_view::npos) {
    const auto start = at + 2;
    at = text.find("\r\n", start);
    if (at != std::string_view::npos) out.push_back(text.substr(start, at - start));
  }
  return out;
}

// Whether FEAT's reply names `feature` (its lines are " NAME" and maybe parameters after a blank).
bool offers(std::string_view feat, std::string_view feature) {
  for (auto line : inner_lines(feat)) {
    while (line.starts_with(' ')) line.remove_prefix(1);
    const auto word = line.substr(0, line.find(' '));
    if (word.size() == feature.size() && std::equal(word.begin(), word.end(), feature.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == b;
        }))
      return true;
  }
  return false;
}

// The last name of the path an MLST reply names: its entry line is " facts pathname", the facts written
// without blanks and each ended by ";".
std::optional<std::string_view> mlst_name(std::string_view reply) {
  for (auto line : inner_lines(reply)) {
    if (!line.starts_with(' ')) continue;
    line.remove_prefix(1);
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    return common::path::last_name(line.substr(blank + 1));
  }
  return std::nullopt;
}

// Characters some server reads as a pattern in a LIST argument, which may then list other names or miss its own
// ("~" only at a pattern's start, where an absolute path has "/").
bool may_be_pattern(std::string_view path) { return path.find_first_of("*?[]{}\\") != std::string_view::npos; }

}  // namespace

TextResult<FtpSession::Alone> FtpSession::listed_alone(const std::string& path, bool folder) {
  const auto lost = [this] { return broken_ || ctl_.fd() < 0; };
  if (alone_ == AloneBy::unknown) {
    auto feat = command("FEAT", "", {211});
    if (!feat && lost()) return common::err(std::move(feat).error());
    alone_ = feat && offers(feat->text, "MLST") ? AloneBy::mlst : AloneBy::list;
  }
  const std::string_view name = common::path::last_name(path);
  if (alone_ == AloneBy::mlst) {
    auto entry = command("MLST", path, {250});
    if (!entry) {
      if (lost()) return common::err(std::move(entry).error());
      return Alone::not_shown;
    }
    return mlst_name(entry->text) == name ? Alone::shown : Alone::not_shown;
  }
  // A folder's LIST shows what it holds, not itself.
  if (alone_ != AloneBy::list || folder || !path.starts_with('/') || may_be_pattern(path)) return Alone::not_asked;
  auto raw = list_with(list_all_ == ListAll::no ? path : "-a " + path);
  if (!raw) {
    if (lost()) return common::err(std::move(raw).error());
    return Alone::not_shown;
  }
  const auto names = listing_names(*raw);
  return std::find(names.files.begin(), names.files.end(), name) != names.files.end() ? Alone::shown : Alone::not_shown;
}

TextResult<std::string> FtpSession::list_with(std::string_view arg) {
  auto data = start_transfer("LIST", arg);
  if (!data) return common::err(std::move(data).error());
  ListingReader listing;
  char buf[16384];
  for (;;) {
    auto n = data->read_some(buf, sizeof buf);
    if (!n) {
      const bool silent = data->timed_out();
      data->close();
      data_open_ = false;
      if (silent)
        drop_control(true);
      else
        (void)end_transfer();
      return common::err(std::move(n).error());
    }
    if (*n == 0) break;
    if (auto kept = listing.feed(std::string_view(buf, *n)); !kept) {
      // The server is still sending: its closing reply would only come after the rest.
      data->close();
      data_open_ = false;
      drop_control(false);
      return common::err(std::move(kept).error());
    }
  }
  data->close();
  if (auto done = end_transfer(); !done) return common::err(std::move(done).error());
  return listing.take();
}

TextResult<FtpListing> FtpSession::list_dir(const std::string& path) {
  const std::string target = path.empty() || path == "/" ? std::string("/") : path;
  if (auto c = cwd(target); !c) return common::err(std::move(c).error());
  auto raw = list_raw();
  if (!raw) return common::err(std::move(raw).error());
  auto listing = parse_listing(*raw);
  // A link lists as what it points to: a file when SIZE answers (with the target's size), a folder when
  // CWD enters it, else (it points nowhere) a file of its own size.
  std::string parent = target;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  // A connection lost while looking gives no listing rather than a wrong one.
  for (auto& link : listing.links) {
    const auto full = parent + "/" + link.name;
    auto size = this->size(full);
    if (size) {
      listing.files.push_back({std::move(link.name), *size, std::move(link.date)});
      continue;
    }
    if (broken_) return common::err(std::move(size).error());
    auto entered = cwd(full);
    if (entered) {
      listing.folders.push_back({std::move(link.name), std::move(link.date)});
      if (auto back = cwd(target); !back) return common::err(std::move(back).error());
      continue;
    }
    if (broken_) return common::err(std::move(entered).error());
    listing.files.push_back({std::move(link.name), link.size, std::move(link.date)});
  }
  listing.links.clear();
  return listing;
}

TextResult<void> FtpSession::write_file(const std::string& path, const ByteReader& reader) {
  std::string buf(16384, '\0');
  const remote::PieceSource source = [&]() -> std::optional<std::string_view> {
    return std::string_view(buf.data(), reader(buf.data(), buf.size()));
  };
  bool started = false;
  return write_from(path, source, started);
}

TextResult<void> FtpSession::write_from(const std::string& path, const remote::PieceSource& source, bool& started) {
  started = false;
  auto data = start_transfer("STOR", path);
  if (!data) return common::err(std::move(data).error());
  started = true;
  for (;;) {
    const auto piece = source();
    if (!piece) {
      // The server takes the early end for the whole file; the caller removes it.
      data->close();
      (void)end_transfer();
      return common::err(std::string(remote::kSourceFailed));
    }
    if (piece->empty()) break;
    if (auto w = data->write_all(*piece); !w) {
      const bool silent = data->timed_out();
      data->close();
      data_open_ = false;
      // A silent server is asked nothing more: its closing reply would wait out the limit a second time.
      if (silent) {
        drop_control(true);
        return w;
      }
      // The server closed the transfer (a full disk, a size limit): its reply says why.
      auto reply = end_transfer();
      return reply ? w : reply;
    }
  }
  data->close();
  return end_transfer();
}

TextResult<DataReader> FtpSession::retr(const std::string& path, std::uint64_t offset) {
  if (data_open_) return common::err(std::string(kDataAlreadyOpen));
  if (auto ok = check_path(path); !ok) return common::err(std::move(ok).error());
  if (offset > 0) {
    auto r = command("REST", std::to_string(offset), {350});
    if (!r) return common::err(std::move(r).error());
  }
  auto data = start_transfer("RETR", path);
  if (!data) return common::err(std::move(data).error());
  return DataReader(*this, std::move(*data));
}

DataReader::DataReader(DataReader&& o) noexcept
    : session_(o.session_), data_(std::move(o.data_)), finished_(o.finished_) {
  o.finished_ = true;
}

DataReader::~DataReader() {
  if (!finished_) (void)finish();
}

TextResult<void> DataReader::abort() {
  finished_ = true;
  if (data_.timed_out()) return finish();
  data_.close();
  auto& s = *session_;
  s.data_open_ = false;
  if (auto w = s.ctl_.write_all("ABOR\r\n"); !w) {
    s.broken_ = true;
    if (s.ctl_.timed_out()) s.drop_control(true);
    return w;
  }
  // The transfer's own reply comes first (426 cut, or 226 when it had ended), then ABOR's. A first reply
  // of 2xx may be either, so a NOOP marks where the replies end: its 200 (or its refusal) is the last.
  auto first = s.read_reply();
  if (!first) return common::err(std::move(first).error());
  if (first->code >= 400) {
    auto second = s.read_reply();
    if (!second) return common::err(std::move(second).error());
    return {};
  }
  if (auto w = s.ctl_.write_all("NOOP\r\n"); !w) {
    s.broken_ = true;
    if (s.ctl_.timed_out()) s.drop_control(true);
    return w;
  }
  for (int i = 0; i < 3; ++i) {
    auto next = s.read_reply();
    if (!next) return common::err(std::move(next).error());
    if (next->code != 225 && next->code != 226 && next->code / 100 != 4) return {};
  }
  return {};
}

TextResult<void> DataReader::finish() {
  finished_ = true;
  const bool silent = data_.timed_out();
  data_.close();
  if (!silent) return session_->end_transfer();
  // A silent server is asked nothing more: its closing reply would wait out the limit a second time.
  session_->data_open_ = false;
  session_->drop_control(true);
  return common::err(conn_errno(ETIMEDOUT));
}

// The recursive delete lives with the cached operations (ftp_ops.cpp).

}  // namespace zandrel_functions::fs_ftp
