#pragma once
// Names that are not UTF-8. A listing shows such a name in its lossy form (U+FFFD for each ill-formed
// sequence), so a path that comes back holding U+FFFD is taken to the bytes of the one entry of its
// folder shown that way. Written once for the local disk and every remote protocol: each gives only how
// a folder is listed.
#include <functional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace common::lossy {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Only a name holding U+FFFD can stand for other bytes.
inline bool may_be_lossy(std::string_view name) { return name.find(kReplacementChar) != std::string_view::npos; }

// What listing a folder gave: its names, or nothing to go by (the segment then stays as given, and the
// work fails on it with the place's own answer). A failure ends the restore with its text.
enum class Listed { names, unlisted };
using EachName = std::function<void(std::string_view raw)>;
// Lists `folder` ("" for the start of a relative path, "/" for the root, else without a trailing "/"),
// handing each raw name to the callback.
using ListFolder = std::function<TextResult<Listed>(const std::string& folder, const EachName& name)>;

// `path` with each segment holding U+FFFD put back to the bytes of the one entry of its folder shown as
// it (the segment itself when none is), the last one only when `last_too` (a new name stays as typed).
// More than one entry shown alike is refused: the user could mean either. Separators stay as they are.
TextResult<std::string> restore_path(std::string_view path, bool last_too, const ListFolder& list);

// The refusal when more than one entry of `folder` is shown as `shown`.
std::string ambiguous(std::string_view shown, std::string_view folder);

}  // namespace common::lossy
