#pragma once
// Copies and moves of many entries between folders of the local disk, carried to the blocking pool many
// items at a time: a trip to the pool costs more than copying a small file.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fd_io.hpp"

namespace virtualfs::local_rpc {

// One item, in the local provider's path form.
struct BatchItem {
  std::string from;
  std::string to;
  bool same_path = false;        // the same provider and path on both sides: one file, whatever the disk says
  bool into_drive_list = false;  // the target is a name in the drive list
};

struct BatchFailure {
  std::size_t index;
  common::AppError error;
};

// Where a step stopped and what failed on the way, in item order.
struct BatchStep {
  std::size_t next = 0;
  std::vector<BatchFailure> failed;
};

// The folders of the items last seen, held open: a file's calls then look up its own name only, not every
// folder of its path again, and a batch that keeps one for all its steps writes into the folder it opened
// first even when that folder's name is given to a link meanwhile.
class BatchFolders {
 public:
  // A name and the folder it is looked up in: an open one, or the whole path from the current folder.
  struct At {
    int dir;
    const char* name;
  };
  At source(const std::string& path) { return at(source_, path); }
  At target(const std::string& path) { return at(target_, path); }
  // Whether the target folder's path still leads to the folder held open (or none is held): what goes by
  // the path (the replacement of an existing file) checks it first.
  bool target_in_place() const;

 private:
  struct Open {
    std::string path;
    common::io::UniqueFd fd;
  };
  static At at(Open& open, const std::string& path);
  Open source_, target_;
};

// Copies (or moves) the items from `begin` on, one after another, until all are done or `budget` has
// passed (at least one item). Each item is checked as a single copy or move checks it, in this order: a
// folder is not copied, the same file is not copied onto itself, nothing goes into the drive list. A new
// target is written without a name and linked in only while its name is still free (PartFile::create_new);
// an existing one is replaced through a temporary file and a rename (copy_open_replacing); either way the
// source is opened without following a link and must be the file checked (else kSourceReplacedText). A link
// is copied as a link (what it names is never read). A move renames within one file system and across
// deletes the source only when it did not change while it was copied (move_file). Blocking.
BatchStep transfer_items(const std::vector<BatchItem>& items, std::size_t begin, bool move,
                         std::chrono::steady_clock::duration budget);
// The same with folders held by the caller from one step to the next (used by one step at a time).
BatchStep transfer_items(const std::vector<BatchItem>& items, std::size_t begin, bool move,
                         std::chrono::steady_clock::duration budget, BatchFolders& folders);

}  // namespace virtualfs::local_rpc
