#pragma once
// One logged-in control connection to a plain FTP server (no TLS), passive data connections, and every
// failure as a display text. Blocking: call it on blocking-pool threads only.
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "functions/ftp/ftp_listing.hpp"
#include "functions/ftp/ftp_reply.hpp"
#include "functions/remote/leftovers.hpp"
#include "functions/remote/writes.hpp"

namespace zandrel_functions::fs_ftp {

// A silent server must never hold a thread for ever: connecting is limited per address, and every
// control reply and every data read or write must make progress within `io`.
struct TimeLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds io{60000};
};

inline constexpr const char* kDataAlreadyOpen = "Data connection is already open";
inline constexpr const char* kOwnServerData =
    "Connection error: the server named this program's own port for its data connection; it was not connected";

// A TCP socket whose every wait is bounded by the time limits.
class Socket {
 public:
  Socket() = default;
  Socket(int fd, std::chrono::milliseconds io) : fd_(fd), io_(io) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_), io_(o.io_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();

  // Tries every address "{host}:{port}" resolves to, in turn.
  static TextResult<Socket> connect(const std::string& host, std::uint16_t port, const TimeLimits& limits);
  // Straight to a numeric address (the data connection).
  // `receive_buffer` > 0 sets the socket's receive buffer before connecting (bytes).
  static TextResult<Socket> connect_addr(const void* sockaddr, unsigned len, const TimeLimits& limits,
                                         int receive_buffer = 0);

  // 0 at the end of the stream.
  TextResult<std::size_t> read_some(char* buf, std::size_t len);
  // As read_some, filling `bufs` in order (each to its size): one receive for many chunks, no copy.
  TextResult<std::size_t> read_some_into(std::span<std::string> bufs);
  TextResult<void> write_all(std::string_view data);
  bool is_open() const { return fd_ >= 0; }
  // Whether a wait ran out of time: the peer went silent.
  bool timed_out() const { return timed_out_; }
  int fd() const { return fd_; }
  void close();

 private:
  TextResult<std::size_t> read_vector(iovec* vec, std::size_t count);
  // Waits for `events` within the limit; the failure text when it cannot.
  TextResult<void> wait(short events, std::chrono::milliseconds limit);
  int fd_ = -1;
  std::chrono::milliseconds io_{60000};
  bool timed_out_ = false;
};

// "Invalid response: [{code}] {text}".
std::string invalid_response(const FtpReply& reply);

// The bytes for a file's STOR: fills `buf` and returns the count; 0 at the end.
using ByteReader = std::function<std::size_t(char* buf, std::size_t len)>;

class FtpSession;

// An open passive data connection of a RETR; finishing it reads the server's closing reply.
class DataReader {
 public:
  DataReader(DataReader&&) noexcept;
  DataReader& operator=(DataReader&&) = delete;
  ~DataReader();
  TextResult<std::size_t> read_some(char* buf, std::size_t len) { return data_.read_some(buf, len); }
  TextResult<std::size_t> read_some_into(std::span<std::string> bufs) { return data_.read_some_into(bufs); }
  // Whether a read waited out the time limit (the server went silent).
  bool timed_out() const { return data_.timed_out(); }
  // Closes the data connection and takes the closing reply: success only on 226 or 250.
  TextResult<void> finish();
  // Enough was read: closes the data connection and sends ABOR, so the server stops sending the rest, and
  // takes every reply that ends, until the session is ready for its next command.
  TextResult<void> abort();

 private:
  friend class FtpSession;
  DataReader(FtpSession& s, Socket data) : session_(&s), data_(std::move(data)) {}
  FtpSession* session_;
  Socket data_;
  bool finished_ = false;
};

class FtpSession {
 public:
  FtpSession(FtpSession&&) noexcept = default;
  FtpSession& operator=(FtpSession&&) noexcept;
  FtpSession(const FtpSession&) = delete;
  // A session that still answers is ended with QUIT, sent without waiting for the reply: the server frees
  // its place at once (some allow only a few logins).
  ~FtpSession();

  // Greeting 220, USER, PASS on 331; 230 logs in. Then TYPE I, so no transfer rewrites line ends.
  static TextResult<FtpSession> connect(const std::string& host, std::uint16_t port, const std::string& user,
                                        const std::string& password, const TimeLimits& limits = {});

  bool is_alive();  // PWD
  // PWD's failure text; nothing when it answers.
  std::optional<std::string> probe();
  // The control connection's socket.
  int socket() const { return ctl_.fd(); }
  // Whether the control connection failed (closed, reset, timed out, no reply), and how many replies
  // the server has given on it: a cached operation is tried again only when the first is true and the
  // second did not move.
  bool connection_failed() const { return broken_; }
  // Whether the server went silent: a reply or a transfer waited out the time limit. Nothing more is
  // asked of such a connection; it is closed.
  bool stalled() const { return stalled_; }
  std::uint64_t replies() const { return answered_; }
  // The code of the last reply read (0 before any).
  int last_code() const { return last_code_; }
  // DELE of a name this program made: true once it is gone (a refused DELE of a name SIZE cannot find
  // either counts as gone).
  bool remove_made(const std::string& path);
  // How the leftovers of earlier writes are cleaned on this session: an aside goes back only onto a name
  // SIZE does not find.
  remote::CleanSteps cleaning();
  // CWD to the path ("" and "/" give "/"), then LIST without argument.
  TextResult<FtpListing> list_dir(const std::string& path);
  TextResult<void> create_dir(const std::string& path);
  TextResult<void> rename(const std::string& from, const std::string& to);
  TextResult<void> delete_entry(const std::string& path);
  TextResult<void> write_file(const std::string& path, const ByteReader& reader);
  // STOR of the source's pieces; success only once the server's closing reply confirms the whole file.
  // `started` tells whether the server began taking it (from then on the entry may exist). A failed
  // source ends the transfer early; the caller removes what was stored.
  TextResult<void> write_from(const std::string& path, const remote::PieceSource& source, bool& started);

  // The single commands the operations above and the cached operations are built from.
  TextResult<std::string> pwd();
  TextResult<void> cwd(const std::string& path);
  TextResult<void> dele(const std::string& path);
  TextResult<void> rmd(const std::string& path);
  TextResult<std::uint64_t> size(const std::string& path);
  // MDTM: the file's modification time in seconds since 1970 (the reply is UTC).
  TextResult<std::int64_t> mdtm(const std::string& path);
  // LIST -a of the current folder, so names starting with "." show (many servers list them only then);
  // plain LIST where the server refuses the option. Decided once per session.
  TextResult<std::string> list_raw();
  // Whether the server, asked about `path` alone, lists exactly its last name, at a cost that does not grow
  // with the folder: MLST where FEAT offers it (the name the server reports back), else LIST of that one path
  // (a file's, with no character a server could read as a pattern). `not_asked` where neither applies.
  enum class Alone { shown, not_shown, not_asked };
  TextResult<Alone> listed_alone(const std::string& path, bool folder);
  // A name not shown alone was in its folder's listing after all: this session asks only listings from now on.
  void distrust_listed_alone() { alone_ = AloneBy::nothing; }
  // REST (when offset > 0) and RETR on a passive data connection.
  TextResult<DataReader> retr(const std::string& path, std::uint64_t offset = 0);
  void quit();  // outcome ignored

 private:
  friend class DataReader;
  FtpSession(Socket s, const TimeLimits& limits) : ctl_(std::move(s)), limits_(limits) {}
  // A reply past the bounds drops the connection: what follows on it can no longer be told apart.
  TextResult<FtpReply> read_reply();
  // Sends the command and reads the reply; a code outside `accepted` is "Invalid response: ...".
  TextResult<FtpReply> command(std::string_view cmd, std::string_view arg, std::initializer_list<int> accepted);
  TextResult<Socket> open_passive();
  // The control connection is of no more use (a reply past the bounds, a silent server): closed.
  void drop_control(bool silent);
  // A data command: passive connection, the command, and its 1xx preliminary reply.
  TextResult<Socket> start_transfer(std::string_view cmd, std::string_view arg);
  TextResult<void> end_transfer();
  // One LIST with `arg`, its lines within the listing bounds.
  TextResult<std::string> list_with(std::string_view arg);
  // Sends QUIT when the control connection may still take it, without waiting.
  void say_goodbye();

  Socket ctl_;
  ReplyReader replies_;
  TimeLimits limits_;
  bool data_open_ = false;
  // Whether LIST takes "-a" on this server: not known yet, yes, or no.
  enum class ListAll { unknown, yes, no } list_all_ = ListAll::unknown;
  // How one name is listed alone on this server: not known yet (FEAT not asked), MLST, LIST of the path,
  // or not at all.
  enum class AloneBy { unknown, mlst, list, nothing } alone_ = AloneBy::unknown;
  bool broken_ = false;
  bool stalled_ = false;
  std::uint64_t answered_ = 0;
  int last_code_ = 0;
};

// CR, LF and NUL would end the command early and start another one on the server.
TextResult<void> check_path(std::string_view path);

}  // namespace zandrel_functions::fs_ftp
