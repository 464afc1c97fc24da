/*
 * Maps a file path to a media type by looking its extension up in a fixed table, falling back to
 * "application/octet-stream".
 */
#include "panel-server/media.hpp"

#include <array>
#include <string>
#include <utility>

namespace panel_server {

std::string_view media_content_type(std::string_view path) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> table{{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"pdf", "application/pdf"},
  }};
  const auto dot = path.rfind('.');
  // With no "." the whole path counts as the extension, so "png" alone gives "image/png"; a
  // trailing "." leaves an empty key that matches nothing.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  // The folding buffer holds four bytes, so longer extensions such as "jpeg5" skip the lookup and
  // get the fallback.
  if (ext.size() <= 4) {
    char low[4];
    for (std::size_t i = 0; i < ext.size(); ++i) {
      const char c = ext[i];
      low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Only the first ext.size() bytes of low are written and viewed: "photo.JPG" gives the key
    // "jpg" and so "image/jpeg".
    const std::string_view key(low, ext.size());
    for (const auto& [e, type] : table)
      if (e == key) return type;
  }
  return "application/octet-stream";
}

}  // namespace panel_server
