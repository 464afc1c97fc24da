#pragma once
// What every protocol's read of a whole file says when the file did not stay the same while it came.

namespace zandrel_functions::remote {

// A file that came back longer or shorter than its size when the read began, or whose stamp changed.
inline constexpr const char* kChangedWhileRead = "the file changed on the server while it was read";

}  // namespace zandrel_functions::remote
