#pragma once
// The level chain of a panel: the root of its provider, then one level per folder or archive on the way.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The levels of a chain, root first; valid while the chain they were taken from is not changed.
class Levels {
 public:
  class iterator {
   public:
    using value_type = PathLevel;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const PathLevel* const* at) : at_(at) {}
    const PathLevel& operator*() const { return **at_; }
    const PathLevel* operator->() const { return *at_; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++at_;
      return old;
    }
    bool operator==(const iterator&) const = default;

   private:
    const PathLevel* const* at_ = nullptr;
  };

  explicit Levels(std::vector<const PathLevel*> items) : items_(std::move(items)) {}
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const PathLevel& operator[](std::size_t i) const { return *items_[i]; }
  const PathLevel& front() const { return *items_.front(); }
  const PathLevel& back() const { return *items_.back(); }
  iterator begin() const { return iterator(items_.data()); }
  iterator end() const { return iterator(items_.data() + items_.size()); }

 private:
  std::vector<const PathLevel*> items_;
};

// Never empty: built with at least one level, and the root level is never removed.
// Copies share their levels: a chain is a list of immutable links from the active level down to the root,
// so a copy (a history snapshot) costs one handle, and a changed active level is copied on write.
class NavPath {
 public:
  explicit NavPath(PathLevel level);
  // The levels unchanged, or the provider's root level when there are none.
  static NavPath from_levels(std::vector<PathLevel> levels, FileSystemHandle provider);

  Levels levels() const;
  std::size_t size() const noexcept { return top_->depth; }

  const PathLevel& active() const;
  PathLevel& active_mut();
  void push(PathLevel level);
  // False (and nothing removed) at the root level.
  bool pop();
  // Keeps levels 0..index; an index at or past the last level changes nothing.
  void truncate_to(std::uint64_t index);
  // "/" + names of levels 1.. joined with "/"; the root's name never takes part.
  std::string absolute_path() const;

  class StrippedLinks;
  // The same chain with every level's listing dropped (names, paths, providers and selections kept).
  // Chains stripped through one `StrippedLinks` share the stripped copy of every level they share.
  NavPath without_listings(StrippedLinks& memo) const;

 private:
  struct Link {
    Link(PathLevel level, std::shared_ptr<Link> below, std::size_t depth);
    Link(const Link&) = default;
    Link& operator=(const Link&) = delete;
    ~Link();
    PathLevel level;
    std::shared_ptr<Link> below;  // null at the root
    std::size_t depth;            // levels from the root to this one, both included
  };
  NavPath() = default;
  std::shared_ptr<Link> top_;  // never null

 public:
  // Which level links have been stripped already, by the link they were stripped from; holds neither.
  class StrippedLinks {
   public:
    std::size_t size() const noexcept { return map_.size(); }
    void clear() { map_.clear(); }

   private:
    friend class NavPath;
    struct Entry {
      std::weak_ptr<Link> original;
      std::weak_ptr<Link> stripped;
    };
    std::unordered_map<const Link*, Entry> map_;
    std::size_t prune_at_ = 1024;
  };
};

// The root level, then one level per segment; an archive segment mounts an archive provider over the
// current one and the levels below it take paths relative to that archive's root. A segment k with
// `folders[k]` set is a folder whose name only reads as an archive's.
std::vector<PathLevel> build_levels(std::span<const PathSegment> segments, FileSystemHandle provider,
                                    const std::vector<bool>& folders = {});
std::vector<PathLevel> build_levels(std::span<const PathSegment> segments, FileSystemHandle provider,
                                    const ArchiveMount& mount, const std::vector<bool>& folders = {});

// A programming error: ends the running task.
[[noreturn]] void panic(const char* what);

}  // namespace panel_core::nav
