/*
 * Tests the checked read entries of CheckedReads through ScriptedRemote, a provider that counts
 * every server request and answers stamp requests from a script. A range read is expected to fail
 * with kChangedWhileRead when its two stamps differ or the bytes outrun the stamped size. A stream
 * written at offsets is checked once, when its transfer ends. Every read entry must refuse a path
 * with dot segments before any request is made, which the counter shows; run_sync drives each
 * coroutine to its end.
 */
#include "virtualfs/remote/checked_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "common/runtime.hpp"
#include "functions/remote/names.hpp"

namespace virtualfs::remote {
namespace {

using common::runtime::run_sync;

// A transfer that writes `bytes` at offset 0 itself, or fails with `failure`.
class OffsetsStream final : public rpc::ByteStream {
 public:
  OffsetsStream(rpc::Bytes bytes, std::optional<std::string> failure)
      : bytes_(std::move(bytes)), failure_(std::move(failure)) {}
  // next() always fails, so a caller that reads this stream in order instead of at offsets gets an
  // error, not data.
  rpc::Task<rpc::Result<rpc::Bytes>> next() override { co_return common::fail_message("read in order"); }
  bool writes_at_offsets() const override { return true; }
  // Writes all of bytes_ in one call at offset 0 and returns its size; a scripted failure is
  // returned first, with nothing written.
  rpc::Task<rpc::Result<std::uint64_t>> write_at_offsets(OffsetWriter write) override {
    if (failure_) co_return common::fail(common::AppError::remote(*failure_));
    // A nonzero result from the writer is taken as an errno and becomes the transfer's error.
    if (const int e = write(0, bytes_); e != 0) co_return common::fail(common::AppError::from_errno(e));
    co_return bytes_.size();
  }

 private:
  rpc::Bytes bytes_;
  std::optional<std::string> failure_;
};

// A remote provider whose stamps come from a script, one per request, and whose unchecked range read
// hands out `bytes`; it counts every request, so a refusal is seen to come before any.
class ScriptedRemote final : public CheckedReads {
 public:
  std::deque<rpc::Result<rpc::FileStamp>> stamps;
  rpc::Bytes bytes;
  // Counts calls to every server-facing method here, stamp requests included; the dot-segment test
  // needs it to stay zero.
  int requests = 0;
  bool at_offsets = false;  // open_unchecked gives an OffsetsStream of `bytes`
  std::optional<std::string> transfer_failure;

  rpc::Task<rpc::Result<std::vector<rpc::RemoteFileEntry>>> list_dir(std::string) override {
    co_return std::vector<rpc::RemoteFileEntry>();
  }
  rpc::Task<rpc::Result<void>> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    co_return rpc::Result<void>{};
  }
  rpc::Task<rpc::Result<void>> delete_entries(std::vector<std::string>) override { co_return rpc::Result<void>{}; }
  rpc::Task<rpc::Result<void>> rename_entry(std::string, std::string) override { co_return rpc::Result<void>{}; }
  void trigger_file_upload(std::string, std::string, std::string) override {}
  std::string get_icon(const std::string&) const override { return {}; }
  rpc::Task<rpc::Result<std::uint64_t>> file_size(std::string) override {
    ++requests;
    co_return bytes.size();
  }

 protected:
  // The returned callable captures this, so the remote must outlive every use of it.
  Restamp stamper(std::string) override {
    return [this]() -> rpc::Task<rpc::Result<rpc::FileStamp>> {
      ++requests;
      auto next = stamps.front();
      // The last script entry is never popped, so a one-entry script answers any number of stamp
      // requests with the same result.
      if (stamps.size() > 1) stamps.pop_front();
      co_return next;
    };
  }
  rpc::Task<rpc::Result<rpc::Bytes>> read_unchecked(std::string, rpc::ProgressCallback) override {
    ++requests;
    co_return bytes;
  }
  rpc::Task<rpc::Result<rpc::ByteStreamHandle>> open_unchecked(std::string) override {
    ++requests;
    // Without at_offsets the result is an empty handle rather than a stream.
    if (!at_offsets) co_return rpc::ByteStreamHandle();
    co_return std::make_unique<OffsetsStream>(bytes, transfer_failure);
  }
  rpc::Task<rpc::Result<rpc::Bytes>> read_range_unchecked(std::string, std::uint64_t offset, std::uint64_t length,
                                                          rpc::FileStamp) override {
    ++requests;
    // An offset at or past the end gives no bytes instead of reaching substr's range check; a
    // length past the end is clipped, so "abcd" at offset 1 for 100 bytes gives "bcd".
    co_return offset >= bytes.size() ? rpc::Bytes() : bytes.substr(offset, length);
  }
};

TEST(CheckedReads, ARangeIsReadBetweenTwoStampsThatMustAgree) {
  const rpc::FileStamp stamp{4, 7};
  const std::string changed = kChangedWhileRead;
  struct Case {
    const char* what;
    std::vector<rpc::Result<rpc::FileStamp>> stamps;
    rpc::Bytes bytes;
    std::uint64_t offset;
    std::string want;  // the bytes, or the failure
  };
  // In "grown meanwhile" the first stamp has size 4 and the second 6, so six bytes still fail;
  // with kUnknownSize the single entry serves both requests and all six bytes from offset 2 come
  // back.
  const std::vector<Case> cases = {
      {"unchanged", {stamp, stamp}, "abcd", 1, "bcd"},
      {"past the end", {stamp, stamp}, "abcd", 9, ""},
      {"rewritten meanwhile", {stamp, rpc::FileStamp{4, 8}}, "abcd", 0, changed},
      {"more bytes than stamped", {stamp, stamp}, "abcdef", 2, changed},
      {"grown meanwhile", {stamp, rpc::FileStamp{6, 7}}, "abcdef", 2, changed},
      {"a size the server cannot tell", {rpc::FileStamp{kUnknownSize, 7}}, "abcdef", 2, "cdef"},
      {"no stamp", {common::fail(common::AppError::remote("SIZE refused"))}, "abcd", 0, "SIZE refused"},
  };
  for (const auto& c : cases) {
    ScriptedRemote remote;
    remote.stamps.assign(c.stamps.begin(), c.stamps.end());
    remote.bytes = c.bytes;
    auto got = run_sync(remote.read_range("/f", c.offset, 100));
    // Success compares the bytes and failure the error's display text, so one want column covers
    // both outcomes.
    EXPECT_EQ(got ? *got : got.error().display(), c.want) << c.what;
  }
}

// A transfer that writes the file at offsets is checked once at its end, as a stream read in order is.
TEST(CheckedReads, AFileWrittenAtOffsetsIsCheckedAgainstItsStampsAtTheEnd) {
  const rpc::FileStamp stamp{4, 7};
  const std::string changed = kChangedWhileRead;
  struct Case {
    const char* what;
    std::vector<rpc::Result<rpc::FileStamp>> stamps;
    rpc::Bytes bytes;
    std::optional<std::string> failure;
    std::string want;  // the bytes written, or the failure
  };
  // When the transfer breaks and the stamps also differ, the changed-while-read error wins; with
  // equal stamps the transfer's own text comes through.
  const std::vector<Case> cases = {
      {"unchanged", {stamp, stamp}, "abcd", std::nullopt, "abcd"},
      {"fewer bytes than stamped", {stamp, stamp}, "abc", std::nullopt, changed},
      {"more bytes than stamped", {stamp, stamp}, "abcde", std::nullopt, changed},
      {"rewritten meanwhile", {stamp, rpc::FileStamp{4, 8}}, "abcd", std::nullopt, changed},
      {"broken off as it changed", {stamp, rpc::FileStamp{2, 8}}, "", "SFTP read failed", changed},
      {"broken off unchanged", {stamp, stamp}, "", "SFTP read failed", "SFTP read failed"},
      {"no stamp", {common::fail(common::AppError::remote("SIZE refused"))}, "abcd", std::nullopt, "SIZE refused"},
  };
  for (const auto& c : cases) {
    ScriptedRemote remote;
    remote.stamps.assign(c.stamps.begin(), c.stamps.end());
    remote.bytes = c.bytes;
    // Makes open_unchecked hand out an OffsetsStream, the only kind this test can write at
    // offsets.
    remote.at_offsets = true;
    remote.transfer_failure = c.failure;
    auto opened = run_sync(remote.open_stream("/f", 0));
    ASSERT_TRUE(opened && *opened) << c.what;
    ASSERT_TRUE((*opened)->writes_at_offsets()) << c.what;
    std::string file;
    // The writer grows file to cover each write's end before replacing, so a write at any offset
    // lands in place; returning 0 reports no errno.
    auto written = rpc::write_at_offsets_blocking(**opened, [&](std::uint64_t at, std::string_view bytes) {
      file.resize(std::max<std::size_t>(file.size(), at + bytes.size()));
      file.replace(at, bytes.size(), bytes);
      return 0;
    });
    EXPECT_EQ(written ? file : written.error().display(), c.want) << c.what;
    // On success the count returned matches the bytes the transfer wrote.
    if (written) EXPECT_EQ(*written, c.bytes.size()) << c.what;
  }
}

TEST(CheckedReads, EveryReadEntryRefusesDotSegmentsBeforeAnyRequest) {
  const std::string refused = zandrel_functions::remote::kDotName;
  ScriptedRemote remote;
  remote.stamps = {rpc::FileStamp{4, 7}};
  remote.bytes = "abcd";
  // The ".." segment is what every entry below must refuse.
  const std::string path = "/a/../f";
  auto whole = run_sync(remote.read_file(path, nullptr));
  auto stamp = run_sync(remote.file_stamp(path));
  auto range = run_sync(remote.read_range(path, 0, 4));
  auto stream = run_sync(remote.open_stream(path, 0));
  auto sized = run_sync(remote.open_sized_stream(path, 100));
  EXPECT_EQ(whole.error().display(), refused);
  EXPECT_EQ(stamp.error().display(), refused);
  EXPECT_EQ(range.error().display(), refused);
  EXPECT_EQ(stream.error().display(), refused);
  EXPECT_EQ(sized.error().display(), refused);
  // Zero requests shows each refusal came before any server call, stamp requests included.
  EXPECT_EQ(remote.requests, 0);
  // The same entries on a plain path do reach the server, checked.
  EXPECT_EQ(run_sync(remote.read_file("/f", nullptr)).value(), "abcd");
  // The plain path does reach the server, so the zero above comes from the refusals, not from a
  // remote that makes no requests.
  EXPECT_GT(remote.requests, 0);
}

}  // namespace
}  // namespace virtualfs::remote
