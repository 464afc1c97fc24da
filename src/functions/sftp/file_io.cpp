// File contents: writers and readers on open handles, ranged reads and the download pump.
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "common/runtime.hpp"
#include "functions/sftp/session_parts.hpp"

namespace zandrel_functions::fs_sftp {

using namespace detail;

// A file that grows while it is read answers a request short and the next ones at other offsets than the
// library expects: those requests are dropped (a seek) and the read goes on from where it is, once per stall.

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
      if (!piece) return fail(remote::kSourceFailed);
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
  const auto reached_path = reach(*this, parts_->sftp, parts_->watch, raw, true);
  if (!reached_path) return fail(reached_path.error());
  const auto& path = *reached_path;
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

TextResult<std::size_t> SftpSession::Reader::read_at(std::uint64_t offset, std::span<char> out, bool read_on) {
  if (offset != at_) {
    libssh2_sftp_seek64(handle_, offset);
    at_ = offset;
  }
  std::size_t got = 0;
  bool resumed = false;
  while (got < out.size()) {
    const auto left = out.size() - got;
    const auto want =
        read_on ? std::min(kPumpReadSize, left) : std::min({kPumpReadSize, left, std::max(left / 4, kBlockSize)});
    const auto n = libssh2_sftp_read(handle_, out.data() + got, want);
    if (n < 0) {
      if (!resumed && read_out_of_step(owner_->parts_->session)) {
        resumed = true;
        libssh2_sftp_seek64(handle_, at_);
        continue;
      }
      return fail(owner_->error_text());
    }
    if (n == 0) break;
    resumed = false;
    got += static_cast<std::size_t>(n);
    at_ += static_cast<std::uint64_t>(n);
    owner_->parts_->watch.credit_data(static_cast<std::uint64_t>(n));
  }
  return got;
}

TextResult<SftpSession::Reader> SftpSession::open_for_read(const std::string& raw) {
  const auto reached_path = reach(*this, parts_->sftp, parts_->watch, raw, true);
  if (!reached_path) return fail(reached_path.error());
  const auto& path = *reached_path;
  auto* h = libssh2_sftp_open_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_FXF_READ, 0644,
                                 LIBSSH2_SFTP_OPENFILE);
  if (!h) return fail(error_text());
  answered();
  return Reader(this, h);
}

TextResult<SftpSession::Writer> SftpSession::create_exclusive(const std::string& raw, std::uint32_t mode) {
  const auto reached_path = reach(*this, parts_->sftp, parts_->watch, raw, false);
  if (!reached_path) return fail(reached_path.error());
  const auto& path = *reached_path;
  auto* h = libssh2_sftp_open_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()),
                                 LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, mode, LIBSSH2_SFTP_OPENFILE);
  if (!h) return fail(error_text());
  answered();
  Writer w(this, h);
  // The server's umask narrows the bits of a new file: set them as they were on the file replaced. Best
  // effort: some servers refuse FSETSTAT, and the write itself goes on.
  LIBSSH2_SFTP_ATTRIBUTES a{};
  a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  a.permissions = mode;
  if (libssh2_sftp_fstat_ex(h, &a, 1) != 0) {
    auto said = error_text();  // tells a refusal from a lost connection
    if (connection_failed()) return fail(std::move(said));
  } else {
    answered();
  }
  return w;
}

TextResult<> SftpSession::write_file(const std::string& path, std::string_view data) {
  auto w = open_for_write(path);
  if (!w) return fail(w.error());
  if (auto written = w->write_all(data); !written) return written;
  return w->close();
}

TextResult<std::string> SftpSession::read_range(const std::string& raw, std::uint64_t offset, std::uint64_t length) {
  const auto reached_path = reach(*this, parts_->sftp, parts_->watch, raw, true);
  if (!reached_path) return fail(std::string("SFTP Open Error: ") + reached_path.error());
  const auto& path = *reached_path;
  auto* h = libssh2_sftp_open_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_FXF_READ, 0644,
                                 LIBSSH2_SFTP_OPENFILE);
  if (!h) return fail("SFTP Open Error: " + error_text());
  libssh2_sftp_seek64(h, offset);
  std::string out;
  // Large reads let the library keep many requests in flight.
  constexpr std::size_t kStep = 1 << 20;
  bool resumed = false;
  while (out.size() < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, length - out.size()));
    const auto old = out.size();
    out.resize(old + want);
    const auto n = libssh2_sftp_read(h, out.data() + old, want);
    if (n < 0) {
      out.resize(old);
      if (!resumed && read_out_of_step(parts_->session)) {
        resumed = true;
        libssh2_sftp_seek64(h, offset + out.size());
        continue;
      }
      auto text = error_text();
      libssh2_sftp_close_handle(h);
      return fail(std::move(text));
    }
    resumed = false;
    parts_->watch.credit_data(static_cast<std::uint64_t>(n));
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  libssh2_sftp_close_handle(h);
  return out;
}

void SftpSession::pump(const std::string& raw, const Sink& sink) {
  const auto reached = reach(*this, parts_->sftp, parts_->watch, raw, true);
  if (!reached) {
    sink({{}, "SFTP Open Error: " + reached.error()});
    return;
  }
  const auto& path = *reached;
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
  bool resumed = false;
  std::uint64_t position = 0;
  while (going) {
    const auto n = libssh2_sftp_read(h, buffer.data(), buffer.size());
    if (n < 0) {
      if (!resumed && read_out_of_step(parts_->session)) {
        resumed = true;
        libssh2_sftp_seek64(h, position);
        continue;
      }
      sink({{}, error_text()});
      break;
    }
    resumed = false;
    position += static_cast<std::uint64_t>(n);
    parts_->watch.credit_data(static_cast<std::uint64_t>(n));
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

}  // namespace zandrel_functions::fs_sftp
