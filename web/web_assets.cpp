#include "web_assets.hpp"

// Defined by the generated web_assets.S, which .incbin's the bundled files.
extern "C" const char varnolt_web_js_begin[];
extern "C" const char varnolt_web_js_end[];
extern "C" const char varnolt_web_css_begin[];
extern "C" const char varnolt_web_css_end[];

namespace web_assets {
std::string_view bundle_js() {
  return {varnolt_web_js_begin, static_cast<std::size_t>(varnolt_web_js_end - varnolt_web_js_begin)};
}
std::string_view style_css() {
  return {varnolt_web_css_begin, static_cast<std::size_t>(varnolt_web_css_end - varnolt_web_css_begin)};
}
}  // namespace web_assets
