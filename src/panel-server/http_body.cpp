/*
 * Streaming decoders for gzip, deflate, br and zstd, each behind ContentDecoder, plus the header
 * checks that go with request bodies. make_decoder picks a decoder by coding token.
 * BodyCollector::make splits a Content-Encoding list into stages kept in decoding order. push and
 * finish then send raw bytes through run, which chains the stages by passing each decoder a sink
 * that feeds the next stage. Each stage's output and the final body are held to one byte limit,
 * and the first failure sticks for every later call.
 */
#include "panel-server/http_body.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>

#include "common/text.hpp"

namespace panel_server::http {
namespace {

// Size of the output buffer, kept on the stack, that each decoder fills per library call before
// handing the bytes to its sink.
constexpr std::size_t kChunk = 16 * 1024;

class ZlibDecoder final : public ContentDecoder {
 public:
  // true selects the gzip wrapper (windowBits 15+16). false means "deflate", whose wrapper is
  // detected from the first two bytes.
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) {}
  ~ZlibDecoder() override {
    if (init_) inflateEnd(&z_);
  }

  DecodeStatus feed(std::string_view in, const DecodeSink& sink) override {
    // Empty input changes nothing, so a decoder that has not seen bytes yet stays uninitialized.
    if (in.empty()) return DecodeStatus::Ok;
    // Until the decoder is set up, the input is buffered in pending_, because choosing between the
    // zlib and raw deflate formats needs the first two bytes, which may arrive in separate feeds.
    if (!init_) {
      pending_.append(in);
      // "deflate" is meant to be zlib-wrapped, but raw deflate is common: tell them apart by the header.
      int bits = 15 + 16;
      if (!gzip_) {
        if (pending_.size() < 2) return DecodeStatus::Ok;  // too little to tell: wait for more
        const auto b0 = static_cast<unsigned char>(pending_[0]);
        const auto b1 = static_cast<unsigned char>(pending_[1]);
        // A zlib header has compression method 8 in the low nibble of the first byte, and the two
        // bytes read as a big-endian number divide by 31. For 0x78 0x9C: 0x78 & 0x0F = 8 and
        // 0x789C = 30876 = 31 × 996, so windowBits is 15 (zlib). Anything else is inflated as raw
        // deflate (-15).
        bits = ((b0 & 0x0F) == 8 && ((b0 << 8) | b1) % 31 == 0) ? 15 : -15;
      }
      in = pending_;
      if (inflateInit2(&z_, bits) != Z_OK) return DecodeStatus::Corrupt;
      init_ = true;
    }
    // zlib's input pointer is non-const, but inflate only reads from it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::array<char, kChunk> buf;
    while (z_.avail_in > 0) {
      // The previous inflate call hit the end of a stream while input remains. For gzip this is a
      // concatenated member, so the stream is reset and decoding goes on. For deflate, trailing
      // bytes make the body Corrupt.
      if (ended_) {
        // Another gzip member follows.
        if (!gzip_ || inflateReset(&z_) != Z_OK) return DecodeStatus::Corrupt;
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(buf.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // Z_BUF_ERROR only means no progress was possible in this call, so it is not treated as
      // corruption.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return DecodeStatus::Corrupt;
      const std::size_t n = buf.size() - z_.avail_out;
      if (n && !sink(std::string_view(buf.data(), n))) return DecodeStatus::Overflow;
      if (rc == Z_STREAM_END) ended_ = true;
      // No output and no progress: the loop stops here instead of spinning, and the remaining
      // input is waited for in the next feed.
      if (rc == Z_BUF_ERROR && n == 0) break;
    }
    pending_.clear();
    return DecodeStatus::Ok;
  }

  DecodeStatus finish(const DecodeSink&) override {
    // A deflate body shorter than two bytes never got its format decided, so it counts as Corrupt.
    // A stream without its end marker is Corrupt as well.
    if (!init_) return pending_.empty() ? DecodeStatus::Ok : DecodeStatus::Corrupt;
    return ended_ ? DecodeStatus::Ok : DecodeStatus::Corrupt;
  }

 private:
  bool gzip_;
  bool init_ = false;
  bool ended_ = false;
  std::string pending_;
  z_stream z_{};
};

class BrotliDecoder final : public ContentDecoder {
 public:
  // The instance is null if creation fails; feed then reports Corrupt.
  BrotliDecoder() : s_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(s_); }

  DecodeStatus feed(std::string_view in, const DecodeSink& sink) override {
    if (!s_) return DecodeStatus::Corrupt;
    auto next_in = reinterpret_cast<const uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    std::array<uint8_t, kChunk> buf;
    for (;;) {
      uint8_t* next_out = buf.data();
      std::size_t avail_out = buf.size();
      // Decodes into one buffer's worth of output at a time. The loop repeats while the library
      // needs more output room.
      const auto rc = BrotliDecoderDecompressStream(s_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      const std::size_t n = buf.size() - avail_out;
      if (n && !sink(std::string_view(reinterpret_cast<const char*>(buf.data()), n))) return DecodeStatus::Overflow;
      if (rc == BROTLI_DECODER_RESULT_ERROR) return DecodeStatus::Corrupt;
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        done_ = true;
        // Any bytes left after the end of the brotli stream make the body Corrupt.
        return avail_in == 0 ? DecodeStatus::Ok : DecodeStatus::Corrupt;
      }
      // All input has been taken; the next feed continues the stream.
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return DecodeStatus::Ok;
    }
  }
  DecodeStatus finish(const DecodeSink&) override { return done_ ? DecodeStatus::Ok : DecodeStatus::Corrupt; }

 private:
  BrotliDecoderState* s_;
  bool done_ = false;
};

class ZstdDecoder final : public ContentDecoder {
 public:
  ZstdDecoder() : s_(ZSTD_createDStream()) {
    if (s_) {
      ZSTD_initDStream(s_);
      // A frame may not ask for a window beyond 8 MiB, so a forged header cannot claim huge buffers.
      ZSTD_DCtx_setParameter(s_, ZSTD_d_windowLogMax, 23);
    }
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(s_); }

  DecodeStatus feed(std::string_view in, const DecodeSink& sink) override {
    if (!s_) return DecodeStatus::Corrupt;
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    std::array<char, kChunk> buf;
    // Keeps calling while input remains, or while the previous call filled the whole buffer and so
    // may hold more decoded bytes inside.
    while (ib.pos < ib.size || flushing_) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(s_, &ob, &ib);
      if (ZSTD_isError(rc)) return DecodeStatus::Corrupt;
      if (ob.pos && !sink(std::string_view(buf.data(), ob.pos))) return DecodeStatus::Overflow;
      // A non-zero hint means the current frame is not complete yet. finish uses this flag to
      // reject a cut frame, and an empty body leaves it false.
      frame_open_ = rc != 0;
      flushing_ = ob.pos == ob.size;  // output full: more may be buffered inside
      if (!flushing_ && ib.pos == ib.size) break;
    }
    return DecodeStatus::Ok;
  }
  DecodeStatus finish(const DecodeSink&) override { return frame_open_ ? DecodeStatus::Corrupt : DecodeStatus::Ok; }

 private:
  ZSTD_DStream* s_;
  bool frame_open_ = false;
  bool flushing_ = false;
};

// Strips only spaces and tabs, the optional whitespace of HTTP headers.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The token characters of the HTTP grammar: letters, digits and the listed symbols.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Consumes a token at the front of `s`; false when there is none.
bool take_token(std::string_view& s, std::string_view& token) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(s[n])) ++n;
  if (n == 0) return false;
  token = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}

// Consumes one quoted-string, allowing backslash escapes and bytes of 0x80 and above. It refuses
// control characters other than tab, refuses DEL, and refuses a missing closing quote. On refusal
// `s` is left unchanged.
bool take_quoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == s.size()) return false;
      const auto e = static_cast<unsigned char>(s[i]);
      if (e != '\t' && (e < 0x20 || e == 0x7F)) return false;
    } else if (c != '\t' && (c < 0x20 || c == 0x7F)) {
      return false;
    }
  }
  return false;
}

std::string_view skip_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

bool is_json_content_type(std::string_view value) noexcept {
  std::string_view s = trim(value);
  std::string_view type, subtype;
  // The type must be directly followed by '/', so blanks around the slash fail. The type itself is
  // not checked, so "text/json" passes too.
  if (!take_token(s, type) || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  if (!take_token(s, subtype)) return false;
  // Parameters: *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ); a malformed one makes the
  // whole value unreadable.
  for (;;) {
    s = skip_ows(s);
    if (s.empty()) break;
    if (s.front() != ';') return false;
    s = skip_ows(s.substr(1));
    // An empty parameter, as in ";;" or a trailing ";", is accepted.
    if (s.empty() || s.front() == ';') continue;
    std::string_view name, val;
    if (!take_token(s, name) || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    // A parameter value is a quoted-string or a token, so "charset=" with nothing after it fails.
    if (!take_quoted(s) && !take_token(s, val)) return false;
  }
  const std::string sub = common::text::ascii_lower(subtype);
  if (sub == "json") return true;
  // A structured-syntax suffix needs a subtype name before it ("application/+json" has none).
  const auto plus = sub.rfind('+');
  // For example, "application/vnd.api+json" gives subtype "vnd.api+json", the last '+' at position
  // 7, and the suffix "json", so the result is true.
  return plus != std::string::npos && plus > 0 && sub.substr(plus + 1) == "json";
}

common::TextResult<std::unique_ptr<ContentDecoder>> make_decoder(std::string_view coding) {
  const std::string c = common::text::ascii_lower(trim(coding));
  // "identity" succeeds with a null decoder, meaning no stage is needed.
  if (c == "identity") return std::unique_ptr<ContentDecoder>();
  if (c == "gzip" || c == "x-gzip") return std::unique_ptr<ContentDecoder>(std::make_unique<ZlibDecoder>(true));
  if (c == "deflate") return std::unique_ptr<ContentDecoder>(std::make_unique<ZlibDecoder>(false));
  if (c == "br") return std::unique_ptr<ContentDecoder>(std::make_unique<BrotliDecoder>());
  if (c == "zstd") return std::unique_ptr<ContentDecoder>(std::make_unique<ZstdDecoder>());
  // The error text quotes the coding as sent, trimmed but with its original case.
  return common::err("unsupported content encoding: " + std::string(trim(coding)));
}

common::TextResult<BodyCollector> BodyCollector::make(std::string_view content_encoding, std::size_t limit) {
  BodyCollector c;
  c.limit_ = limit;
  std::vector<std::unique_ptr<ContentDecoder>> applied;
  std::size_t codings = 0;
  // Splits on commas. Blank items, as in "gzip, , br", are skipped and not counted.
  while (!content_encoding.empty()) {
    const auto comma = content_encoding.find(',');
    const auto token = content_encoding.substr(0, comma);
    content_encoding = comma == std::string_view::npos ? std::string_view() : content_encoding.substr(comma + 1);
    if (trim(token).empty()) continue;
    // Each stage holds a decoder and a window; no real client stacks more than a couple.
    if (++codings > kMaxCodings) return common::err(std::string("unsupported content encoding: too many codings"));
    auto d = make_decoder(token);
    if (!d) return common::err(std::move(d).error());
    // Identity counts toward kMaxCodings but adds no stage.
    if (*d) applied.push_back(std::move(*d));
  }
  // Codings are listed in the order they were applied, so they are undone backwards. "gzip, br"
  // gives stages_ = [br, gzip].
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) c.stages_.push_back(std::move(*it));
  c.produced_.assign(c.stages_.size(), 0);
  return c;
}

DecodeStatus BodyCollector::run(std::size_t stage, std::string_view in, bool last) {
  if (stage == stages_.size()) {
    // decoded_ never exceeds limit_, so the subtraction cannot wrap. With limit 10 and 8 bytes
    // already decoded, a 3-byte chunk exceeds the remaining 2 and overflows.
    if (in.size() > limit_ - decoded_) return DecodeStatus::Overflow;
    decoded_ += in.size();
    // With an output sink, the bytes are counted against the limit but not kept in out_.
    if (output_) {
      if (!in.empty()) output_(in);
    } else {
      out_.append(in);
    }
    return DecodeStatus::Ok;
  }
  DecodeStatus inner = DecodeStatus::Ok;
  // Each stage's own output is counted against the limit before it is passed on. inner records the
  // downstream status, because the decoder only reports Overflow when its sink returns false.
  const DecodeSink sink = [&](std::string_view chunk) {
    produced_[stage] += chunk.size();
    if (produced_[stage] > limit_) {
      inner = DecodeStatus::Overflow;
      return false;
    }
    // Downstream stages are finished only after this stage's finish, so chunks sent from here are
    // never last.
    inner = run(stage + 1, chunk, false);
    return inner == DecodeStatus::Ok;
  };
  // Empty input that is not the end is not passed to the decoder.
  DecodeStatus st = in.empty() && !last ? DecodeStatus::Ok : stages_[stage]->feed(in, sink);
  // The downstream result wins, so a Corrupt or Overflow from a later stage is not hidden behind
  // this decoder's generic Overflow.
  if (inner != DecodeStatus::Ok) return inner;
  if (st != DecodeStatus::Ok) return st;
  // At the end, this stage is finished first (it may still emit bytes through the sink), and then
  // the end is passed to the next stage with no input.
  if (last) {
    st = stages_[stage]->finish(sink);
    if (inner != DecodeStatus::Ok) return inner;
    if (st != DecodeStatus::Ok) return st;
    return run(stage + 1, {}, true);
  }
  return DecodeStatus::Ok;
}

DecodeStatus BodyCollector::push(std::string_view raw) {
  // After the first failure the status sticks: every later call returns it without decoding.
  if (state_ != DecodeStatus::Ok) return state_;
  state_ = run(0, raw, false);
  return state_;
}

DecodeStatus BodyCollector::finish() {
  // Finishing also does nothing once a failure has been recorded.
  if (state_ != DecodeStatus::Ok) return state_;
  state_ = run(0, {}, true);
  return state_;
}

}  // namespace panel_server::http
