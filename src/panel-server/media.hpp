#pragma once
#include <string_view>

namespace panel_server {

// The media type of a streamed file, chosen from the text after the path's last "." (ASCII case folded).
std::string_view media_content_type(std::string_view path) noexcept;

}  // namespace panel_server
