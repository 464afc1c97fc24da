// Login: the TCP connection, the SSH handshake, the host key check and authentication.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/runtime.hpp"
#include "functions/crypto_library.hpp"
#include "functions/sftp/session_parts.hpp"
#include "platform/dirs.hpp"

namespace zandrel_functions::fs_sftp {

using namespace detail;

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_crypto_library();
    libssh2_init(0);
  });
}

std::string expand_key_path(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const auto home = platform::home_dir();
  if (!home) return path;
  if (path == "~") return *home;
  std::string out = *home;
  if (out.empty() || out.back() != '/') out += '/';
  return out + path.substr(2);
}

TextResult<int> tcp_connect(const std::string& host, std::uint16_t port, int connect_ms,
                            const std::function<void(std::uint16_t)>& bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const auto service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    if (rc == EAI_SYSTEM) return fail(common::error::os_error_text(errno));
    return fail(::gai_strerror(rc));
  }
  int last = ECONNREFUSED;
  int fd = -1;
  for (auto* a = found; a && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      last = errno;
      continue;
    }
    if (bound && a->ai_family == AF_INET) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof own;
      if (::bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
          ::getsockname(s, reinterpret_cast<sockaddr*>(&own), &len) != 0) {
        last = errno;
        ::close(s);
        continue;
      }
      bound(ntohs(own.sin_port));
    }
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      rc = ::poll(&p, 1, connect_ms);
      if (rc == 0) {
        errno = ETIMEDOUT;
        rc = -1;
      } else if (rc > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
        rc = soerr ? -1 : 0;
        if (soerr) errno = soerr;
      }
    }
    if (rc != 0) {
      last = errno;
      ::close(s);
      continue;
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    // Requests are small and go out while answers are due: none may wait for an acknowledgement.
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd = s;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return fail(common::error::os_error_text(last));
  return fd;
}

std::string session_error_text(LIBSSH2_SESSION* session) {
  char* msg = nullptr;
  int len = 0;
  const int code = session ? libssh2_session_last_error(session, &msg, &len, 0) : LIBSSH2_ERROR_ALLOC;
  std::string text = (msg && len > 0) ? std::string(msg, static_cast<std::size_t>(len)) : "unknown error";
  return "[Session(" + std::to_string(code) + ")] " + text;
}

namespace {

std::string base64_decode(std::string_view in) {
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      continue;
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// The key type of a private-key file ("ssh-rsa", "ssh-ed25519", ...), when it can be told.
std::optional<std::string> private_key_type(const std::string& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const auto text = ss.str();
  if (text.find("BEGIN RSA PRIVATE KEY") != std::string::npos) return "ssh-rsa";
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const auto b = text.find(begin);
  const auto e = text.find("-----END OPENSSH PRIVATE KEY-----");
  if (b == std::string::npos || e == std::string::npos || e < b) return std::nullopt;
  const auto blob = base64_decode(std::string_view(text).substr(b + begin.size(), e - b - begin.size()));
  // "openssh-key-v1\0", cipher, kdf name, kdf options, key count, then the first public key.
  std::size_t at = 15;
  auto next = [&]() -> std::optional<std::string> {
    if (at + 4 > blob.size()) return std::nullopt;
    const auto n = (std::uint32_t(std::uint8_t(blob[at])) << 24) | (std::uint32_t(std::uint8_t(blob[at + 1])) << 16) |
                   (std::uint32_t(std::uint8_t(blob[at + 2])) << 8) | std::uint32_t(std::uint8_t(blob[at + 3]));
    at += 4;
    if (at + n > blob.size()) return std::nullopt;
    auto s = blob.substr(at, n);
    at += n;
    return s;
  };
  if (!blob.starts_with(std::string_view("openssh-key-v1\0", 15))) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (!next()) return std::nullopt;
  at += 4;  // key count
  auto pub = next();
  if (!pub) return std::nullopt;
  const std::string pub_blob = *pub;
  if (pub_blob.size() < 4) return std::nullopt;
  const auto n = (std::uint32_t(std::uint8_t(pub_blob[0])) << 24) | (std::uint32_t(std::uint8_t(pub_blob[1])) << 16) |
                 (std::uint32_t(std::uint8_t(pub_blob[2])) << 8) | std::uint32_t(std::uint8_t(pub_blob[3]));
  if (4 + n > pub_blob.size()) return std::nullopt;
  return pub_blob.substr(4, n);
}

}  // namespace

std::string key_auth_failure(const std::string& prefix, LIBSSH2_SESSION* session, const std::string& key_file) {
  auto text = prefix + session_error_text(session);
  if (private_key_type(key_file) == std::optional<std::string>("ssh-rsa"))
    text +=
        " (the key is an RSA key: this build's SSH library signs RSA keys only with ssh-rsa (SHA-1), which "
        "current servers refuse; use an ed25519 or ECDSA key)";
  return text;
}

namespace {

ssize_t watched_receive(libssh2_socket_t fd, void* buffer, size_t length, int flags, void** abstract) {
  auto& watch = *static_cast<SocketWatch*>(*abstract);
  if (!watch.cut.empty()) return -ECONNABORTED;
  if (watch.deadline && std::chrono::steady_clock::now() >= *watch.deadline) {
    watch.cut = "the server did not finish the login within " + std::to_string(watch.login_ms) + " ms";
    ::shutdown(fd, SHUT_RDWR);
    return -ETIMEDOUT;
  }
  const auto n = ::recv(fd, buffer, length, flags);
  if (n < 0) return -errno;
  // What answers were allowed beyond what they took is no credit for later bytes.
  watch.used = std::min(watch.used, watch.received);
  watch.received += static_cast<std::uint64_t>(n);
  if (watch.bound_unread && watch.received > watch.used + kMaxUnread) {
    watch.cut = "the server sent more than " + std::to_string(kMaxUnread >> 20) +
                " MiB that answers no request; the session was closed";
    ::shutdown(fd, SHUT_RDWR);
    return -ECONNABORTED;
  }
  return n;
}

// HMAC-SHA2-512 before HMAC-SHA2-256, the rest in the library's order: no weaker, and on a processor
// without SHA instructions it costs both sides less CPU per byte (64-bit rounds over blocks twice as
// long). A server without it agrees on the next one as before.
void prefer_faster_macs(LIBSSH2_SESSION* s) {
  constexpr std::string_view kFirst = "hmac-sha2-512";
  const char** algs = nullptr;
  const int n = libssh2_session_supported_algs(s, LIBSSH2_METHOD_MAC_CS, &algs);
  if (n <= 0 || !algs) return;
  std::string order;
  bool found = false;
  for (int i = 0; i < n; ++i) {
    const std::string_view alg = algs[i];
    if (alg == kFirst) {
      found = true;
      continue;
    }
    order += ',';
    order += alg;
  }
  libssh2_free(s, algs);
  if (!found) return;
  order.insert(0, kFirst);
  (void)libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_CS, order.c_str());
  (void)libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_SC, order.c_str());
}

}  // namespace

LIBSSH2_SESSION* new_watched_session(SocketWatch& watch) {
  auto* s = libssh2_session_init_ex(nullptr, nullptr, nullptr, &watch);
  if (!s) return nullptr;
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&watched_receive));
  libssh2_session_set_blocking(s, 1);
  return s;
}

TextResult<> log_in(LIBSSH2_SESSION* s, int fd, SocketWatch& watch, const HostKeyName& name, const Credentials& creds,
                    int connect_ms, const LoginTexts& texts) {
  using Clock = std::chrono::steady_clock;
  watch.login_ms = connect_ms;
  watch.deadline = Clock::now() + std::chrono::milliseconds(connect_ms);
  // Each wait of the library is bounded by what is left of the limit; the receive hook ends a server
  // that keeps sending without ever finishing.
  const auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*watch.deadline - Clock::now()).count();
    libssh2_session_set_timeout(s, std::max<long>(1, static_cast<long>(ms)));
  };
  const auto failed = [&](const std::string& prefix, std::string text) {
    // Each wait of the library is given what is left of the limit: its time-out is the limit's end.
    if (watch.cut.empty() && libssh2_session_last_errno(s) == LIBSSH2_ERROR_TIMEOUT)
      watch.cut = "the server did not finish the login within " + std::to_string(connect_ms) + " ms";
    watch.deadline.reset();
    if (!watch.cut.empty()) return fail(prefix + watch.cut);
    return fail(prefix + text);
  };
  prefer_known_host_keys(s, name);
  prefer_faster_macs(s);
  left();
  if (libssh2_session_handshake(s, fd) != 0) return failed(texts.handshake, session_error_text(s));
  if (auto checked = check_host_key(s, name); !checked) return failed(texts.host_key, checked.error());
  left();
  if (creds.key_path) {
    const auto key = expand_key_path(*creds.key_path);
    const char* phrase = creds.passphrase ? creds.passphrase->c_str() : nullptr;
    if (libssh2_userauth_publickey_fromfile_ex(s, creds.user.data(), static_cast<unsigned>(creds.user.size()), nullptr,
                                               key.c_str(), phrase) != 0)
      return failed("", key_auth_failure(texts.key_auth, s, key));
  } else if (creds.password) {
    if (libssh2_userauth_password_ex(s, creds.user.data(), static_cast<unsigned>(creds.user.size()),
                                     creds.password->data(), static_cast<unsigned>(creds.password->size()),
                                     nullptr) != 0)
      return failed(texts.password_auth, session_error_text(s));
  } else {
    return failed("", "No SSH authentication method specified");
  }
  watch.deadline.reset();
  return ok();
}

TextResult<SftpSession> SftpSession::connect(const std::string& host, std::uint16_t port, const Credentials& creds,
                                             const std::optional<HostKeyName>& key_name, const TimeLimits& limits,
                                             const std::function<void(std::uint16_t)>& bound) {
  init_library();
  auto fd = tcp_connect(host, port, limits.connect_ms, bound);
  if (!fd) return fail("TCP Connect: " + fd.error());
  auto parts = std::make_unique<Parts>();
  parts->fd = *fd;
  parts->limits = limits;
  common::runtime::StepStopHook hook([fd = *fd] { ::shutdown(fd, SHUT_RDWR); });
  parts->session = new_watched_session(parts->watch);
  if (!parts->session) return fail("Session Create: " + session_error_text(nullptr));
  auto* s = parts->session;
  const auto name = key_name ? *key_name : HostKeyName{host, port};
  const auto started = std::chrono::steady_clock::now();
  if (auto in = log_in(s, parts->fd, parts->watch, name, creds, limits.connect_ms); !in) {
    parts->broken = true;
    return fail(in.error());
  }
  // The SFTP channel's set-up belongs to the same limit.
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  libssh2_session_set_timeout(s, std::max<long>(1, limits.connect_ms - static_cast<long>(spent)));
  parts->sftp = libssh2_sftp_init(s);
  if (!parts->sftp) {
    parts->broken = true;
    const auto& cut = parts->watch.cut;
    return fail("SFTP Init: " + (cut.empty() ? session_error_text(s) : cut));
  }
  libssh2_session_set_timeout(s, limits.stall_ms);
  SftpSession out;
  out.parts_ = std::move(parts);
  return out;
}

}  // namespace zandrel_functions::fs_sftp
