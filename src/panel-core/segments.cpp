/*
 * Builds and joins cumulative segment lists, where each segment holds one name and the shaped path
 * of every name up to it; all shaping goes through common::path::shape_joined.
 */
#include "panel-core/segments.hpp"

#include "common/path.hpp"

namespace panel_core {

std::string shape_joined_path(std::string joined) { return common::path::shape_joined(std::move(joined)); }

std::vector<PathSegment> parse_path_to_segments(std::string_view path) {
  return fm_core::rpc::default_path_segments(path);
}

std::vector<PathSegment> segments_of(const common::path::RequestPath& path) {
  std::vector<PathSegment> out;
  std::string joined;
  auto add = [&](std::string name) {
    if (!out.empty()) joined += '/';
    joined += name;
    // Each segment's path is the shaped join so far: drive C then names a, b give "C:" at "C:/",
    // then "a" at "C:/a" and "b" at "C:/a/b".
    out.push_back({std::move(name), shape_joined_path(joined)});
  };
  if (path.drive) add(std::string(1, *path.drive) + ":");
  for (const auto& n : path.names) add(n);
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
