/*
 * Runs remote downloads and uploads as coroutines on the main runtime. A download spawns
 * write_chunks as a separate caught task that reads a bounded channel, then runs the job's start
 * with the sending end. The writer's outcome arrives through a oneshot channel and decides the
 * single error or success dialog. install registers the two runners, so started transfers are
 * spawned on the main context.
 */
#include "transfer-tasks/tasks.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "functions/dialogs.hpp"
#include "platform/part_file.hpp"
#include "virtualfs/text/ui_text.hpp"

namespace virtualfs::transfers {

namespace asio = boost::asio;
namespace dialogs = zandrel_functions::dialogs;
using common::Task;
using detail::Caught;
using detail::spawn_caught;

namespace {

// A negative code marks a short write rather than an errno.
std::string write_failure(int e) {
  return e < 0 ? std::string("failed to write whole buffer") : common::error::os_error_text(e);
}

}  // namespace

Task<TextResult<>> write_chunks(std::string target, ChunkReceiver chunks) {
  auto made = platform::PartFile::create(target);
  if (!made) co_return common::err(common::error::os_error_text(made.error()));
  // Shared so the commit closure can keep the file alive while it runs off the main thread.
  auto file = std::make_shared<platform::PartFile>(std::move(*made));
  for (;;) {
    auto next = co_await chunks.recv();
    // Closed without its end marker: the file did not arrive whole.
    if (!next) co_return common::err(std::string(kTransferCutText));
    if (next->failure) co_return common::err(std::move(*next->failure));
    // An empty chunk is the end marker.
    if (next->data.empty()) break;
    if (const int e = file->write(next->data); e != 0) co_return common::err(write_failure(e));
  }
  // The pump may still hold the sender; nothing more is read.
  chunks.close();
  // fsync can take long on a big file: off the main thread.
  auto commit = [file] { return file->commit(); };
  // A failure of the blocking run itself comes back as text; otherwise the result is commit's own
  // code, 0 on success.
  auto committed = co_await common::run_blocking(std::move(commit), common::blocking_failure::text);
  if (!committed) co_return common::err(std::move(committed).error());
  if (*committed != 0) co_return common::err(common::error::os_error_text(*committed));
  co_return TextResult<>{};
}

Task<void> run_download(DownloadJob job) {
  auto [tx, rx] = common::channel::bounded<FileChunk>(kChunkChannelCapacity);
  auto ex = co_await asio::this_coro::executor;
  auto [writer_tx, writer_rx] = common::channel::oneshot<Caught<void>>();
  // The writer is spawned before start, so the channel has a reader from the first chunk on.
  auto writing = write_chunks(job.target, std::move(rx));
  spawn_caught<void>(ex, std::move(writing), std::move(writer_tx));

  auto starting = job.start(std::move(tx));
  auto started = co_await std::move(starting);
  std::optional<std::string> failure;
  if (!started) {
    // The writer is not waited for: it ends by itself once the channel closes, removing its part file.
    failure = std::move(started).error();
  } else {
    // The writer's answer is awaited only after a successful start. A missing answer or a panic
    // becomes the failure text, and the job's writer_panic_text is preferred when set.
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
  // Only a download that succeeded is opened.
  dialogs::open_downloaded_file(job.target);
}

Task<void> run_upload(UploadWork work) {
  auto doing = work();
  auto done = co_await std::move(doing);
  if (!done) dialogs::show_error_dialog(ui_text("connections.upload_error"), done.error());
}

}  // namespace virtualfs::transfers

namespace transfer_tasks {

void install() {
  using namespace virtualfs::transfers;
  // Each runner's task is spawned on the main context's executor and not awaited.
  auto on_main = [](Task<void> task) {
    common::runtime::spawn(common::runtime::main_context().get_executor(), std::move(task));
  };
  install_task_starters({[on_main](DownloadJob job) { on_main(run_download(std::move(job))); },
                         [on_main](UploadWork work) { on_main(run_upload(std::move(work))); }});
}

}  // namespace transfer_tasks
