#pragma once
// The level chain of a panel: the root of its provider, then one level per folder or archive on the way.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fm-core/rpc.hpp"
#include "panel-core/segments.hpp"

namespace panel_core::nav {

using fm_core::rpc::FileSystemHandle;
using fm_core::rpc::PathSegment;
using fm_core::rpc::RemoteFileEntry;

// A listing is never changed once stored: copies of a level keep the listing they saw.
using Listing = std::shared_ptr<const std::vector<RemoteFileEntry>>;
Listing empty_listing();

// Names ending in .zip, .tar, .tgz or .tar.gz, in any case.
bool is_archive(std::string_view name);

// Creates the provider of the archive at `archive_path` inside `parent`.
using ArchiveMount = std::function<FileSystemHandle(std::string archive_path, FileSystemHandle parent)>;
// The archive provider of the program.
FileSystemHandle mount_archive(std::string archive_path, FileSystemHandle parent);

class PathLevel {
 public:
  PathLevel(std::string name, std::string path, FileSystemHandle provider);

  std::string name;
  std::string path;  // inside `provider`, as passed to list_dir
  std::optional<std::string> selected;
  FileSystemHandle provider;
  Listing entries;

  // Identifies this level across copies, so a listing can find the level it was started for.
  std::uint64_t id() const noexcept { return id_; }

 private:
  std::uint64_t id_;
};

// The root level of a provider: its display name (or ""), path "/".
PathLevel root_level(const FileSystemHandle& provider);

// Never empty: built with at least one level, and the root level is never removed.
class NavPath {
 public:
  explicit NavPath(PathLevel level);
  // The levels unchanged, or the provider's root level when there are none.
  static NavPath from_levels(std::vector<PathLevel> levels, FileSystemHandle provider);

  const std::vector<PathLevel>& levels() const noexcept { return levels_; }
  std::size_t size() const noexcept { return levels_.size(); }

  const PathLevel& active() const;
  PathLevel& active_mut();
  void push(PathLevel level);
  // False (and nothing removed) at the root level.
  bool pop();
  // Keeps levels 0..index; an index at or past the last level changes nothing.
  void truncate_to(std::uint64_t index);
  // "/" + names of levels 1.. joined with "/"; the root's name never takes part.
  std::string absolute_path() const;

 private:
  explicit NavPath(std::vector<PathLevel> levels);  // callers guarantee at least one level
  std::vector<PathLevel> levels_;
};

// The root level, then one level per segment; an archive segment mounts an archive provider over the
// current one and the levels below it take paths relative to that archive's root.
std::vector<PathLevel> build_levels(std::span<const PathSegment> segments, FileSystemHandle provider);
std::vector<PathLevel> build_levels(std::span<const PathSegment> segments, FileSystemHandle provider,
                                    const ArchiveMount& mount);

// A programming error: ends the running task.
[[noreturn]] void panic(const char* what);

}  // namespace panel_core::nav
