#include "panel-core/segments.hpp"

namespace panel_core {

std::string shape_joined_path(std::string joined) {
  if (joined.empty()) return "/";
  if (joined.back() == ':') return joined + "/";
  if (joined.find(':') != std::string::npos) return joined;
  return "/" + joined;
}

std::vector<PathSegment> parse_path_to_segments(std::string_view path) {
  std::vector<PathSegment> out;
  std::string joined;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      std::string piece(path.substr(i, j - i));
      if (!joined.empty()) joined += '/';
      joined += piece;
      out.push_back({std::move(piece), shape_joined_path(joined)});
    }
    i = j + 1;
  }
  return out;
}

std::string build_segments_to_path(std::span<const PathSegment> segments) {
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) joined += '/';
    joined += segments[i].name;
  }
  return shape_joined_path(std::move(joined));
}

}  // namespace panel_core
