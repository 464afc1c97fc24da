#pragma once
// Request-body content decoding (gzip, deflate, br, zstd) done as a stream with an output limit: a small
// compressed body never inflates past the limit in memory.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace panel_server::http {

enum class DecodeStatus { Ok, Overflow, Corrupt };

// Receives decoded bytes; false stops the decoder (the output would pass its limit).
using DecodeSink = std::function<bool(std::string_view)>;

class ContentDecoder {
 public:
  virtual ~ContentDecoder() = default;
  virtual DecodeStatus feed(std::string_view in, const DecodeSink& sink) = 0;
  // End of input: Corrupt when the compressed stream is incomplete.
  virtual DecodeStatus finish(const DecodeSink& sink) = 0;
};

// One content coding by its token (case-insensitive); none for "identity"; an error text for an unknown one.
common::TextResult<std::unique_ptr<ContentDecoder>> make_decoder(std::string_view coding);

// True for a media type (RFC 9110 grammar, parameters allowed, case ignored) whose subtype is json or
// carries the structured-syntax suffix +json. Blanks inside the type, or a malformed parameter, fail.
bool is_json_content_type(std::string_view content_type) noexcept;

// Collects a body, undoing the codings of a Content-Encoding value (applied in order, undone in reverse),
// and stops once the decoded body passes `limit` bytes. Every intermediate stage is held to the limit too.
// More than kMaxCodings codings are refused as an unsupported encoding.
class BodyCollector {
 public:
  static constexpr std::size_t kMaxCodings = 4;
  static common::TextResult<BodyCollector> make(std::string_view content_encoding, std::size_t limit);

  DecodeStatus push(std::string_view raw);
  DecodeStatus finish();
  std::string& body() { return out_; }
  // Hands decoded bytes to `out` instead of keeping them; the limit still counts them all.
  void set_output(DecodeSink out) { output_ = std::move(out); }

 private:
  BodyCollector() = default;
  DecodeStatus run(std::size_t stage, std::string_view in, bool last);
  std::vector<std::unique_ptr<ContentDecoder>> stages_;  // in decoding order
  std::vector<std::size_t> produced_;
  std::string out_;
  DecodeSink output_;
  std::size_t decoded_ = 0;
  std::size_t limit_ = 0;
  DecodeStatus state_ = DecodeStatus::Ok;
};

}  // namespace panel_server::http
