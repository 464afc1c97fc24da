#pragma once
#include <string_view>

// The web interface's script and style sheet, embedded at build time.
namespace web_assets {
std::string_view bundle_js();
std::string_view style_css();
}  // namespace web_assets
