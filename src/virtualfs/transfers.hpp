#pragma once
// The remote providers' transfers between a server and the local disk: a download into the user's
// Downloads folder, opened when it is whole, and an upload of a local file. Each runs as a detached
// task on the main runtime and shows its outcome only as a notice on standard error.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/runtime.hpp"
#include "virtualfs/remote_chunks.hpp"

namespace virtualfs::transfers {

using Done = TextResult<std::monostate>;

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
// Runs a pool downloader on the blocking pool; an exception becomes the runtime's failure text.
Downloader on_blocking_pool(BlockingDownloader start);
// Runs a downloader as a task of its own on the runtime; an exception becomes its failure text.
Downloader as_own_task(Downloader start);

// Writes the chunks to "<target>.part" and moves it over the target only after the end marker. A
// failure text, a channel closed early or a write failure removes the part file and leaves the target.
common::Task<Done> write_chunks(std::string target, ChunkReceiver chunks);

// The failure text of the FTP and SFTP downloads when their writer ends abnormally.
inline constexpr const char* kWriterPanicked = "Writer task panicked";

struct DownloadJob {
  std::string target;
  Downloader start;
  // The failure text of a writer that ended abnormally; none: the runtime's own text.
  std::optional<std::string> writer_panic_text;
};
// The download task: writer and downloader joined by a channel of 100 chunks, then one notice; a
// whole file is opened with the desktop's program.
common::Task<void> run_download(DownloadJob job);
void start_download(DownloadJob job);

using UploadWork = std::function<common::Task<Done>()>;
// Blocking work on the pool; an exception becomes the runtime's failure text.
UploadWork on_blocking_pool(std::function<Done()> work);
// The upload task: the work, then an error notice on failure; nothing on success.
common::Task<void> run_upload(UploadWork work);
void start_upload(UploadWork work);

}  // namespace virtualfs::transfers
