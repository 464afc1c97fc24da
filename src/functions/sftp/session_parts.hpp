#pragma once
// What the files of the SFTP client share: the session's own state and the small helpers every operation
// uses. Included by the client's .cpp files alone.
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "functions/sftp/fs_sftp.hpp"

namespace zandrel_functions::fs_sftp::detail {

inline TextResult<> ok() { return {}; }
inline common::Unexpected<std::string> fail(std::string text) { return common::err(std::move(text)); }

inline constexpr unsigned long kDirMask = LIBSSH2_SFTP_S_IFMT;
// SFTP statuses: no such file, no such path.
inline constexpr unsigned long kFxNoSuchFile = 2;
inline constexpr unsigned long kFxNoSuchPath = 10;
inline constexpr unsigned long kDirBits = LIBSSH2_SFTP_S_IFDIR;

inline bool is_dir_attrs(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (a.permissions & kDirMask) == kDirBits;
}

inline constexpr const char* kZeroByte = "[Session(-34)] path provided contains a 0 byte";

inline bool has_zero(const std::string& path) { return path.find('\0') != std::string::npos; }

inline std::string join_child(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The library's words for a read answered with more bytes than asked, and for an answer at another
// offset than the next one expected (a file that grew while requests were in flight).
inline constexpr std::string_view kReadTooBig = "FXP_READ response too big";
inline constexpr std::string_view kReadOutOfStep = "Read Packet At Unexpected Offset";

// Whether the session's last failure is an answer at an unexpected offset.
inline bool read_out_of_step(LIBSSH2_SESSION* session) {
  char* msg = nullptr;
  int len = 0;
  if (libssh2_session_last_error(session, &msg, &len, 0) != LIBSSH2_ERROR_SFTP_PROTOCOL || !msg || len <= 0)
    return false;
  return std::string_view(msg, static_cast<std::size_t>(len)) == kReadOutOfStep;
}

// A path as the server knows it. Only "/" separates: a "\\" is part of a name (a listed "a\\b" is that
// entry, never "b" in "a"). A segment holding U+FFFD may be the lossy form of a listed name that is
// not UTF-8: its folder is listed and the one raw name shown that way taken; a form that more than one
// entry shows as is refused (`refusal`), and a form no entry shows stays as it is. `whole` false leaves the
// last segment as given (a new name). `library_failed`: the listing failed in the library. `reach` also
// refuses a path holding a zero byte (kZeroByte), which the library would cut there.
struct Reached {
  std::string path;
  std::optional<std::string> refusal;
  bool library_failed = false;
};
Reached reach_raw(LIBSSH2_SFTP* sftp, SocketWatch& watch, const std::string& path, bool whole);

template <class Session>
TextResult<std::string> reach(Session& session, LIBSSH2_SFTP* sftp, SocketWatch& watch, const std::string& path,
                              bool whole) {
  auto r = reach_raw(sftp, watch, path, whole);
  if (r.library_failed) return fail(session.error_text());
  if (r.refusal) return fail(std::move(*r.refusal));
  if (has_zero(r.path)) return fail(kZeroByte);
  return std::move(r.path);
}

// One record of a folder whose name is an entry (`listed_name`), with its attributes.
using EachRecord = std::function<TextResult<>(std::string_view name, LIBSSH2_SFTP_ATTRIBUTES& attrs)>;

// How reading a folder's records ended: all read, the library failed (its error text tells why), past the
// listing bounds (`text`: the rest of an endless listing is not read, so the connection goes with it), or
// `each` failed (`text`).
struct FolderRead {
  enum class End { whole, library_failed, too_large, stopped };
  End end = End::whole;
  std::string text;
};

// Reads the records of the open folder `dir`, each credited to `watch` and counted against the listing
// bounds, and hands `each` those that name entries. The caller closes `dir`.
FolderRead read_folder(LIBSSH2_SFTP_HANDLE* dir, SocketWatch& watch, const EachRecord& each);

// The two paths of a rename, each reached as `reach` does.
template <class Session>
TextResult<std::pair<std::string, std::string>> reach_both(Session& session, LIBSSH2_SFTP* sftp, SocketWatch& watch,
                                                           const std::string& from, const std::string& to) {
  auto reached_from = reach(session, sftp, watch, from, true);
  if (!reached_from) return fail(std::move(reached_from).error());
  auto reached_to = reach(session, sftp, watch, to, true);
  if (!reached_to) return fail(std::move(reached_to).error());
  return std::pair{std::move(*reached_from), std::move(*reached_to)};
}

// "[SFTP(n)] message" when the server answered with a status, else the session's own error text.
std::string error_of(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp);

}  // namespace zandrel_functions::fs_sftp::detail

namespace zandrel_functions::fs_sftp {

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
  SocketWatch watch;

  ~Parts() {
    // Closing the channel waits for the server's answer: a connection that failed is cut first, so
    // the library finds it closed at once instead of waiting out the limit again.
    if (broken && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (sftp) libssh2_sftp_shutdown(sftp);
    // A session that still answers is told it ends, so the server frees its place at once.
    if (session && !broken) libssh2_session_disconnect(session, "");
    if (session) libssh2_session_free(session);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace zandrel_functions::fs_sftp
