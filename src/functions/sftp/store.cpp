// Storing a file: written beside the old one and renamed over it once whole.
#include "functions/remote/store.hpp"
#include "functions/sftp/session_parts.hpp"

namespace zandrel_functions::fs_sftp {

using namespace detail;

namespace {

constexpr unsigned long kFxFileAlreadyExists = 11;
constexpr std::uint32_t kRegular = LIBSSH2_SFTP_S_IFREG;

// Sends the source through `w` and closes it: the server may report a failed write only at the close.
TextResult<> send_and_close(SftpSession::Writer& w, const remote::PieceSource& source) {
  if (auto sent = w.send(source); !sent) return sent;
  return w.close();
}

// The steps of a write through a temporary on this session. A new file is written under a temporary name
// too, and renamed (which never replaces a file) once whole: a write cut off, its connection stopped or
// lost, leaves no part of it under the real name. A file that is there is created exclusively with its
// permission bits (`bits`) and replaced by a POSIX rename where the server has one.
remote::StoreSteps steps_of(SftpSession& s, std::optional<std::uint32_t> mode, std::optional<std::uint32_t> bits) {
  remote::StoreSteps steps;
  steps.write = [&s, mode, bits](const remote::PieceSource& source, const std::string& temp,
                                 bool& may_remain) -> TextResult<> {
    auto w = bits ? s.create_exclusive(temp, *bits) : s.open_for_write(temp);
    if (!w) {
      may_remain = s.connection_failed();
      return fail(w.error());
    }
    if (auto written = send_and_close(*w, source); !written) return written;
    if (mode) (void)s.set_permissions(temp, *mode);
    return ok();
  };
  // A name taken already (by chance) gets another.
  steps.name_taken = [&s, bits] { return bits && !s.connection_failed() && s.last_status() == kFxFileAlreadyExists; };
  steps.place = [&s, bits](const std::string& temp, const std::string& to) {
    if (!bits) return remote::Placing{s.rename(temp, to)};
    bool unsupported = false;
    auto placed = s.posix_rename(temp, to, unsupported);
    return remote::Placing{std::move(placed), unsupported};
  };
  steps.rename = [&s](const std::string& from, const std::string& to) { return s.rename(from, to); };
  steps.remove = [&s](const std::string& p) { return s.remove_made(p); };
  steps.put_back = s.cleaning().put_back;
  steps.stored_size = [&s](const std::string& p) -> TextResult<std::optional<std::uint64_t>> {
    auto st = s.stat(p);
    if (!st) return fail(st.error());
    return st->size;
  };
  steps.connection_failed = [&s] { return s.connection_failed(); };
  return steps;
}

}  // namespace

TextResult<> store_sftp_file(SftpSession& s, const std::string& requested, const remote::PieceSource& source,
                             std::optional<std::uint32_t> mode, remote::Leftovers& leftovers) {
  std::string path = requested;
  auto found = s.lstat(path);
  const auto missing = [&] {
    return !s.connection_failed() && (s.last_status() == kFxNoSuchFile || s.last_status() == kFxNoSuchPath);
  };
  if (!found && !missing()) return fail(found.error());
  if (!found) return remote::store_via_temporary(steps_of(s, mode, std::nullopt), source, path, leftovers);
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
  return remote::store_via_temporary(steps_of(s, mode, bits), source, path, leftovers);
}

}  // namespace zandrel_functions::fs_sftp
