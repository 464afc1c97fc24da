#pragma once
// What the files of the SFTP client share: the session's own state and the small helpers every operation
// uses. Included by the client's .cpp files alone.
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "functions/sftp/fs_sftp.hpp"

namespace zandrel_functions::fs_sftp::detail {

inline TextResult<> ok() { return {}; }
inline common::Unexpected<std::string> fail(std::string text) { return common::err(std::move(text)); }

inline constexpr unsigned long kDirMask = LIBSSH2_SFTP_S_IFMT;
inline constexpr unsigned long kDirBits = LIBSSH2_SFTP_S_IFDIR;

inline bool is_dir_attrs(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (a.permissions & kDirMask) == kDirBits;
}

// Server paths use "/" alone: a "\" is part of a name (a listed "a\b" is that entry, never "b" in "a").
inline const std::string& server_path(const std::string& path) { return path; }

inline constexpr const char* kZeroByte = "[Session(-34)] path provided contains a 0 byte";

inline bool has_zero(const std::string& path) { return path.find('\0') != std::string::npos; }

inline std::string join_child(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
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

  ~Parts() {
    // Closing the channel waits for the server's answer: a connection that failed is cut first, so
    // the library finds it closed at once instead of waiting out the limit again.
    if (broken && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (sftp) libssh2_sftp_shutdown(sftp);
    if (session) libssh2_session_free(session);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace zandrel_functions::fs_sftp
