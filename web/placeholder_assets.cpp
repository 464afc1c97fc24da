/*
 * Defines both asset accessors to return empty views, embedding no data.
 */
#include "web_assets.hpp"

namespace web_assets {
// A default-constructed view has null data and size zero.
std::string_view bundle_js() { return {}; }
std::string_view style_css() { return {}; }
}  // namespace web_assets
