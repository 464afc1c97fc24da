// A large download read over several connections at once: handed on in order, or written at its offsets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "functions/remote/reads.hpp"
#include "functions/sftp/fs_sftp.hpp"

namespace zandrel_functions::fs_sftp {

// A stripe that came back shorter than the size the file had when the transfer began.
using remote::kChangedWhileRead;

// Sends the file's `size` bytes, then whatever follows them, to `sink` in blocks of at most kBlockSize,
// then an end or a failure, as SftpSession::pump does. Stripes of `how.stripe` bytes are read over
// `how.streams` more connections from `connect`, each started through `start`, at most twice as many
// stripes ahead of the one handed on; a stripe nobody has taken when its turn comes is read over
// `first`, so the transfer never waits for a connection still being made (or one never made). The
// first `how.probe` stripes are read over `first` alone and timed; once `how.trial` stripes more came
// over every connection no faster (timed from the first stripe each helper handed on), or any later
// `how.trial` stripes slower, than that, the rest is read over `first` alone. Returns once every connection
// but `first` is closed.
void pump_in_stripes(SftpSession& first, const Connector& connect, const std::string& path, std::uint64_t size,
                     const ParallelReads& how, const SftpSession::Sink& sink, const PumpStarter& start);

// Writes the file's `size` bytes through `write` at their offsets, then whatever follows them, as
// write_sftp_at_offsets describes; over `first` alone when `how` has no streams. The count written, or the
// failure, once every connection but `first` is closed.
TextResult<std::uint64_t> read_at_offsets(SftpSession& first, const Connector& connect, const std::string& path,
                                          std::uint64_t size, const ParallelReads& how, const OffsetWriter& write,
                                          const PumpStarter& start);

}  // namespace zandrel_functions::fs_sftp
