/*
 * Gives the default behaviour of the provider interfaces and a blocking reader for streams.
 * Optional FileSystemRpc operations answer with a kNotImplemented failure. ByteStream's defaults
 * wrap next() and report the file unchanged. RangedRead's defaults build a stamp and a sized
 * stream from file_size and open_stream. BlockingPieces lets a pool thread read a stream either
 * with pread on the local descriptor the stream exposes, or by running each coroutine step to its
 * end on a thread-local io_context.
 */
#include "fm-core/rpc.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <exception>

#include "common/path.hpp"

namespace fm_core::rpc {

std::vector<PathSegment> default_path_segments(std::string_view path) {
  std::vector<PathSegment> out;
  std::string joined;
  // Each segment's path is the first k pieces joined with "/" and then shaped, so for "/usr/lib"
  // the joined forms are "usr", then "usr/lib".
  for (const auto piece : common::path::split(path)) {
    if (!joined.empty()) joined += '/';
    joined += piece;
    out.push_back({std::string(piece), common::path::shape_joined(joined)});
  }
  return out;
}

namespace {
template <class T>
Task<Result<T>> not_implemented() {
  co_return common::fail_message(kNotImplemented);
}
}  // namespace

std::vector<PathSegment> FileSystemRpc::get_path_segments(const std::string& path) const {
  return default_path_segments(path);
}
Task<Result<void>> FileSystemRpc::duplicate_entry(std::string, std::string) { return not_implemented<void>(); }
Task<Result<std::uint32_t>> FileSystemRpc::get_permissions(std::string) { return not_implemented<std::uint32_t>(); }
Task<Result<void>> FileSystemRpc::set_permissions(std::string, std::uint32_t) { return not_implemented<void>(); }
Task<Result<Bytes>> FileSystemRpc::read_file(std::string, ProgressCallback) { return not_implemented<Bytes>(); }
Task<Result<void>> FileSystemRpc::write_file(std::string, Bytes, std::optional<std::uint32_t>, ProgressCallback) {
  return not_implemented<void>();
}
Task<Result<void>> FileSystemRpc::extract_archive(std::string) { return not_implemented<void>(); }
Task<Result<void>> FileSystemRpc::compress_to_archive(std::string, std::string) { return not_implemented<void>(); }
std::optional<std::string> FileSystemRpc::get_last_selected(const std::string&) const { return std::nullopt; }
std::optional<std::vector<std::string>> FileSystemRpc::get_ssh_connection_command(const std::string&) const {
  return std::nullopt;
}

Task<Result<std::vector<Bytes>>> ByteStream::next_pieces() {
  // An empty piece marks the end, so it maps to an empty vector rather than to one empty piece.
  auto step = next();
  auto piece = co_await std::move(step);
  if (!piece) co_return common::fail(std::move(piece).error());
  std::vector<Bytes> out;
  if (!piece->empty()) out.push_back(std::move(*piece));
  co_return out;
}

Task<Result<void>> ByteStream::unchanged() { co_return Result<void>{}; }

Task<Result<std::uint64_t>> ByteStream::write_at_offsets(OffsetWriter) { return not_implemented<std::uint64_t>(); }

Task<Result<FileStamp>> RangedRead::file_stamp(std::string path) {
  auto size = co_await file_size(std::move(path));
  if (!size) co_return common::fail(std::move(size).error());
  // A time of 0 means unknown, so two default stamps differ only by size.
  co_return FileStamp{*size, 0};
}

Task<Result<ByteStreamHandle>> RangedRead::open_stream(std::string, std::uint64_t) { co_return ByteStreamHandle(); }

Task<Result<SizedStream>> RangedRead::open_sized_stream(std::string path, std::uint64_t limit) {
  auto sizing = file_size(path);
  auto size = co_await std::move(sizing);
  if (!size) co_return common::fail(std::move(size).error());
  // No stream for an empty file or one above the limit: with a 1 MiB limit, a 5 MiB file gives {5
  // MiB, none}. A failed opening is carried in the stream field while the size still stands.
  if (*size == 0 || *size > limit) co_return SizedStream{*size, ByteStreamHandle()};
  auto opening = open_stream(std::move(path), 0);
  auto opened = co_await std::move(opening);
  co_return SizedStream{*size, std::move(opened)};
}

namespace {

// Runs `task` to its end on a context of the calling thread: the stream's own wake-ups come back to it,
// and nothing else runs on it.
template <class T>
Result<T> run_here(Task<Result<T>> task) {
  // One context per thread, reused across calls; restart is needed because run leaves it stopped
  // once its work ran out.
  thread_local boost::asio::io_context context;
  context.restart();
  std::optional<Result<T>> got;
  boost::asio::co_spawn(context, std::move(task), [&got](std::exception_ptr e, Result<T> r) {
    if (e)
      got.emplace(common::fail(AppError::message("the file being read ended with an internal failure")));
    else
      got.emplace(std::move(r));
  });
  context.run();
  // Reached when run returned without the completion handler having been called.
  if (!got) return common::fail(AppError::message("the file being read ended with an internal failure"));
  return std::move(*got);
}

}  // namespace

Result<std::uint64_t> write_at_offsets_blocking(ByteStream& stream, ByteStream::OffsetWriter write) {
  return run_here(stream.write_at_offsets(std::move(write)));
}

BlockingPieces::BlockingPieces(ByteStreamHandle stream) : stream_(std::move(stream)) {
  // The descriptor and offset are taken here, before any next(), because native_fd gives -1 once
  // next() was called.
  if (stream_ && stream_->native_fd() >= 0) {
    fd_ = stream_->native_fd();
    offset_ = stream_->native_offset();
  }
}

BlockingPieces::~BlockingPieces() = default;

Result<std::string_view> BlockingPieces::next() {
  if (fd_ >= 0) {
    // Large reads: one call per MiB, into a buffer kept for the whole file.
    constexpr std::size_t kRead = 1 << 20;
    // The 1 MiB buffer is allocated on the first read and reused for every later one.
    if (buffer_.size() != kRead) buffer_.assign(kRead, '\0');
    for (;;) {
      const auto n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(offset_));
      // A read interrupted by a signal is retried; a read of 0 bytes yields an empty view, which
      // ends the stream.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return common::fail(AppError::from_errno(errno));
      offset_ += static_cast<std::uint64_t>(n);
      return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
    }
  }
  // Pieces of the last batch are handed out one by one before the stream is asked for more; each
  // view stays valid until the vector is cleared on the next refill.
  if (at_ < pieces_.size()) return std::string_view(pieces_[at_++]);
  if (!stream_) return std::string_view();
  pieces_.clear();
  at_ = 0;
  auto got = run_here(stream_->next_pieces());
  if (!got) {
    stream_.reset();
    return common::fail(std::move(got).error());
  }
  pieces_ = std::move(*got);
  // An empty batch is the end; with the handle dropped, later calls return an empty piece as well.
  if (pieces_.empty()) {
    stream_.reset();
    return std::string_view();
  }
  return std::string_view(pieces_[at_++]);
}

}  // namespace fm_core::rpc
