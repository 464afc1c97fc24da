/*
 * Brackets each whole-file read of a remote provider between two stamps: stamper's Restamp runs
 * before the request and again after the bytes, and the byte count and the second stamp must match
 * the first. CheckedStream does this piece by piece for streams. It counts each batch, fails as
 * soon as the count passes the stamped size, and runs the full check when the inner stream gives
 * an empty batch. Its first failure is kept and the inner stream dropped, so every later call
 * repeats that failure. Each public read of CheckedReads refuses dot segments first, then goes
 * through open_checked, read_checked or its own two-stamp range logic.
 */
#include "virtualfs/remote/checked_read.hpp"

#include "virtualfs/remote/names.hpp"
#include "virtualfs/transfers.hpp"

namespace virtualfs::remote {

namespace {

common::AppError changed() { return common::AppError::remote(kChangedWhileRead); }

// A ready, empty result for a range lying wholly past the stamped size, so no request is sent for
// it.
rpc::Task<rpc::Result<rpc::Bytes>> empty_read() { co_return rpc::Bytes(); }

class CheckedStream final : public rpc::ByteStream {
 public:
  CheckedStream(rpc::ByteStreamHandle inner, rpc::Result<rpc::FileStamp> before, Restamp again)
      : inner_(std::move(inner)), before_(std::move(before)), again_(std::move(again)) {}

  // Built on next_pieces, so both ways of reading share its checks; a single piece moves out
  // without being copied, and an empty batch is the stream's end.
  rpc::Task<rpc::Result<rpc::Bytes>> next() override {
    auto taking = next_pieces();
    auto pieces = co_await std::move(taking);
    if (!pieces) co_return common::fail(std::move(pieces).error());
    if (pieces->empty()) co_return rpc::Bytes();
    if (pieces->size() == 1) co_return std::move(pieces->front());
    rpc::Bytes joined;
    for (const auto& p : *pieces) joined += p;
    co_return joined;
  }

  rpc::Task<rpc::Result<std::vector<rpc::Bytes>>> next_pieces() override {
    if (failed_) co_return common::fail(*failed_);
    auto taking = inner_->next_pieces();
    auto pieces = co_await std::move(taking);
    // The inner failure is explained before the stamp from before is looked at, so a read that
    // failed keeps its own (or the change's) error.
    if (!pieces) {
      auto explaining = explained(std::move(pieces).error());
      auto error = co_await std::move(explaining);
      co_return fail(std::move(error));
    }
    if (!before_) co_return fail(before_.error());
    for (const auto& p : *pieces) got_ += p.size();
    // With a size of 100, batches of 60 and then 50 give 110 and fail here, before the end is
    // reached.
    if (before_->size != kUnknownSize && got_ > before_->size) co_return fail(changed());
    if (!pieces->empty()) co_return pieces;
    // An empty batch is the end: the full count and a fresh stamp must now match, e.g. 60 bytes
    // against a size of 100 fails.
    auto checking = check_after(*before_, got_, again_);
    auto checked = co_await std::move(checking);
    if (!checked) co_return fail(std::move(checked).error());
    co_return pieces;
  }

  // Offset writes are offered only while nothing has failed and the inner stream is still held.
  bool writes_at_offsets() const override { return !failed_ && inner_ && inner_->writes_at_offsets(); }

  // The same checks as in order, once at the end: the count against the size from before, and the stamp.
  rpc::Task<rpc::Result<std::uint64_t>> write_at_offsets(OffsetWriter write) override {
    if (failed_) co_return common::fail(*failed_);
    auto writing = inner_->write_at_offsets(std::move(write));
    auto written = co_await std::move(writing);
    if (!written) {
      auto explaining = explained(std::move(written).error());
      auto error = co_await std::move(explaining);
      co_return fail(std::move(error));
    }
    if (!before_) co_return fail(before_.error());
    // The total comes from the offset writer, since these bytes never pass through next_pieces'
    // counting.
    got_ = *written;
    auto checking = check_after(*before_, got_, again_);
    auto checked = co_await std::move(checking);
    if (!checked) co_return fail(std::move(checked).error());
    co_return got_;
  }

  // The stamp read again against the one from before the read: a reader that stops at a range's end or
  // a length it announced never reaches the checks at the stream's end.
  rpc::Task<rpc::Result<void>> unchanged() override {
    if (failed_) co_return common::fail(*failed_);
    if (!before_) co_return common::fail(before_.error());
    auto stamping = again_();
    auto after = co_await std::move(stamping);
    // A stamp that cannot be read again counts as a change.
    if (!after || *after != *before_) {
      (void)fail(changed());
      co_return common::fail(changed());
    }
    co_return rpc::Result<void>{};
  }

 private:
  // Keeps the error in failed_ and drops the inner stream, so writes_at_offsets turns false and
  // every later call returns this error at once.
  common::Unexpected<common::AppError> fail(common::AppError e) {
    failed_ = e;
    inner_.reset();  // the transfer behind it stops
    return common::fail(std::move(e));
  }

  // A server may break the transfer off itself when the file shrinks under it: that is said as the
  // change it was.
  rpc::Task<common::AppError> explained(common::AppError error) {
    // Without a stamp from before there is nothing to compare; a stamp that cannot be read again
    // also keeps the original error.
    if (before_) {
      auto stamping = again_();
      auto after = co_await std::move(stamping);
      if (after && *after != *before_) co_return changed();
    }
    co_return error;
  }

  rpc::ByteStreamHandle inner_;
  rpc::Result<rpc::FileStamp> before_;
  Restamp again_;
  // Bytes handed out so far, compared against the stamped size.
  std::uint64_t got_ = 0;
  std::optional<common::AppError> failed_;
};

}  // namespace

rpc::ByteStreamHandle checked_stream(rpc::ByteStreamHandle inner, rpc::Result<rpc::FileStamp> before, Restamp again) {
  // A stream already checked comes back unwrapped, so its stamps are never compared twice.
  if (dynamic_cast<CheckedStream*>(inner.get())) return inner;
  return std::make_unique<CheckedStream>(std::move(inner), std::move(before), std::move(again));
}

rpc::Task<rpc::Result<void>> check_after(rpc::FileStamp before, std::uint64_t got, Restamp again) {
  // The count is compared only when the size is known; then the stamp is read again, and a failed
  // read of it counts as a change. Size 10, 10 bytes and an equal stamp pass.
  if (before.size != kUnknownSize && got != before.size) co_return common::fail(changed());
  auto stamping = again();
  auto after = co_await std::move(stamping);
  if (!after || *after != before) co_return common::fail(changed());
  co_return rpc::Result<void>{};
}

rpc::Task<rpc::Result<rpc::ByteStreamHandle>> open_checked(Restamp stamp,
                                                           rpc::Task<rpc::Result<rpc::ByteStreamHandle>> opening) {
  // The stamp is awaited before the open is; a failed stamp still goes to the stream, which fails
  // at its first piece.
  auto stamping = stamp();
  auto before = co_await std::move(stamping);
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened;
  rpc::ByteStreamHandle checked = checked_stream(std::move(*opened), std::move(before), std::move(stamp));
  co_return checked;
}

rpc::Task<rpc::Result<rpc::Bytes>> read_checked(Restamp stamp, rpc::Task<rpc::Result<rpc::Bytes>> reading) {
  auto stamping = stamp();
  auto before = co_await std::move(stamping);
  auto read = co_await std::move(reading);
  // The read's own failure comes before a stamp that could not be read.
  if (!read) co_return read;
  if (!before) co_return common::fail(std::move(before).error());
  auto checking = check_after(*before, read->size(), std::move(stamp));
  auto checked = co_await std::move(checking);
  if (!checked) co_return common::fail(std::move(checked).error());
  co_return read;
}

rpc::Task<rpc::Result<rpc::Bytes>> CheckedReads::read_file(std::string path, rpc::ProgressCallback progress) {
  if (auto refused = refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  // The stamper gets its copy of the path before the path is moved into the read.
  auto stamp = stamper(path);
  auto reading = read_unchecked(std::move(path), std::move(progress));
  auto checked = read_checked(std::move(stamp), std::move(reading));
  co_return co_await std::move(checked);
}

rpc::Task<rpc::Result<rpc::FileStamp>> CheckedReads::file_stamp(std::string path) {
  if (auto refused = refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  auto stamp = stamper(std::move(path));
  auto stamping = stamp();
  co_return co_await std::move(stamping);
}

// Not a coroutine: the task it hands back is the stream's own.
rpc::Task<rpc::Result<rpc::ByteStreamHandle>> CheckedReads::open_stream(std::string path, std::uint64_t offset) {
  if (auto refused = refuse_dot_segments(path)) return failed_at_once<rpc::ByteStreamHandle>(std::move(*refused));
  // A stream from elsewhere than 0 is RangedRead's own and is not checked here.
  if (offset != 0) return RangedRead::open_stream(std::move(path), offset);
  auto stamp = stamper(path);
  return open_checked(std::move(stamp), open_unchecked(std::move(path)));
}

rpc::Task<rpc::Result<rpc::SizedStream>> CheckedReads::open_sized_stream(std::string path, std::uint64_t limit) {
  if (auto refused = refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  if (!sizes_in_transfer()) {
    auto asking = RangedRead::open_sized_stream(std::move(path), limit);
    co_return co_await std::move(asking);
  }
  auto stamp = stamper(path);
  auto stamping = stamp();
  auto before = co_await std::move(stamping);
  // `before` is copied here, since it is moved into the checked stream afterwards.
  auto opening = open_sized_unchecked(std::move(path), limit, before);
  auto opened = co_await std::move(opening);
  // Only a successful open that holds a non-null stream is wrapped; anything else passes as it is.
  if (opened && opened->stream && *opened->stream)
    opened->stream = checked_stream(std::move(*opened->stream), std::move(before), std::move(stamp));
  co_return opened;
}

rpc::Task<rpc::Result<rpc::Bytes>> CheckedReads::read_range(std::string path, std::uint64_t offset,
                                                            std::uint64_t length) {
  if (auto refused = refuse_dot_segments(path)) co_return common::fail(std::move(*refused));
  auto stamp = stamper(path);
  auto stamping = stamp();
  auto before = co_await std::move(stamping);
  // No more than one byte past the size stamped is asked for: the server is spared reading further, and that
  // byte tells a body longer than its file (a file that grew shows in the stamp read after too).
  if (before && before->size != kUnknownSize)
    length = offset >= before->size ? 0 : std::min(length, before->size - offset + 1);
  // With a stamped size of 100, offset 90 and length 50 ask for min(50, 11) = 11 bytes; an offset
  // of 100 or more asks for nothing and sends no request.
  auto reading = length == 0
                     ? empty_read()
                     : read_range_unchecked(std::move(path), offset, length, before ? *before : rpc::FileStamp{});
  auto part = co_await std::move(reading);
  if (!part) co_return part;
  if (!before) co_return common::fail(std::move(before).error());
  // Size 100, offset 90: 11 bytes back make 101 and fail; an empty part is not measured.
  if (before->size != kUnknownSize && !part->empty() && offset + part->size() > before->size)
    co_return common::fail(changed());
  auto stamping_again = stamp();
  auto after = co_await std::move(stamping_again);
  // A failed second stamp also fails the range as changed.
  if (!after || *after != *before) co_return common::fail(changed());
  co_return part;
}

void CheckedReads::request_file_download(std::string path) {
  auto target = transfers::download_target(path);
  // Offset 0 takes the checked stream, so the download gets the same checks as a whole read.
  auto opening = open_stream(std::move(path), 0);
  transfers::start_download(
      {std::move(target), transfers::from_stream(std::move(opening)), download_writer_panic_text()});
}

rpc::Task<rpc::Result<rpc::SizedStream>> CheckedReads::open_sized_unchecked(std::string, std::uint64_t,
                                                                            rpc::Result<rpc::FileStamp>) {
  // Reached only when sizes_in_transfer says true; a provider that says so without overriding this
  // gets kNotImplemented.
  co_return common::fail(common::AppError::remote(rpc::kNotImplemented));
}

}  // namespace virtualfs::remote
