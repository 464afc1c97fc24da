// The known-hosts file: which key a server must show, and recording the key of a new one.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "functions/sftp/session_parts.hpp"
#include "platform/dirs.hpp"

namespace zandrel_functions::fs_sftp {

using namespace detail;

std::string known_hosts_path() {
  const auto home = platform::home_dir();
  return (home ? *home : std::string(".")) + "/.ssh/known_hosts";
}

namespace {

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

}  // namespace zandrel_functions::fs_sftp
