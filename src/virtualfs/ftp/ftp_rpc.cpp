/*
 * Runs a saved FTP connection as a provider. Each operation first refuses paths with dot segments,
 * then wraps one FTP exchange in a closure holding the shared session slot and a copy of the
 * settings, and runs it through remote::run_step under the step owner's limits. Whole reads and
 * streams go through downloaders that feed a chunk sender; both writes go through store on the
 * cached session. Listing dates are turned into Unix seconds by parse_date_str, with a per-listing
 * cache in listing_entries.
 */
#include "virtualfs/ftp/ftp_rpc.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "common/blocking.hpp"
#include "common/text.hpp"
#include "platform/time.hpp"
#include "virtualfs/remote/cached_store.hpp"
#include "virtualfs/remote/names.hpp"
#include "virtualfs/remote/step.hpp"
#include "virtualfs/remote_chunks.hpp"
#include "virtualfs/transfers.hpp"

namespace virtualfs::ftp_rpc {

using common::AppError;

namespace {

// Hands a chunk sender to the pump as a sink.
ftp::DownloadSink sink_of(ChunkSender tx) {
  // The three sink callbacks share one sender, so it is held once behind a shared pointer; only
  // the data callback passes the send result back, while end and failure ignore it.
  auto shared = std::make_shared<ChunkSender>(std::move(tx));
  return {
      [shared](std::string data) { return send_chunk_blocking(*shared, FileChunk::bytes(std::move(data))); },
      [shared] { (void)send_chunk_blocking(*shared, FileChunk::end()); },
      [shared](std::string text) { (void)send_chunk_blocking(*shared, FileChunk::failed(std::move(text))); },
  };
}

BlockingDownloader downloader(ftp::SessionSlot slot, ftp::FtpSettings s, std::string path) {
  return
      [slot = std::move(slot), s = std::move(s), path = std::move(path)](ChunkSender tx) -> TextResult<std::uint64_t> {
        // Runs on the pool when the pooled reader calls it; the downloader yields
        // start_ftp_download's value or its error text.
        auto started = ftp::start_ftp_download(slot, s, path, sink_of(std::move(tx)));
        if (!started) return common::err(std::move(started).error());
        return *started;
      };
}

}  // namespace

// Reads against the current wall clock as now.
std::int64_t parse_date_str(std::string_view text) { return parse_date_str(text, std::time(nullptr)); }

std::int64_t parse_date_str(std::string_view text, std::int64_t now) {
  // A repeated or skipped local time still names one instant (platform::local_to_unix_resolved).
  if (auto t = platform::parse_listed_local(text)) return t;
  // A listing gives a date without its year for the last months: one more than a day ahead of now (the
  // server's clock may run ahead of ours) is from the year before, as ls and other FTP clients read it.
  const auto year = platform::unix_to_local(now).year;
  // A zero result means the text did not parse; the year is put in front, so "Mar 5 14:30" in year
  // Y is read as "Y Mar 5 14:30".
  const auto in_year = [&](int y) {
    return platform::parse_local_resolved(std::to_string(y) + " " + std::string(text), "%Y %b %e %H:%M");
  };
  const auto current = in_year(year);
  // Accepted when at most 86400 seconds ahead of now: a December time read in January would be
  // about eleven months ahead, so it falls through to the year before.
  if (current && current <= now + 86400) return current;
  // Also reached when this year's parse fails outright, such as a February 29 outside a leap year.
  if (const auto earlier = in_year(year - 1)) return earlier;
  // Neither year fits the one-day rule but this year's parse succeeded: it is returned even though
  // it lies ahead.
  if (current) return current;
  // Last form: a date with a year and no time; 0 when this fails too.
  return platform::parse_local_resolved(text, "%b %e %Y");
}

std::vector<rpc::RemoteFileEntry> listing_entries(ftp::FtpListing listed, std::int64_t now) {
  std::vector<rpc::RemoteFileEntry> out;
  out.reserve(listed.folders.size() + listed.files.size());
  // Entries of one folder share few distinct dates, and resolving a local time is costly.
  std::unordered_map<std::string, std::int64_t> dates;
  // try_emplace inserts 0 and parses only on the first sight of a text, so repeated dates cost one
  // parse, and a text that gives 0 is not parsed again.
  auto date_of = [&dates, now](const std::string& text) {
    auto [it, fresh] = dates.try_emplace(text, 0);
    if (fresh) it->second = parse_date_str(text, now);
    return it->second;
  };
  // Shown as UTF-8, as the local disk shows its names; an operation on such a name finds the entry's own
  // bytes again (ftp::restore_lossy_path).
  auto shown = [](std::string& name) {
    // Valid UTF-8 is moved out unchanged; any other name is shown through a lossy conversion.
    return common::text::is_valid_utf8(name) ? std::move(name) : common::text::utf8_lossy(name);
  };
  // Folders come first with size 0, then files with their listed size.
  for (auto& d : listed.folders) out.push_back({shown(d.name), true, 0, date_of(d.date), std::nullopt});
  for (auto& f : listed.files) out.push_back({shown(f.name), false, f.size, date_of(f.date), std::nullopt});
  return out;
}

// A name starting with "/" is already absolute. Otherwise "" and "a" give "a", "/x/" and "a" give
// "/x/a", and "/x" and "a" give "/x/a".
std::string join_child(const std::string& parent, const std::string& name) {
  if (name.starts_with('/')) return name;
  if (parent.empty() || parent.ends_with('/')) return parent + name;
  return parent + "/" + name;
}

LocalFtpRpc::LocalFtpRpc(std::string name, std::string host, std::uint16_t port, std::string user, std::string pass,
                         ftp::TimeLimits limits)
    : name_(std::move(name)),
      host_(std::move(host)),
      user_(std::move(user)),
      pass_(std::move(pass)),
      session_(std::make_shared<ftp::SessionSlotState>()),
      port_(port),
      limits_(limits),
      account_(remote::ftp_account(host_, port_, user_)),
      holders_(session_) {
  // The constructor body runs after every member is set: account_ is built from host_, port_ and
  // user_, which are declared and so initialised before it, and leftovers are then looked up by
  // its key.
  session_->leftovers = zandrel_functions::remote::leftovers_of(remote::account_key(account_));
}

rpc::Task<rpc::Result<std::vector<rpc::RemoteFileEntry>>> LocalFtpRpc::list_dir(std::string path) {
  // Refused before any step runs, so no connection is touched.
  if (auto refused = remote::refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  holders_.in_panel();
  // The dates are read on the pool too: the main thread does nothing per entry.
  using Entries = std::vector<rpc::RemoteFileEntry>;
  std::function<ftp::TextResult<Entries>()> step = [slot = session_, s = settings(),
                                                    path = std::move(path)]() -> ftp::TextResult<Entries> {
    auto listed = ftp::list_ftp_directory_cached(slot, s, path);
    if (!listed) return common::err(std::move(listed).error());
    // The per-listing date cache and the wall clock are both read on the pool.
    return listing_entries(std::move(*listed), std::time(nullptr));
  };
  auto limits = steps_.limits();
  auto entries = co_await remote::run_step<Entries>(std::move(step), std::move(limits));
  co_return entries;
}

rpc::Task<rpc::Result<void>> LocalFtpRpc::create_directory(std::string parent, std::string name,
                                                           std::optional<std::uint32_t>) {
  // Checking "parent/name" refuses a dot segment in either part; the step itself uses join_child's
  // form.
  if (auto refused = remote::refuse_dot_segments(parent + "/" + name)) co_return common::fail(std::move(*refused));
  std::function<ftp::TextResult<void>()> step = [slot = session_, s = settings(), path = join_child(parent, name)] {
    return ftp::create_ftp_directory_cached(slot, s, path);
  };
  auto limits = steps_.limits();
  co_return co_await remote::run_step<void>(std::move(step), std::move(limits));
}

rpc::Task<rpc::Result<void>> LocalFtpRpc::delete_entries(std::vector<std::string> paths) {
  for (const auto& p : paths)
    if (auto refused = remote::refuse_dot_segments(p)) co_return common::fail(std::move(*refused).at_path(p));
  // Shared so the step on the pool can record the path it stopped at and this coroutine can still
  // read it after the step returns.
  auto failed = std::make_shared<std::string>();
  std::function<ftp::TextResult<void>()> step = [slot = session_, s = settings(), paths = std::move(paths), failed] {
    return ftp::delete_ftp_entries_cached(slot, s, paths, failed.get());
  };
  auto limits = steps_.limits();
  auto done = co_await remote::run_step<void>(std::move(step), std::move(limits));
  // The error is tagged with the path the delete stopped at, which stays empty if the step never
  // set it.
  if (!done) co_return common::fail(std::move(done).error().at_path(*failed));
  co_return done;
}

rpc::Task<rpc::Result<void>> LocalFtpRpc::rename_entry(std::string old_path, std::string new_path) {
  // The two paths are joined only for the check, so a dot segment in either one is refused.
  if (auto refused = remote::refuse_dot_segments(old_path + "/" + new_path))
    co_return common::fail(std::move(*refused));
  std::function<ftp::TextResult<void>()> step = [slot = session_, s = settings(), from = std::move(old_path),
                                                 to = std::move(new_path)] {
    return ftp::rename_ftp_entry_cached(slot, s, from, to);
  };
  auto limits = steps_.limits();
  co_return co_await remote::run_step<void>(std::move(step), std::move(limits));
}

rpc::Task<remote::AsideRename> LocalFtpRpc::rename_aside(std::string from, std::string to) {
  if (auto refused = remote::refuse_dot_segments(from + "/" + to))
    co_return remote::AsideRename{common::fail(std::move(*refused))};
  // Set by rename_ftp_aside_cached through its reference and read only after the step has
  // finished.
  auto cut = std::make_shared<bool>(false);
  std::function<ftp::TextResult<void>()> step = [slot = session_, s = settings(), from = std::move(from),
                                                 to = std::move(to),
                                                 cut] { return ftp::rename_ftp_aside_cached(slot, s, from, to, *cut); };
  auto limits = steps_.limits();
  auto renamed = co_await remote::run_step<void>(std::move(step), std::move(limits));
  co_return remote::AsideRename{std::move(renamed), *cut};
}

rpc::Task<rpc::Result<rpc::Bytes>> LocalFtpRpc::read_unchecked(std::string path, rpc::ProgressCallback progress) {
  // A fresh downloader per call; the pooled reader runs it and gathers the chunks it sends,
  // reporting progress.
  return read_file_pooled(downloader(session_, settings(), std::move(path)), std::move(progress));
}

rpc::Task<rpc::Result<rpc::ByteStreamHandle>> LocalFtpRpc::open_unchecked(std::string path) {
  return open_pooled_stream(downloader(session_, settings(), std::move(path)));
}

remote::Restamp LocalFtpRpc::stamper(std::string path) {
  // The returned closure captures the limits at the time stamper is called and runs its own step
  // each time it is called.
  return [slot = session_, s = settings(), path = std::move(path), limits = steps_.limits()] {
    std::function<ftp::TextResult<rpc::FileStamp>()> step = [slot, s, path]() -> ftp::TextResult<rpc::FileStamp> {
      auto stamp = ftp::ftp_file_stamp_cached(slot, s, path);
      if (!stamp) return common::err(std::move(stamp).error());
      // MDTM seconds become nanoseconds: 1'700'000'000 seconds gives 1'700'000'000'000'000'000.
      return rpc::FileStamp{stamp->size, stamp->modified * 1'000'000'000};
    };
    return remote::run_step<rpc::FileStamp>(std::move(step), limits);
  };
}

rpc::Task<rpc::Result<rpc::SizedStream>> LocalFtpRpc::open_sized_unchecked(std::string path, std::uint64_t limit,
                                                                           rpc::Result<rpc::FileStamp>) {
  BlockingDownloader start = [slot = session_, s = settings(), path,
                              limit](ChunkSender tx) -> TextResult<std::uint64_t> {
    auto started = ftp::start_sized_ftp_download(slot, s, path, limit, sink_of(std::move(tx)));
    if (!started) return common::err(std::move(started).error());
    return *started;
  };
  // Opening runs the sized download on the pool under the same step limits as the other exchanges.
  auto opening = open_pooled_sized_stream(std::move(start), steps_.limits());
  auto opened = co_await std::move(opening);
  // No transfer was started for these sizes: the stream would only report a cut.
  if (opened && (opened->size == 0 || opened->size > limit)) opened->stream = rpc::ByteStreamHandle();
  co_return opened;
}

rpc::Task<rpc::Result<void>> LocalFtpRpc::write_file(std::string path, rpc::Bytes data, std::optional<std::uint32_t>,
                                                     rpc::ProgressCallback progress) {
  // Both writes share store; only the kind of write feed differs.
  return store(std::move(path), remote::WriteFeed::of_bytes(std::move(data)), std::move(progress));
}

rpc::Task<rpc::Result<void>> LocalFtpRpc::write_stream(std::string path, rpc::ByteStreamHandle source,
                                                       rpc::ProgressCallback progress) {
  return store(std::move(path), remote::WriteFeed::of_stream(std::move(source)), std::move(progress));
}

rpc::Task<rpc::Result<void>> LocalFtpRpc::store(std::string path, std::shared_ptr<remote::WriteFeed> feed,
                                                rpc::ProgressCallback progress) {
  if (auto refused = remote::refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  // Runs on whichever cached session store_on_cached_session hands it, writing the pieces and
  // counting down what is left.
  remote::StoreOn<ftp::FtpSession> store = [path](ftp::FtpSession& f, const auto& pieces, auto& left) {
    return ftp::store_ftp_file(f, path, pieces, left);
  };
  // Used to open a connection when the slot holds no session to reuse.
  auto connect = ftp::connector(settings());
  auto limits = steps_.limits();
  auto writing = remote::store_on_cached_session<ftp::FtpSession>(
      session_, std::move(connect), std::move(feed), std::move(store), std::move(limits), std::move(progress));
  co_return co_await std::move(writing);
}

rpc::Task<rpc::Result<std::uint64_t>> LocalFtpRpc::file_size(std::string path) {
  if (auto refused = remote::refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  std::function<ftp::TextResult<std::uint64_t>()> step = [slot = session_, s = settings(), path = std::move(path)] {
    return ftp::ftp_file_size_cached(slot, s, path);
  };
  auto limits = steps_.limits();
  co_return co_await remote::run_step<std::uint64_t>(std::move(step), std::move(limits));
}

rpc::Task<rpc::Result<rpc::Bytes>> LocalFtpRpc::read_range_unchecked(std::string path, std::uint64_t offset,
                                                                     std::uint64_t length, rpc::FileStamp) {
  std::function<ftp::TextResult<std::string>()> step = [slot = session_, s = settings(), path = std::move(path), offset,
                                                        length] {
    return ftp::read_ftp_range_cached(slot, s, path, offset, length);
  };
  auto limits = steps_.limits();
  co_return co_await remote::run_step<std::string>(std::move(step), std::move(limits));
}

std::optional<std::string> LocalFtpRpc::download_writer_panic_text() const {
  // Always the same panic text from the transfers module.
  return std::string(transfers::kWriterPanicked);
}

void LocalFtpRpc::trigger_file_upload(std::string dest_folder, std::string file_name, std::string local_source) {
  // The upload gets the settings rather than the session slot, and runs through transfers rather
  // than steps_, carrying only the slot's leftovers pointer.
  std::function<TextResult<>()> work = [s = settings(), remote = transfers::upload_target(dest_folder, file_name),
                                        source = std::move(local_source),
                                        leftovers = session_->leftovers]() -> TextResult<> {
    auto sent = ftp::upload_ftp_file(s, remote, source, leftovers.get());
    if (!sent) return common::err(std::move(sent).error());
    return {};
  };
  // Fire and forget: any failure is reported through the transfer started here, not back to the
  // caller.
  transfers::start_upload(transfers::on_blocking_pool(std::move(work)));
}

std::optional<std::string> LocalFtpRpc::connection_id() const {
  return "ftp://" + user_ + "@" + host_ + ":" + std::to_string(port_);
}

// A connection saved without a name is shown by its host.
std::optional<std::string> LocalFtpRpc::display_name() const { return name_.empty() ? host_ : name_; }

std::string LocalFtpRpc::get_icon(const std::string& path) const {
  std::string p = path;
  // Backslashes are treated as "/", so "", "/" and "\" all get the FTP icon; every other path gets
  // the folder icon.
  std::replace(p.begin(), p.end(), '\\', '/');
  return p.empty() || p == "/" ? "/com/zandrel/gtk/ftp.svg" : "/com/zandrel/gtk/folder.svg";
}

common::Result<rpc::FileSystemHandle> make_ftp_provider(const RemoteSettings& s, const RemoteLimits& limits) {
  // A missing password becomes an empty one, and only the FTP part of the limits is used.
  return rpc::FileSystemHandle(
      std::make_shared<LocalFtpRpc>(s.name, s.host, s.port, s.user, s.pass.value_or(""), limits.ftp));
}

}  // namespace virtualfs::ftp_rpc
