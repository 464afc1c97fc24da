/*
 * Checks the small parsers behind file streaming and request bodies. parse_byte_range turns a
 * Range header into one clamped inclusive span for a known size, and is_visible_header_value
 * decides whether such a header counts at all. media_content_type picks a type by extension, and
 * BodyCollector decodes request bodies pushed in pieces up to a byte limit. The gzip, zstd and
 * brotli helpers build the compressed inputs with the real libraries.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "panel-server/http_body.hpp"
#include "panel-server/media.hpp"
#include "panel-server/range.hpp"

namespace panel_server {
namespace {

TEST(ByteRange, TableForAThousandBytes) {
  struct Case {
    const char* value;
    std::optional<ByteRange> want;
  };
  // For a 1000-byte file, a suffix "-100" gives 900-999, an end past the file is cut to 999, and
  // only the first of several ranges is used. A leading + and spaces around the spec are accepted.
  // A start at or past 1000, an inverted range, "-0", spaces inside, or another unit name give
  // none.
  const Case cases[] = {
      {"bytes=0-499", ByteRange{0, 499}},
      {"bytes=500-", ByteRange{500, 999}},
      {"bytes=-100", ByteRange{900, 999}},
      {"bytes=-5000", ByteRange{0, 999}},
      {"bytes=900-5000", ByteRange{900, 999}},
      {"bytes=0-0", ByteRange{0, 0}},
      {"bytes=0-99,200-299", ByteRange{0, 99}},
      {"bytes= 10-20 ", ByteRange{10, 20}},
      {"bytes=+10-20", ByteRange{10, 20}},
      {"bytes=1000-", std::nullopt},
      {"bytes=500-100", std::nullopt},
      {"bytes=-0", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=10 - 20", std::nullopt},
      {"Bytes=0-10", std::nullopt},
      {"items=0-10", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=,0-10", std::nullopt},
      {"bytes=1-2-3", std::nullopt},
      {"", std::nullopt},
      {"bytes=18446744073709551616-", std::nullopt},
      {"bytes=0-18446744073709551615", ByteRange{0, 999}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_byte_range(c.value, 1000), c.want) << c.value;
  // A zero-length file has no satisfiable range at all.
  EXPECT_EQ(parse_byte_range("bytes=0-10", 0), std::nullopt);
}

TEST(ByteRange, OnlyVisibleAsciiCountsAsPresent) {
  // A tab is allowed, but a byte above 0x7F or a control byte marks the value as not present.
  EXPECT_TRUE(is_visible_header_value("bytes=0-1\t"));
  EXPECT_FALSE(is_visible_header_value("bytes=0-1\x80"));
  EXPECT_FALSE(is_visible_header_value("bytes=\x01"));
}

TEST(MediaType, ByLastExtension) {
  // The last dot decides and case is ignored. No dot, or nothing after the last dot, gives the
  // generic type, though the bare name "png" is still matched as an extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/Movie.MP4", "video/mp4"},
      {"report.tar.pdf", "application/pdf"},
      {"README", "application/octet-stream"},
      {"file.", "application/octet-stream"},
      {"png", "image/png"},
      {"x.SvG", "image/svg+xml"},
      {"x.flac", "audio/flac"},
      {"x.jpeg", "image/jpeg"},
      {"x.mkv", "video/x-matroska"},
      {"x.ico", "image/x-icon"},
      {"x.jpegg", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(media_content_type(path), want) << path;
}

// ---------------------------------------------------------------- request-body decoding

std::string gzip(const std::string& in, int bits = 15 + 16) {
  z_stream z{};
  // windowBits 15 + 16 asks zlib for a gzip wrapper, 15 for a zlib wrapper and -15 for raw
  // deflate; the two deflate cases use the last two.
  deflateInit2(&z, 9, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack lets a single Z_FINISH call finish the stream.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  // Level 19; the buffer holds the bound and is shrunk to the size ZSTD_compress returns.
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 19));
  return out;
}
std::string brotli(const std::string& in) {
  // n goes in as the buffer's capacity and comes back as the compressed length, hence the resize.
  std::size_t n = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(n, '\0');
  BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Feeds data in pieces of piece bytes, 7 by default, so decoders must carry state across any
// boundary. An encoding that make refuses counts as Corrupt, the first push that is not Ok is
// returned as it is, and finish reports a stream cut short.
http::DecodeStatus collect(const std::string& encoding, const std::string& data, std::size_t limit, std::string* out,
                           std::size_t piece = 7) {
  auto c = http::BodyCollector::make(encoding, limit);
  if (!c) return http::DecodeStatus::Corrupt;
  for (std::size_t i = 0; i < data.size(); i += piece) {
    auto st = c->push(std::string_view(data).substr(i, piece));
    if (st != http::DecodeStatus::Ok) return st;
  }
  auto st = c->finish();
  if (out) *out = c->body();
  return st;
}

TEST(BodyDecoding, EveryCodingRoundTripsInSmallPieces) {
  // About 5 KB, so the compressed stream spans many 7-byte pieces.
  const std::string text = R"({"name":"docs","pad":")" + std::string(5000, 'x') + "\"}";
  // Codings are matched regardless of case, and "identity" and "" pass bytes through. "gzip, br"
  // lists codings in the order applied, so the data is brotli over gzip and is undone br first.
  const std::pair<std::string, std::string> cases[] = {
      {"gzip", gzip(text)}, {"deflate", gzip(text, 15)}, {"deflate", gzip(text, -15)},
      {"br", brotli(text)}, {"zstd", zstd(text)},        {"identity", text},
      {"", text},           {"GZIP", gzip(text)},        {"gzip, br", brotli(gzip(text))},
  };
  for (const auto& [enc, data] : cases) {
    std::string out;
    EXPECT_EQ(collect(enc, data, 1 << 20, &out), http::DecodeStatus::Ok) << enc;
    EXPECT_EQ(out, text) << enc;
  }
}

TEST(BodyDecoding, BombStopsAtTheLimitAndCorruptOrTruncatedStreamsFail) {
  // 16 MiB of zeros must stop with Overflow at the 2 MiB limit while decoding, fed in 4096-byte
  // pieces.
  const std::string zeros(16u << 20, '\0');  // 16 MiB of zeros: a few KiB compressed
  for (const auto& [enc, data] :
       {std::pair{std::string("gzip"), gzip(zeros)}, {"zstd", zstd(zeros)}, {"br", brotli(zeros)}}) {
    ASSERT_LT(data.size(), 200u * 1024) << enc;
    EXPECT_EQ(collect(enc, data, 2'097'152, nullptr, 4096), http::DecodeStatus::Overflow) << enc;
  }
  const std::string small = gzip("hello world");
  // Dropping the last 4 bytes cuts off the gzip trailer, so the stream is incomplete and read as
  // Corrupt.
  EXPECT_EQ(collect("gzip", small.substr(0, small.size() - 4), 100, nullptr), http::DecodeStatus::Corrupt);
  EXPECT_EQ(collect("gzip", "not gzip at all", 100, nullptr), http::DecodeStatus::Corrupt);
  EXPECT_EQ(collect("zstd", zstd("abc").substr(0, 5), 100, nullptr), http::DecodeStatus::Corrupt);
  EXPECT_EQ(collect("br", "\xff\xff\xff", 100, nullptr), http::DecodeStatus::Corrupt);
  EXPECT_FALSE(http::BodyCollector::make("compress", 10));
  // Exactly at the limit is fine, one byte more is not.
  EXPECT_EQ(collect("gzip", gzip(std::string(100, 'a')), 100, nullptr), http::DecodeStatus::Ok);
  EXPECT_EQ(collect("gzip", gzip(std::string(101, 'a')), 100, nullptr), http::DecodeStatus::Overflow);
}

}  // namespace
}  // namespace panel_server
