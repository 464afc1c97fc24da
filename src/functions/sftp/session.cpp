// The session's state and its requests on paths: listing, stat, create, rename, remove, permissions.
#include <ctime>

#include "common/text.hpp"
#include "functions/sftp/session_parts.hpp"

namespace zandrel_functions::fs_sftp {

using namespace detail;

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

std::string modified_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return {};
  if (tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return {};
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string detail::error_of(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
  if (sftp && libssh2_session_last_errno(session) == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    const auto status = libssh2_sftp_last_error(sftp);
    return "[SFTP(" + std::to_string(status) + ")] " + std::string(sftp_status_message(status));
  }
  return session_error_text(session);
}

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

}  // namespace zandrel_functions::fs_sftp
