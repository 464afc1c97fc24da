#pragma once
// How far a walk over a remote folder tree goes. A server decides what its folders hold, so a tree may
// have no bottom (every folder holding one more): a walk keeps its place on the heap, not the stack, and
// stops at these bounds with a clear text.
#include <cstddef>
#include <cstdint>

#include "functions/remote/listing_bounds.hpp"

namespace zandrel_functions::remote {

inline constexpr std::size_t kMaxTreeDepth = 1024;
inline constexpr std::size_t kMaxPathBytes = 4096;
// Names of folders listed and not walked yet, held for the walk.
inline constexpr std::uint64_t kMaxHeldNameBytes = kMaxListingBytes;

inline constexpr const char* kTreeTooDeep = "The folder tree is deeper than 1024 levels";
inline constexpr const char* kPathTooLong = "The path is longer than 4096 bytes";

}  // namespace zandrel_functions::remote
