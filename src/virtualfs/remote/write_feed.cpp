/*
 * Feeds a remote write either from bytes held whole, cut into 16384-byte slices, or from a
 * blocking stream pulled piece by piece. The closures from pieces() hold `this` and the report by
 * reference, so both must outlive the writer's pulls. outcome() lets a kept stream failure stand
 * for a failed write.
 */
#include "virtualfs/remote/write_feed.hpp"

#include <algorithm>

namespace virtualfs::remote {

namespace {
constexpr std::size_t kWholePiece = 16384;
}  // namespace

std::shared_ptr<WriteFeed> WriteFeed::of_stream(fm_core::rpc::ByteStreamHandle stream) {
  auto feed = std::make_shared<WriteFeed>();
  feed->stream_.emplace(std::move(stream));
  return feed;
}

std::shared_ptr<WriteFeed> WriteFeed::of_bytes(fm_core::rpc::Bytes bytes) {
  auto feed = std::make_shared<WriteFeed>();
  feed->bytes_ = std::move(bytes);
  return feed;
}

zandrel_functions::remote::PieceSource WriteFeed::pieces(ProgressReport& report) {
  report.restart();
  if (!stream_) {
    // Bytes held whole restart from their first byte on each attempt.
    at_ = 0;
    return [this, &report]() -> std::optional<std::string_view> {
      // 40000 bytes go out as 16384, 16384 and 7232, then an empty view on every later call, never
      // nullopt.
      const auto n = std::min(kWholePiece, bytes_.size() - at_);
      const std::string_view piece(bytes_.data() + at_, n);
      at_ += n;
      if (n > 0) report.add(n);
      return piece;
    };
  }
  return [this, &report]() -> std::optional<std::string_view> {
    // After a failure every call ends at once without reading the stream again.
    if (failure_) return std::nullopt;
    auto piece = stream_->next();
    if (!piece) {
      failure_ = std::move(piece).error();
      return std::nullopt;
    }
    if (!piece->empty()) report.add(piece->size());
    return *piece;
  };
}

fm_core::rpc::Result<void> WriteFeed::outcome(fm_core::rpc::Result<void> written) const {
  // A write that succeeded stands even if the stream failed; a failed write takes the stream's
  // failure when there is one.
  if (!written && failure_) return common::fail(*failure_);
  return written;
}

}  // namespace virtualfs::remote
