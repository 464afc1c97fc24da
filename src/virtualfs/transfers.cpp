#include "virtualfs/transfers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <memory>

#include "common/blocking.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "functions/dialogs.hpp"
#include "platform/dirs.hpp"
#include "platform/part_file.hpp"
#include "virtualfs/text/ui_text.hpp"

namespace virtualfs::transfers {

namespace asio = boost::asio;
namespace dialogs = zandrel_functions::dialogs;
using common::Task;

namespace {

constexpr const char* kFallbackName = "downloaded_file";

// The result of a task run on its own, or the runtime's text when it ended abnormally.
template <class T>
struct Caught {
  std::optional<std::string> panic;
  TextResult<T> result;
};

template <class T>
void spawn_caught(const asio::any_io_executor& ex, Task<TextResult<T>> task,
                  common::channel::OneshotSender<Caught<T>> done) {
  const auto id = common::runtime::next_task_id();
  asio::co_spawn(ex, std::move(task), [done = std::move(done), id](std::exception_ptr e, TextResult<T> r) mutable {
    if (e)
      done.send(Caught<T>{common::runtime::panic_text(id, e), {}});
    else
      done.send(Caught<T>{std::nullopt, std::move(r)});
  });
}

template <class T>
Task<TextResult<T>> await_caught(common::channel::OneshotReceiver<Caught<T>> done) {
  auto got = co_await done.recv();
  if (!got) co_return common::err(std::string("task ended without an answer"));
  if (got->panic) co_return common::err(std::move(*got->panic));
  co_return std::move(got->result);
}

Task<TextResult<std::uint64_t>> call_downloader(Downloader start, ChunkSender tx) {
  auto started = start(std::move(tx));
  co_return co_await std::move(started);
}

Task<TextResult<std::uint64_t>> own_task_download(Downloader start, ChunkSender tx) {
  auto [done_tx, done_rx] = common::channel::oneshot<Caught<std::uint64_t>>();
  auto ex = co_await asio::this_coro::executor;
  auto task = call_downloader(std::move(start), std::move(tx));
  spawn_caught<std::uint64_t>(ex, std::move(task), std::move(done_tx));
  auto waiting = await_caught<std::uint64_t>(std::move(done_rx));
  co_return co_await std::move(waiting);
}

Task<TextResult<std::uint64_t>> pool_download(BlockingDownloader start, ChunkSender tx) {
  auto step = [start = std::move(start), tx = std::move(tx)]() mutable { return start(std::move(tx)); };
  auto ran = co_await common::run_blocking(std::move(step), common::blocking_failure::text);
  co_return ran;
}

Task<Done> pool_work(std::function<Done()> work) {
  auto ran = co_await common::run_blocking(std::move(work), common::blocking_failure::text);
  co_return ran;
}

std::string write_failure(int e) {
  return e < 0 ? std::string("failed to write whole buffer") : common::error::os_error_text(e);
}

}  // namespace

std::string download_name(std::string_view remote_path) {
  std::string_view last;
  std::size_t start = 0;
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
  if (file_name.starts_with('/') || file_name.starts_with('\\')) return std::string(file_name);
  std::string out(folder);
  if (!out.empty() && !out.ends_with('/') && !out.ends_with('\\')) out += '/';
  out += file_name;
  return out;
}

Downloader on_blocking_pool(BlockingDownloader start) {
  return [start = std::move(start)](ChunkSender tx) { return pool_download(start, std::move(tx)); };
}

Downloader as_own_task(Downloader start) {
  return [start = std::move(start)](ChunkSender tx) { return own_task_download(start, std::move(tx)); };
}

UploadWork on_blocking_pool(std::function<Done()> work) {
  return [work = std::move(work)] { return pool_work(work); };
}

Task<Done> write_chunks(std::string target, ChunkReceiver chunks) {
  auto made = platform::PartFile::create(target);
  if (!made) co_return common::err(common::error::os_error_text(made.error()));
  auto file = std::make_shared<platform::PartFile>(std::move(*made));
  for (;;) {
    auto next = co_await chunks.recv();
    // Closed without its end marker: the file did not arrive whole.
    if (!next) co_return common::err(std::string(kTransferCutText));
    if (next->failure) co_return common::err(std::move(*next->failure));
    if (next->data.empty()) break;
    if (const int e = file->write(next->data); e != 0) co_return common::err(write_failure(e));
  }
  // The pump may still hold the sender; nothing more is read.
  chunks.close();
  // fsync can take long on a big file: off the main thread.
  auto commit = [file] { return file->commit(); };
  auto committed = co_await common::run_blocking(std::move(commit), common::blocking_failure::text);
  if (!committed) co_return common::err(std::move(committed).error());
  if (*committed != 0) co_return common::err(common::error::os_error_text(*committed));
  co_return std::monostate{};
}

Task<void> run_download(DownloadJob job) {
  auto [tx, rx] = common::channel::bounded<FileChunk>(kChunkChannelCapacity);
  auto ex = co_await asio::this_coro::executor;
  auto [writer_tx, writer_rx] = common::channel::oneshot<Caught<std::monostate>>();
  auto writing = write_chunks(job.target, std::move(rx));
  spawn_caught<std::monostate>(ex, std::move(writing), std::move(writer_tx));

  auto starting = job.start(std::move(tx));
  auto started = co_await std::move(starting);
  std::optional<std::string> failure;
  if (!started) {
    // The writer is not waited for: it ends by itself once the channel closes, removing its part file.
    failure = std::move(started).error();
  } else {
    auto ended = co_await writer_rx.recv();
    if (!ended)
      failure = job.writer_panic_text.value_or("task ended without an answer");
    else if (ended->panic)
      failure = job.writer_panic_text.value_or(*ended->panic);
    else if (!ended->result)
      failure = std::move(ended->result).error();
  }
  if (failure) {
    dialogs::show_error_dialog(ui_text("connections.download_error"), *failure);
    co_return;
  }
  dialogs::show_info_dialog(ui_text("connections.download_complete"),
                            ui_text("connections.download_success_body", {{"path", job.target}}));
  dialogs::open_downloaded_file(job.target);
}

void start_download(DownloadJob job) { common::runtime::spawn(common::runtime::main_context().get_executor(), run_download(std::move(job))); }

Task<void> run_upload(UploadWork work) {
  auto doing = work();
  auto done = co_await std::move(doing);
  if (!done) dialogs::show_error_dialog(ui_text("connections.upload_error"), done.error());
}

void start_upload(UploadWork work) { common::runtime::spawn(common::runtime::main_context().get_executor(), run_upload(std::move(work))); }

}  // namespace virtualfs::transfers
