/*
 * Tests the request readers in panel-server bodies: panel side names, numeric path segments and
 * form-decoded query fields. Text readers return a plain error string. Segment and query parsers
 * return a Refusal that carries an HTTP status and message, and the tests pin those messages
 * exactly.
 */
#include "panel-server/bodies.hpp"

#include <gtest/gtest.h>

#include <string>

namespace panel_server {
namespace {

TEST(PanelSide, TextAndSegmentReadersCompareExactly) {
  EXPECT_EQ(side_from_str("left").value(), PanelSide::Left);
  EXPECT_EQ(side_from_str("right").value(), PanelSide::Right);
  // Matching is exact and case sensitive, with no trimming. A bad path segment is refused with 404
  // and a message that names both accepted values.
  for (const char* bad : {"Left", "LEFT", " left", "left ", "", "l", "middle"}) {
    EXPECT_EQ(side_from_str(bad).error(), std::string("unknown side: ") + bad);
    auto seg = parse_side_segment(bad);
    ASSERT_FALSE(seg) << bad;
    EXPECT_EQ(seg.error(), (Refusal{404, std::string("unknown variant `") + bad + "`, expected `left` or `right`"}));
  }
  EXPECT_EQ(side_name(PanelSide::Left), "left");
  EXPECT_EQ(side_index(PanelSide::Right), 1u);
  // Bytes that are not UTF-8 are echoed lossily, never raw.
  EXPECT_EQ(side_from_str("\xff").error(), "unknown side: \xEF\xBF\xBD");
}

TEST(PathSegments, TabIdsReadAsU32) {
  struct {
    const char* seg;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {"0", 0u},
      {"3", 3u},
      {"+3", 3u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"%33", 3u},
      {"%2B3", 3u},
      {"-3", std::nullopt},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"x", std::nullopt},
      {"3 ", std::nullopt},
      {"++3", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_u32_segment(c.seg);
    if (c.id) {
      ASSERT_TRUE(r) << c.seg;
      EXPECT_EQ(*r, *c.id) << c.seg;
    } else {
      ASSERT_FALSE(r) << c.seg;
      EXPECT_EQ(r.error(), (Refusal{404, std::string("can not parse \"") + c.seg + "\" to a u32"})) << c.seg;
    }
  }
  // The segment is echoed as it stood before decoding, with quote and backslash escaped.
  EXPECT_EQ(parse_u32_segment("a%22\"\\").error().text, R"(can not parse "a%22\"\\" to a u32)");
  // The u64 reader follows the same rules, with 18446744073709551615 as the largest value
  // accepted; one more is refused.
  EXPECT_EQ(parse_u64_segment("18446744073709551615").value(), 18446744073709551615ull);
  EXPECT_EQ(parse_u64_segment("18446744073709551616").error().text, "can not parse \"18446744073709551616\" to a u64");
}

TEST(Query, ReadsPathWithFormDecoding) {
  struct {
    const char* query;
    const char* expect;  // the path, or the failure message
    bool ok;
  } cases[] = {
      {"path=a+b.txt", "a b.txt", true},
      {"path=a%2Bb.txt", "a+b.txt", true},
      {"path=%2Fhome%2F%C3%A9", "/home/\xC3\xA9", true},
      {"path=", "", true},
      {"path", "", true},
      {"x=1&path=/a&y", "/a", true},
      {"&&path=/a&&", "/a", true},
      {"pa%74h=/a", "/a", true},
      {"path=%zz%", "%zz%", true},
      {"path=%ff", "\xEF\xBF\xBD", true},
      {"path=x&path=y", "duplicate field `path`", false},
      {"", "missing field `path`", false},
      {"Path=/a", "missing field `path`", false},
  };
  for (const auto& c : cases) {
    auto r = read_query<FileQuery>(c.query);
    if (c.ok) {
      ASSERT_TRUE(r) << c.query << ": " << r.error();
      EXPECT_EQ(r->path, c.expect) << c.query;
    } else {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error(), c.expect) << c.query;
    }
  }
  // parse_query wraps read_query's message in a 400 refusal with the "Query deserialize error: "
  // prefix.
  EXPECT_EQ(parse_query<UploadQuery>("path=x&path=y").error(),
            (Refusal{400, "Query deserialize error: duplicate field `path`"}));
  EXPECT_EQ(parse_query<UploadQuery>("").error(), (Refusal{400, "Query deserialize error: missing field `path`"}));
}

}  // namespace
}  // namespace panel_server
