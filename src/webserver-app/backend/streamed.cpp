// Copies between two file systems of which at least one is not the local disk, and uploads into any file
// system that writes from a stream: the bytes go from the reading side to the writing side as they
// arrive, a few pieces at a time, whatever the file's size.
#include <memory>

#include "common/blocking.hpp"
#include "common/channel.hpp"
#include "virtualfs/remote_chunks.hpp"
#include "webserver-app/backend/shared.hpp"

namespace varnolt_webserver::detail {

namespace rpc = fm_core::rpc;
using common::Result;
using common::Task;

namespace {

// A stream whose first pieces were taken already: they come first, then the rest of the stream.
class PrimedStream final : public rpc::ByteStream {
 public:
  PrimedStream(std::vector<rpc::Bytes> first, rpc::ByteStreamHandle rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}

  Task<Result<rpc::Bytes>> next() override {
    if (at_ < first_.size()) co_return std::move(first_[at_++]);
    if (first_.empty()) co_return rpc::Bytes();  // the stream had ended whole at once
    auto taking = rest_->next();
    co_return co_await std::move(taking);
  }
  Task<Result<std::vector<rpc::Bytes>>> next_pieces() override {
    if (at_ < first_.size()) {
      std::vector<rpc::Bytes> out(std::make_move_iterator(first_.begin() + static_cast<std::ptrdiff_t>(at_)),
                                  std::make_move_iterator(first_.end()));
      at_ = first_.size();
      co_return out;
    }
    if (first_.empty()) co_return std::vector<rpc::Bytes>();
    auto taking = rest_->next_pieces();
    co_return co_await std::move(taking);
  }

 private:
  std::vector<rpc::Bytes> first_;
  std::size_t at_ = 0;
  rpc::ByteStreamHandle rest_;
};

}  // namespace

Task<Result<void>> copy_file_between(rpc::FileSystemHandle src, std::string from, rpc::FileSystemHandle dst,
                                     std::string target) {
  auto* ranged = dynamic_cast<rpc::RangedRead*>(src.get());
  auto* streamed = dynamic_cast<rpc::StreamedWrite*>(dst.get());
  rpc::ByteStreamHandle stream;
  if (ranged && streamed) {
    auto opening = ranged->open_stream(from, 0);
    auto opened = co_await std::move(opening);
    if (!opened) co_return common::fail(std::move(opened).error());
    stream = std::move(*opened);
  }
  if (!stream) {
    // A side that cannot stream: the file is read whole and written whole.
    auto reading = src->read_file(std::move(from), nullptr);
    auto data = co_await std::move(reading);
    if (!data) co_return common::fail(std::move(data).error());
    auto writing = dst->write_file(std::move(target), std::move(*data), std::nullopt, nullptr);
    co_return co_await std::move(writing);
  }
  if (stream->native_fd() < 0) {
    // A source that fails at once (a missing file, a refused transfer) fails before anything is written.
    auto taking = stream->next_pieces();
    auto first = co_await std::move(taking);
    if (!first) co_return common::fail(std::move(first).error());
    stream = std::make_unique<PrimedStream>(std::move(*first), std::move(stream));
  }
  auto writing = streamed->write_stream(std::move(target), std::move(stream), nullptr);
  co_return co_await std::move(writing);
}

Task<std::optional<Result<void>>> upload_streamed(rpc::FileSystemHandle provider, std::string path,
                                                  std::shared_ptr<panel_server::http::UploadBody> body) {
  auto* streamed = dynamic_cast<rpc::StreamedWrite*>(provider.get());
  if (!streamed) co_return std::nullopt;
  // The body is decoded on the pool into a bounded channel that the writer empties as it sends.
  auto [done_tx, done_rx] = common::channel::oneshot<bool>();
  virtualfs::BlockingDownloader pump = [body, done = std::make_shared<decltype(done_tx)>(std::move(done_tx))](
                                           virtualfs::ChunkSender tx) -> virtualfs::TextResult<std::uint64_t> {
    const bool whole = body->pump([&tx](std::string_view piece) {
      return virtualfs::send_chunk_blocking(tx, virtualfs::FileChunk::bytes(std::string(piece)));
    });
    if (whole)
      (void)virtualfs::send_chunk_blocking(tx, virtualfs::FileChunk::end());
    else
      (void)virtualfs::send_chunk_blocking(tx, virtualfs::FileChunk::failed(kUploadCut));
    tx = virtualfs::ChunkSender();
    done->send(whole);
    return 0;
  };
  auto opening = virtualfs::open_pooled_stream(std::move(pump));
  auto opened = co_await std::move(opening);
  if (!opened) co_return Result<void>(common::fail(std::move(opened).error()));
  auto writing = streamed->write_stream(std::move(path), std::move(*opened), nullptr);
  auto written = co_await std::move(writing);
  // The whole body is read before the answer, whatever the write did: a body refused on its own is
  // answered for itself, as ever.
  (void)co_await done_rx.recv();
  co_return written;
}

}  // namespace varnolt_webserver::detail
