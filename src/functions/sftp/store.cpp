// Storing a file: written beside the old one and renamed over it once whole.
#include "functions/sftp/session_parts.hpp"

namespace zandrel_functions::fs_sftp {

using namespace detail;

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

// A new file is written under a temporary name too, and renamed (which never replaces a file) once
// whole: a write cut off, its connection stopped or lost, leaves no part of it under the real name.
TextResult<> store_new_file(SftpSession& s, const std::string& path, const remote::PieceSource& source,
                            std::optional<std::uint32_t> mode, std::vector<std::string>& leftovers) {
  const std::string temp = remote::temporary_beside(path);
  auto w = s.open_for_write(temp);
  if (!w) {
    if (s.connection_failed()) leftovers.push_back(temp);
    return fail(w.error());
  }
  if (auto written = send_and_close(*w, source); !written) {
    drop_temporary(s, temp, leftovers);
    return written;
  }
  if (mode) (void)s.set_permissions(temp, *mode);
  if (auto placed = s.rename(temp, path); !placed) {
    drop_temporary(s, temp, leftovers);
    return placed;
  }
  return ok();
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
  if (!found) return store_new_file(s, path, source, mode, leftovers);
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
    // A folder or device (the server itself answers for it), or a link that names nothing: written under
    // its name.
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

}  // namespace zandrel_functions::fs_sftp
