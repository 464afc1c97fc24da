#pragma once
// The file inventory of the folders configured for synchronisation, and the difference of two inventories.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-functions/p2p.hpp"

namespace zandrel_functions::sync_folder {

using p2p::SyncDiffItem;
using p2p::SyncDiffKind;
using p2p::SyncFileInfo;

inline constexpr std::uint8_t kSyncFolderKind = 12;

struct ResourceRecord {
  std::string key;
  std::optional<std::string> settings;  // JSON: {"path": "...", "ignores": ["..."]}
  std::uint8_t kind = 0;
};

// Resource key -> files in walk order; keys ordered byte-wise.
using Inventory = std::map<std::string, std::vector<SyncFileInfo>>;

// Walks every sync-folder resource's folder and records each file with its MD5 digest. Never fails:
// problems leave files out; a file that cannot be read gets an empty hash.
Inventory scan_local_resource_folders(const std::vector<ResourceRecord>& resources);

// Per key of `first`: the files of `second` in order (changed, unchanged or only in the second), then the
// files only in the first. A file whose hash is empty on either side never counts as unchanged.
std::vector<SyncDiffItem> compute_sync_diff(const Inventory& first, const Inventory& second);

// The ignore test on one relative path (exposed for the tests); patterns come trimmed, empty ones match nothing.
bool is_ignored(std::string_view rel, const std::vector<std::string>& patterns);

// The MD5 digest of a file as 32 lower-case hex digits, read in 8192-byte blocks through `buffer`;
// empty when the file cannot be opened; a read failure ends the digest early.
std::string md5_file(const std::string& path, std::vector<char>& buffer);

}  // namespace zandrel_functions::sync_folder
