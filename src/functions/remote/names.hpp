#pragma once
// What a remote path may hold. A listed name is data: "\" is part of it and never separates, and no
// path that reaches a server holds a "." or ".." segment, which a server (or a URL parser on the way)
// would read as another entry than the one named: the folder itself, or its parent.
#include <string>
#include <string_view>

#include "common/request_path.hpp"

namespace zandrel_functions::remote {

// The same refusal as a request's path or name gets where it comes in.
inline constexpr const char* kDotName = common::path::kDotName;
using common::path::is_dot_name;

// Whether `path` holds a segment (between "/") that is exactly "." or "..".
inline bool has_dot_segment(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const auto part = path.substr(i, j - i);
    if (is_dot_name(part)) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace zandrel_functions::remote
