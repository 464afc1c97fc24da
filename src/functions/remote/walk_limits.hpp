#pragma once
// How far a walk over a remote tree may go: a server may answer every folder with one more folder.
#include <cstddef>

namespace zandrel_functions::remote {

inline constexpr std::size_t kMaxTreeDepth = 1024;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr const char* kTreeTooDeep = "The folder tree is deeper than 1024 levels";
inline constexpr const char* kPathTooLong = "The path is longer than 4096 bytes";

}  // namespace zandrel_functions::remote
