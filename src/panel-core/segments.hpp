#pragma once
// Path arithmetic of the panels: splitting a path into cumulative segments and joining segments back.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/request_path.hpp"
#include "fm-core/rpc.hpp"

namespace panel_core {

using fm_core::rpc::PathSegment;

// The cumulative segments of a path, cut at "/" and "\" with empty pieces dropped (the providers' rule).
std::vector<PathSegment> parse_path_to_segments(std::string_view path);

// The names joined with "/", then shaped like a segment path; only the names are used. Empty gives "/".
std::string build_segments_to_path(std::span<const PathSegment> segments);

// The shape of a segment path for the joined text J (common::path::shape_joined): "/" when empty, J + "/"
// for a drive, J unchanged for a drive path, "/" + J otherwise.
std::string shape_joined_path(std::string joined);

// The cumulative segments of a path already read (common/request_path.hpp): its drive ("C:") and its names
// as read, so a "" inside a name stays in it.
std::vector<PathSegment> segments_of(const common::path::RequestPath& path);

}  // namespace panel_core
