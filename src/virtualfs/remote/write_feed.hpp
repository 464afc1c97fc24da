#pragma once
// The bytes of one remote write as its writer pulls them on its own (blocking) thread: a stream that
// arrives while the write goes on, or bytes held whole. Each piece is counted for the progress as it is
// handed out; a stream's own failure is kept, so the write reports it as it is rather than its own
// failure to finish.
#include <memory>
#include <optional>
#include <string>

#include "fm-core/rpc.hpp"
#include "functions/remote/writes.hpp"
#include "virtualfs/remote/progress.hpp"

namespace virtualfs::remote {

class WriteFeed {
 public:
  static std::shared_ptr<WriteFeed> of_stream(fm_core::rpc::ByteStreamHandle stream);
  // Bytes held whole go out in pieces of 16 KiB, as a write of a whole file always sent them.
  static std::shared_ptr<WriteFeed> of_bytes(fm_core::rpc::Bytes bytes);

  // The pieces for the writer, each counted into `report`. Called once per attempt: bytes held whole
  // start over; a stream goes on where it was (a write is tried again only when none of it was sent).
  zandrel_functions::remote::PieceSource pieces(ProgressReport& report);

  // The stream's failure, once the pieces gave none.
  const std::optional<common::AppError>& failure() const { return failure_; }
  // The write's outcome: the stream's failure where it failed, else the write's own.
  fm_core::rpc::Result<void> outcome(fm_core::rpc::Result<void> written) const;

 private:
  std::optional<fm_core::rpc::BlockingPieces> stream_;
  fm_core::rpc::Bytes bytes_;
  std::size_t at_ = 0;
  std::optional<common::AppError> failure_;
};

}  // namespace virtualfs::remote
