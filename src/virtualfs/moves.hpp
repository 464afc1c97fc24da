#pragma once
// Copies and moves of files between any two providers, item by item: what is refused, how the bytes go,
// and when a moved source goes (only once the copy is proven to be another file). Panels are not known
// here: the caller maps their paths, holds the providers' work and tells the user.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "fm-core/rpc.hpp"

namespace virtualfs::moves {

// The refusals and the kept source, one text each wherever they are found (the local batch included); a
// copy into the drive list is refused with utils::kIntoDrivesRoot.
inline constexpr const char* kSameFile = "The source and the target are the same file";
inline constexpr const char* kSourceChanged = "The source changed while it was moved; it was kept where it was";
inline constexpr const char* kFolderNotCopied = "Folders are not copied";

struct Item {
  std::string from;            // the source, a path of the source provider
  std::string target;          // the target, a path of the target provider
  bool listed_folder = false;  // the source was listed as a folder (what a remote source is known by)
};

// Where a failure belongs: the target's side, but for a moved source that could not go (its copy is whole).
enum class Side { source, target };
// Told of each failed item as the work goes on (its index in the items), on the main thread.
using ItemFailed = std::function<void(std::size_t index, Side side, const common::AppError& error)>;

// Copies or moves each item from `src` to `dst`. Refused before anything is touched: a folder, the same
// entry (the same provider and path, the same account and path, or one file on this disk), and any change
// of the drive list. Disk to disk the items go in steps of about 50 ms on the pool (the local batch);
// otherwise one by one: this disk's files by local_rpc (never held in memory), the rest streamed
// (copy_file_between). A moved source must be unchanged after its copy and goes by remove_moved_source.
// Main thread; nothing of the disk is asked on it.
fm_core::rpc::Task<void> transfer(fm_core::rpc::FileSystemHandle src, fm_core::rpc::FileSystemHandle dst,
                                  std::vector<Item> items, bool move, ItemFailed failed);

// Copies the file `from` of `src` to `target` of `dst`: streamed where the source can stream and the
// target writes from a stream (a few pieces held, reading and writing at once), else read whole and
// written. A source that fails at once fails before the target is touched. `source`: the source's stream,
// opened already (a file of this disk opened as checked); used where the target writes from a stream.
fm_core::rpc::Task<fm_core::rpc::Result<void>> copy_file_between(fm_core::rpc::FileSystemHandle src, std::string from,
                                                                 fm_core::rpc::FileSystemHandle dst, std::string target,
                                                                 fm_core::rpc::ByteStreamHandle source = {});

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
