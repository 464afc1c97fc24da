#include "functions/sftp/fs_sftp.hpp"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "functions/crypto_library.hpp"
#include "functions/local/upload_source.hpp"
#include "functions/sftp/stripes.hpp"
#include "platform/dirs.hpp"

namespace zandrel_functions::fs_sftp {

namespace {

TextResult<> ok() { return {}; }
common::Unexpected<std::string> fail(std::string text) { return common::err(std::move(text)); }

constexpr unsigned long kDirMask = LIBSSH2_SFTP_S_IFMT;
constexpr unsigned long kDirBits = LIBSSH2_SFTP_S_IFDIR;

bool is_dir_attrs(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (a.permissions & kDirMask) == kDirBits;
}

// Server paths use "/" alone: a "\" is part of a name (a listed "a\b" is that entry, never "b" in "a").
const std::string& server_path(const std::string& path) { return path; }

const char* const kZeroByte = "[Session(-34)] path provided contains a 0 byte";

bool has_zero(const std::string& path) { return path.find('\0') != std::string::npos; }

std::string join_child(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_crypto_library();
    libssh2_init(0);
  });
}

std::string_view sftp_status_message(unsigned long status) {
  static constexpr std::string_view kTexts[] = {
      "",
      "end of file",
      "no such file",
      "permission denied",
      "failure",
      "bad message",
      "no connection",
      "connection lost",
      "operation unsupported",
      "invalid handle",
      "no such path",
      "file already exists",
      "file is write protected",
      "no media available",
      "no space on filesystem",
      "quota exceeded",
      "unknown principal",
      "lock conflict",
      "directory not empty",
      "not a directory",
      "invalid filename",
      "link loop",
  };
  if (status >= 1 && status < std::size(kTexts)) return kTexts[status];
  return "unknown error";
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

std::string known_hosts_path() {
  const auto home = platform::home_dir();
  return (home ? *home : std::string(".")) + "/.ssh/known_hosts";
}

std::string modified_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return {};
  if (tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return {};
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// ------------------------------------------------------------------ socket and SSH set-up

TextResult<int> tcp_connect(const std::string& host, std::uint16_t port, int connect_ms) {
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

std::string error_of(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
  if (sftp && libssh2_session_last_errno(session) == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    const auto status = libssh2_sftp_last_error(sftp);
    return "[SFTP(" + std::to_string(status) + ")] " + std::string(sftp_status_message(status));
  }
  return session_error_text(session);
}

struct KeyKind {
  int knownhost_bit;
  const char* name;
  // The host key algorithms that give a key of this kind (unused places empty).
  std::array<std::string_view, 3> algorithms;
};

const KeyKind kKeyKinds[] = {
    {LIBSSH2_KNOWNHOST_KEY_ED25519, "ssh-ed25519", {"ssh-ed25519"}},
    {LIBSSH2_KNOWNHOST_KEY_ECDSA_256, "ecdsa-sha2-nistp256", {"ecdsa-sha2-nistp256"}},
    {LIBSSH2_KNOWNHOST_KEY_ECDSA_384, "ecdsa-sha2-nistp384", {"ecdsa-sha2-nistp384"}},
    {LIBSSH2_KNOWNHOST_KEY_ECDSA_521, "ecdsa-sha2-nistp521", {"ecdsa-sha2-nistp521"}},
    {LIBSSH2_KNOWNHOST_KEY_SSHRSA, "ssh-rsa", {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
    {LIBSSH2_KNOWNHOST_KEY_SSHDSS, "ssh-dss", {"ssh-dss"}},
};

const KeyKind* key_kind(int hostkey_type) {
  int bit = 0;
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: bit = LIBSSH2_KNOWNHOST_KEY_SSHRSA; break;
    case LIBSSH2_HOSTKEY_TYPE_DSS: bit = LIBSSH2_KNOWNHOST_KEY_SSHDSS; break;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: bit = LIBSSH2_KNOWNHOST_KEY_ECDSA_256; break;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: bit = LIBSSH2_KNOWNHOST_KEY_ECDSA_384; break;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: bit = LIBSSH2_KNOWNHOST_KEY_ECDSA_521; break;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: bit = LIBSSH2_KNOWNHOST_KEY_ED25519; break;
    default: return nullptr;
  }
  for (const auto& k : kKeyKinds)
    if (k.knownhost_bit == bit) return &k;
  return nullptr;
}

// Several sessions may record hosts at once: one writer at a time.
std::mutex& known_hosts_mutex() {
  static std::mutex m;
  return m;
}

std::string host_field(const HostKeyName& name) {
  return name.port == 22 ? name.host : "[" + name.host + "]:" + std::to_string(name.port);
}

using KnownHosts = std::unique_ptr<LIBSSH2_KNOWNHOSTS, void (*)(LIBSSH2_KNOWNHOSTS*)>;

// The file as libssh2 reads it, line by line: one line the library cannot read (a marker, a newer key
// type) must not hide the rest. Empty when the collection cannot be made.
KnownHosts load_known_hosts(LIBSSH2_SESSION* session, const std::string& path) {
  KnownHosts hosts(libssh2_knownhost_init(session), libssh2_knownhost_free);
  if (!hosts) return hosts;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    (void)libssh2_knownhost_readline(hosts.get(), line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  return hosts;
}

// The host is looked up under its field alone ("host" on port 22, else "[host]:port"), as OpenSSH does;
// libssh2's own port lookup would also take the port-22 entries of the host. No key type in the mask:
// every recorded key of the host is compared, whatever its type.
int look_up(LIBSSH2_KNOWNHOSTS* hosts, const std::string& field, const char* key, std::size_t len, int kind_bit) {
  return libssh2_knownhost_checkp(hosts, field.c_str(), -1, key, len,
                                  LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | kind_bit, nullptr);
}

// The kinds of key recorded for the host: a key no real one equals is found "mismatched" exactly when a
// key of that kind is recorded.
std::vector<const KeyKind*> recorded_kinds(LIBSSH2_KNOWNHOSTS* hosts, const HostKeyName& name) {
  static const char probe[] = {'\0'};
  std::vector<const KeyKind*> out;
  const auto field = host_field(name);
  for (const auto& k : kKeyKinds)
    if (look_up(hosts, field, probe, sizeof probe, k.knownhost_bit) == LIBSSH2_KNOWNHOST_CHECK_MISMATCH)
      out.push_back(&k);
  return out;
}

}  // namespace

bool host_key_recorded(const HostKeyName& name) {
  init_library();
  std::unique_ptr<LIBSSH2_SESSION, void (*)(LIBSSH2_SESSION*)> session(
      libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr), [](LIBSSH2_SESSION* s) { libssh2_session_free(s); });
  if (!session) return false;
  std::lock_guard lock(known_hosts_mutex());
  const auto hosts = load_known_hosts(session.get(), known_hosts_path());
  return hosts && !recorded_kinds(hosts.get(), name).empty();
}

void prefer_known_host_keys(LIBSSH2_SESSION* session, const HostKeyName& name) {
  std::vector<const KeyKind*> known;
  {
    std::lock_guard lock(known_hosts_mutex());
    const auto hosts = load_known_hosts(session, known_hosts_path());
    if (hosts) known = recorded_kinds(hosts.get(), name);
  }
  if (known.empty()) return;
  const char** algs = nullptr;
  const int n = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &algs);
  if (n <= 0 || !algs) return;
  std::string first, rest;
  for (int i = 0; i < n; ++i) {
    const std::string_view alg = algs[i];
    const bool of_known = std::any_of(known.begin(), known.end(), [&](const KeyKind* k) {
      return std::find(k->algorithms.begin(), k->algorithms.end(), alg) != k->algorithms.end();
    });
    auto& into = of_known ? first : rest;
    if (!into.empty()) into += ',';
    into += alg;
  }
  libssh2_free(session, algs);
  if (first.empty()) return;
  if (!rest.empty()) first += "," + rest;
  (void)libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY, first.c_str());
}

TextResult<> check_host_key(LIBSSH2_SESSION* session, const HostKeyName& name) {
  std::size_t len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(session, &len, &type);
  const auto* kind = key_kind(type);
  const auto who = host_field(name);
  if (!key || !kind) return fail("SSH Host Key: " + who + " offered a host key of a type that cannot be checked");

  std::lock_guard lock(known_hosts_mutex());
  const auto path = known_hosts_path();
  const auto hosts = load_known_hosts(session, path);
  if (!hosts) return fail("SSH Host Key: " + session_error_text(session));
  // Once any key is recorded for the host, the offered one must be among them: a server that offers a
  // key of another type than the recorded one is refused like a changed key.
  const int rc = look_up(hosts.get(), who, key, len, 0);
  if (rc == LIBSSH2_KNOWNHOST_CHECK_MATCH) return ok();
  if (rc == LIBSSH2_KNOWNHOST_CHECK_MISMATCH)
    return fail("SSH Host Key: the " + std::string(kind->name) + " host key of " + who +
                " does not match the key recorded in " + path +
                "; the server may be impersonated. Remove the old entry if the key was changed on purpose");
  if (rc != LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) return fail("SSH Host Key: " + session_error_text(session));

  // Trust on first use: record the key, as OpenSSH's "accept-new" does.
  libssh2_knownhost* added = nullptr;
  const int typemask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | kind->knownhost_bit;
  if (libssh2_knownhost_addc(hosts.get(), who.c_str(), nullptr, key, len, nullptr, 0, typemask, &added) != 0)
    return fail("SSH Host Key: " + session_error_text(session));
  std::string line(8192, '\0');
  std::size_t out_len = 0;
  if (libssh2_knownhost_writeline(hosts.get(), added, line.data(), line.size(), &out_len,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
    return fail("SSH Host Key: " + session_error_text(session));
  line.resize(out_len);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail("SSH Host Key: cannot record the key of " + who + " in " + path + ": " +
                common::error::os_error_text(errno));
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int saved = errno;
  ::close(fd);
  if (!written)
    return fail("SSH Host Key: cannot record the key of " + who + " in " + path + ": " +
                common::error::os_error_text(saved));
  return ok();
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

// ------------------------------------------------------------------ the session

struct SftpSession::Parts {
  int fd = -1;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_SFTP* sftp = nullptr;
  TimeLimits limits;
  bool broken = false;
  bool stalled = false;
  unsigned long status = 0;
  std::uint64_t replies = 0;
  std::uint32_t raw_requests = 0;

  ~Parts() {
    // Closing the channel waits for the server's answer: a connection that failed is cut first, so
    // the library finds it closed at once instead of waiting out the limit again.
    if (broken && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (sftp) libssh2_sftp_shutdown(sftp);
    if (session) libssh2_session_free(session);
    if (fd >= 0) ::close(fd);
  }
};

SftpSession::SftpSession(SftpSession&&) noexcept = default;
SftpSession& SftpSession::operator=(SftpSession&&) noexcept = default;
SftpSession::~SftpSession() = default;

int SftpSession::socket() const { return parts_->fd; }

std::string SftpSession::error_text() {
  // A status is the server's answer; any other failure is the connection's.
  const int code = libssh2_session_last_errno(parts_->session);
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    answered();
    parts_->status = libssh2_sftp_last_error(parts_->sftp);
  } else {
    parts_->broken = true;
    if (code == LIBSSH2_ERROR_TIMEOUT || code == LIBSSH2_ERROR_SOCKET_TIMEOUT) parts_->stalled = true;
  }
  return error_of(parts_->session, parts_->sftp);
}

bool SftpSession::connection_failed() const { return parts_->broken; }
bool SftpSession::stalled() const { return parts_->stalled; }
unsigned long SftpSession::last_status() const { return parts_->status; }
std::uint64_t SftpSession::replies() const { return parts_->replies; }
void SftpSession::answered() { ++parts_->replies; }

TextResult<SftpSession> SftpSession::connect(const std::string& host, std::uint16_t port, const Credentials& creds,
                                             const std::optional<HostKeyName>& key_name, const TimeLimits& limits) {
  init_library();
  auto fd = tcp_connect(host, port, limits.connect_ms);
  if (!fd) return fail("TCP Connect: " + fd.error());
  auto parts = std::make_unique<Parts>();
  parts->fd = *fd;
  parts->limits = limits;
  common::runtime::StepStopHook hook([fd = *fd] { ::shutdown(fd, SHUT_RDWR); });
  parts->session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (!parts->session) return fail("Session Create: " + session_error_text(nullptr));
  auto* s = parts->session;
  libssh2_session_set_blocking(s, 1);
  libssh2_session_set_timeout(s, limits.connect_ms);
  const auto name = key_name ? *key_name : HostKeyName{host, port};
  prefer_known_host_keys(s, name);
  if (libssh2_session_handshake(s, parts->fd) != 0) return fail("SSH Handshake: " + session_error_text(s));
  if (auto checked = check_host_key(s, name); !checked) return fail(checked.error());

  if (creds.key_path) {
    const auto key = expand_key_path(*creds.key_path);
    const char* phrase = creds.passphrase ? creds.passphrase->c_str() : nullptr;
    if (libssh2_userauth_publickey_fromfile_ex(s, creds.user.data(), static_cast<unsigned>(creds.user.size()), nullptr,
                                               key.c_str(), phrase) != 0)
      return fail(key_auth_failure("SSH Key Auth failed: ", s, key));
  } else if (creds.password) {
    if (libssh2_userauth_password_ex(s, creds.user.data(), static_cast<unsigned>(creds.user.size()),
                                     creds.password->data(), static_cast<unsigned>(creds.password->size()),
                                     nullptr) != 0)
      return fail("SSH Password Auth failed: " + session_error_text(s));
  } else {
    return fail("No SSH authentication method specified");
  }
  parts->sftp = libssh2_sftp_init(s);
  if (!parts->sftp) return fail("SFTP Init: " + session_error_text(s));
  libssh2_session_set_timeout(s, limits.stall_ms);
  SftpSession out;
  out.parts_ = std::move(parts);
  return out;
}

bool SftpSession::is_alive() { return !probe(); }

std::optional<std::string> SftpSession::probe() {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(parts_->sftp, ".", 1, LIBSSH2_SFTP_STAT, &a) == 0) {
    answered();
    return std::nullopt;
  }
  return error_text();
}

void SftpSession::discard(const std::string& path) {
  if (!has_zero(path)) (void)remove_file(path);
}

TextResult<Listing> SftpSession::list_dir(const std::string& raw) {
  const auto path = raw.empty() ? std::string(".") : server_path(raw);
  if (has_zero(path)) return fail(std::string("SFTP ReadDir: ") + kZeroByte);
  auto* dir =
      libssh2_sftp_open_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
  if (!dir) return fail("SFTP ReadDir: " + error_text());
  answered();
  Listing out;
  std::string name(8192, '\0');
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    const int n = libssh2_sftp_readdir_ex(dir, name.data(), name.size(), nullptr, 0, &a);
    if (n == 0) break;
    if (n < 0) {
      auto text = "SFTP ReadDir: " + error_text();
      libssh2_sftp_closedir(dir);
      return fail(std::move(text));
    }
    const std::string_view raw_name(name.data(), static_cast<std::size_t>(n));
    if (raw_name == "." || raw_name == "..") continue;
    // A link lists as what it points to; one that points nowhere stays what it is, a file.
    if ((a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (a.permissions & kDirMask) == LIBSSH2_SFTP_S_IFLNK) {
      const auto full = join_child(path, std::string(raw_name));
      LIBSSH2_SFTP_ATTRIBUTES target{};
      if (libssh2_sftp_stat_ex(parts_->sftp, full.data(), static_cast<unsigned>(full.size()), LIBSSH2_SFTP_STAT,
                               &target) == 0) {
        answered();
        a = target;
      } else if (auto text = error_text(); connection_failed()) {
        libssh2_sftp_closedir(dir);
        return fail("SFTP ReadDir: " + text);
      }
    }
    auto entry_name = common::text::utf8_lossy(raw_name);
    const auto modified =
        (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) ? modified_text(static_cast<std::int64_t>(a.mtime)) : std::string();
    if (is_dir_attrs(a)) {
      out.dirs.push_back({std::move(entry_name), modified, static_cast<std::uint32_t>(a.permissions)});
    } else {
      FileRow row{std::move(entry_name), (a.flags & LIBSSH2_SFTP_ATTR_SIZE) ? a.filesize : 0, modified, std::nullopt};
      if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) row.permissions = static_cast<std::uint32_t>(a.permissions);
      out.files.push_back(std::move(row));
    }
  }
  libssh2_sftp_closedir(dir);
  return out;
}

TextResult<> SftpSession::create_dir(const std::string& raw) {
  const auto path = server_path(raw);
  if (has_zero(path)) return fail(kZeroByte);
  if (libssh2_sftp_mkdir_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), 0755) != 0)
    return fail(error_text());
  answered();
  return ok();
}

TextResult<> SftpSession::rename(const std::string& raw_from, const std::string& raw_to) {
  const auto from = server_path(raw_from);
  const auto to = server_path(raw_to);
  if (has_zero(from) || has_zero(to)) return fail(kZeroByte);
  const long flags = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
  if (libssh2_sftp_rename_ex(parts_->sftp, from.data(), static_cast<unsigned>(from.size()), to.data(),
                             static_cast<unsigned>(to.size()), flags) != 0)
    return fail(error_text());
  answered();
  return ok();
}

TextResult<> SftpSession::remove_file(const std::string& path) {
  if (libssh2_sftp_unlink_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size())) != 0)
    return fail(error_text());
  answered();
  return ok();
}

TextResult<> SftpSession::remove_dir(const std::string& path) {
  if (libssh2_sftp_rmdir_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size())) != 0)
    return fail(error_text());
  answered();
  return ok();
}

// Depth first; links are removed as links, never followed.
TextResult<> SftpSession::delete_tree(const std::string& path) {
  auto* sftp = parts_->sftp;
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_LSTAT, &a) != 0) {
    (void)error_text();
    if (remove_file(path)) return ok();
    return remove_dir(path);
  }
  answered();
  if (!is_dir_attrs(a)) return remove_file(path);
  std::vector<std::pair<std::string, bool>> children;
  if (auto* dir =
          libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR)) {
    answered();
    std::string name(8192, '\0');
    for (;;) {
      LIBSSH2_SFTP_ATTRIBUTES ca{};
      const int n = libssh2_sftp_readdir_ex(dir, name.data(), name.size(), nullptr, 0, &ca);
      if (n <= 0) break;
      std::string child(name.data(), static_cast<std::size_t>(n));
      if (child == "." || child == "..") continue;
      children.emplace_back(join_child(path, child), is_dir_attrs(ca));
    }
    libssh2_sftp_closedir(dir);
  }
  for (const auto& [child, is_dir] : children) {
    if (is_dir)
      (void)delete_tree(child);
    else
      (void)remove_file(child);
  }
  return remove_dir(path);
}

TextResult<> SftpSession::delete_entry(const std::string& raw) {
  const auto path = server_path(raw);
  if (has_zero(path)) return fail(kZeroByte);
  return delete_tree(path);
}

SftpSession::Writer::Writer(Writer&& o) noexcept : owner_(o.owner_), handle_(std::exchange(o.handle_, nullptr)) {}
SftpSession::Writer::~Writer() {
  if (!handle_) return;
  // A connection that failed is cut first: the close then fails at once instead of waiting again.
  if (owner_->connection_failed()) ::shutdown(owner_->socket(), SHUT_RDWR);
  libssh2_sftp_close_handle(handle_);
}

TextResult<> SftpSession::Writer::write_all(std::string_view data) {
  while (!data.empty()) {
    const auto n = libssh2_sftp_write(handle_, data.data(), data.size());
    if (n == LIBSSH2_ERROR_EAGAIN) continue;
    if (n == 0) return fail("failed to write whole buffer");
    if (n < 0) return fail(owner_->error_text());
    owner_->answered();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

namespace {

// The session in non-blocking mode while a write keeps its requests in flight; blocking again after.
class NonBlocking {
 public:
  explicit NonBlocking(LIBSSH2_SESSION* s) : s_(s) { libssh2_session_set_blocking(s_, 0); }
  ~NonBlocking() { libssh2_session_set_blocking(s_, 1); }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  LIBSSH2_SESSION* s_;
};

// The bytes from the first one the server has not yet confirmed, plus what the source gave after them.
// Kept in one buffer whose front is dropped as answers come: the library takes the same bytes again
// from their start on every call and skips what it already sent.
class Window {
 public:
  std::string_view held() const { return std::string_view(buf_).substr(begin_); }
  std::size_t size() const { return buf_.size() - begin_; }
  void confirmed(std::size_t n) { begin_ += n; }
  void append(std::string_view piece) {
    if (begin_ > 0 && begin_ >= buf_.size() / 2) {
      buf_.erase(0, begin_);
      begin_ = 0;
    }
    buf_.append(piece);
  }

 private:
  std::string buf_;
  std::size_t begin_ = 0;
};

}  // namespace

TextResult<> SftpSession::Writer::send(const remote::PieceSource& source) {
  using Clock = std::chrono::steady_clock;
  auto* session = owner_->parts_->session;
  const auto stall = std::chrono::milliseconds(owner_->parts_->limits.stall_ms);
  Window window;
  bool ended = false;
  auto moved = Clock::now();
  const NonBlocking mode(session);
  for (;;) {
    while (!ended && window.size() < kWriteWindow) {
      const auto piece = source();
      if (!piece) return fail(kSourceFailed);
      if (piece->empty())
        ended = true;
      else
        window.append(*piece);
    }
    if (window.size() == 0) return ok();
    const auto held = window.held();
    const auto n = libssh2_sftp_write(handle_, held.data(), held.size());
    if (n > 0) {
      owner_->answered();
      window.confirmed(static_cast<std::size_t>(n));
      moved = Clock::now();
      continue;
    }
    if (n == 0) return fail("failed to write whole buffer");
    if (n != LIBSSH2_ERROR_EAGAIN) return fail(owner_->error_text());
    // Wait for the socket in the direction the library needs, a slice at a time so a stop request of
    // the step's owner is seen; nothing confirmed for the stall limit fails the write.
    const int dirs = libssh2_session_block_directions(session);
    short events = 0;
    if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
    if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    if (events == 0) events = POLLIN;
    const auto left = stall - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - moved);
    if (left.count() <= 0 || common::runtime::step_stop_requested()) {
      owner_->parts_->broken = true;
      owner_->parts_->stalled = !common::runtime::step_stop_requested();
      return fail("[Session(" + std::to_string(LIBSSH2_ERROR_TIMEOUT) + ")] " +
                  (owner_->parts_->stalled ? "API timeout expired" : "cancelled"));
    }
    pollfd p{owner_->socket(), events, 0};
    const auto slice = std::min<long long>(left.count(), 100);
    if (::poll(&p, 1, static_cast<int>(slice)) > 0 && (p.revents & (POLLERR | POLLNVAL))) {
      // The socket failed: the next call reports the library's own failure.
      continue;
    }
  }
}

TextResult<> SftpSession::Writer::close() {
  auto* h = std::exchange(handle_, nullptr);
  if (h && libssh2_sftp_close_handle(h) != 0) return fail(owner_->error_text());
  if (h) owner_->answered();
  return ok();
}

TextResult<SftpSession::Writer> SftpSession::open_for_write(const std::string& raw) {
  const auto path = server_path(raw);
  if (has_zero(path)) return fail(kZeroByte);
  auto* h =
      libssh2_sftp_open_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()),
                           LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644, LIBSSH2_SFTP_OPENFILE);
  if (!h) return fail(error_text());
  answered();
  return Writer(this, h);
}

SftpSession::Reader::Reader(Reader&& o) noexcept
    : owner_(o.owner_), handle_(std::exchange(o.handle_, nullptr)), at_(o.at_) {}
SftpSession::Reader::~Reader() {
  if (!handle_) return;
  if (owner_->connection_failed()) ::shutdown(owner_->socket(), SHUT_RDWR);
  libssh2_sftp_close_handle(handle_);
}

TextResult<std::size_t> SftpSession::Reader::read_at(std::uint64_t offset, std::span<char> out) {
  if (offset != at_) {
    libssh2_sftp_seek64(handle_, offset);
    at_ = offset;
  }
  std::size_t got = 0;
  while (got < out.size()) {
    const auto left = out.size() - got;
    const auto want = std::min({kPumpReadSize, left, std::max(left / 4, kBlockSize)});
    const auto n = libssh2_sftp_read(handle_, out.data() + got, want);
    if (n < 0) return fail(owner_->error_text());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    at_ += static_cast<std::uint64_t>(n);
  }
  return got;
}

TextResult<SftpSession::Reader> SftpSession::open_for_read(const std::string& raw) {
  const auto path = server_path(raw);
  if (has_zero(path)) return fail(kZeroByte);
  auto* h = libssh2_sftp_open_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_FXF_READ, 0644,
                                 LIBSSH2_SFTP_OPENFILE);
  if (!h) return fail(error_text());
  answered();
  return Reader(this, h);
}

TextResult<SftpSession::Writer> SftpSession::create_exclusive(const std::string& raw, std::uint32_t mode) {
  const auto path = server_path(raw);
  if (has_zero(path)) return fail(kZeroByte);
  auto* h = libssh2_sftp_open_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()),
                                 LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, mode, LIBSSH2_SFTP_OPENFILE);
  if (!h) return fail(error_text());
  answered();
  Writer w(this, h);
  // The server's umask narrows the bits of a new file: set them as they were on the file replaced.
  LIBSSH2_SFTP_ATTRIBUTES a{};
  a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  a.permissions = mode;
  if (libssh2_sftp_fstat_ex(h, &a, 1) != 0) return fail(error_text());
  answered();
  return w;
}

TextResult<> SftpSession::write_file(const std::string& path, std::string_view data) {
  auto w = open_for_write(path);
  if (!w) return fail(w.error());
  if (auto written = w->write_all(data); !written) return written;
  return w->close();
}

namespace {

SftpSession::Stat stat_of(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  SftpSession::Stat out;
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) out.size = a.filesize;
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) out.modified = static_cast<std::int64_t>(a.mtime);
  if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
    out.permissions = static_cast<std::uint32_t>(a.permissions);
    out.is_link = (a.permissions & kDirMask) == LIBSSH2_SFTP_S_IFLNK;
  }
  return out;
}

}  // namespace

TextResult<SftpSession::Stat> SftpSession::stat(const std::string& raw) {
  const auto path = server_path(raw);
  if (has_zero(path)) return fail(kZeroByte);
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_STAT, &a) != 0)
    return fail(error_text());
  answered();
  auto out = stat_of(a);
  out.is_link = false;
  return out;
}

TextResult<SftpSession::Stat> SftpSession::lstat(const std::string& raw) {
  const auto path = server_path(raw);
  if (has_zero(path)) return fail(kZeroByte);
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_LSTAT, &a) != 0)
    return fail(error_text());
  answered();
  return stat_of(a);
}

TextResult<std::string> SftpSession::real_path(const std::string& raw) {
  const auto path = server_path(raw);
  if (has_zero(path)) return fail(kZeroByte);
  std::string out(4096, '\0');
  const int n = libssh2_sftp_symlink_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), out.data(),
                                        static_cast<unsigned>(out.size()), LIBSSH2_SFTP_REALPATH);
  if (n < 0) return fail(error_text());
  answered();
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_string(std::string& out, std::string_view v) {
  put_u32(out, static_cast<std::uint32_t>(v.size()));
  out.append(v);
}
std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

constexpr unsigned char kFxpExtended = 200;
constexpr unsigned char kFxpStatus = 101;
constexpr unsigned long kFxOpUnsupported = 8;

}  // namespace

// The library of this build knows no extended requests: this one request is written on the SFTP channel
// and its answer read from it directly. Nothing else is outstanding on the channel then (every request
// of this session waits for its answer), so the next packet is this request's answer; an answer of
// another shape means the channel cannot be trusted any more and the session is dropped.
TextResult<> SftpSession::posix_rename(const std::string& raw_from, const std::string& raw_to, bool& unsupported) {
  unsupported = false;
  const auto from = server_path(raw_from);
  const auto to = server_path(raw_to);
  if (has_zero(from) || has_zero(to)) return fail(kZeroByte);
  auto* channel = libssh2_sftp_get_channel(parts_->sftp);
  const std::uint32_t id = 0x7F000000u | (parts_->raw_requests++ & 0xFFFFFF);
  std::string body;
  body.push_back(static_cast<char>(kFxpExtended));
  put_u32(body, id);
  put_string(body, "posix-rename@openssh.com");
  put_string(body, from);
  put_string(body, to);
  std::string packet;
  put_u32(packet, static_cast<std::uint32_t>(body.size()));
  packet += body;
  for (std::string_view left = packet; !left.empty();) {
    const auto n = libssh2_channel_write(channel, left.data(), left.size());
    if (n < 0) return fail(error_text());
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  const auto read_exactly = [&](std::size_t count) -> TextResult<std::string> {
    std::string out(count, '\0');
    for (std::size_t got = 0; got < count;) {
      const auto n = libssh2_channel_read(channel, out.data() + got, count - got);
      if (n < 0) return fail(error_text());
      if (n == 0) {
        parts_->broken = true;
        return fail("[Session(" + std::to_string(LIBSSH2_ERROR_CHANNEL_CLOSED) + ")] the SFTP channel closed");
      }
      got += static_cast<std::size_t>(n);
    }
    return out;
  };
  auto head = read_exactly(4);
  if (!head) return fail(head.error());
  const auto length = get_u32(*head, 0);
  const auto out_of_step = [&] {
    parts_->broken = true;
    return fail("[Session(" + std::to_string(LIBSSH2_ERROR_SFTP_PROTOCOL) + ")] an answer out of step");
  };
  if (length < 9 || length > 65536) return out_of_step();
  auto reply = read_exactly(length);
  if (!reply) return fail(reply.error());
  if (static_cast<unsigned char>((*reply)[0]) != kFxpStatus || get_u32(*reply, 1) != id) return out_of_step();
  answered();
  const auto status = get_u32(*reply, 5);
  if (status == 0) return ok();
  parts_->status = status;
  if (status == kFxOpUnsupported) unsupported = true;
  return fail("[SFTP(" + std::to_string(status) + ")] " + std::string(sftp_status_message(status)));
}

TextResult<> SftpSession::set_permissions(const std::string& raw, std::uint32_t mode) {
  const auto path = server_path(raw);
  if (has_zero(path)) return fail(kZeroByte);
  LIBSSH2_SFTP_ATTRIBUTES a{};
  a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  a.permissions = mode;
  if (libssh2_sftp_stat_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_SETSTAT, &a) !=
      0)
    return fail(error_text());
  answered();
  return ok();
}

TextResult<std::string> SftpSession::read_range(const std::string& raw, std::uint64_t offset, std::uint64_t length) {
  const auto path = server_path(raw);
  if (has_zero(path)) return fail(std::string("SFTP Open Error: ") + kZeroByte);
  auto* h = libssh2_sftp_open_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_FXF_READ, 0644,
                                 LIBSSH2_SFTP_OPENFILE);
  if (!h) return fail("SFTP Open Error: " + error_text());
  libssh2_sftp_seek64(h, offset);
  std::string out;
  // Large reads let the library keep many requests in flight.
  constexpr std::size_t kStep = 1 << 20;
  while (out.size() < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, length - out.size()));
    const auto old = out.size();
    out.resize(old + want);
    const auto n = libssh2_sftp_read(h, out.data() + old, want);
    if (n < 0) {
      auto text = error_text();
      libssh2_sftp_close_handle(h);
      return fail(std::move(text));
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  libssh2_sftp_close_handle(h);
  return out;
}

void SftpSession::pump(const std::string& raw, const Sink& sink) {
  const auto path = server_path(raw);
  if (has_zero(path)) {
    sink({{}, std::string("SFTP Open Error: ") + kZeroByte});
    return;
  }
  auto* h = libssh2_sftp_open_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_FXF_READ, 0644,
                                 LIBSSH2_SFTP_OPENFILE);
  if (!h) {
    sink({{}, "SFTP Open Error: " + error_text()});
    return;
  }
  // A large read keeps many requests in flight (a small one waits a round trip per block); what it
  // returns goes on in blocks of at most kBlockSize.
  std::string buffer(kPumpReadSize, '\0');
  bool going = true;
  while (going) {
    const auto n = libssh2_sftp_read(h, buffer.data(), buffer.size());
    if (n < 0) {
      sink({{}, error_text()});
      break;
    }
    if (n == 0) {
      (void)sink({});
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at < got && going; at += kBlockSize)
      going = sink({std::string(buffer.data() + at, std::min(kBlockSize, got - at)), std::nullopt});
  }
  libssh2_sftp_close_handle(h);
}

// ------------------------------------------------------------------ replacing a file

namespace {

constexpr unsigned long kFxNoSuchFile = 2;
constexpr unsigned long kFxNoSuchPath = 10;
constexpr unsigned long kFxFileAlreadyExists = 11;
constexpr std::uint32_t kRegular = LIBSSH2_SFTP_S_IFREG;

// Removes a temporary of this write: now while the server answers, else by the next session that does.
void drop_temporary(SftpSession& s, const std::string& temp, std::vector<std::string>& leftovers) {
  if (!s.connection_failed()) (void)s.remove_file(temp);
  if (s.connection_failed()) leftovers.push_back(temp);
}

// Sends the source through `w` and closes it: the server may report a failed write only at the close.
TextResult<> send_and_close(SftpSession::Writer& w, const remote::PieceSource& source) {
  if (auto sent = w.send(source); !sent) return sent;
  return w.close();
}

}  // namespace

TextResult<> store_sftp_file(SftpSession& s, const std::string& requested, const remote::PieceSource& source,
                             std::optional<std::uint32_t> mode, std::vector<std::string>& leftovers) {
  std::string path = requested;
  auto found = s.lstat(path);
  const auto missing = [&] {
    return !s.connection_failed() && (s.last_status() == kFxNoSuchFile || s.last_status() == kFxNoSuchPath);
  };
  if (!found && !missing()) return fail(found.error());
  // A link is written through to the file it names; one that names nothing creates that file.
  if (found && found->is_link) {
    auto real = s.real_path(path);
    if (!real && s.connection_failed()) return fail(real.error());
    if (real) {
      path = *real;
      found = s.stat(path);
      if (!found && !missing()) return fail(found.error());
    } else {
      found = common::err(real.error());
    }
  }
  const bool regular = found && (!found->permissions || (*found->permissions & kDirMask) == kRegular);
  if (!regular) {
    // Nothing there yet (or a folder or device, which the server itself answers for): written under its name.
    auto w = s.open_for_write(path);
    if (!w) return fail(w.error());
    auto written = send_and_close(*w, source);
    if (!written) {
      if (!found && !s.connection_failed()) (void)s.remove_file(path);
      return written;
    }
    if (mode) (void)s.set_permissions(path, *mode);
    return ok();
  }
  const std::uint32_t bits = found->permissions ? (*found->permissions & 07777) : 0644;
  std::string temp = remote::temporary_beside(path);
  // A name taken already (by chance) gets another.
  auto create = [&]() -> TextResult<SftpSession::Writer> {
    auto made = s.create_exclusive(temp, bits);
    if (made || s.connection_failed() || s.last_status() != kFxFileAlreadyExists) return made;
    temp = remote::temporary_beside(path);
    return s.create_exclusive(temp, bits);
  };
  auto w = create();
  if (!w) {
    if (s.connection_failed()) leftovers.push_back(temp);
    return fail(w.error());
  }
  if (auto written = send_and_close(*w, source); !written) {
    drop_temporary(s, temp, leftovers);
    return written;
  }
  if (mode) (void)s.set_permissions(temp, *mode);
  bool unsupported = false;
  auto placed = s.posix_rename(temp, path, unsupported);
  if (placed) return ok();
  if (!unsupported) {
    drop_temporary(s, temp, leftovers);
    return placed;
  }
  // No rename over a file on this server: the old one steps aside and goes only once the new one is in
  // place. A refusal of this rename too leaves everything as it was.
  const auto aside = remote::temporary_beside(path);
  if (auto stepped = s.rename(path, aside); !stepped) {
    drop_temporary(s, temp, leftovers);
    return stepped;
  }
  if (auto in = s.rename(temp, path); !in) {
    if (!s.connection_failed()) (void)s.rename(aside, path);
    drop_temporary(s, temp, leftovers);
    return in;
  }
  drop_temporary(s, aside, leftovers);
  return ok();
}

// ------------------------------------------------------------------ cached and one-shot operations

namespace {

template <class T, class W>
TextResult<T> with_cached_sftp_session(const SessionSlotRef& slot, const Connector& connect, W work) {
  return remote::with_cached_session<T>(slot, connect, work);
}

TextResult<> delete_each(SftpSession& s, const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (auto d = s.delete_entry(p); !d) return d;
  return ok();
}

// Connects, runs the work, drops the connection.
template <class T, class W>
TextResult<T> one_shot(const Target& to, const Credentials& c, W work) {
  auto session = connect_sftp(to, c);
  if (!session) return fail(session.error());
  return work(*session);
}

Credentials password_only(const std::string& user, const std::optional<std::string>& password) {
  return {user, password, std::nullopt, std::nullopt};
}

}  // namespace

TextResult<SftpSession> connect_sftp(const Target& to, const Credentials& c, const TimeLimits& limits) {
  return SftpSession::connect(to.host, to.port, c, to.key_name, limits);
}

Connector connector(Target to, Credentials c, TimeLimits limits) {
  return [to = std::move(to), c = std::move(c), limits] { return connect_sftp(to, c, limits); };
}

TextResult<Listing> list_sftp_directory_cached(const SessionSlotRef& slot, const Connector& connect,
                                               const std::string& path) {
  return with_cached_sftp_session<Listing>(slot, connect, [&](SftpSession& s) { return s.list_dir(path); });
}

TextResult<> create_sftp_directory_cached(const SessionSlotRef& slot, const Connector& connect,
                                          const std::string& path) {
  return with_cached_sftp_session<void>(slot, connect, [&](SftpSession& s) { return s.create_dir(path); });
}

TextResult<> rename_sftp_entry_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& from,
                                      const std::string& to_path) {
  return with_cached_sftp_session<void>(slot, connect, [&](SftpSession& s) { return s.rename(from, to_path); });
}

TextResult<> delete_sftp_entries_cached(const SessionSlotRef& slot, const Connector& connect,
                                        const std::vector<std::string>& paths, std::string* failed_path) {
  for (const auto& p : paths) {
    auto gone = delete_sftp_entry_cached(slot, connect, p);
    if (gone) continue;
    if (failed_path) *failed_path = p;
    return gone;
  }
  return ok();
}

TextResult<> delete_sftp_entry_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& path) {
  return with_cached_sftp_session<void>(slot, connect, [&](SftpSession& s) { return s.delete_entry(path); });
}

TextResult<> write_sftp_file_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& path,
                                    std::string_view data) {
  return with_cached_sftp_session<void>(slot, connect, [&](SftpSession& s) { return s.write_file(path, data); });
}

TextResult<SftpSession::Stat> stat_sftp_cached(const SessionSlotRef& slot, const Connector& connect,
                                               const std::string& path) {
  return with_cached_sftp_session<SftpSession::Stat>(slot, connect, [&](SftpSession& s) { return s.stat(path); });
}

TextResult<> set_sftp_permissions_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& path,
                                         std::uint32_t mode) {
  return with_cached_sftp_session<void>(slot, connect, [&](SftpSession& s) { return s.set_permissions(path, mode); });
}

TextResult<> delete_sftp_entry(const Target& to, const Credentials& c, const std::string& path) {
  return one_shot<void>(to, c, [&](SftpSession& s) { return s.delete_entry(path); });
}

TextResult<> delete_sftp_entries(const Target& to, const Credentials& c, const std::vector<std::string>& paths) {
  return one_shot<void>(to, c, [&](SftpSession& s) { return delete_each(s, paths); });
}

TextResult<> rename_sftp_entry(const Target& to, const Credentials& c, const std::string& from,
                               const std::string& to_path) {
  return one_shot<void>(to, c, [&](SftpSession& s) { return s.rename(from, to_path); });
}

TextResult<> create_sftp_directory(const Target& to, const Credentials& c, const std::string& path) {
  return one_shot<void>(to, c, [&](SftpSession& s) { return s.create_dir(path); });
}

TextResult<ShortListing> list_sftp_directory_ext(const Target& to, const Credentials& c, const std::string& path) {
  return one_shot<ShortListing>(to, c, [&](SftpSession& s) -> TextResult<ShortListing> {
    auto listed = s.list_dir(path);
    if (!listed) return fail(listed.error());
    ShortListing out;
    out.dirs.reserve(listed->dirs.size());
    for (auto& d : listed->dirs) out.dirs.push_back({std::move(d.name), std::move(d.modified)});
    out.files.reserve(listed->files.size());
    for (auto& f : listed->files) out.files.push_back({std::move(f.name), f.size, std::move(f.modified)});
    return out;
  });
}

TextResult<ShortListing> list_sftp_directory(const Target& to, const std::string& user,
                                             const std::optional<std::string>& password, const std::string& path) {
  return list_sftp_directory_ext(to, password_only(user, password), path);
}

TextResult<std::uint64_t> start_sftp_download_ext(const Target& to, const Credentials& c, const std::string& path,
                                                  SftpSession::Sink sink, const PumpStarter& start_pump,
                                                  const TimeLimits& limits, const ParallelReads& parallel) {
  auto session = connect_sftp(to, c, limits);
  if (!session) return fail(session.error());
  auto st = session->stat(path);
  if (!st) return fail("SFTP Stat: " + st.error());
  const auto size = st->size.value_or(0);
  auto owned = std::make_shared<SftpSession>(std::move(*session));
  const bool striped = parallel.streams > 0 && parallel.stripe > 0 && size >= parallel.from;
  start_pump([owned = std::move(owned), path, sink = std::move(sink), striped, size, parallel, start_pump,
              connect = connector(to, c, limits)]() mutable {
    // The last message (end or failure) waits until the file and the connection are closed: once the
    // reader has it, nothing of this transfer may still be running (the process may be ending).
    std::optional<SftpSession::Message> last;
    const SftpSession::Sink hold_last = [&](SftpSession::Message m) {
      if (!m.failure && !m.data.empty()) return sink(std::move(m));
      last = std::move(m);
      return true;
    };
    if (striped)
      pump_in_stripes(*owned, connect, path, size, parallel, hold_last, start_pump);
    else
      owned->pump(path, hold_last);
    owned.reset();
    if (last) (void)sink(std::move(*last));
  });
  return size;
}

TextResult<std::uint64_t> start_sftp_download(const Target& to, const std::string& user,
                                              const std::optional<std::string>& password, const std::string& path,
                                              SftpSession::Sink sink, const PumpStarter& start_pump) {
  return start_sftp_download_ext(to, password_only(user, password), path, std::move(sink), start_pump);
}

TextResult<> upload_sftp_file(const Target& to, const Credentials& c, const std::string& remote_path,
                              const std::string& local_path, const TimeLimits& limits) {
  auto session = connect_sftp(to, c, limits);
  if (!session) return fail(session.error());
  auto source = fs_local::UploadSource::open(local_path);
  if (!source) return fail(source.error());
  remote::FilePieces pieces(std::move(*source), kBlockSize * 4);
  std::vector<std::string> unreachable;  // a one-shot connection has no later session to remove them
  auto stored = store_sftp_file(*session, remote_path, std::ref(pieces), std::nullopt, unreachable);
  if (!pieces.failure.empty()) return fail(std::move(pieces.failure));
  return stored;
}

TextResult<std::string> read_sftp_range(const Target& to, const Credentials& c, const std::string& path,
                                        std::uint64_t offset, std::uint64_t length, const TimeLimits& limits) {
  auto session = connect_sftp(to, c, limits);
  if (!session) return fail(session.error());
  return session->read_range(path, offset, length);
}

}  // namespace zandrel_functions::fs_sftp
