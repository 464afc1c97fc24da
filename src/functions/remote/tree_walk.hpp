#pragma once
// The one delete walk over a remote folder tree. A server decides what its folders hold, so a tree may
// have no bottom, folders without end or names without end: the walk keeps its place on the heap and
// stops at the bounds of walk_limits.hpp. Each protocol gives only its primitives on one folder or entry.
#include <functional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace zandrel_functions::remote {

// Called for each entry a listing holds, as it is read: its name and whether it is a folder. A failure it
// returns ends the listing with that failure.
using EachListed = std::function<common::TextResult<void>(std::string_view name, bool folder)>;

struct TreeSteps {
  // Lists `folder` through `each` (files, links among them, as files: a link is removed, never followed).
  // A refusal of the server lists nothing (the folder's removal then says why); a failure ends the walk.
  std::function<common::TextResult<void>(const std::string& folder, const EachListed& each)> list;
  std::function<common::TextResult<void>(const std::string& path)> remove_file;
  // Removes an emptied folder; `parent` is the folder it was listed in, empty for the walk's root.
  std::function<common::TextResult<void>(const std::string& path, const std::string& parent)> remove_folder;
  // Whether the server can no longer be asked: a failure then ends the walk.
  std::function<bool()> connection_failed;
  // Whether a refusal of the server ends the walk with its text (FTP); else that entry is left, the walk
  // goes on, and the root's own removal says why the tree stayed (SFTP).
  bool refusal_ends_walk = false;
};

// Removes the folder `root` and all it holds, files before their folder, depth first.
common::TextResult<void> delete_tree(const TreeSteps& steps, const std::string& root);

// `name` in `folder`.
std::string child_path(std::string_view folder, std::string_view name);

}  // namespace zandrel_functions::remote
