#pragma once
// An upload body that is written while it is read: the connection passes raw pieces over a small bounded
// channel, and the writer decodes them on its own (blocking) thread straight into the file, so neither a
// large nor a compressed body is ever held in memory.
#include <atomic>
#include <memory>
#include <string>

#include "common/channel.hpp"
#include "panel-server/http_body.hpp"

namespace panel_server::http {

// How the body ended, as the reader of the raw bytes and the decoder saw it.
enum class BodyVerdict { Pending, Whole, Overflow, Corrupt, Cut };

inline constexpr std::size_t kUploadPieces = 16;  // raw pieces of at most 16 KiB in flight

class UploadBody {
 public:
  using Verdict = std::shared_ptr<std::atomic<BodyVerdict>>;

  UploadBody(BodyCollector collector, common::channel::Receiver<std::string> raw, Verdict verdict)
      : collector_(std::move(collector)), raw_(std::move(raw)), verdict_(std::move(verdict)) {}

  // Blocking, on a pool thread: decodes the whole body into `sink`. Once `sink` refuses a piece (the write
  // failed) the rest is still read and decoded, unsent, so the body's own verdict does not change with
  // the target. True when the body ended whole within its limit and `sink` took all of it.
  bool pump(const DecodeSink& sink);

 private:
  BodyCollector collector_;
  common::channel::Receiver<std::string> raw_;
  Verdict verdict_;
};

}  // namespace panel_server::http
