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

namespace zandrel_functions::fs_ftp {

// A silent server must never hold a thread for ever: connecting is limited per address, and every
// control reply and every data read or write must make progress within `io`.
struct TimeLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds io{60000};
};
// Process-wide; `io` can be lowered with VARNOLT_FTP_TIMEOUT_MS (tests of a hung server).
TimeLimits time_limits();
void set_time_limits(TimeLimits limits);

inline constexpr const char* kDataAlreadyOpen = "Data connection is already open";

// A TCP socket whose every wait is bounded by the time limits.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();

  // Tries every address "{host}:{port}" resolves to, in turn.
  static FtpResult<Socket> connect(const std::string& host, std::uint16_t port);
  // Straight to a numeric address (the data connection).
  // `receive_buffer` > 0 sets the socket's receive buffer before connecting (bytes).
  static FtpResult<Socket> connect_addr(const void* sockaddr, unsigned len, int receive_buffer = 0);

  // 0 at the end of the stream.
  FtpResult<std::size_t> read_some(char* buf, std::size_t len);
  // As read_some, filling `bufs` in order (each to its size): one receive for many chunks, no copy.
  FtpResult<std::size_t> read_some_into(std::span<std::string> bufs);
  FtpResult<void> write_all(std::string_view data);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

 private:
  FtpResult<std::size_t> read_vector(iovec* vec, std::size_t count);
  int fd_ = -1;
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
  FtpResult<std::size_t> read_some(char* buf, std::size_t len) { return data_.read_some(buf, len); }
  FtpResult<std::size_t> read_some_into(std::span<std::string> bufs) { return data_.read_some_into(bufs); }
  // Closes the data connection and takes the closing reply: success only on 226 or 250.
  FtpResult<void> finish();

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
  FtpSession& operator=(FtpSession&&) noexcept = default;
  FtpSession(const FtpSession&) = delete;

  // Greeting 220, USER, PASS on 331; 230 logs in. Then TYPE I, so no transfer rewrites line ends.
  static FtpResult<FtpSession> connect(const std::string& host, std::uint16_t port, const std::string& user,
                                       const std::string& password);

  bool is_alive();  // PWD
  // The control connection's socket.
  int socket() const { return ctl_.fd(); }
  // Whether the control connection failed (closed, reset, timed out, no reply), and how many replies
  // the server has given on it: a cached operation is tried again only when the first is true and the
  // second did not move.
  bool connection_failed() const { return broken_; }
  std::uint64_t replies() const { return answered_; }
  // CWD to the path ("" and "/" give "/"), then LIST without argument.
  FtpResult<FtpListing> list_dir(const std::string& path);
  FtpResult<void> create_dir(const std::string& path);
  FtpResult<void> rename(const std::string& from, const std::string& to);
  FtpResult<void> delete_entry(const std::string& path);
  FtpResult<void> write_file(const std::string& path, const ByteReader& reader);

  // The single commands the operations above and the cached operations are built from.
  FtpResult<std::string> pwd();
  FtpResult<void> cwd(const std::string& path);
  FtpResult<void> dele(const std::string& path);
  FtpResult<void> rmd(const std::string& path);
  FtpResult<std::uint64_t> size(const std::string& path);
  FtpResult<std::string> list_raw();
  // REST (when offset > 0) and RETR on a passive data connection.
  FtpResult<DataReader> retr(const std::string& path, std::uint64_t offset = 0);
  void quit();  // outcome ignored

 private:
  friend class DataReader;
  explicit FtpSession(Socket s) : ctl_(std::move(s)) {}
  // A reply past the bounds drops the connection: what follows on it can no longer be told apart.
  FtpResult<FtpReply> read_reply();
  // Sends the command and reads the reply; a code outside `accepted` is "Invalid response: ...".
  FtpResult<FtpReply> command(std::string_view cmd, std::string_view arg, std::initializer_list<int> accepted);
  FtpResult<Socket> open_passive();
  // A data command: passive connection, the command, and its 1xx preliminary reply.
  FtpResult<Socket> start_transfer(std::string_view cmd, std::string_view arg);
  FtpResult<void> end_transfer();

  Socket ctl_;
  ReplyReader replies_;
  bool data_open_ = false;
  bool broken_ = false;
  std::uint64_t answered_ = 0;
};

// CR, LF and NUL would end the command early and start another one on the server.
FtpResult<void> check_path(std::string_view path);

}  // namespace zandrel_functions::fs_ftp
