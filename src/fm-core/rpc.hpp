#pragma once
// The one interface of a file system that a panel can show (a provider), with default operations for the
// optional ones, and the records that cross it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/runtime.hpp"

namespace fm_core::rpc {

using common::AppError;
using common::Result;
using common::Task;

struct PathSegment {
  std::string name;
  std::string path;
  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

struct RemoteFileEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::optional<std::uint32_t> permissions;
  friend bool operator==(const RemoteFileEntry&, const RemoteFileEntry&) = default;
};

// Called with the running byte total; every caller in the system passes none.
using ProgressCallback = std::function<void(std::uint64_t)>;

using Bytes = std::string;  // a byte string (any bytes, not necessarily UTF-8)

// The cumulative segments of a path: cut at "/" and "\", drop empty pieces, join the first k with "/";
// the path is "/" + J, J + "/" when J ends in ":", or J when it holds a ":" elsewhere.
std::vector<PathSegment> default_path_segments(std::string_view path);

class FileSystemRpc {
 public:
  virtual ~FileSystemRpc() = default;

  // Async operations take their arguments by value: the pending operation owns them.
  virtual std::vector<PathSegment> get_path_segments(const std::string& path) const;
  virtual Task<Result<std::vector<RemoteFileEntry>>> list_dir(std::string path) = 0;
  virtual Task<Result<void>> create_directory(std::string parent, std::string name,
                                              std::optional<std::uint32_t> mode) = 0;
  virtual Task<Result<void>> delete_entries(std::vector<std::string> paths) = 0;
  virtual Task<Result<void>> rename_entry(std::string old_path, std::string new_path) = 0;
  virtual Task<Result<void>> duplicate_entry(std::string source, std::string destination);
  virtual Task<Result<std::uint32_t>> get_permissions(std::string path);
  virtual Task<Result<void>> set_permissions(std::string path, std::uint32_t mode);
  virtual Task<Result<Bytes>> read_file(std::string path, ProgressCallback progress);
  virtual Task<Result<void>> write_file(std::string path, Bytes data, std::optional<std::uint32_t> mode,
                                        ProgressCallback progress);
  virtual Task<Result<void>> extract_archive(std::string archive_path);
  virtual Task<Result<void>> compress_to_archive(std::string source, std::string destination);
  virtual void request_file_download(std::string path) = 0;
  virtual void trigger_file_upload(std::string dest_folder, std::string file_name, std::string local_source) = 0;
  virtual bool is_root_fs() const { return false; }
  virtual bool is_local() const { return false; }
  virtual bool is_aux_fs() const { return false; }
  virtual std::optional<std::string> connection_id() const { return std::nullopt; }
  virtual std::optional<std::string> display_name() const { return std::nullopt; }
  virtual std::string get_icon(const std::string& path) const = 0;
  virtual std::optional<std::string> get_last_selected(const std::string& folder) const;
  virtual std::optional<std::vector<std::string>> get_ssh_connection_command(const std::string& working_folder) const;
  // The panel left this provider: its blocking steps still queued or waiting on a server give up with
  // a cancelled task. Calls made afterwards run as usual.
  virtual void stop_pending() {}
  // Work the user started (a copy or a move) holds the provider's steps while it runs: stop_pending then
  // waits until the hold is dropped. None where nothing is ever stopped. Main thread only.
  virtual std::shared_ptr<void> hold_work() { return nullptr; }
  // No level of the panel holds this provider any more (its history may): connections kept for later
  // use may close. Work under way goes on, and calls made afterwards run as usual.
  virtual void left_panel() {}
};

using FileSystemHandle = std::shared_ptr<FileSystemRpc>;

// A file's size and modification time (nanoseconds; 0 when unknown), to tell whether it changed; where the
// provider knows them (the local disk), which file it is and when its entry last changed, so another file
// of the same size and time put under the name tells too.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_ns = 0;
  // The server's own tag for this version of the file, where it gives one (a WebDAV ETag, as sent): a
  // rewrite of the same size within the same second shows there. A weak tag ("W/" first) is the same as
  // its strong form, since a server may call a file's tag weak only while the file is new.
  std::string tag{};
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    const auto strong = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
    return a.size == b.size && a.modified_ns == b.modified_ns && a.device == b.device && a.inode == b.inode &&
           a.changed_ns == b.changed_ns && strong(a.tag) == strong(b.tag);
  }
};

// A file's bytes handed out piece by piece as the reader asks for them, so a reader that sends them on
// holds a few pieces at a time, never the file. next() may be awaited from any thread; dropping the
// stream stops the transfer behind it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next piece; empty once the file ended whole. A failure (the transfer broke off) ends the stream.
  virtual Task<Result<Bytes>> next() = 0;
  // The pieces already at hand (at least one) in order, for a reader that sends several at once; none
  // once the file ended whole. By default the one piece next() gives.
  virtual Task<Result<std::vector<Bytes>>> next_pieces();
  // A local file whose bytes from native_offset() on are the stream's, so they can be sent without being
  // copied; -1 when there is none, or once next() has been called.
  virtual int native_fd() const { return -1; }
  virtual std::uint64_t native_offset() const { return 0; }
  // Whether the file is still the one the stream opened, asked by a reader that stops before its end
  // (a range, a length announced) before it hands on the last bytes; by default nothing tells otherwise.
  virtual Task<Result<void>> unchanged();

  // Puts bytes at their offset in the reader's file: 0 or an errno. Called from several threads at once.
  using OffsetWriter = std::function<int(std::uint64_t offset, std::string_view bytes)>;
  // Whether write_at_offsets may be called instead of next(): a transfer that reads several parts of the
  // file at once, so a reader that writes a file at offsets need not take the bytes in order. Only before
  // next() was called.
  virtual bool writes_at_offsets() const { return false; }
  // Hands every byte of the file to `write` at its offset, in any order, and answers with their count once
  // the file ended whole and nothing of the transfer runs any more; the first failure of `write` or of the
  // transfer ends it. It blocks the thread that runs it: see write_at_offsets_blocking.
  virtual Task<Result<std::uint64_t>> write_at_offsets(OffsetWriter write);
};

using ByteStreamHandle = std::unique_ptr<ByteStream>;

// A whole file's size and, when it is to be streamed, its bytes from the start: none for a size of 0,
// a size over the limit asked, or where the provider cannot stream; the opening's failure when it failed.
struct SizedStream {
  std::uint64_t size = 0;
  Result<ByteStreamHandle> stream = ByteStreamHandle();
};

// Optional ability: a provider that can tell a file's size and read part of it without reading it
// whole (so size limits are checked before a large file is pulled into memory). Found by dynamic_cast.
class RangedRead {
 public:
  virtual ~RangedRead() = default;
  // The size of a regular file; fails as read_file would for a missing path.
  virtual Task<Result<std::uint64_t>> file_size(std::string path) = 0;
  // Up to `length` bytes from `offset` (fewer at the end of the file).
  virtual Task<Result<Bytes>> read_range(std::string path, std::uint64_t offset, std::uint64_t length) = 0;
  // The size and modification time; by default the size alone.
  virtual Task<Result<FileStamp>> file_stamp(std::string path);
  // The file from `offset` to its end as a stream, started on the calling thread; none when the provider
  // cannot stream from there (the caller then reads ranges). It may give bytes past a size read earlier.
  virtual Task<Result<ByteStreamHandle>> open_stream(std::string path, std::uint64_t offset);
  // The size, and the whole file as a stream when it has 1 to `limit` bytes; fails only where file_size
  // would. By default file_size then open_stream; a provider whose transfer learns the size itself
  // overrides it to save the separate request.
  virtual Task<Result<SizedStream>> open_sized_stream(std::string path, std::uint64_t limit);
};

// Optional ability: a provider that writes a file from a stream as its bytes arrive, so a copy or an
// upload holds a few pieces at a time whatever the file's size, and reading overlaps writing. Found by
// dynamic_cast.
class StreamedWrite {
 public:
  virtual ~StreamedWrite() = default;
  // Replaces `path` with the stream's bytes. The file is replaced only once all of them arrived and were
  // confirmed; a failure leaves what was there before and no temporary file behind. When the stream
  // fails, so does the write, with the stream's own failure.
  virtual Task<Result<void>> write_stream(std::string path, ByteStreamHandle source, ProgressCallback progress) = 0;
};

// A stream read from a blocking thread, as a writer on the pool reads it: each call runs the stream's
// next_pieces to its end on a context of the calling thread, so no other thread takes part. A stream
// over a local file is read from its descriptor straight away.
class BlockingPieces {
 public:
  explicit BlockingPieces(ByteStreamHandle stream);
  BlockingPieces(BlockingPieces&&) noexcept = default;
  BlockingPieces& operator=(BlockingPieces&&) noexcept = default;
  ~BlockingPieces();
  // The next piece, valid until the next call; empty once the stream ended whole; its failure.
  Result<std::string_view> next();

 private:
  ByteStreamHandle stream_;
  std::vector<Bytes> pieces_;
  std::size_t at_ = 0;
  int fd_ = -1;  // the local file read directly, from offset_
  std::uint64_t offset_ = 0;
  Bytes buffer_;
};

// Runs the stream's write_at_offsets on the calling (blocking) thread, as BlockingPieces runs next_pieces.
Result<std::uint64_t> write_at_offsets_blocking(ByteStream& stream, ByteStream::OffsetWriter write);

inline const char* const kNotImplemented = "Not implemented";

}  // namespace fm_core::rpc
