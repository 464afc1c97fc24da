/*
 * Builds the adapters that remote providers use to hand transfers to the installed task starters,
 * and works out local and remote target paths. A stream download runs in two layers.
 * own_task_download spawns the downloader as a task of its own, whose result or exception comes
 * back through a oneshot channel. stream_download awaits the opening, then spawns send_pieces to
 * forward the chunks and returns 0 at once. The starters live in one function-local static, which
 * install_task_starters overwrites and start_download and start_upload read.
 */
#include "virtualfs/transfers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <memory>

#include "common/blocking.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "platform/dirs.hpp"

namespace virtualfs::transfers {

namespace asio = boost::asio;
using common::Task;

namespace {

constexpr const char* kFallbackName = "downloaded_file";

Task<TextResult<std::uint64_t>> call_downloader(Downloader start, ChunkSender tx) {
  auto started = start(std::move(tx));
  co_return co_await std::move(started);
}

Task<TextResult<std::uint64_t>> own_task_download(Downloader start, ChunkSender tx) {
  // The oneshot carries either the task's result or its panic text. A sender dropped without a
  // value surfaces as "task ended without an answer".
  auto [done_tx, done_rx] = common::channel::oneshot<detail::Caught<std::uint64_t>>();
  auto ex = co_await asio::this_coro::executor;
  auto task = call_downloader(std::move(start), std::move(tx));
  detail::spawn_caught<std::uint64_t>(ex, std::move(task), std::move(done_tx));
  auto waiting = detail::await_caught<std::uint64_t>(std::move(done_rx));
  co_return co_await std::move(waiting);
}

// Sends the stream's pieces until it ends (the end marker) or fails (its text). A writer that is gone
// stops it: dropping the stream stops the transfer behind it.
Task<void> send_pieces(fm_core::rpc::ByteStreamHandle stream, ChunkSender tx) {
  for (;;) {
    auto taking = stream->next_pieces();
    auto pieces = co_await std::move(taking);
    // An empty batch counts as the end of the stream. A failed batch ends it with the error's
    // display text.
    if (!pieces || pieces->empty()) {
      FileChunk last = pieces ? FileChunk::end() : FileChunk::failed(pieces.error().display());
      auto sending = tx.send(std::move(last));
      (void)co_await std::move(sending);
      co_return;
    }
    for (auto& piece : *pieces) {
      // Empty pieces are skipped rather than sent as zero-length chunks.
      if (piece.empty()) continue;
      auto sending = tx.send(FileChunk::bytes(std::move(piece)));
      const bool sent = co_await std::move(sending);
      // A failed send means the receiving end is gone. Returning drops the stream handle, which
      // stops the transfer.
      if (!sent) co_return;
    }
  }
}

Task<TextResult<std::uint64_t>> stream_download(
    std::shared_ptr<Task<fm_core::rpc::Result<fm_core::rpc::ByteStreamHandle>>> opening, ChunkSender tx) {
  auto opened = co_await std::move(*opening);
  if (!opened) co_return common::err(opened.error().display());
  auto ex = co_await asio::this_coro::executor;
  common::runtime::spawn(ex, send_pieces(std::move(*opened), std::move(tx)));
  // This 0 is returned as soon as sending has started, not when it finishes.
  co_return std::uint64_t{0};
}

Task<TextResult<>> pool_work(std::function<TextResult<>()> work) {
  auto ran = co_await common::run_blocking(std::move(work), common::blocking_failure::text);
  co_return ran;
}

}  // namespace

std::string download_name(std::string_view remote_path) {
  std::string_view last;
  std::size_t start = 0;
  // The `<=` test lets an empty part after a trailing separator be visited without changing
  // `last`. For example, "/x/./" gives the parts "", "x", "." and "", so the name is "x".
  while (start <= remote_path.size()) {
    const auto cut = remote_path.find_first_of("/\\", start);
    const auto end = cut == std::string_view::npos ? remote_path.size() : cut;
    const auto part = remote_path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  // ".." or a NUL would put the file elsewhere than the Downloads folder, or under another name.
  if (last.empty() || last == ".." || last.find('\0') != std::string_view::npos) return kFallbackName;
  return std::string(last);
}

std::string download_target(std::string_view remote_path) {
  return (std::filesystem::path(platform::downloads_dir()) / download_name(remote_path)).string();
}

std::string upload_target(std::string_view folder, std::string_view file_name) {
  // Example: folder "docs" with name "a.txt" gives "docs/a.txt", and so does folder "docs/". The
  // name "/a.txt" gives "/a.txt" whatever the folder is.
  if (file_name.starts_with('/') || file_name.starts_with('\\')) return std::string(file_name);
  std::string out(folder);
  if (!out.empty() && !out.ends_with('/') && !out.ends_with('\\')) out += '/';
  out += file_name;
  return out;
}

Downloader from_stream(Task<fm_core::rpc::Result<fm_core::rpc::ByteStreamHandle>> opening) {
  // A downloader is started once; the task it awaits is held until then.
  auto held = std::make_shared<Task<fm_core::rpc::Result<fm_core::rpc::ByteStreamHandle>>>(std::move(opening));
  Downloader start = [held](ChunkSender tx) { return stream_download(held, std::move(tx)); };
  return [start = std::move(start)](ChunkSender tx) { return own_task_download(start, std::move(tx)); };
}

UploadWork on_blocking_pool(std::function<TextResult<>()> work) {
  return [work = std::move(work)] { return pool_work(work); };
}

namespace {

TaskStarters& starters() {
  // Default-constructed with both functions empty, so until something is installed, start_download
  // and start_upload drop their jobs.
  static TaskStarters installed;
  return installed;
}

}  // namespace

void install_task_starters(TaskStarters s) { starters() = std::move(s); }

void start_download(DownloadJob job) {
  if (starters().download) starters().download(std::move(job));
}

void start_upload(UploadWork work) {
  if (starters().upload) starters().upload(std::move(work));
}

}  // namespace virtualfs::transfers
