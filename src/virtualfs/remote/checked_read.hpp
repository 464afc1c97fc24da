#pragma once
// A remote file read whole must be the file that was there when the read began: a server gives what the
// file holds as it sends it, so a file appended to, cut or rewritten meanwhile arrives longer, short or
// mixed. The size and time read before the read are compared with the bytes that came and with the size
// and time read again at its end; any difference fails the read, so no copy keeps such a file.
#include <functional>
#include <optional>

#include "fm-core/rpc.hpp"
#include "functions/remote/reads.hpp"

namespace virtualfs::remote {

namespace rpc = fm_core::rpc;

using zandrel_functions::remote::kChangedWhileRead;

// A stamp's size where the server gave none: only the time and the stamp read again are compared.
inline constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

// Reads a file's size and time again (on the main thread).
using Restamp = std::function<rpc::Task<rpc::Result<rpc::FileStamp>>()>;

// `inner` checked against `before` (a stream checked already is handed back as it is): more bytes than it said fail at
// once, fewer at the end, and a stamp that differs at the end fails the stream's last step instead of ending it. A
// `before` that could not be read (a failed result) fails the stream at its first piece, with the read's own failure
// when it has one.
rpc::ByteStreamHandle checked_stream(rpc::ByteStreamHandle inner, rpc::Result<rpc::FileStamp> before, Restamp again);

// Stamps, then opens, and hands out the stream checked; the open's own failure as it is.
rpc::Task<rpc::Result<rpc::ByteStreamHandle>> open_checked(Restamp stamp,
                                                           rpc::Task<rpc::Result<rpc::ByteStreamHandle>> opening);

// The same for a read of the whole file at once.
rpc::Task<rpc::Result<rpc::Bytes>> read_checked(Restamp stamp, rpc::Task<rpc::Result<rpc::Bytes>> reading);

// Whether the bytes read whole (`got` of them) and the stamp read after them still match `before`.
rpc::Task<rpc::Result<void>> check_after(rpc::FileStamp before, std::uint64_t got, Restamp again);

// The whole-file reads of a remote provider, checked here and only here: a provider gives its unchecked
// primitives and its stamp, so no provider or read path can leave the check out. A path holding a "." or
// ".." segment is refused before any request.
class CheckedReads : public rpc::FileSystemRpc, public rpc::RangedRead {
 public:
  rpc::Task<rpc::Result<rpc::Bytes>> read_file(std::string path, rpc::ProgressCallback progress) final;
  rpc::Task<rpc::Result<rpc::FileStamp>> file_stamp(std::string path) final;
  // From 0 checked; from elsewhere in ranges (RangedRead's own).
  rpc::Task<rpc::Result<rpc::ByteStreamHandle>> open_stream(std::string path, std::uint64_t offset) final;
  rpc::Task<rpc::Result<rpc::SizedStream>> open_sized_stream(std::string path, std::uint64_t limit) final;
  // Between two stamps: bytes past the stamp's size, or a stamp that differs afterwards, fail the read.
  rpc::Task<rpc::Result<rpc::Bytes>> read_range(std::string path, std::uint64_t offset, std::uint64_t length) final;
  // Into the Downloads folder from the checked stream (transfers::start_download): a file that changes
  // while it comes fails the download, and the earlier file of that name stays.
  void request_file_download(std::string path) final;

 protected:
  // The file's size and time as a function a read calls before it starts and again when it ends.
  virtual Restamp stamper(std::string path) = 0;
  virtual rpc::Task<rpc::Result<rpc::Bytes>> read_unchecked(std::string path, rpc::ProgressCallback progress) = 0;
  // The whole file as a stream.
  virtual rpc::Task<rpc::Result<rpc::ByteStreamHandle>> open_unchecked(std::string path) = 0;
  // `before` is the stamp read just before (empty when it could not be read), for a server that can be
  // asked for that very version.
  virtual rpc::Task<rpc::Result<rpc::Bytes>> read_range_unchecked(std::string path, std::uint64_t offset,
                                                                  std::uint64_t length, rpc::FileStamp before) = 0;
  // Whether the transfer learns the file's size itself (open_sized_unchecked); else open_sized_stream asks
  // file_size and then opens the checked stream.
  virtual bool sizes_in_transfer() const { return false; }
  // The size and the stream of a transfer that learns it, given the stamp read just before.
  virtual rpc::Task<rpc::Result<rpc::SizedStream>> open_sized_unchecked(std::string path, std::uint64_t limit,
                                                                        rpc::Result<rpc::FileStamp> before);
  // What a download says when its file writer ended abnormally; none: the runtime's own text.
  virtual std::optional<std::string> download_writer_panic_text() const { return std::nullopt; }
};

}  // namespace virtualfs::remote
