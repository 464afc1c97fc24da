#pragma once
// Whole-file reads of the remote providers: a downloader sends the file in chunks over a bounded
// channel, a collector assembles them and reports the running total for the progress callback.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "common/runtime.hpp"
#include "fm-core/rpc.hpp"

namespace virtualfs {

// Data of length 1 or more, then one end marker (empty data) or one failure; nothing after.
struct FileChunk {
  std::string data;
  std::optional<std::string> failure;

  static FileChunk bytes(std::string d) { return {std::move(d), std::nullopt}; }
  static FileChunk end() { return {}; }
  static FileChunk failed(std::string text) { return {{}, std::move(text)}; }
};

using ChunkSender = common::channel::Sender<FileChunk>;
using ChunkReceiver = common::channel::Receiver<FileChunk>;
using ProgressSender = common::channel::Sender<std::uint64_t>;

inline constexpr std::size_t kChunkChannelCapacity = 100;
// The most bytes one data message of the FTP and SFTP pumps carries.
inline constexpr std::size_t kPumpChunkSize = 16384;

// Outcome of a collector or a downloader: a value or a failure text.
using common::TextResult;

// Assembles the file. A channel that closes without its end marker is a failure: the file did not
// arrive whole, and a cut file must never pass for the whole one.
common::Task<TextResult<std::string>> collect_file_chunks(ChunkReceiver chunks, ProgressSender progress);

// For a pump on a blocking-pool thread: waits for room; false once the collector is gone.
bool send_chunk_blocking(ChunkSender& chunks, FileChunk chunk);

// Text of a chunk channel that closed before the end marker.
inline constexpr const char* kTransferCutText = "the transfer ended before the whole file arrived";

// FTP and SFTP: `start` runs on the blocking pool and returns once the transfer has started (its pump
// running as a second pool job), or fails without sending anything. Waits for the collector first.
using BlockingDownloader = std::function<TextResult<std::uint64_t>(ChunkSender)>;
common::Task<fm_core::rpc::Result<fm_core::rpc::Bytes>> read_file_pooled(BlockingDownloader start,
                                                                         fm_core::rpc::ProgressCallback progress);

// WebDAV: `start` runs on the runtime. Waits for the download task first, then the collector.
using AsyncDownloader = std::function<common::Task<TextResult<std::uint64_t>>(ChunkSender)>;
common::Task<fm_core::rpc::Result<fm_core::rpc::Bytes>> read_file_async(AsyncDownloader start,
                                                                        fm_core::rpc::ProgressCallback progress);

// The same downloads handed out as streams: the reader pulls each chunk as it sends it on, so at most the
// channel's chunks are held. Dropping the stream closes the channel, which stops the pump.
common::Task<fm_core::rpc::Result<fm_core::rpc::ByteStreamHandle>> open_pooled_stream(BlockingDownloader start);
common::Task<fm_core::rpc::Result<fm_core::rpc::ByteStreamHandle>> open_async_stream(AsyncDownloader start);

// A pooled download that can also write the file at offsets itself: `at_offsets` runs on the thread that
// runs the stream's write_at_offsets (a blocking one), and the in-order transfer through `start` begins only
// at the first next(), so the stream is one transfer or the other.
using OffsetsDownloader = std::function<TextResult<std::uint64_t>(const fm_core::rpc::ByteStream::OffsetWriter&)>;
fm_core::rpc::ByteStreamHandle pooled_stream_or_offsets(BlockingDownloader start, OffsetsDownloader at_offsets);

// As above, but answer once the start step has returned: its failure, or its value (the size the transfer
// found) with the stream. The pooled step runs under `limits`, as the provider's other steps do.
common::Task<fm_core::rpc::Result<fm_core::rpc::SizedStream>> open_pooled_sized_stream(
    BlockingDownloader start, common::runtime::StepLimits limits);
common::Task<fm_core::rpc::Result<fm_core::rpc::SizedStream>> open_async_sized_stream(AsyncDownloader start);

}  // namespace virtualfs
