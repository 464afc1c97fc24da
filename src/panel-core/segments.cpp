#include "panel-core/segments.hpp"

#include "common/path.hpp"

namespace panel_core {

std::string shape_joined_path(std::string joined) { return common::path::shape_joined(std::move(joined)); }

std::vector<PathSegment> parse_path_to_segments(std::string_view path) {
  return fm_core::rpc::default_path_segments(path);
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
