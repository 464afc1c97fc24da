#pragma once
// The SFTP client over libssh2: connection, host-key check, one session with its SFTP channel, and the
// operations the SFTP provider runs on blocking-pool threads. Every failure is returned as a text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "functions/remote/cached_session.hpp"
#include "functions/remote/writes.hpp"
#include "platform/time.hpp"

struct _LIBSSH2_SESSION;
struct _LIBSSH2_SFTP;
struct _LIBSSH2_SFTP_HANDLE;

namespace zandrel_functions::fs_sftp {

using common::TextResult;

// Time limits: connecting and handshaking, and any SFTP exchange that makes no progress.
struct TimeLimits {
  int connect_ms = 10'000;
  int stall_ms = 60'000;
};
inline constexpr std::size_t kBlockSize = 16384;
// The bytes a write keeps in flight: requests go out while earlier ones wait for their answers, as a
// read keeps its requests going (OpenSSH's own client keeps 64 requests of 32 KiB).
inline constexpr std::size_t kWriteWindow = 2 << 20;
// One library read of the download pump: large enough to keep the window of requests full.
inline constexpr std::size_t kPumpReadSize = 1 << 20;

// Once per process, before any thread uses libssh2 (main calls it first; later calls do nothing).
void init_library();

// The message of an SFTP status code ("no such file" for 2, "unknown error" outside the table).
std::string_view sftp_status_message(unsigned long status);

// "~" and "~/rest" under the home folder; anything else unchanged.
std::string expand_key_path(const std::string& path);

// Where a server's key is looked up and recorded: its real name and port, also behind a tunnel.
struct HostKeyName {
  std::string host;
  std::uint16_t port = 22;
};

// The known-hosts file: ~/.ssh/known_hosts (the ssh client of the terminal is pointed at it too).
std::string known_hosts_path();

// A TCP connection to `host`:`port` within `connect_ms` for each resolved address, in turn. Fails with
// the OS error text of the last attempt (or the resolver's text).
// With `bound`, an IPv4 socket is bound to 127.0.0.1 first and its port handed to `bound` before it connects.
TextResult<int> tcp_connect(const std::string& host, std::uint16_t port, int connect_ms,
                            const std::function<void(std::uint16_t)>& bound = {});

// After the handshake: looks the server's key up under `name`. A key recorded for the host passes; an
// unknown host is recorded (trust on first use); any other key, of whatever type, fails with a text naming
// host and key type.
TextResult<> check_host_key(_LIBSSH2_SESSION* session, const HostKeyName& name);

// Before the handshake: the host key algorithms of the kinds recorded for `name` go first, so a server
// with keys of several kinds shows the one that is known.
void prefer_known_host_keys(_LIBSSH2_SESSION* session, const HostKeyName& name);

// Whether the known-hosts file holds any key for `name`.
bool host_key_recorded(const HostKeyName& name);

// "[Session(n)] message" from the session's last error.
std::string session_error_text(_LIBSSH2_SESSION* session);

// The key-auth failure text, with a hint when the key is of a type this build cannot sign with.
std::string key_auth_failure(const std::string& prefix, _LIBSSH2_SESSION* session, const std::string& key_file);

// Connection settings of one login; never printed (they hold the password and pass phrase).
struct Credentials {
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> key_path;
  std::optional<std::string> passphrase;
};

// What a session's socket took from its server, seen through the library's receive hook. The library
// keeps every answer it reads until it is asked for, even one to a request never made: a session whose
// bytes taken run more than kMaxUnread ahead of what its requests used is cut off. A login (handshake,
// host key, authentication) must end by `deadline`, however the server drips its bytes. `cut` says why
// the socket was cut, empty while it was not.
inline constexpr std::uint64_t kMaxUnread = std::uint64_t{16} << 20;
// What one answered request may take from the socket besides the data it carries (names, attributes,
// the SSH packet around it).
inline constexpr std::uint64_t kAnswerAllowance = 4096;
// What one listing record may take besides its names (its attributes and its share of the packet).
inline constexpr std::uint64_t kRecordAllowance = 256;
struct SocketWatch {
  std::uint64_t received = 0;
  std::uint64_t used = 0;  // grows only through the credits below, the one rule of what an answer may take
  bool bound_unread = true;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int login_ms = 0;
  std::string cut;

  // Every request path credits what it was answered with one of these.
  // An answer: a status, a handle, attributes, a path.
  void credit_answer() { used += kAnswerAllowance; }
  // The data of a read: the bytes and the packets around them (at most 64 KiB of data each).
  void credit_data(std::uint64_t bytes) { used += bytes + bytes / 64; }
  // One record of a listing: its name, its long name and its attributes.
  void credit_record(std::uint64_t name_bytes, std::uint64_t long_name_bytes) {
    used += name_bytes + long_name_bytes + kRecordAllowance;
  }
};

// A new blocking libssh2 session whose socket reads go through `watch` (which must outlive it); null when
// the library cannot make one.
_LIBSSH2_SESSION* new_watched_session(SocketWatch& watch);

// The words each failure of a login starts with: the session and the tunnel name their steps apart.
struct LoginTexts {
  std::string handshake = "SSH Handshake: ";
  std::string host_key;  // before the host key check's own text
  std::string key_auth = "SSH Key Auth failed: ";
  std::string password_auth = "SSH Password Auth failed: ";
};

// The SSH handshake on connected `fd`, the host key check under `name` and the authentication of `creds`
// (a key when it has a key path, else the password), all within `connect_ms` together.
TextResult<> log_in(_LIBSSH2_SESSION* session, int fd, SocketWatch& watch, const HostKeyName& name,
                    const Credentials& creds, int connect_ms, const LoginTexts& texts = {});

struct DirRow {
  std::string name;
  std::string modified;  // "%Y-%m-%d %H:%M:%S" in local time, empty when unknown
  std::uint32_t permissions = 0;
  std::optional<std::int64_t> mtime;  // the server's time, which `modified` shows
};
struct FileRow {
  std::string name;
  std::uint64_t size = 0;
  std::string modified;
  std::optional<std::uint32_t> permissions;
  std::optional<std::int64_t> mtime;
};
struct Listing {
  std::vector<DirRow> dirs;
  std::vector<FileRow> files;
};

// "%Y-%m-%d %H:%M:%S" of Unix seconds in local time; empty when out of range.
std::string modified_text(std::int64_t seconds);
// The same through a listing's clock, which consults the zone once per quarter hour.
std::string modified_text(std::int64_t seconds, platform::QuarterHourClock& clock);

// One TCP connection, one authenticated SSH session, one SFTP channel. Move-only; dropping it closes all.
class SftpSession {
 public:
  // Connects to `host`:`port`; the server's key is checked under `key_name` (the host and port
  // themselves when absent).
  static TextResult<SftpSession> connect(const std::string& host, std::uint16_t port, const Credentials& creds,
                                         const std::optional<HostKeyName>& key_name = std::nullopt,
                                         const TimeLimits& limits = {},
                                         const std::function<void(std::uint16_t)>& bound = {});

  SftpSession(SftpSession&&) noexcept;
  SftpSession& operator=(SftpSession&&) noexcept;
  // A session whose connection failed is cut off first: nothing waits on a server that went silent.
  ~SftpSession();

  bool is_alive();
  // A stat of "."; its failure text, nothing when it answers.
  std::optional<std::string> probe();
  // Removes a file this program made: true once it is gone (not there counts).
  bool remove_made(const std::string& path);
  // How the leftovers of earlier writes are cleaned on this session: an aside goes back only onto a name
  // lstat does not find.
  remote::CleanSteps cleaning();
  // Links are listed as what they point to (a folder link is a folder row); a link that points nowhere
  // is a file row of its own attributes.
  TextResult<Listing> list_dir(const std::string& path);
  TextResult<> create_dir(const std::string& path);
  TextResult<> rename(const std::string& from, const std::string& to);
  TextResult<> delete_entry(const std::string& path);
  TextResult<> remove_file(const std::string& path);
  TextResult<> write_file(const std::string& path, std::string_view data);
  // Stat with links followed: size and permissions when the server gives them.
  struct Stat {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions;
    std::optional<std::int64_t> modified;  // seconds since 1970
    bool is_link = false;                  // only from lstat
  };
  TextResult<Stat> stat(const std::string& path);
  // The entry itself, a link not followed.
  TextResult<Stat> lstat(const std::string& path);
  // The server's canonical form of a path (links resolved).
  TextResult<std::string> real_path(const std::string& path);
  // Renames over an existing file in one step (the server's posix-rename@openssh.com); `unsupported` is
  // set when the server has no such request.
  TextResult<> posix_rename(const std::string& from, const std::string& to, bool& unsupported);
  // The last SFTP status of a failure the server answered (0 when there was none).
  unsigned long last_status() const;
  TextResult<> set_permissions(const std::string& path, std::uint32_t mode);
  // Up to `length` bytes from `offset`.
  TextResult<std::string> read_range(const std::string& path, std::uint64_t offset, std::uint64_t length);

  // A file opened for writing (create, truncate, 0o644 when new); closed on drop, unless its connection
  // failed (a silent server is not waited for twice).
  class Writer {
   public:
    Writer(Writer&&) noexcept;
    ~Writer();
    TextResult<> write_all(std::string_view data);
    // Sends the source's pieces, keeping up to kWriteWindow bytes of write requests in flight and
    // waiting on the socket (never spinning) for their answers; fails once nothing moved for the stall
    // limit. A failed source gives remote::kSourceFailed.
    TextResult<> send(const remote::PieceSource& source);
    // Closes the handle and reports what the server said (a late write failure shows here).
    TextResult<> close();

   private:
    friend class SftpSession;
    Writer(SftpSession* owner, _LIBSSH2_SFTP_HANDLE* handle) : owner_(owner), handle_(handle) {}
    SftpSession* owner_;
    _LIBSSH2_SFTP_HANDLE* handle_;
  };
  TextResult<Writer> open_for_write(const std::string& path);

  // A file opened for reading; closed on drop, unless its connection failed.
  class Reader {
   public:
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) = delete;
    ~Reader();
    // Fills `out` from `offset` until it is full or the file ends; the count read. Reading on from where
    // the last read ended keeps the requests already in flight; the library asks up to four times a
    // call's length ahead, so calls shrink towards the end of `out` and nothing is asked past it, unless
    // `read_on`: the next read starts where this one ends, and requests may run on past `out`.
    TextResult<std::size_t> read_at(std::uint64_t offset, std::span<char> out, bool read_on = false);

   private:
    friend class SftpSession;
    Reader(SftpSession* owner, _LIBSSH2_SFTP_HANDLE* handle) : owner_(owner), handle_(handle) {}
    SftpSession* owner_;
    _LIBSSH2_SFTP_HANDLE* handle_;
    std::uint64_t at_ = 0;
  };
  TextResult<Reader> open_for_read(const std::string& path);
  // A new file that must not exist yet (exclusive create), with exactly `mode` (whatever the umask).
  TextResult<Writer> create_exclusive(const std::string& path, std::uint32_t mode);

  // Streams `path` in blocks of at most 16 KiB to `sink`, then an end (empty data) or a failure.
  struct Message {
    std::string data;
    std::optional<std::string> failure;
  };
  using Sink = std::function<bool(Message)>;  // false: the reader is gone
  void pump(const std::string& path, const Sink& sink);

  // The SSH error text of the last failure: "[Session(n)] message" or "[SFTP(n)] message".
  std::string error_text();
  int socket() const;
  // Whether the connection failed (a failure of the SSH session rather than a status the server
  // answered), and how many requests the server has answered: a cached operation is tried again only
  // when the first is true and the second did not move.
  bool connection_failed() const;
  // Whether the server went silent (an exchange waited out the stall limit).
  bool stalled() const;
  std::uint64_t replies() const;

 private:
  SftpSession() = default;
  struct Parts;
  // Counts an answered request.
  void answered();
  TextResult<> remove_dir(const std::string& path);
  TextResult<> delete_tree(const std::string& path);
  TextResult<Stat> stat_as(const std::string& path, int kind);
  void close_dir(_LIBSSH2_SFTP_HANDLE* dir);
  std::unique_ptr<Parts> parts_;
};

// The provider's cached session, shared with its blocking steps (functions/remote/cached_session.hpp).
using SessionSlot = remote::SessionSlot<SftpSession>;
using SessionSlotRef = remote::SlotRef<SftpSession>;

// Where to connect (the server, or a tunnel's loopback end) and under which name the key is checked.
struct Target {
  std::string host;
  std::uint16_t port = 22;
  HostKeyName key_name;
  // When set, the client socket is bound to loopback first and its own port told here before it
  // connects (a tunnel's listener then takes that socket alone).
  std::function<void(std::uint16_t)> bound;
  // Through a tunnel: why the jump host could not reach the real target for this connection (empty when
  // it did). The login's failure is then that one, as a direct connect would report it.
  std::function<std::string()> unreached;
};

// One new connection to `to`.
TextResult<SftpSession> connect_sftp(const Target& to, const Credentials& c, const TimeLimits& limits = {});

// Opens one new session. A cached operation asks it again for every connection it makes: a tunnel's
// loopback port is handed out for a single connection.
using Connector = remote::Connector<SftpSession>;
Connector connector(Target to, Credentials c, TimeLimits limits = {});

// Writes `path` from `source`. A file already there is replaced only once the server confirmed the
// whole new one: it is written under a temporary name beside it (created exclusively, with the old
// file's permission bits) and renamed over it in one step (posix-rename); a server without that request
// gets the old file renamed aside first and removed once the new one is in place (back under its name
// when that fails). A link is written through to the file it names. A new file is written under a
// temporary name too (0o644) and renamed, which never replaces a file, once whole. `mode`, when given, is set on the
// file at the end; the stored size is read back. A failure removes what the write stored; a name that cannot be
// cleaned then (the connection failed) is added to the account's `leftovers`.
TextResult<> store_sftp_file(SftpSession& session, const std::string& path, const remote::PieceSource& source,
                             std::optional<std::uint32_t> mode, remote::Leftovers& leftovers);

// Probe, reuse or connect, run the work, by the rules of remote::with_cached_session.
TextResult<Listing> list_sftp_directory_cached(const SessionSlotRef& slot, const Connector& connect,
                                               const std::string& path);
TextResult<> create_sftp_directory_cached(const SessionSlotRef& slot, const Connector& connect,
                                          const std::string& path);
// After a failure, `may_have_renamed` (when given) says whether the connection was lost once the request went.
TextResult<> rename_sftp_entry_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& from,
                                      const std::string& to_path, bool* may_have_renamed = nullptr);
// Each path in order, each as a cached operation of its own; the first failure ends the run and, when
// asked, names its path in `failed_path`.
TextResult<> delete_sftp_entries_cached(const SessionSlotRef& slot, const Connector& connect,
                                        const std::vector<std::string>& paths, std::string* failed_path = nullptr);
TextResult<> delete_sftp_entry_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& path);
TextResult<> write_sftp_file_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& path,
                                    std::string_view data);
TextResult<SftpSession::Stat> stat_sftp_cached(const SessionSlotRef& slot, const Connector& connect,
                                               const std::string& path);
TextResult<std::string> read_sftp_range_cached(const SessionSlotRef& slot, const Connector& connect,
                                               const std::string& path, std::uint64_t offset, std::uint64_t length);
TextResult<> set_sftp_permissions_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& path,
                                         std::uint32_t mode);

// Copies a local file to `remote_path` (created or truncated, 0o644 when new) in 16 KiB steps. A local
// file that cannot be opened fails before the server is touched. Names it could not clean join `leftovers`
// (the account's) when given.
TextResult<> upload_sftp_file(const Target& to, const Credentials& c, const std::string& remote_path,
                              const std::string& local_path, const TimeLimits& limits = {},
                              remote::Leftovers* leftovers = nullptr);

// How a large file is read: from `from` bytes on, over `streams` connections at once, `stripe` bytes at
// a time each, handed on in order. One connection's cipher runs on one core on either side, so several
// go faster; memory is at most (2 × streams + 1) stripes (`probe` stripes at the start) whatever the
// file's size. No streams: one connection whatever the size. Some servers pay dearly for each jump to
// another offset (one that reads ahead of every handle starts over): the first `probe` stripes are read
// on one connection alone and timed, then, once each helper handed on its first stripe, `trial` stripes
// over all of them; striping that is not faster stops there and the rest is read on one connection.
// Striping that passed is judged again over every `trial` stripes and stops once it is slower than one
// connection.
//
// Written at offsets (write_sftp_at_offsets) there is no order to keep: each connection claims `piece`
// bytes at a time, in order, and reads each as one run, so the server sees a handful of jumps and memory
// is one read buffer per connection; no trial is needed.
struct ParallelReads {
  std::uint64_t from = std::uint64_t{256} << 20;
  std::size_t stripe = std::size_t{1} << 20;
  unsigned streams = 4;
  unsigned probe = 4;
  unsigned trial = 16;
  std::uint64_t piece = std::uint64_t{32} << 20;
};

// Opens its own connection, stats the path and starts `start_pump` with the session (which the pump then
// owns and drops at its end); a file of at least `parallel.from` bytes is read over more connections,
// each of them started through `start_pump` too (one that cannot connect leaves its share to the others).
// The end or failure is sent once every connection of the transfer is closed. Returns the size, or
// "SFTP Stat: {}" / the connect text.
using PumpStarter = std::function<void(std::function<void()>)>;
TextResult<std::uint64_t> start_sftp_download_ext(const Target& to, const Credentials& c, const std::string& path,
                                                  SftpSession::Sink sink, const PumpStarter& start_pump,
                                                  const TimeLimits& limits = {}, const ParallelReads& parallel = {});
// The same on a reader's session of a provider (remote::take_reader: an idle one of `readers`, else a new one
// through `connect`, which the stripes' helpers use too), given back there once the file came whole.
TextResult<std::uint64_t> start_sftp_download_ext(const SessionSlotRef& readers, const Connector& connect,
                                                  const std::string& path, SftpSession::Sink sink,
                                                  const PumpStarter& start_pump, const ParallelReads& parallel = {});

// Puts `bytes` at `offset` of the target; 0, or an errno that ends the transfer. Called from several
// threads at once.
using OffsetWriter = std::function<int(std::uint64_t offset, std::string_view bytes)>;

// The same download written through `write` at the bytes' offsets, on the calling thread, its helper
// connections started through `start_pump`: no order is kept, so a large file is read in a few long runs
// over several connections at once. Bytes past the size found at the start follow it, as in order. A
// helper that cannot connect or open leaves its pieces to the others; any other failure (a run that came
// back short: kChangedWhileRead; a failure of `write`) ends the transfer. Returns the count written once
// every connection of the transfer is closed.
TextResult<std::uint64_t> write_sftp_at_offsets(const Target& to, const Credentials& c, const std::string& path,
                                                const OffsetWriter& write, const PumpStarter& start_pump,
                                                const TimeLimits& limits = {}, const ParallelReads& parallel = {});
// The same on a reader's session of a provider, as start_sftp_download_ext takes it.
TextResult<std::uint64_t> write_sftp_at_offsets(const SessionSlotRef& readers, const Connector& connect,
                                                const std::string& path, const OffsetWriter& write,
                                                const PumpStarter& start_pump, const ParallelReads& parallel = {});

// With a password only (no key).
TextResult<std::uint64_t> start_sftp_download(const Target& to, const std::string& user,
                                              const std::optional<std::string>& password, const std::string& path,
                                              SftpSession::Sink sink, const PumpStarter& start_pump);

// A slice of a file on a connection of its own.
TextResult<std::string> read_sftp_range(const Target& to, const Credentials& c, const std::string& path,
                                        std::uint64_t offset, std::uint64_t length, const TimeLimits& limits = {});

}  // namespace zandrel_functions::fs_sftp
