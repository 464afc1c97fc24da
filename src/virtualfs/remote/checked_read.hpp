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

// `inner` checked against `before`: more bytes than it said fail at once, fewer at the end, and a stamp
// that differs at the end fails the stream's last step instead of ending it. A `before` that could not be
// read (a failed result) fails the stream at its first piece, with the read's own failure when it has one.
rpc::ByteStreamHandle checked_stream(rpc::ByteStreamHandle inner, rpc::Result<rpc::FileStamp> before, Restamp again);

// Stamps, then opens, and hands out the stream checked; the open's own failure as it is.
rpc::Task<rpc::Result<rpc::ByteStreamHandle>> open_checked(Restamp stamp,
                                                           rpc::Task<rpc::Result<rpc::ByteStreamHandle>> opening);

// The same for a read of the whole file at once.
rpc::Task<rpc::Result<rpc::Bytes>> read_checked(Restamp stamp, rpc::Task<rpc::Result<rpc::Bytes>> reading);

// Whether the bytes read whole (`got` of them) and the stamp read after them still match `before`.
rpc::Task<rpc::Result<void>> check_after(rpc::FileStamp before, std::uint64_t got, Restamp again);

}  // namespace virtualfs::remote
