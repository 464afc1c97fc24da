/*
 * Checks that the strings web_assets embeds equal, byte for byte, the bundle.js and style.css
 * files in VARNOLT_WEB_DIST, and that neither contains the closing-tag text of the inline element
 * it is placed in.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "web_assets.hpp"

namespace {
// A file that cannot be opened yields an empty string, so the non-empty asserts below fail instead
// of two empty strings matching.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

// The embedded bytes are exactly the bundler's output, end marker excluded.
TEST(WebAssets, EmbeddedBytesMatchTheBundle) {
  const std::string js = read_file(VARNOLT_WEB_DIST "/bundle.js");
  const std::string css = read_file(VARNOLT_WEB_DIST "/style.css");
  ASSERT_FALSE(js.empty());
  ASSERT_FALSE(css.empty());
  EXPECT_EQ(web_assets::bundle_js(), js);
  EXPECT_EQ(web_assets::style_css(), css);
}

// Either text would end its script or style element early if it held these bytes.
TEST(WebAssets, NeitherAssetClosesItsInlineElement) {
  EXPECT_EQ(web_assets::bundle_js().find("</script"), std::string_view::npos);
  EXPECT_EQ(web_assets::style_css().find("</style"), std::string_view::npos);
}
