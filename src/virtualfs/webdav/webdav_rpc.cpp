/*
 * A WebDAV file-system provider built on the protocol functions. Each operation first refuses
 * paths with dot segments. It then either awaits an asynchronous protocol call or runs blocking
 * work on the pool within the step limits. Writes and uploads record the temporary files that
 * failed writes leave behind in a leftovers list obtained per account, and list_dir removes them
 * before each listing. Downloads feed a chunk channel through ChannelSink, and a sized open falls
 * back to ranged reads when the length is unknown.
 */
#include "virtualfs/webdav/webdav_rpc.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/blocking.hpp"
#include "common/own_server.hpp"
#include "functions/local/upload_source.hpp"
#include "functions/webdav/fs_webdav.hpp"
#include "platform/time.hpp"
#include "virtualfs/remote/names.hpp"
#include "virtualfs/remote/step.hpp"
#include "virtualfs/remote_chunks.hpp"
#include "virtualfs/transfers.hpp"

namespace virtualfs::webdav_rpc {

namespace dav = zandrel_functions::fs_webdav;
namespace asio = boost::asio;
using common::AppError;

namespace {

// The chunk channel's sending end, fed from the download's pool thread.
class ChannelSink final : public dav::DownloadSink {
 public:
  explicit ChannelSink(ChunkSender tx) : tx_(std::move(tx)) {}
  // Passes back whether the blocking send delivered the chunk to the channel.
  bool data(std::string bytes) override { return send_chunk_blocking(tx_, FileChunk::bytes(std::move(bytes))); }
  void failed(std::string text) override { send_chunk_blocking(tx_, FileChunk::failed(std::move(text))); }
  void end() override { send_chunk_blocking(tx_, FileChunk::end()); }

 private:
  ChunkSender tx_;
};

// Sends a local file on the blocking pool as it is read, through a temporary name like every write.
TextResult<> upload_local_file(const dav::WebDAVConfig& config, const std::string& remote, const std::string& source,
                               dav::Leftovers& leftovers) {
  auto file = zandrel_functions::fs_local::UploadSource::open(source);
  if (!file) return common::err(std::move(file).error());
  // The file is fed in 256 KiB pieces (262,144 bytes).
  zandrel_functions::remote::FilePieces pieces(std::move(*file), 256 * 1024);
  auto stored = dav::store_webdav_file(config, remote, std::ref(pieces), leftovers);
  // A local read failure recorded by the pieces is reported ahead of the store's own error.
  if (!pieces.failure.empty()) return common::err(std::move(pieces.failure));
  if (!stored) return common::err(std::move(stored).error());
  return {};
}

}  // namespace

// Listed date text is read as local time by the platform parser.
std::int64_t parse_date_str(std::string_view text) { return platform::parse_listed_local(text); }

std::vector<rpc::RemoteFileEntry> listing_entries(dav::Listing listing) {
  // The instant the text was made from is taken as it is: reading the text back would cost a zone
  // lookup per entry and could not tell the two instants of a repeated hour apart.
  const auto when = [](const std::string& text, const std::optional<std::int64_t>& seconds) -> std::int64_t {
    // An entry with no date text gets 0, even when seconds are present.
    if (text.empty()) return 0;
    return seconds ? *seconds : parse_date_str(text);
  };
  std::vector<rpc::RemoteFileEntry> out;
  // Folders come first and files after them, each in listing order; folders get size 0.
  out.reserve(listing.folders.size() + listing.files.size());
  for (auto& d : listing.folders)
    out.push_back({std::move(d.name), true, 0, when(d.modified, d.seconds), std::nullopt});
  for (auto& f : listing.files)
    out.push_back({std::move(f.name), false, f.size, when(f.modified, f.seconds), std::nullopt});
  return out;
}

LocalWebDavRpc::LocalWebDavRpc(std::string name, std::string host, std::optional<std::string> user,
                               std::optional<std::string> pass, std::optional<std::string> remote_path,
                               dav::TimeLimits limits)
    : name_(std::move(name)),
      host_(std::move(host)),
      user_(std::move(user)),
      pass_(std::move(pass)),
      remote_path_(std::move(remote_path)),
      limits_(limits),
      account_(remote::webdav_account(host_, user_.value_or(""))) {
  // The leftovers list is obtained by the account's key, which is built from the host and the user
  // (an empty user when there is none).
  leftovers_ = zandrel_functions::remote::leftovers_of(remote::account_key(account_));
}

rpc::Task<rpc::Result<void>> LocalWebDavRpc::remove_leftovers() {
  // With nothing pending, this succeeds without a trip to the pool.
  if (leftovers_->empty()) co_return rpc::Result<void>{};
  std::function<TextResult<>()> step = [config = config(), leftovers = leftovers_]() -> TextResult<> {
    // dav::remove_leftovers yields text only on failure, and that text becomes the step's error.
    if (auto silent = dav::remove_leftovers(config, *leftovers)) return common::err(std::move(*silent));
    return {};
  };
  auto limits = steps_.limits();
  co_return co_await remote::run_step<void>(std::move(step), std::move(limits));
}

rpc::Task<rpc::Result<std::vector<rpc::RemoteFileEntry>>> LocalWebDavRpc::list_dir(std::string path) {
  // Dot segments are refused before any request is sent.
  if (auto refused = remote::refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  // A listing never shows what a failed write left behind, once the server answers again.
  auto tidying = remove_leftovers();
  auto tidied = co_await std::move(tidying);
  // A failed cleanup fails the listing with the cleanup's error.
  if (!tidied) co_return common::fail(std::move(tidied).error());
  // The reply is read, scanned and made into entries on the pool: a large folder must not hold up the
  // main thread, which answers the other panel meanwhile.
  using Entries = std::vector<rpc::RemoteFileEntry>;
  std::function<TextResult<Entries>()> step = [config = config(), path = std::move(path)]() -> TextResult<Entries> {
    auto listing = dav::list_webdav_directory_now(config, path);
    if (!listing) return common::err(std::move(listing).error());
    return listing_entries(std::move(*listing));
  };
  auto limits = steps_.limits();
  auto listed = co_await remote::run_step<Entries>(std::move(step), std::move(limits));
  co_return listed;
}

rpc::Task<rpc::Result<void>> LocalWebDavRpc::create_directory(std::string parent, std::string name,
                                                              std::optional<std::uint32_t>) {
  // Checking the joined path refuses a dot segment in either part.
  if (auto refused = remote::refuse_dot_segments(parent + "/" + name)) co_return common::fail(std::move(*refused));
  std::string path = parent;
  // Example: parent "/a" with name "b" gives "/a/b", and so does parent "/a/". An empty parent
  // gives just "b".
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += name;
  auto made_op = dav::create_webdav_directory(config(), std::move(path));
  auto made = co_await std::move(made_op);
  co_return remote::as_remote(std::move(made));
}

rpc::Task<rpc::Result<void>> LocalWebDavRpc::delete_entries(std::vector<std::string> paths) {
  // Every path is checked before the first deletion, so a refused path means nothing is deleted.
  for (const auto& p : paths)
    if (auto refused = remote::refuse_dot_segments(p)) co_return common::fail(std::move(*refused).at_path(p));
  // One at a time, in order; the first failure ends the run and earlier deletions stand.
  const auto settings = config();
  for (auto& path : paths) {
    auto gone_op = dav::delete_webdav_entry(settings, path);
    auto gone = co_await std::move(gone_op);
    // The error carries the path whose deletion failed.
    if (!gone) co_return common::fail(AppError::remote(std::move(gone).error()).at_path(path));
  }
  co_return rpc::Result<void>{};
}

rpc::Task<rpc::Result<void>> LocalWebDavRpc::rename_entry(std::string old_path, std::string new_path) {
  // Joining with "/" checks both paths in a single call.
  if (auto refused = remote::refuse_dot_segments(old_path + "/" + new_path))
    co_return common::fail(std::move(*refused));
  auto moved_op = dav::rename_webdav_entry(config(), std::move(old_path), std::move(new_path));
  auto moved = co_await std::move(moved_op);
  co_return remote::as_remote(std::move(moved));
}

rpc::Task<remote::AsideRename> LocalWebDavRpc::rename_aside(std::string from, std::string to) {
  if (auto refused = remote::refuse_dot_segments(from + "/" + to))
    co_return remote::AsideRename{common::fail(std::move(*refused))};
  // The rename call may set this shared flag. `cut` is true only when the rename failed and the
  // flag was set.
  auto unanswered = std::make_shared<bool>(false);
  auto moved_op = dav::rename_webdav_entry(config(), std::move(from), std::move(to), unanswered);
  auto moved = co_await std::move(moved_op);
  const bool cut = !moved && *unanswered;
  co_return remote::AsideRename{remote::as_remote(std::move(moved)), cut};
}

rpc::Task<rpc::Result<rpc::Bytes>> LocalWebDavRpc::read_unchecked(std::string path, rpc::ProgressCallback progress) {
  // The downloader holds its own copy of the settings and the path. Each start wraps the given
  // sender in a new sink.
  AsyncDownloader start = [config = config(), path = std::move(path)](ChunkSender tx) {
    return dav::start_webdav_download(config, path, std::make_unique<ChannelSink>(std::move(tx)));
  };
  // Not a coroutine: the task from read_file_async is returned as it is.
  return read_file_async(std::move(start), std::move(progress));
}

rpc::Task<rpc::Result<rpc::ByteStreamHandle>> LocalWebDavRpc::open_unchecked(std::string path) {
  AsyncDownloader start = [config = config(), path = std::move(path)](ChunkSender tx) {
    return dav::start_webdav_download(config, path, std::make_unique<ChannelSink>(std::move(tx)));
  };
  return open_async_stream(std::move(start));
}

rpc::Task<rpc::Result<rpc::SizedStream>> LocalWebDavRpc::open_sized_unchecked(std::string path, std::uint64_t limit,
                                                                              rpc::Result<rpc::FileStamp> before) {
  // The version stamped just before, where the server tags it.
  AsyncDownloader start = [config = config(), path, tag = before ? before->tag : std::string()](ChunkSender tx) {
    // An empty tag is passed when the stamp itself failed.
    return dav::start_webdav_download(config, path, std::make_unique<ChannelSink>(std::move(tx)), tag);
  };
  auto opening = open_async_sized_stream(std::move(start));
  auto opened = co_await std::move(opening);
  // A failed GET fails as the HEAD would have: the caller then reads the file whole and answers with that
  // read's failure, as it always did.
  if (!opened) co_return opened;
  // A reply of unknown length is as long as the stamp says (HEAD's length or the listed size): a body that
  // goes on past it fails as a changed file.
  if (opened->size == 0 && before && before->size != remote::kUnknownSize) opened->size = before->size;
  if (opened->size > 0) {
    // Dropping the stream stops the transfer.
    if (opened->size > limit) opened->stream = rpc::ByteStreamHandle();
    co_return opened;
  }
  // An empty file or one of unknown size: the size is asked the usual way, and the caller reads up to its
  // bound.
  opened->stream = rpc::ByteStreamHandle();
  auto asking = RangedRead::open_sized_stream(std::move(path), limit);
  auto asked = co_await std::move(asking);
  co_return asked;
}

rpc::Task<rpc::Result<void>> LocalWebDavRpc::write_file(std::string path, rpc::Bytes data, std::optional<std::uint32_t>,
                                                        rpc::ProgressCallback progress) {
  // Both writes go through store; only the kind of feed differs.
  return store(std::move(path), remote::WriteFeed::of_bytes(std::move(data)), std::move(progress));
}

rpc::Task<rpc::Result<void>> LocalWebDavRpc::write_stream(std::string path, rpc::ByteStreamHandle source,
                                                          rpc::ProgressCallback progress) {
  return store(std::move(path), remote::WriteFeed::of_stream(std::move(source)), std::move(progress));
}

rpc::Task<rpc::Result<void>> LocalWebDavRpc::store(std::string path, std::shared_ptr<remote::WriteFeed> feed,
                                                   rpc::ProgressCallback progress) {
  if (auto refused = remote::refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  std::function<TextResult<>(remote::ProgressReport&)> step =
      [config = config(), path = std::move(path), feed,
       leftovers = leftovers_](remote::ProgressReport& report) -> TextResult<> {
    // The feed's pieces report progress as they are read. A failed write's temporary name goes
    // into the shared leftovers for a later listing to remove.
    auto stored = dav::store_webdav_file(config, path, feed->pieces(report), *leftovers);
    if (!stored) return common::err(std::move(stored).error());
    return {};
  };
  auto limits = steps_.limits();
  auto written = co_await remote::run_step_reporting<void>(std::move(step), std::move(limits), std::move(progress));
  // The feed settles the final result from the step's outcome.
  co_return feed->outcome(std::move(written));
}

void LocalWebDavRpc::trigger_file_upload(std::string dest_folder, std::string file_name, std::string local_source) {
  // The remote path is worked out now; the pool work later reads the local file and sends it.
  // Without an installed upload starter, nothing runs.
  std::function<TextResult<>()> work = [config = config(), remote = transfers::upload_target(dest_folder, file_name),
                                        source = std::move(local_source), leftovers = leftovers_] {
    return upload_local_file(config, remote, source, *leftovers);
  };
  transfers::start_upload(transfers::on_blocking_pool(std::move(work)));
}

std::optional<std::string> LocalWebDavRpc::connection_id() const {
  return "webdav://" + user_.value_or("") + "@" + dav::url_for_display(host_);
}

std::optional<std::string> LocalWebDavRpc::display_name() const {
  // A base URL may carry a user name and password: they are never shown.
  return name_.empty() ? dav::url_for_display(host_) : name_;
}

std::string LocalWebDavRpc::get_icon(const std::string& path) const {
  std::string p = path;
  for (auto& c : p)
    if (c == '\\') c = '/';
  // Backslashes are turned into "/" first, so "\" also counts as the root. The root and the empty
  // path get the drive icon, and every other path gets the folder icon.
  return p.empty() || p == "/" ? "/com/zandrel/gtk/netdrive.svg" : "/com/zandrel/gtk/folder.svg";
}

rpc::Task<rpc::Result<std::uint64_t>> LocalWebDavRpc::file_size(std::string path) {
  if (auto refused = remote::refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  auto size_op = dav::webdav_file_size(config(), std::move(path));
  auto size = co_await std::move(size_op);
  co_return remote::as_remote(std::move(size));
}

namespace {

rpc::Task<rpc::Result<rpc::FileStamp>> stamp_of(dav::WebDAVConfig config, std::string path) {
  auto asking = dav::webdav_file_stamp(std::move(config), std::move(path));
  auto stamp = co_await std::move(asking);
  if (!stamp) co_return common::fail(AppError::remote(std::move(stamp).error()));
  // A missing size becomes kUnknownSize, and the modification seconds are scaled to nanoseconds
  // (×1,000,000,000).
  rpc::FileStamp out{stamp->size.value_or(remote::kUnknownSize), stamp->modified * 1'000'000'000};
  out.tag = std::move(stamp->tag);
  co_return out;
}

}  // namespace

remote::Restamp LocalWebDavRpc::stamper(std::string path) {
  // Each call of the returned function asks the server anew, with its own copy of the settings and
  // the path.
  return [config = config(), path = std::move(path)] { return stamp_of(config, path); };
}

rpc::Task<rpc::Result<rpc::Bytes>> LocalWebDavRpc::read_range_unchecked(std::string path, std::uint64_t offset,
                                                                        std::uint64_t length, rpc::FileStamp before) {
  // The stamp's tag is sent along with the range.
  auto part_op = dav::read_webdav_range(config(), std::move(path), offset, length, std::move(before.tag));
  auto part = co_await std::move(part_op);
  co_return remote::as_remote(std::move(part));
}

common::Result<rpc::FileSystemHandle> make_webdav_provider(const RemoteSettings& s, const RemoteLimits& limits) {
  // A host that names this very server is refused before any provider is built.
  if (common::own_server::names_this_server(s.host))
    return common::fail(AppError::remote(std::string(common::own_server::kRefusal)));
  // An empty user name means none, so the account key and the connection id then use an empty
  // user.
  auto user = s.user.empty() ? std::nullopt : std::optional<std::string>(s.user);
  rpc::FileSystemHandle fs =
      std::make_shared<LocalWebDavRpc>(s.name, s.host, std::move(user), s.pass, s.remote_path, limits.webdav);
  return fs;
}

}  // namespace virtualfs::webdav_rpc
