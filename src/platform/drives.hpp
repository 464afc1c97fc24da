#pragma once
// The drive table that stands in for drive letters: VARNOLT_DRIVES="C=/srv/c;D=/mnt/d", default C=/.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace platform {

struct Drive {
  char letter;       // upper case
  std::string root;  // a native absolute folder
};

// Parses a table text; letters are case-insensitive, malformed entries are ignored, later ones win.
// Each ignored entry is added to `ignored` when given.
std::vector<Drive> parse_drive_table(std::string_view text, std::vector<std::string>* ignored = nullptr);

// What a table text's reader says on standard error: one line per ignored entry, and one when no drive is
// left of a text that was set. Empty when all is well.
std::vector<std::string> drive_table_warnings(std::string_view text);

// The table of this process, from VARNOLT_DRIVES (unset or empty: one drive C: at "/"), sorted by letter.
// Each read says on standard error what it ignored.
const std::vector<Drive>& drive_table();
// Re-reads VARNOLT_DRIVES (tests).
void reload_drive_table();

std::optional<std::string> drive_root(char letter);

// The native path of what the local provider's conversion yields: "X:\rest" or "X:/rest" onto drive X's
// root ("." and ".." resolved lexically, never above the root), "/..." as a native absolute path; anything
// else (relative: "a:b", "C:x", "docs") is refused, never completed by the current folder. A "\" separates
// where the path is typed with "\" alone; after "X:/" or among "/", it may be part of a listed name, and the
// path reaches the one entry it can mean or is refused. An unmapped drive fails as ENOENT.
common::Result<std::string> to_native(std::string_view text);

}  // namespace platform
