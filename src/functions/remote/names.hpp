#pragma once
// What a remote path may hold. A listed name is data: "\" is part of it and never separates, and no
// path that reaches a server holds a "." or ".." segment, which a server (or a URL parser on the way)
// would read as another entry than the one named: the folder itself, or its parent.
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/text.hpp"

namespace zandrel_functions::remote {

inline constexpr const char* kDotName = "Invalid name: \".\" and \"..\" cannot name an entry";

// Whether `path` holds a segment (between "/") that is exactly "." or "..".
inline bool has_dot_segment(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const auto part = path.substr(i, j - i);
    if (part == "." || part == "..") return true;
    i = j + 1;
  }
  return false;
}

// A name shown to the user is valid UTF-8: one whose bytes are not was listed in its lossy form, with
// U+FFFD in place of each ill-formed sequence. Only a name holding U+FFFD can stand for other bytes.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
inline bool may_be_lossy(std::string_view name) { return name.find(kReplacementChar) != std::string_view::npos; }

// The entry that the listed name `shown` stands for, among the names of its folder as the server sends
// them: the one whose lossy form is `shown`, `shown` itself when none is, and a refusal when more than one
// is (the user could mean either; guessing could reach the other file).
inline common::TextResult<std::string> restore_listed_name(std::string_view shown,
                                                           const std::vector<std::string>& names) {
  const std::string* found = nullptr;
  for (const auto& n : names) {
    if (n != shown && common::text::utf8_lossy(n) != shown) continue;
    if (found) return common::err("Ambiguous name: more than one entry is listed as " + std::string(shown));
    found = &n;
  }
  return found ? *found : std::string(shown);
}

}  // namespace zandrel_functions::remote
