#pragma once
// The bytes and member lists of opened archives, shared by every provider of the same archive (every
// level and history snapshot), bounded in memory: the least recently used go first and are read again
// when needed. An entry is found by the parent provider, the archive's path in it, its size and time,
// so a changed archive is never served from an old copy, and the old copy goes as the new one is asked for.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fm-core/rpc.hpp"

namespace virtualfs::archive_rpc {

struct ArchiveEntry;
using SharedBytes = std::shared_ptr<const std::string>;
using SharedEntries = std::shared_ptr<const std::vector<ArchiveEntry>>;

struct ArchiveKey {
  std::weak_ptr<fm_core::rpc::FileSystemRpc> parent;
  std::string path;
  fm_core::rpc::FileStamp stamp;
  // Where the parent cannot tell size and time, the copy belongs to one provider alone and goes with it.
  std::weak_ptr<const void> owner;
  bool owned = false;
};

struct CachedArchive {
  SharedBytes bytes;
  SharedEntries entries;
};

class ArchiveCache {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{256} << 20;
  static ArchiveCache& instance();

  std::optional<CachedArchive> find(const ArchiveKey& key);
  // An archive larger than the whole bound is not kept.
  void put(ArchiveKey key, CachedArchive value);
  void clear();
  void set_limit(std::size_t bytes);
  std::size_t held_bytes();

 private:
  struct Slot {
    ArchiveKey key;
    CachedArchive value;
    std::size_t cost = 0;
  };
  void trim();
  // Drops the entry of `key` and every other version of its file (mutex held).
  void drop_versions(const ArchiveKey& key);
  std::mutex mutex_;
  std::list<Slot> slots_;  // most recently used first
  std::size_t held_ = 0;
  std::size_t limit_ = kDefaultLimit;
};

}  // namespace virtualfs::archive_rpc
