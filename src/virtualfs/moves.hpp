#pragma once
// The end of a move between providers: its source goes only once the copy is proven to be another file.
#include <cstdint>
#include <string>

#include "fm-core/rpc.hpp"

namespace virtualfs::moves {

inline constexpr const char* kSameFile = "The source and the target are the same file";
inline constexpr const char* kSourceChanged = "The source changed while it was copied; it was not deleted";

// Removes a moved file's source `from` of `src` once its copy `target` of `dst` (`size` bytes) is proven
// another file, with no probe a server could hide: the source steps aside under a hidden name (journalled),
// the target is asked for through `dst`'s own connection, and only when it is still there whole does the
// aside go. When the target went with it (two names of one file) or cannot be told, the source goes back
// under its name (now, or by the next session or start) and the move fails, with kSameFile for the first.
// A source that `changed` while it was copied is only told apart from a copy onto itself (a copy over its
// own file changes it too), and kept with kSourceChanged.
fm_core::rpc::Task<fm_core::rpc::Result<void>> remove_moved_source(fm_core::rpc::FileSystemHandle src, std::string from,
                                                                   fm_core::rpc::FileSystemHandle dst,
                                                                   std::string target, std::uint64_t size,
                                                                   bool changed);

}  // namespace virtualfs::moves
