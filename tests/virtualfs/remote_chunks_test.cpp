#include "virtualfs/remote_chunks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using common::runtime::run_sync;
using namespace virtualfs;

// What a downloader does once started: the messages its pump sends, in order; `close` drops the sender
// without an end marker.
struct Script {
  const char* name;
  std::vector<FileChunk> messages;
  std::optional<std::string> start_failure;  // fails before sending anything
  bool ok;
  std::string expect;  // the file, or the failure text
};

std::vector<Script> scripts() {
  return {
      {"WholeFile", {FileChunk::bytes("ab"), FileChunk::bytes("cd"), FileChunk::end()}, {}, true, "abcd"},
      {"EmptyFile", {FileChunk::end()}, {}, true, ""},
      {"FailureAfterData",
       {FileChunk::bytes("ab"), FileChunk::failed("Data read failed: reset")},
       {},
       false,
       "Data read failed: reset"},
      {"CannotStart", {}, std::string("Connection failed: refused"), false, "Connection failed: refused"},
      {"CutWithoutEndMarker", {FileChunk::bytes("ab")}, {}, false, kTransferCutText},
  };
}

class ChunkedRead : public ::testing::TestWithParam<Script> {};

BlockingDownloader pooled(const Script& s) {
  return [s](ChunkSender tx) -> TextResult<std::uint64_t> {
    if (s.start_failure) return common::err(*s.start_failure);
    // The pump: a second pool job that outlives the start step.
    auto pump = [tx = std::move(tx), messages = s.messages]() mutable {
      for (auto m : messages)
        if (!send_chunk_blocking(tx, std::move(m))) return;
    };
    common::runtime::BlockingPool::instance().submit(std::move(pump));
    return 42;
  };
}

AsyncDownloader async(const Script& s) {
  return [s](ChunkSender tx) -> common::Task<TextResult<std::uint64_t>> {
    if (s.start_failure) co_return common::err(*s.start_failure);
    auto pump = [](ChunkSender tx, std::vector<FileChunk> messages) -> common::Task<void> {
      for (auto& m : messages) {
        auto sent = co_await tx.send(std::move(m));
        if (!sent) co_return;
      }
    };
    auto pumping = pump(std::move(tx), s.messages);
    auto ex = co_await boost::asio::this_coro::executor;
    common::runtime::spawn(ex, std::move(pumping));
    co_return 42;
  };
}

// Reads a stream to its end the way the stream route does: piece by piece until empty or a failure.
common::Task<fm_core::rpc::Result<std::string>> drain(
    common::Task<fm_core::rpc::Result<fm_core::rpc::ByteStreamHandle>> open) {
  auto stream = co_await std::move(open);
  if (!stream) co_return common::fail(std::move(stream).error());
  std::string all;
  for (;;) {
    auto step = (*stream)->next();
    auto piece = co_await std::move(step);
    if (!piece) co_return common::fail(std::move(piece).error());
    if (piece->empty()) co_return all;
    all += *piece;
  }
}

void expect_scripted(const fm_core::rpc::Result<std::string>& r, const Script& s) {
  ASSERT_EQ(r.has_value(), s.ok) << (r ? *r : r.error().display());
  if (s.ok) {
    EXPECT_EQ(*r, s.expect);
  } else {
    EXPECT_EQ(r.error().kind(), common::AppError::Kind::Remote);
    EXPECT_EQ(r.error().display(), s.expect);
  }
}

TEST_P(ChunkedRead, PooledDownloaderDecidesAsScripted) {
  expect_scripted(run_sync(read_file_pooled(pooled(GetParam()), nullptr)), GetParam());
}

TEST_P(ChunkedRead, AsyncDownloaderDecidesAsScripted) {
  expect_scripted(run_sync(read_file_async(async(GetParam()), nullptr)), GetParam());
}

TEST_P(ChunkedRead, PooledStreamDecidesAsScripted) {
  expect_scripted(run_sync(drain(open_pooled_stream(pooled(GetParam())))), GetParam());
}

TEST_P(ChunkedRead, AsyncStreamDecidesAsScripted) {
  expect_scripted(run_sync(drain(open_async_stream(async(GetParam())))), GetParam());
}

// Everything already queued when the reader starts: the stream joins the waiting data into one piece and
// still ends, fails or reports the cut exactly as the messages say.
TEST_P(ChunkedRead, QueuedMessagesAreJoinedWithoutLosingTheEnd) {
  const auto& script = GetParam();
  BlockingDownloader start = [script](ChunkSender tx) -> TextResult<std::uint64_t> {
    if (script.start_failure) return common::err(*script.start_failure);
    for (auto m : script.messages) EXPECT_TRUE(send_chunk_blocking(tx, std::move(m)));
    return 42;
  };
  auto read = [](BlockingDownloader start) -> common::Task<std::pair<int, fm_core::rpc::Result<std::string>>> {
    auto opening = open_pooled_stream(std::move(start));
    auto stream = co_await std::move(opening);
    if (!stream) co_return std::pair{0, fm_core::rpc::Result<std::string>(common::fail(std::move(stream).error()))};
    // Let the start step queue everything before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string all;
    int pieces = 0;
    for (;;) {
      auto step = (*stream)->next();
      auto piece = co_await std::move(step);
      if (!piece)
        co_return std::pair{pieces, fm_core::rpc::Result<std::string>(common::fail(std::move(piece).error()))};
      if (piece->empty()) co_return std::pair{pieces, fm_core::rpc::Result<std::string>(all)};
      ++pieces;
      all += *piece;
    }
  };
  auto [pieces, result] = run_sync(read(start));
  expect_scripted(result, script);
  EXPECT_LE(pieces, 1);
}

// What one reader sees through next_pieces(): the pieces of each call, then the outcome.
struct PieceRead {
  std::vector<std::vector<std::string>> calls;
  fm_core::rpc::Result<std::string> outcome = std::string();
};

// Reads with next_pieces() after the start step queued everything, as the stream route's writer does.
common::Task<PieceRead> read_pieces(fm_core::rpc::ByteStreamHandle stream) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  PieceRead read;
  std::string all;
  for (;;) {
    auto step = stream->next_pieces();
    auto pieces = co_await std::move(step);
    if (!pieces) {
      read.outcome = common::fail(std::move(pieces).error());
      co_return read;
    }
    if (pieces->empty()) {
      read.outcome = all;
      co_return read;
    }
    for (const auto& p : *pieces) all += p;
    read.calls.push_back(std::move(*pieces));
  }
}

BlockingDownloader queue_all(const Script& script) {
  return [script](ChunkSender tx) -> TextResult<std::uint64_t> {
    if (script.start_failure) return common::err(*script.start_failure);
    for (auto m : script.messages) EXPECT_TRUE(send_chunk_blocking(tx, std::move(m)));
    return 42;
  };
}

// Everything already queued: the waiting chunks come in one call as they were sent, unjoined, and the
// end marker, a failure or the cut still decide the outcome.
TEST_P(ChunkedRead, QueuedMessagesComeAsPiecesWithoutLosingTheEnd) {
  const auto& script = GetParam();
  auto read = [](BlockingDownloader start) -> common::Task<PieceRead> {
    auto opening = open_pooled_stream(std::move(start));
    auto stream = co_await std::move(opening);
    if (!stream) co_return PieceRead{{}, common::fail(std::move(stream).error())};
    auto reading = read_pieces(std::move(*stream));
    co_return co_await std::move(reading);
  };
  auto r = run_sync(read(queue_all(script)));
  expect_scripted(r.outcome, script);
  std::vector<std::string> sent;
  for (const auto& m : script.messages)
    if (!m.data.empty()) sent.push_back(m.data);
  if (sent.empty()) {
    EXPECT_TRUE(r.calls.empty());
  } else {
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0], sent);
  }
}

// The sized opening answers once the start step has: its failure at once, else its value with a stream
// that still ends as the messages say.
TEST_P(ChunkedRead, SizedStreamAnswersWithTheStartStep) {
  const auto& script = GetParam();
  auto read = [](common::Task<fm_core::rpc::Result<fm_core::rpc::SizedStream>> opening) -> common::Task<PieceRead> {
    auto opened = co_await std::move(opening);
    if (!opened) co_return PieceRead{{}, common::fail(std::move(opened).error())};
    EXPECT_EQ(opened->size, 42u);
    auto& stream = opened->stream;
    if (!stream || !*stream) co_return PieceRead{{}, common::fail_message("no stream")};
    auto reading = read_pieces(std::move(*stream));
    co_return co_await std::move(reading);
  };
  auto pooled_read = run_sync(read(open_pooled_sized_stream(queue_all(script), {})));
  expect_scripted(pooled_read.outcome, script);
  auto async_read = run_sync(read(open_async_sized_stream(async(script))));
  expect_scripted(async_read.outcome, script);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ChunkedRead, ::testing::ValuesIn(scripts()),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader that leaves after the first piece stops the pump: it must not go on reading the whole file.
TEST(ChunkedStream, DroppingTheStreamStopsThePump) {
  auto stopped = std::make_shared<std::promise<int>>();
  auto result = stopped->get_future();
  BlockingDownloader start = [stopped](ChunkSender tx) -> TextResult<std::uint64_t> {
    auto pump = [tx = std::move(tx), stopped]() mutable {
      int sent = 0;
      while (sent < 100000 && send_chunk_blocking(tx, FileChunk::bytes(std::string(16384, 'x')))) ++sent;
      stopped->set_value(sent);
    };
    common::runtime::BlockingPool::instance().submit(std::move(pump));
    return 0;
  };
  auto first = [](BlockingDownloader start) -> common::Task<std::size_t> {
    auto opening = open_pooled_stream(std::move(start));
    auto stream = co_await std::move(opening);
    auto step = (*stream)->next();
    auto piece = co_await std::move(step);
    co_return piece ? piece->size() : 0;
  };
  // The first piece joins what already waited: whole chunks, never more than 96 KiB.
  const auto first_size = run_sync(first(start));
  EXPECT_EQ(first_size % 16384, 0u);
  EXPECT_GE(first_size, 16384u);
  EXPECT_LE(first_size, 96u * 1024);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // What the channel holds, what the first piece took out of it, and the one send that saw it closed.
  const auto taken = static_cast<int>(first_size / 16384);
  EXPECT_LE(result.get(), static_cast<int>(kChunkChannelCapacity) + taken + 1);
}

// A long queue is handed out a bounded number of pieces at a time, in order, and whole.
TEST(ChunkedStream, PiecesPerCallAreBounded) {
  BlockingDownloader start = [](ChunkSender tx) -> TextResult<std::uint64_t> {
    for (int i = 0; i < 90; ++i)
      EXPECT_TRUE(
          send_chunk_blocking(tx, FileChunk::bytes(std::string(4000 + 200 * i, static_cast<char>('A' + i % 26)))));
    EXPECT_TRUE(send_chunk_blocking(tx, FileChunk::end()));
    return 0;
  };
  auto read = [](BlockingDownloader start) -> common::Task<PieceRead> {
    auto opening = open_pooled_stream(std::move(start));
    auto stream = co_await std::move(opening);
    auto reading = read_pieces(std::move(*stream));
    co_return co_await std::move(reading);
  };
  auto r = run_sync(read(start));
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  std::string expect;
  for (int i = 0; i < 90; ++i) expect += std::string(4000 + 200 * i, static_cast<char>('A' + i % 26));
  EXPECT_EQ(*r.outcome, expect);
  ASSERT_GT(r.calls.size(), 1u);
  std::size_t pieces = 0;
  for (const auto& call : r.calls) {
    EXPECT_LE(call.size(), 32u);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i + 1 < call.size(); ++i) bytes += call[i].size();
    EXPECT_LT(bytes, 512u * 1024);  // the last piece may cross the limit, no piece after it
    pieces += call.size();
  }
  EXPECT_EQ(pieces, 90u);
}

TEST(ChunkedReadProgress, SlowFileReportsGrowingTotalsAtMostEvery100ms) {
  BlockingDownloader start = [](ChunkSender tx) -> TextResult<std::uint64_t> {
    auto pump = [tx = std::move(tx)]() mutable {
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        send_chunk_blocking(tx, FileChunk::bytes(std::string(1000, 'x')));
      }
      send_chunk_blocking(tx, FileChunk::end());
    };
    common::runtime::BlockingPool::instance().submit(std::move(pump));
    return 5000;
  };
  std::vector<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> calls;
  auto progress = [&](std::uint64_t total) { calls.emplace_back(total, std::chrono::steady_clock::now()); };
  auto r = run_sync(read_file_pooled(start, progress));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 5000u);
  ASSERT_FALSE(calls.empty());
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_GT(calls[i].first, calls[i - 1].first);
    EXPECT_GE(calls[i].second - calls[i - 1].second, std::chrono::milliseconds(100));
  }
  EXPECT_LE(calls.back().first, 5000u);
}

TEST(ChunkedReadProgress, CollectorNeverWaitsOnAFullProgressChannel) {
  auto [tx, rx] = common::channel::bounded<FileChunk>(kChunkChannelCapacity);
  auto [ptx, prx] = common::channel::bounded<std::uint64_t>(1);
  auto feed = [](ChunkSender tx) -> common::Task<TextResult<std::string>> {
    for (int i = 0; i < 3; ++i) {
      auto sent = co_await tx.send(FileChunk::bytes("abc"));
      (void)sent;
    }
    auto sent = co_await tx.send(FileChunk::end());
    (void)sent;
    co_return std::string();
  };
  run_sync(feed(std::move(tx)));
  (void)ptx.try_send(0);  // the channel is full before the collector starts
  auto r = run_sync(collect_file_chunks(std::move(rx), std::move(ptx)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "abcabcabc");
}

}  // namespace
