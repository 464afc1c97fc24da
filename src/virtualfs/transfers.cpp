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
  auto [done_tx, done_rx] = common::channel::oneshot<detail::Caught<std::uint64_t>>();
  auto ex = co_await asio::this_coro::executor;
  auto task = call_downloader(std::move(start), std::move(tx));
  detail::spawn_caught<std::uint64_t>(ex, std::move(task), std::move(done_tx));
  auto waiting = detail::await_caught<std::uint64_t>(std::move(done_rx));
  co_return co_await std::move(waiting);
}

Task<TextResult<std::uint64_t>> pool_download(BlockingDownloader start, ChunkSender tx) {
  auto step = [start = std::move(start), tx = std::move(tx)]() mutable { return start(std::move(tx)); };
  auto ran = co_await common::run_blocking(std::move(step), common::blocking_failure::text);
  co_return ran;
}

Task<TextResult<>> pool_work(std::function<TextResult<>()> work) {
  auto ran = co_await common::run_blocking(std::move(work), common::blocking_failure::text);
  co_return ran;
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

UploadWork on_blocking_pool(std::function<TextResult<>()> work) {
  return [work = std::move(work)] { return pool_work(work); };
}

namespace {

TaskStarters& starters() {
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
