// The session's state and its requests on paths: listing, stat, create, rename, remove, permissions.
#include <ctime>

#include "common/text.hpp"
#include "functions/remote/tree_walk.hpp"
#include "functions/sftp/listing.hpp"
#include "functions/sftp/session_parts.hpp"

namespace zandrel_functions::fs_sftp {

using namespace detail;

// Maps an SFTP status code to its text by its place in the table, so status 2 gives "no such file"
// and status 10 gives "no such path", the two codes that kFxNoSuchFile and kFxNoSuchPath name.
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
  // Status 0 (the table's empty entry) and any code from 22 up fall through to "unknown error", so
  // the empty text is never returned.
  if (status >= 1 && status < std::size(kTexts)) return kTexts[status];
  return "unknown error";
}

// Local time as "YYYY-MM-DD HH:MM:SS", or an empty string when localtime_r fails or the year
// leaves 0..9999, which keeps the text within four-digit years.
std::string modified_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return {};
  if (tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return {};
  char buf[32];
  // strftime returns 0 when the text does not fit, so the result is then empty rather than
  // garbage; the 19 characters fit well within 32 bytes.
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string modified_text(std::int64_t seconds, platform::QuarterHourClock& clock) {
  platform::LocalFields f{};
  // The clock gives years 1000..9999 only; the rest, and quarter hours holding a clock change, ask the zone.
  if (!clock.fields(seconds, f)) return modified_text(seconds);
  return platform::format_local(seconds, clock);
}

// Only a protocol-level failure carries a server status: status 3, for example, gives "[SFTP(3)]
// permission denied". With no SFTP channel, or any other failure, the session's own text is used.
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

// The watch's cut text comes first and marks the connection broken, ahead of whatever the library
// last recorded. Note that status is updated only when the server answered, so after a connection
// failure last_status() still holds an older value; callers therefore check connection_failed()
// before reading it.
std::string SftpSession::error_text() {
  if (!parts_->watch.cut.empty()) {
    parts_->broken = true;
    return parts_->watch.cut;
  }
  // A status is the server's answer; any other failure is the connection's.
  const int code = libssh2_session_last_errno(parts_->session);
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    char* msg = nullptr;
    int len = 0;
    (void)libssh2_session_last_error(parts_->session, &msg, &len, 0);
    // A null or empty message becomes an empty view, which matches neither of the library texts
    // below.
    const std::string_view said = (msg && len > 0) ? std::string_view(msg, static_cast<std::size_t>(len)) : "";
    // Answers of the wrong shape: the channel cannot be trusted any more.
    if (said == kReadTooBig) {
      parts_->broken = true;
      return "the server answered a read with more bytes than were asked";
    }
    if (said == kReadOutOfStep || said.starts_with("SFTP Protocol badness")) {
      parts_->broken = true;
      return session_error_text(parts_->session);
    }
    // A status is still an answer from the server, so it counts as a reply, just as a success
    // does.
    answered();
    parts_->status = libssh2_sftp_last_error(parts_->sftp);
  } else {
    parts_->broken = true;
    // A timeout is both a broken connection and a stall; any other non-protocol error is only
    // broken.
    if (code == LIBSSH2_ERROR_TIMEOUT || code == LIBSSH2_ERROR_SOCKET_TIMEOUT) parts_->stalled = true;
  }
  return error_of(parts_->session, parts_->sftp);
}

bool SftpSession::connection_failed() const { return parts_->broken; }
bool SftpSession::stalled() const { return parts_->stalled; }
unsigned long SftpSession::last_status() const { return parts_->status; }
std::uint64_t SftpSession::replies() const { return parts_->replies; }
// Called after every success and every status answer, so replies counts each answer the server
// gave and the watch is credited for it.
void SftpSession::answered() {
  ++parts_->replies;
  parts_->watch.credit_answer();
}

bool SftpSession::is_alive() { return !probe(); }

// A stat of "." is one round trip. Any failure counts as not alive, even a status the server did
// send, because error_text() is returned whenever the stat fails.
std::optional<std::string> SftpSession::probe() {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(parts_->sftp, ".", 1, LIBSSH2_SFTP_STAT, &a) == 0) {
    answered();
    return std::nullopt;
  }
  return error_text();
}

// Succeeds when the file was removed or is already absent, so a second call on the same name also
// succeeds.
bool SftpSession::remove_made(const std::string& path) {
  if (has_zero(path)) return true;  // never made: no such name can be
  if (remove_file(path)) return true;
  // The not-found statuses are trusted only while the connection holds, since a broken connection
  // leaves last_status() stale.
  return !connection_failed() && (last_status() == kFxNoSuchFile || last_status() == kFxNoSuchPath);
}

// Every step captures this, so the session must outlive the returned steps.
remote::CleanSteps SftpSession::cleaning() {
  remote::CleanSteps steps;
  steps.remove = [this](const std::string& p) { return remove_made(p); };
  steps.put_back = [this](const std::string& aside, const std::string& name) {
    // Some servers rename over a file: only a name lstat does not find is free.
    if (lstat(name)) return remote::PutBack::taken;
    // Any refusal other than not-found (or a broken connection) leaves the name's state unknown,
    // so nothing is put back.
    if (connection_failed() || (last_status() != kFxNoSuchFile && last_status() != kFxNoSuchPath))
      return remote::PutBack::failed;
    if (rename(aside, name)) return remote::PutBack::done;
    // A rename that fails with not-found means the aside copy itself is gone.
    const bool gone = !connection_failed() && (last_status() == kFxNoSuchFile || last_status() == kFxNoSuchPath);
    return gone ? remote::PutBack::missing : remote::PutBack::failed;
  };
  steps.connection_failed = [this] { return connection_failed(); };
  // Empty both when lstat fails and when the server sent no size.
  steps.size = [this](const std::string& p) -> std::optional<std::uint64_t> {
    auto st = lstat(p);
    return st ? st->size : std::nullopt;
  };
  return steps;
}

namespace detail {

namespace {

// The library answers an empty name and the end of the folder alike (0): an entry's name is always
// written with its terminating zero, the end leaves the buffer as it was.
constexpr char kUntouched = '\x01';

}  // namespace

// The buffers are allocated once and reused for every record: 8192 bytes for the name and 24576
// for the long name.
FolderRead read_folder(LIBSSH2_SFTP_HANDLE* dir, SocketWatch& watch, const EachRecord& each) {
  ListingBounds bounds;
  std::string name(8192, '\0');
  // The long name is asked for too: the server sends it either way, and what it sends is credited.
  std::string long_name(3 * 8192, '\0');
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    // The marker is rewritten before each call, because the end of the folder leaves the buffers
    // as they were after the previous record.
    name[0] = kUntouched;
    long_name[0] = kUntouched;
    const int n = libssh2_sftp_readdir_ex(dir, name.data(), name.size(), long_name.data(), long_name.size(), &a);
    if (n < 0) return {FolderRead::End::library_failed, {}};
    // A return of 0 with name[0] rewritten to '\0' is an empty name, not the end; that record goes
    // on to listed_name.
    if (n == 0 && name[0] == kUntouched) return {};
    // The long name's length is taken up to its terminating zero; an untouched buffer counts as 0
    // bytes.
    const auto long_bytes = long_name[0] == kUntouched ? 0 : std::char_traits<char>::length(long_name.data());
    // Each record is credited before the bounds check, so a record that overflows the bounds is
    // still counted.
    watch.credit_record(static_cast<std::uint64_t>(n), long_bytes);
    if (auto counted = bounds.add(static_cast<std::size_t>(n), long_bytes); !counted)
      return {FolderRead::End::too_large, std::move(counted).error()};
    const auto listed = listed_name(std::string_view(name.data(), static_cast<std::size_t>(n)));
    // Records that listed_name rejects are skipped without calling each.
    if (!listed) continue;
    if (auto done = each(*listed, a); !done) return {FolderRead::End::stopped, std::move(done).error()};
  }
}

}  // namespace detail

// A connection that failed is cut first: the close then fails at once instead of waiting for an answer
// (or reading on through a flood).
void SftpSession::close_dir(LIBSSH2_SFTP_HANDLE* dir) {
  // Shutting the socket first makes the closedir request fail at once on a dead connection.
  if (connection_failed()) ::shutdown(parts_->fd, SHUT_RDWR);
  libssh2_sftp_closedir(dir);
}

TextResult<Listing> SftpSession::list_dir(const std::string& raw) {
  // An empty path lists the session's current folder ".".
  const auto reached = reach(*this, parts_->sftp, parts_->watch, raw.empty() ? std::string(".") : raw, true);
  if (!reached) return fail("SFTP ReadDir: " + reached.error());
  const auto& path = *reached;
  auto* dir =
      libssh2_sftp_open_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
  if (!dir) return fail("SFTP ReadDir: " + error_text());
  answered();
  Listing out;
  platform::QuarterHourClock clock;
  const auto row = [&](std::string_view listed, LIBSSH2_SFTP_ATTRIBUTES& a) -> TextResult<> {
    // A link lists as what it points to; one that points nowhere stays what it is, a file.
    if ((a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (a.permissions & kDirMask) == LIBSSH2_SFTP_S_IFLNK) {
      const auto full = join_child(path, std::string(listed));
      LIBSSH2_SFTP_ATTRIBUTES target{};
      // STAT follows the link; on success the target's attributes replace the link's own.
      if (libssh2_sftp_stat_ex(parts_->sftp, full.data(), static_cast<unsigned>(full.size()), LIBSSH2_SFTP_STAT,
                               &target) == 0) {
        answered();
        a = target;
      } else if (auto text = error_text(); connection_failed()) {
        return fail(std::move(text));
      }
    }
    auto entry_name = common::text::utf8_lossy(listed);
    const bool timed = a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME;
    const auto mtime = timed ? std::optional<std::int64_t>(static_cast<std::int64_t>(a.mtime)) : std::nullopt;
    auto modified = mtime ? modified_text(*mtime, clock) : std::string();
    // is_dir_attrs needs the permissions flag, so an entry sent without permissions is listed as a
    // file.
    if (is_dir_attrs(a)) {
      out.dirs.push_back(
          {std::move(entry_name), std::move(modified), static_cast<std::uint32_t>(a.permissions), mtime});
    } else {
      // A missing size is shown as 0, and permissions stay empty unless the server sent them.
      FileRow file{std::move(entry_name), (a.flags & LIBSSH2_SFTP_ATTR_SIZE) ? a.filesize : 0, std::move(modified),
                   std::nullopt, mtime};
      if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) file.permissions = static_cast<std::uint32_t>(a.permissions);
      out.files.push_back(std::move(file));
    }
    return ok();
  };
  auto read = read_folder(dir, parts_->watch, row);
  // The whole folder was read and the connection is fine, so the plain close is used.
  if (read.end == FolderRead::End::whole) {
    libssh2_sftp_closedir(dir);
    return out;
  }
  // The library's failure has no text yet, so it is read from the session now; the other endings
  // already carry one.
  if (read.end == FolderRead::End::library_failed) read.text = error_text();
  // The rest of a listing past the bounds is never read, so the connection is marked broken and
  // close_dir cuts it instead of waiting.
  if (read.end == FolderRead::End::too_large) parts_->broken = true;
  close_dir(dir);
  return fail("SFTP ReadDir: " + read.text);
}

TextResult<> SftpSession::create_dir(const std::string& raw) {
  // whole is false, so the last segment stays exactly as given: it names a folder that does not
  // exist yet.
  const auto reached_path = reach(*this, parts_->sftp, parts_->watch, raw, false);
  if (!reached_path) return fail(reached_path.error());
  const auto& path = *reached_path;
  if (libssh2_sftp_mkdir_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), 0755) != 0)
    return fail(error_text());
  answered();
  return ok();
}

TextResult<> SftpSession::rename(const std::string& raw_from, const std::string& raw_to) {
  const auto reached = reach_both(*this, parts_->sftp, parts_->watch, raw_from, raw_to);
  if (!reached) return fail(reached.error());
  const auto& [from, to] = *reached;
  // Overwrite together with atomic and native asks the server to replace the target in one step.
  const long flags = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
  if (libssh2_sftp_rename_ex(parts_->sftp, from.data(), static_cast<unsigned>(from.size()), to.data(),
                             static_cast<unsigned>(to.size()), flags) != 0)
    return fail(error_text());
  answered();
  return ok();
}

// The path is sent as given, without reach; callers pass paths that are already reached or were
// created by this code.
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

// Links are removed as links, never followed. The walk ends at the first failure of the connection; a
// refusal of the server leaves that entry (its folder's removal then says why).
TextResult<> SftpSession::delete_tree(const std::string& root) {
  // LSTAT, so a root that is a link is examined as the link itself.
  auto* sftp = parts_->sftp;
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(sftp, root.data(), static_cast<unsigned>(root.size()), LIBSSH2_SFTP_LSTAT, &a) != 0) {
    // When lstat is refused but the connection holds, removal is still tried, first as a file and
    // then as a folder; the folder removal's error is the one returned.
    auto text = error_text();
    if (connection_failed()) return fail(std::move(text));
    if (remove_file(root)) return ok();
    if (connection_failed()) return fail(error_text());
    return remove_dir(root);
  }
  answered();
  // A link or any other non-folder is removed with unlink, never followed.
  if (!is_dir_attrs(a)) return remove_file(root);

  remote::TreeSteps steps;
  // Captured by reference, which is sound only because remote::delete_tree runs these steps before
  // this function returns.
  steps.list = [&](const std::string& path, const remote::EachListed& each) -> TextResult<> {
    auto* dir = libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!dir) {
      auto text = error_text();
      if (connection_failed()) return fail(std::move(text));
      // A folder that cannot be opened is treated as empty; its removal later reports why it
      // stays.
      return ok();
    }
    answered();
    const auto read = read_folder(dir, parts_->watch, [&](std::string_view listed, LIBSSH2_SFTP_ATTRIBUTES& entry) {
      // Whether an entry is a folder comes from the listing's own attributes, where a link is a
      // link, so the walk never descends through one.
      return each(listed, is_dir_attrs(entry));
    });
    TextResult<> walked = ok();
    if (read.end == FolderRead::End::library_failed) {
      // A folder the server stops listing leaves what it did list; only a failed connection ends the walk.
      if (auto text = error_text(); connection_failed()) walked = fail(std::move(text));
    } else if (read.end != FolderRead::End::whole) {
      // As in list_dir, a listing cut at the bounds leaves unread data, so the connection is
      // marked broken.
      if (read.end == FolderRead::End::too_large) parts_->broken = true;
      walked = fail(read.text);
    }
    close_dir(dir);
    return walked;
  };
  steps.remove_file = [this](const std::string& p) { return remove_file(p); };
  steps.remove_folder = [this](const std::string& p, const std::string&) { return remove_dir(p); };
  steps.connection_failed = [this] { return connection_failed(); };
  return remote::delete_tree(steps, root);
}

// whole is true: every segment, the last included, is matched against the server's listed names.
TextResult<> SftpSession::delete_entry(const std::string& raw) {
  const auto reached_path = reach(*this, parts_->sftp, parts_->watch, raw, true);
  if (!reached_path) return fail(reached_path.error());
  const auto& path = *reached_path;
  return delete_tree(path);
}

namespace {

// Each field is set only when the server sent its flag; is_link is only meaningful for an lstat
// answer.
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

// `kind`: LIBSSH2_SFTP_STAT or LIBSSH2_SFTP_LSTAT.
TextResult<SftpSession::Stat> SftpSession::stat_as(const std::string& raw, int kind) {
  const auto reached_path = reach(*this, parts_->sftp, parts_->watch, raw, true);
  if (!reached_path) return fail(reached_path.error());
  const auto& path = *reached_path;
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (libssh2_sftp_stat_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), kind, &a) != 0)
    return fail(error_text());
  answered();
  auto out = stat_of(a);
  // What stat answers for is what a link points to, never the link.
  if (kind == LIBSSH2_SFTP_STAT) out.is_link = false;
  return out;
}

TextResult<SftpSession::Stat> SftpSession::stat(const std::string& raw) { return stat_as(raw, LIBSSH2_SFTP_STAT); }

TextResult<SftpSession::Stat> SftpSession::lstat(const std::string& raw) { return stat_as(raw, LIBSSH2_SFTP_LSTAT); }

TextResult<std::string> SftpSession::real_path(const std::string& raw) {
  const auto reached_path = reach(*this, parts_->sftp, parts_->watch, raw, true);
  if (!reached_path) return fail(reached_path.error());
  const auto& path = *reached_path;
  // The resolved path must fit in 4096 bytes; n is its length, and the buffer is cut down to n
  // below.
  std::string out(4096, '\0');
  const int n = libssh2_sftp_symlink_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), out.data(),
                                        static_cast<unsigned>(out.size()), LIBSSH2_SFTP_REALPATH);
  if (n < 0) return fail(error_text());
  answered();
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TextResult<> SftpSession::set_permissions(const std::string& raw, std::uint32_t mode) {
  const auto reached_path = reach(*this, parts_->sftp, parts_->watch, raw, true);
  if (!reached_path) return fail(reached_path.error());
  const auto& path = *reached_path;
  LIBSSH2_SFTP_ATTRIBUTES a{};
  // Only the permissions flag is set, so SETSTAT changes the mode and leaves size, owner and times
  // as they are.
  a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  a.permissions = mode;
  if (libssh2_sftp_stat_ex(parts_->sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_SETSTAT, &a) !=
      0)
    return fail(error_text());
  answered();
  return ok();
}

}  // namespace zandrel_functions::fs_sftp
