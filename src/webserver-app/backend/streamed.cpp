// Uploads into any file system that writes from a stream: the bytes go to the writing side as they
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
