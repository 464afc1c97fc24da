// The operations the provider calls from its blocking steps: cached ones, and the transfers that take a
// connection of their own.
#include "functions/local/upload_source.hpp"
#include "functions/sftp/session_parts.hpp"
#include "functions/sftp/stripes.hpp"

namespace zandrel_functions::fs_sftp {

using namespace detail;

namespace {

template <class T, class W>
TextResult<T> with_cached_sftp_session(const SessionSlotRef& slot, const Connector& connect, W work) {
  return remote::with_cached_session<T>(slot, connect, work);
}

// A download's own connection and the size of the file when it starts.
struct ToRead {
  SftpSession session;
  std::uint64_t size = 0;
};
// A reader's session (an idle one of `readers`, else a new one through `connect`) and the size of the file
// when the read starts.
TextResult<ToRead> take_to_read(SessionSlot& readers, const Connector& connect, const std::string& path) {
  auto session = remote::take_reader(readers, connect);
  if (!session) return fail(session.error());
  auto st = session->stat(path);
  if (!st) {
    auto text = "SFTP Stat: " + st.error();
    remote::give_back(readers, std::move(*session));
    return fail(std::move(text));
  }
  return ToRead{std::move(*session), st->size.value_or(0)};
}

// Readers for one transfer alone: what it gives back is closed.
SessionSlotRef no_readers() {
  auto slot = std::make_shared<SessionSlot>();
  slot->let_go = true;
  return slot;
}

Credentials password_only(const std::string& user, const std::optional<std::string>& password) {
  return {user, password, std::nullopt, std::nullopt};
}

}  // namespace

TextResult<SftpSession> connect_sftp(const Target& to, const Credentials& c, const TimeLimits& limits) {
  auto made = SftpSession::connect(to.host, to.port, c, to.key_name, limits, to.bound);
  if (!made && to.unreached)
    if (auto why = to.unreached(); !why.empty()) return fail("TCP Connect: " + why);
  return made;
}

Connector connector(Target to, Credentials c, TimeLimits limits) {
  return [to = std::move(to), c = std::move(c), limits] { return connect_sftp(to, c, limits); };
}

TextResult<Listing> list_sftp_directory_cached(const SessionSlotRef& slot, const Connector& connect,
                                               const std::string& path) {
  return with_cached_sftp_session<Listing>(slot, connect, [&](SftpSession& s) { return s.list_dir(path); });
}

TextResult<> create_sftp_directory_cached(const SessionSlotRef& slot, const Connector& connect,
                                          const std::string& path) {
  return with_cached_sftp_session<void>(slot, connect, [&](SftpSession& s) { return s.create_dir(path); });
}

TextResult<> rename_sftp_entry_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& from,
                                      const std::string& to_path, bool* may_have_renamed) {
  bool cut = false;  // over every attempt: one cut off may have renamed before the next was refused
  auto renamed = with_cached_sftp_session<void>(slot, connect, [&](SftpSession& s) {
    auto done = s.rename(from, to_path);
    cut = cut || (!done && s.connection_failed());
    return done;
  });
  if (may_have_renamed) *may_have_renamed = !renamed && cut;
  return renamed;
}

TextResult<> delete_sftp_entries_cached(const SessionSlotRef& slot, const Connector& connect,
                                        const std::vector<std::string>& paths, std::string* failed_path) {
  for (const auto& p : paths) {
    auto gone = delete_sftp_entry_cached(slot, connect, p);
    if (gone) continue;
    if (failed_path) *failed_path = p;
    return gone;
  }
  return ok();
}

TextResult<> delete_sftp_entry_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& path) {
  return with_cached_sftp_session<void>(slot, connect, [&](SftpSession& s) { return s.delete_entry(path); });
}

TextResult<> write_sftp_file_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& path,
                                    std::string_view data) {
  return with_cached_sftp_session<void>(slot, connect, [&](SftpSession& s) { return s.write_file(path, data); });
}

TextResult<SftpSession::Stat> stat_sftp_cached(const SessionSlotRef& slot, const Connector& connect,
                                               const std::string& path) {
  return with_cached_sftp_session<SftpSession::Stat>(slot, connect, [&](SftpSession& s) { return s.stat(path); });
}

TextResult<std::string> read_sftp_range_cached(const SessionSlotRef& slot, const Connector& connect,
                                               const std::string& path, std::uint64_t offset, std::uint64_t length) {
  return with_cached_sftp_session<std::string>(slot, connect,
                                               [&](SftpSession& s) { return s.read_range(path, offset, length); });
}

TextResult<> set_sftp_permissions_cached(const SessionSlotRef& slot, const Connector& connect, const std::string& path,
                                         std::uint32_t mode) {
  return with_cached_sftp_session<void>(slot, connect, [&](SftpSession& s) { return s.set_permissions(path, mode); });
}

TextResult<std::uint64_t> start_sftp_download_ext(const Target& to, const Credentials& c, const std::string& path,
                                                  SftpSession::Sink sink, const PumpStarter& start_pump,
                                                  const TimeLimits& limits, const ParallelReads& parallel) {
  return start_sftp_download_ext(no_readers(), connector(to, c, limits), path, std::move(sink), start_pump, parallel);
}

TextResult<std::uint64_t> start_sftp_download_ext(const SessionSlotRef& readers, const Connector& connect,
                                                  const std::string& path, SftpSession::Sink sink,
                                                  const PumpStarter& start_pump, const ParallelReads& parallel) {
  auto opened = take_to_read(*readers, connect, path);
  if (!opened) return fail(opened.error());
  const auto size = opened->size;
  auto owned = std::make_shared<SftpSession>(std::move(opened->session));
  const bool striped = parallel.streams > 0 && parallel.stripe > 0 && size >= parallel.from;
  start_pump([owned = std::move(owned), path, sink = std::move(sink), striped, size, parallel, start_pump, readers,
              connect]() mutable {
    // The last message (end or failure) waits until the file is closed and the session is back with the
    // readers or closed: once the reader has it, nothing of this transfer may still be running (the process
    // may be ending).
    std::optional<SftpSession::Message> last;
    std::uint64_t sent = 0;
    const SftpSession::Sink hold_last = [&](SftpSession::Message m) {
      if (!m.failure && !m.data.empty()) {
        sent += m.data.size();
        return sink(std::move(m));
      }
      // A file that ended before the size it had at the start is not the file that was asked for.
      if (!m.failure && sent < size) m.failure = std::string(kChangedWhileRead);
      last = std::move(m);
      return true;
    };
    if (striped)
      pump_in_stripes(*owned, connect, path, size, parallel, hold_last, start_pump);
    else
      owned->pump(path, hold_last);
    if (last && !last->failure) remote::give_back(*readers, std::move(*owned));
    owned.reset();
    if (last) (void)sink(std::move(*last));
  });
  return size;
}

TextResult<std::uint64_t> write_sftp_at_offsets(const Target& to, const Credentials& c, const std::string& path,
                                                const OffsetWriter& write, const PumpStarter& start_pump,
                                                const TimeLimits& limits, const ParallelReads& parallel) {
  return write_sftp_at_offsets(no_readers(), connector(to, c, limits), path, write, start_pump, parallel);
}

TextResult<std::uint64_t> write_sftp_at_offsets(const SessionSlotRef& readers, const Connector& connect,
                                                const std::string& path, const OffsetWriter& write,
                                                const PumpStarter& start_pump, const ParallelReads& parallel) {
  auto opened = take_to_read(*readers, connect, path);
  if (!opened) return fail(opened.error());
  const auto size = opened->size;
  auto how = parallel;
  if (size < parallel.from) how.streams = 0;
  auto written = read_at_offsets(opened->session, connect, path, size, how, write, start_pump);
  // A file that ended before the size it had at the start is not the file that was asked for.
  if (written && *written < size) return fail(std::string(kChangedWhileRead));
  if (written) remote::give_back(*readers, std::move(opened->session));
  return written;
}

TextResult<std::uint64_t> start_sftp_download(const Target& to, const std::string& user,
                                              const std::optional<std::string>& password, const std::string& path,
                                              SftpSession::Sink sink, const PumpStarter& start_pump) {
  return start_sftp_download_ext(to, password_only(user, password), path, std::move(sink), start_pump);
}

TextResult<> upload_sftp_file(const Target& to, const Credentials& c, const std::string& remote_path,
                              const std::string& local_path, const TimeLimits& limits, remote::Leftovers* leftovers) {
  auto session = connect_sftp(to, c, limits);
  if (!session) return fail(session.error());
  auto source = fs_local::UploadSource::open(local_path);
  if (!source) return fail(source.error());
  remote::FilePieces pieces(std::move(*source), kBlockSize * 4);
  remote::Leftovers none;
  auto stored = store_sftp_file(*session, remote_path, std::ref(pieces), std::nullopt, leftovers ? *leftovers : none);
  if (!pieces.failure.empty()) return fail(std::move(pieces.failure));
  return stored;
}

TextResult<std::string> read_sftp_range(const Target& to, const Credentials& c, const std::string& path,
                                        std::uint64_t offset, std::uint64_t length, const TimeLimits& limits) {
  auto session = connect_sftp(to, c, limits);
  if (!session) return fail(session.error());
  return session->read_range(path, offset, length);
}

}  // namespace zandrel_functions::fs_sftp
