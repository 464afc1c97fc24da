#pragma once
// The file systems mounted along a panel's path: the panel's provider at the bottom, one frame per
// archive mounted above it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fm-core/rpc.hpp"

namespace panel_core::stack {

using fm_core::rpc::FileSystemHandle;
using fm_core::rpc::PathSegment;

struct StackFrame {
  std::vector<PathSegment> mount_segs;         // empty for a mount at "/"
  std::vector<PathSegment> relative_segments;  // position inside the mounted file system
  FileSystemHandle provider;
};

// Never empty: the base frame is never removed.
class NavigationStack {
 public:
  NavigationStack(FileSystemHandle provider, std::string_view path);

  void push(FileSystemHandle provider, std::string_view mount_path);
  // The active frame, when it is not the base frame.
  std::optional<StackFrame> pop();
  StackFrame active_frame() const;
  void set_relative_segments(std::vector<PathSegment> segments);
  std::size_t depth() const noexcept { return frames_.size(); }
  std::optional<StackFrame> get_frame(std::uint64_t index) const;

 private:
  const StackFrame& active_ref() const;
  std::vector<StackFrame> frames_;
};

// True when `prefix` matches the first segments of `segments` (names and paths); the empty list always does.
bool is_segment_prefix(const std::vector<PathSegment>& prefix, const std::vector<PathSegment>& segments);

}  // namespace panel_core::stack
