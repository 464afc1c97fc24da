#include "virtualfs/remote_chunks.hpp"

#include "virtualfs/remote/progress.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>

namespace virtualfs {

namespace asio = boost::asio;
using fm_core::rpc::Bytes;
using fm_core::rpc::ProgressCallback;
using fm_core::rpc::Result;

namespace {

// The collector's loop; `report` gets the running total at most every 100 ms, only as data arrives.
// `cut` tells a channel closed without its end marker from a failure the pump sent.
template <class Report>
common::Task<TextResult<std::string>> collect(ChunkReceiver chunks, Report report, bool* cut = nullptr) {
  std::string buffer;
  remote::ProgressThrottle throttle(remote::ProgressThrottle::First::Later);
  for (;;) {
    auto next = co_await chunks.recv();
    if (!next) {
      if (cut) *cut = true;
      co_return common::err(std::string(kTransferCutText));
    }
    if (next->failure) co_return common::err(std::move(*next->failure));
    if (next->data.empty()) co_return buffer;
    buffer += next->data;
    if (throttle.due()) report(static_cast<std::uint64_t>(buffer.size()));
  }
}

using Started = common::channel::OneshotReceiver<TextResult<std::uint64_t>>;

// A chunk channel read one chunk per next(). The downloader's own outcome decides at the end: a pump that
// sent its end marker while the transfer failed, or a channel closed early, never passes as a whole file.
class ChunkStream final : public fm_core::rpc::ByteStream {
 public:
  ChunkStream(ChunkReceiver chunks, Started started) : chunks_(std::move(chunks)), started_(std::move(started)) {}

  common::Task<Result<Bytes>> next() override {
    if (ended_) co_return common::fail(common::AppError::remote(kTransferCutText));
    auto taking = take();
    auto chunk = co_await std::move(taking);
    if (is_data(chunk)) co_return gather(std::move(chunk->data));
    auto closing = close_with(std::move(chunk));
    auto closed = co_await std::move(closing);
    if (!closed) co_return common::fail(std::move(closed).error());
    co_return Bytes();
  }

  // The chunks already waiting go out as they are, without being joined: up to kPieceCount of them or
  // kPieceBytes in all, so the reader never holds more than a few of the channel's chunks.
  common::Task<Result<std::vector<Bytes>>> next_pieces() override {
    if (ended_) co_return common::fail(common::AppError::remote(kTransferCutText));
    auto taking = take();
    auto chunk = co_await std::move(taking);
    std::vector<Bytes> out;
    if (!is_data(chunk)) {
      auto closing = close_with(std::move(chunk));
      auto closed = co_await std::move(closing);
      if (!closed) co_return common::fail(std::move(closed).error());
      co_return out;
    }
    std::size_t bytes = chunk->data.size();
    out.push_back(std::move(chunk->data));
    while (out.size() < kPieceCount && bytes < kPieceBytes) {
      auto more = chunks_.try_recv();
      if (!more) break;
      if (!is_data(more)) {
        held_ = std::move(more);  // the closing message waits for the next call
        break;
      }
      bytes += more->data.size();
      out.push_back(std::move(more->data));
    }
    co_return out;
  }

 private:
  static bool is_data(const std::optional<FileChunk>& chunk) {
    return chunk && !chunk->failure && !chunk->data.empty();
  }

  // The message kept from the last call, else the next one to arrive (none once the channel closed).
  common::Task<std::optional<FileChunk>> take() {
    if (held_) {
      std::optional<FileChunk> chunk = std::move(held_);
      held_.reset();
      co_return chunk;
    }
    auto receiving = chunks_.recv();
    auto chunk = co_await std::move(receiving);
    co_return chunk;
  }

  // Ends the stream on a closing message, or on a channel that closed without one: whole only with the
  // end marker and a start step that did not fail.
  common::Task<Result<void>> close_with(std::optional<FileChunk> chunk) {
    ended_ = true;
    if (chunk && chunk->failure) co_return common::fail(common::AppError::remote(std::move(*chunk->failure)));
    auto receiving = started_.recv();
    auto started = co_await std::move(receiving);
    if (started && !*started) co_return common::fail(common::AppError::remote(std::move(*started).error()));
    if (!chunk || !started) co_return common::fail(common::AppError::remote(kTransferCutText));
    co_return Result<void>{};
  }

  // Joins the data chunks that already wait behind `first`, so the reader hands on a few large pieces
  // rather than one small piece per hop. A failure or end marker met on the way is kept for the next call.
  Bytes gather(Bytes first) {
    if (first.size() >= kGatherBytes / 2) return first;
    auto more = chunks_.try_recv();
    if (!more) return first;
    Bytes out;
    out.reserve(kGatherBytes);
    out += first;
    while (more) {
      // A closing message, or data that would not fit, waits whole for the next call.
      if (more->failure || more->data.empty() || out.size() + more->data.size() > kGatherBytes) {
        held_ = std::move(more);
        break;
      }
      out += more->data;
      more = chunks_.try_recv();
    }
    return out;
  }

  static constexpr std::size_t kPieceCount = 32;
  static constexpr std::size_t kPieceBytes = 512 * 1024;
  // Below the allocator's mmap threshold, so a piece never costs fresh pages.
  static constexpr std::size_t kGatherBytes = 96 * 1024;
  ChunkReceiver chunks_;
  Started started_;
  std::optional<FileChunk> held_;
  bool ended_ = false;
};

ProgressCallback drop_totals() {
  return [](std::uint64_t) {};
}

}  // namespace

common::Task<TextResult<std::string>> collect_file_chunks(ChunkReceiver chunks, ProgressSender progress) {
  // The collector never waits to report: a total that finds the channel full or closed is dropped.
  auto report = [&progress](std::uint64_t total) { (void)progress.try_send(total); };
  auto collected = co_await collect(std::move(chunks), report);
  co_return collected;
}

bool send_chunk_blocking(ChunkSender& chunks, FileChunk chunk) {
  // Most sends find room: queue at once. Only a full channel needs the waiting send below.
  switch (chunks.try_send_or_keep(chunk)) {
    case common::channel::TrySend::Ok: return true;
    case common::channel::TrySend::Closed: return false;
    case common::channel::TrySend::Full: break;
  }
  // A pool thread has no runtime of its own: run the send on a private context until it completes.
  thread_local asio::io_context ctx;
  ctx.restart();
  auto guard = asio::make_work_guard(ctx);
  bool sent = false;
  auto send = chunks.send(std::move(chunk));
  asio::co_spawn(ctx, std::move(send), [&](std::exception_ptr e, bool ok) {
    sent = !e && ok;
    guard.reset();
  });
  ctx.run();
  return sent;
}

namespace {

// Runs the downloader's start step on the pool: the chunks, and the step's own outcome.
std::pair<ChunkReceiver, Started> start_on_pool(BlockingDownloader start, common::runtime::StepLimits limits = {}) {
  auto [tx, rx] = common::channel::bounded<FileChunk>(kChunkChannelCapacity);
  auto [done_tx, done_rx] = common::channel::oneshot<TextResult<std::uint64_t>>();
  auto step = [start = std::move(start), tx = std::move(tx), done = std::move(done_tx),
               limits = std::move(limits)]() mutable {
    const auto id = common::runtime::next_task_id();
    try {
      const common::runtime::detail::StepScope scope(limits);
      done.send(start(std::move(tx)));
    } catch (...) {
      done.send(common::err(common::runtime::panic_text(id, std::current_exception())));
    }
  };
  common::runtime::BlockingPool::instance().submit(std::move(step));
  return {std::move(rx), std::move(done_rx)};
}

// A stream whose start step already answered: the chunks, with that answer kept for the end.
Result<fm_core::rpc::SizedStream> started_stream(ChunkReceiver chunks, std::optional<TextResult<std::uint64_t>> started,
                                                 const char* unanswered) {
  if (!started) return common::fail(common::AppError::remote(unanswered));
  if (!*started) return common::fail(common::AppError::remote(started->error()));
  const std::uint64_t size = **started;
  auto [done_tx, done_rx] = common::channel::oneshot<TextResult<std::uint64_t>>();
  done_tx.send(std::move(*started));
  fm_core::rpc::ByteStreamHandle stream = std::make_unique<ChunkStream>(std::move(chunks), std::move(done_rx));
  return fm_core::rpc::SizedStream{size, std::move(stream)};
}

}  // namespace

common::Task<Result<Bytes>> read_file_pooled(BlockingDownloader start, ProgressCallback progress) {
  auto [rx, done_rx] = start_on_pool(std::move(start));

  // Totals go straight to the callback on this thread; without one they are dropped at once.
  auto report = progress ? std::move(progress) : drop_totals();
  bool cut = false;
  auto collected = co_await collect(std::move(rx), report, &cut);
  // A downloader that could not start drops its sender unanswered: its own failure decides then.
  if (!collected && !cut) co_return common::fail(common::AppError::remote(std::move(collected).error()));

  auto started = co_await done_rx.recv();
  if (!started) co_return common::fail(common::AppError::remote("download task ended without an answer"));
  if (!*started) co_return common::fail(common::AppError::remote(std::move(*started).error()));
  if (!collected) co_return common::fail(common::AppError::remote(std::move(collected).error()));
  co_return std::move(*collected);
}

common::Task<Result<fm_core::rpc::ByteStreamHandle>> open_pooled_stream(BlockingDownloader start) {
  auto [rx, done_rx] = start_on_pool(std::move(start));
  fm_core::rpc::ByteStreamHandle stream = std::make_unique<ChunkStream>(std::move(rx), std::move(done_rx));
  co_return stream;
}

namespace {

class StreamOrOffsets final : public fm_core::rpc::ByteStream {
 public:
  StreamOrOffsets(BlockingDownloader start, OffsetsDownloader at_offsets)
      : start_(std::move(start)), at_offsets_(std::move(at_offsets)) {}

  common::Task<Result<Bytes>> next() override {
    auto starting = started();
    auto inner = co_await std::move(starting);
    if (!inner) co_return common::fail(std::move(inner).error());
    auto taking = (*inner)->next();
    co_return co_await std::move(taking);
  }
  common::Task<Result<std::vector<Bytes>>> next_pieces() override {
    auto starting = started();
    auto inner = co_await std::move(starting);
    if (!inner) co_return common::fail(std::move(inner).error());
    auto taking = (*inner)->next_pieces();
    co_return co_await std::move(taking);
  }
  bool writes_at_offsets() const override { return !inner_ && at_offsets_ != nullptr; }
  common::Task<Result<std::uint64_t>> write_at_offsets(OffsetWriter write) override {
    if (!writes_at_offsets()) co_return common::fail(common::AppError::remote(kTransferCutText));
    auto run = std::move(at_offsets_);
    at_offsets_ = nullptr;
    auto written = run(write);
    if (!written) co_return common::fail(common::AppError::remote(std::move(written).error()));
    co_return *written;
  }

 private:
  // The in-order transfer, begun at the first call.
  common::Task<Result<fm_core::rpc::ByteStream*>> started() {
    if (!inner_) {
      if (!start_) co_return common::fail(common::AppError::remote(kTransferCutText));
      at_offsets_ = nullptr;
      auto opening = open_pooled_stream(std::move(start_));
      auto opened = co_await std::move(opening);
      if (!opened) co_return common::fail(std::move(opened).error());
      inner_ = std::move(*opened);
    }
    co_return inner_.get();
  }

  BlockingDownloader start_;
  OffsetsDownloader at_offsets_;
  fm_core::rpc::ByteStreamHandle inner_;
};

}  // namespace

fm_core::rpc::ByteStreamHandle pooled_stream_or_offsets(BlockingDownloader start, OffsetsDownloader at_offsets) {
  return std::make_unique<StreamOrOffsets>(std::move(start), std::move(at_offsets));
}

common::Task<Result<fm_core::rpc::ByteStreamHandle>> open_async_stream(AsyncDownloader start) {
  auto [tx, rx] = common::channel::bounded<FileChunk>(kChunkChannelCapacity);
  auto [done_tx, done_rx] = common::channel::oneshot<TextResult<std::uint64_t>>();
  auto downloader = [](AsyncDownloader begin, ChunkSender chunks,
                       common::channel::OneshotSender<TextResult<std::uint64_t>> done) -> common::Task<void> {
    auto download = begin(std::move(chunks));
    auto outcome = co_await std::move(download);
    done.send(std::move(outcome));
  };
  auto ex = co_await asio::this_coro::executor;
  auto downloading = downloader(std::move(start), std::move(tx), std::move(done_tx));
  common::runtime::spawn(ex, std::move(downloading));
  fm_core::rpc::ByteStreamHandle stream = std::make_unique<ChunkStream>(std::move(rx), std::move(done_rx));
  co_return stream;
}

common::Task<Result<fm_core::rpc::SizedStream>> open_pooled_sized_stream(BlockingDownloader start,
                                                                         common::runtime::StepLimits limits) {
  auto [rx, done_rx] = start_on_pool(std::move(start), std::move(limits));
  auto answering = done_rx.recv();
  auto started = co_await std::move(answering);
  co_return started_stream(std::move(rx), std::move(started), "download task ended without an answer");
}

common::Task<Result<fm_core::rpc::SizedStream>> open_async_sized_stream(AsyncDownloader start) {
  auto [tx, rx] = common::channel::bounded<FileChunk>(kChunkChannelCapacity);
  auto download = start(std::move(tx));
  std::optional<TextResult<std::uint64_t>> started = co_await std::move(download);
  co_return started_stream(std::move(rx), std::move(started), "download task ended without an answer");
}

common::Task<Result<Bytes>> read_file_async(AsyncDownloader start, ProgressCallback progress) {
  auto [tx, rx] = common::channel::bounded<FileChunk>(kChunkChannelCapacity);
  auto [done_tx, done_rx] = common::channel::oneshot<TextResult<std::string>>();
  auto report = progress ? std::move(progress) : drop_totals();
  auto collector = [](ChunkReceiver chunks, ProgressCallback on_total,
                      common::channel::OneshotSender<TextResult<std::string>> done) -> common::Task<void> {
    auto collected = co_await collect(std::move(chunks), on_total);
    done.send(std::move(collected));
  };
  auto ex = co_await asio::this_coro::executor;
  auto collecting = collector(std::move(rx), std::move(report), std::move(done_tx));
  common::runtime::spawn(ex, std::move(collecting));

  auto download = start(std::move(tx));
  auto started = co_await std::move(download);
  if (!started) co_return common::fail(common::AppError::remote(std::move(started).error()));

  auto collected = co_await done_rx.recv();
  if (!collected) co_return common::fail(common::AppError::remote("collector ended without an answer"));
  if (!*collected) co_return common::fail(common::AppError::remote(std::move(*collected).error()));
  co_return std::move(**collected);
}

}  // namespace virtualfs
