#pragma once
// The remote providers' transfers between a server and the local disk: a download into the user's
// Downloads folder, opened when it is whole, and an upload of a local file. Each runs as a detached
// task on the main runtime and shows its outcome only as a notice on standard error. The tasks
// themselves are transfer-tasks' (run_download, run_upload); here are the names and the adapters the
// providers use, and the starters those tasks install.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>

#include "common/channel.hpp"
#include "common/runtime.hpp"
#include "virtualfs/remote_chunks.hpp"

namespace virtualfs::transfers {

// The local name of a downloaded remote path: its last component, "/" and "\" both separators,
// "." skipped; "downloaded_file" when there is none, it is "..", or it holds a NUL.
std::string download_name(std::string_view remote_path);
// The Downloads folder joined with download_name.
std::string download_target(std::string_view remote_path);
// The remote path of an upload: folder and name joined by "/", none added after an empty folder or
// one ending in a separator; a name starting with a separator is the whole path.
std::string upload_target(std::string_view folder, std::string_view file_name);

// Starts the transfer with the sending end of the chunk channel and returns once it runs (the size).
using Downloader = std::function<common::Task<TextResult<std::uint64_t>>(ChunkSender)>;
// A download of a provider's stream, opened by `opening` (a checked read, so a file that changes meanwhile
// fails the download) as a task of its own on the runtime (an exception becomes its failure text), its
// pieces then sent from another. The size is not known here: it gives 0, which the download task ignores.
Downloader from_stream(common::Task<fm_core::rpc::Result<fm_core::rpc::ByteStreamHandle>> opening);

// The failure text of the FTP and SFTP downloads when their writer ends abnormally.
inline constexpr const char* kWriterPanicked = "Writer task panicked";

struct DownloadJob {
  std::string target;
  Downloader start;
  // The failure text of a writer that ended abnormally; none: the runtime's own text.
  std::optional<std::string> writer_panic_text;
};
// Starts the download task with the installed starter; without one (the server: no route starts a
// transfer) the job is dropped.
void start_download(DownloadJob job);

using UploadWork = std::function<common::Task<TextResult<>>()>;
// Blocking work on the pool; an exception becomes the runtime's failure text.
UploadWork on_blocking_pool(std::function<TextResult<>()> work);
// Starts the upload task with the installed starter; without one the work is dropped.
void start_upload(UploadWork work);

// What starts the tasks; transfer_tasks::install() installs its own, before the first transfer.
struct TaskStarters {
  std::function<void(DownloadJob)> download;
  std::function<void(UploadWork)> upload;
};
void install_task_starters(TaskStarters starters);

namespace detail {

// The result of a task run on its own, or the runtime's text when it ended abnormally.
template <class T>
struct Caught {
  std::optional<std::string> panic;
  TextResult<T> result;
};

template <class T>
void spawn_caught(const boost::asio::any_io_executor& ex, common::Task<TextResult<T>> task,
                  common::channel::OneshotSender<Caught<T>> done) {
  const auto id = common::runtime::next_task_id();
  boost::asio::co_spawn(ex, std::move(task),
                        [done = std::move(done), id](std::exception_ptr e, TextResult<T> r) mutable {
                          if (e)
                            done.send(Caught<T>{common::runtime::panic_text(id, e), {}});
                          else
                            done.send(Caught<T>{std::nullopt, std::move(r)});
                        });
}

template <class T>
common::Task<TextResult<T>> await_caught(common::channel::OneshotReceiver<Caught<T>> done) {
  auto got = co_await done.recv();
  if (!got) co_return common::err(std::string("task ended without an answer"));
  if (got->panic) co_return common::err(std::move(*got->panic));
  co_return std::move(got->result);
}

}  // namespace detail

}  // namespace virtualfs::transfers
