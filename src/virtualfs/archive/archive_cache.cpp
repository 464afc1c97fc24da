#include "virtualfs/archive/archive_cache.hpp"

#include "virtualfs/archive/archive_rpc.hpp"

namespace virtualfs::archive_rpc {
namespace {

bool same_key(const ArchiveKey& a, const ArchiveKey& b) {
  // Owner comparison: a provider freed and another made at the same address never match.
  return !a.parent.owner_before(b.parent) && !b.parent.owner_before(a.parent) && a.path == b.path &&
         a.stamp == b.stamp && a.owned == b.owned && !a.owner.owner_before(b.owner) && !b.owner.owner_before(a.owner);
}

// The same archive file as a parent tells size and time, whatever version: each lookup asks with the file's
// present stamp, so of these only the present one can ever be found again.
bool same_file(const ArchiveKey& a, const ArchiveKey& b) {
  return !a.owned && !b.owned && !a.parent.owner_before(b.parent) && !b.parent.owner_before(a.parent) &&
         a.path == b.path;
}

std::size_t cost_of(const CachedArchive& v) {
  std::size_t n = v.bytes ? v.bytes->size() : 0;
  if (v.entries)
    for (const auto& e : *v.entries) n += sizeof(ArchiveEntry) + e.path.capacity();
  return n;
}

}  // namespace

ArchiveCache& ArchiveCache::instance() {
  static auto* cache = new ArchiveCache();
  return *cache;
}

std::optional<CachedArchive> ArchiveCache::find(const ArchiveKey& key) {
  std::lock_guard lk(mutex_);
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (!same_key(it->key, key)) continue;
    slots_.splice(slots_.begin(), slots_, it);
    return slots_.front().value;
  }
  // The file changed: its older copies go before the new one is read, not after.
  drop_versions(key);
  return std::nullopt;
}

void ArchiveCache::drop_versions(const ArchiveKey& key) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (same_key(it->key, key) || same_file(it->key, key)) {
      held_ -= it->cost;
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void ArchiveCache::put(ArchiveKey key, CachedArchive value) {
  const std::size_t cost = cost_of(value);
  std::lock_guard lk(mutex_);
  drop_versions(key);
  if (cost > limit_) return;
  slots_.push_front(Slot{std::move(key), std::move(value), cost});
  held_ += cost;
  trim();
}

void ArchiveCache::trim() {
  // Entries of providers that are gone can never be found again.
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->key.parent.expired() || (it->key.owned && it->key.owner.expired())) {
      held_ -= it->cost;
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  while (held_ > limit_ && !slots_.empty()) {
    held_ -= slots_.back().cost;
    slots_.pop_back();
  }
}

void ArchiveCache::clear() {
  std::lock_guard lk(mutex_);
  slots_.clear();
  held_ = 0;
}

void ArchiveCache::set_limit(std::size_t bytes) {
  std::lock_guard lk(mutex_);
  limit_ = bytes;
  trim();
}

std::size_t ArchiveCache::held_bytes() {
  std::lock_guard lk(mutex_);
  return held_;
}

}  // namespace virtualfs::archive_rpc
