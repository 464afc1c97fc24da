#include "virtualfs/remote_chunks.hpp"

#include <gtest/gtest.h>

#include <chrono>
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
      {"FailureAfterData", {FileChunk::bytes("ab"), FileChunk::failed("Data read failed: reset")}, {}, false,
       "Data read failed: reset"},
      {"CannotStart", {}, std::string("Connection failed: refused"), false, "Connection failed: refused"},
      {"CutWithoutEndMarker", {FileChunk::bytes("ab")}, {}, false, kTransferCutText},
  };
}

class ChunkedRead : public ::testing::TestWithParam<Script> {};

TEST_P(ChunkedRead, PooledDownloaderDecidesAsScripted) {
  const auto s = GetParam();
  BlockingDownloader start = [s](ChunkSender tx) -> TextResult<std::uint64_t> {
    if (s.start_failure) return common::err(*s.start_failure);
    // The pump: a second pool job that outlives the start step.
    auto pump = [tx = std::move(tx), messages = s.messages]() mutable {
      for (auto m : messages)
        if (!send_chunk_blocking(tx, std::move(m))) return;
    };
    common::runtime::BlockingPool::instance().submit(std::packaged_task<void()>(std::move(pump)));
    return 42;
  };
  auto r = run_sync(read_file_pooled(start, nullptr));
  ASSERT_EQ(r.has_value(), s.ok) << (r ? *r : r.error().display());
  if (s.ok) {
    EXPECT_EQ(*r, s.expect);
  } else {
    EXPECT_EQ(r.error().kind(), common::AppError::Kind::Remote);
    EXPECT_EQ(r.error().display(), s.expect);
  }
}

TEST_P(ChunkedRead, AsyncDownloaderDecidesAsScripted) {
  const auto s = GetParam();
  AsyncDownloader start = [s](ChunkSender tx) -> common::Task<TextResult<std::uint64_t>> {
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
  auto r = run_sync(read_file_async(start, nullptr));
  ASSERT_EQ(r.has_value(), s.ok) << (r ? *r : r.error().display());
  if (s.ok) {
    EXPECT_EQ(*r, s.expect);
  } else {
    EXPECT_EQ(r.error().kind(), common::AppError::Kind::Remote);
    EXPECT_EQ(r.error().display(), s.expect);
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, ChunkedRead, ::testing::ValuesIn(scripts()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkedReadProgress, SlowFileReportsGrowingTotalsAtMostEvery100ms) {
  BlockingDownloader start = [](ChunkSender tx) -> TextResult<std::uint64_t> {
    auto pump = [tx = std::move(tx)]() mutable {
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        send_chunk_blocking(tx, FileChunk::bytes(std::string(1000, 'x')));
      }
      send_chunk_blocking(tx, FileChunk::end());
    };
    common::runtime::BlockingPool::instance().submit(std::packaged_task<void()>(std::move(pump)));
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
