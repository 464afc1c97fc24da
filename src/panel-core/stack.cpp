/*
 * Keeps the mounted file systems as a vector of frames, with the base at index 0 and the active
 * frame at the back. Each frame holds its mount point as parsed segments, its position inside, and
 * its provider. The constructor and push both start a frame with an empty position, and
 * set_relative_segments updates only the active one.
 */
#include "panel-core/stack.hpp"

#include <algorithm>

#include "panel-core/nav.hpp"
#include "panel-core/segments.hpp"

namespace panel_core::stack {

NavigationStack::NavigationStack(FileSystemHandle provider, std::string_view path) {
  frames_.push_back({parse_path_to_segments(path), {}, std::move(provider)});
}

void NavigationStack::push(FileSystemHandle provider, std::string_view mount_path) {
  frames_.push_back({parse_path_to_segments(mount_path), {}, std::move(provider)});
}

std::optional<StackFrame> NavigationStack::pop() {
  // With one frame left only the base remains, so pop refuses and the stack never empties.
  if (frames_.size() < 2) return std::nullopt;
  StackFrame top = std::move(frames_.back());
  frames_.pop_back();
  return top;
}

const StackFrame& NavigationStack::active_ref() const {
  if (frames_.empty()) nav::panic("Navigation stack cannot be empty");
  return frames_.back();
}

StackFrame NavigationStack::active_frame() const { return active_ref(); }

void NavigationStack::set_relative_segments(std::vector<PathSegment> segments) {
  if (frames_.empty()) nav::panic("Navigation stack cannot be empty");
  frames_.back().relative_segments = std::move(segments);
}

std::optional<StackFrame> NavigationStack::get_frame(std::uint64_t index) const {
  if (index >= frames_.size()) return std::nullopt;
  return frames_[static_cast<std::size_t>(index)];
}

bool is_segment_prefix(const std::vector<PathSegment>& prefix, const std::vector<PathSegment>& segments) {
  // The size check keeps std::equal within the longer list.
  return prefix.size() <= segments.size() && std::equal(prefix.begin(), prefix.end(), segments.begin());
}

}  // namespace panel_core::stack
