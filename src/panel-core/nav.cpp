#include "panel-core/nav.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "common/text.hpp"

namespace panel_core::nav {

void panic(const char* what) { throw std::logic_error(what); }

Listing empty_listing() {
  static const Listing empty = std::make_shared<const std::vector<RemoteFileEntry>>();
  return empty;
}

bool is_archive(std::string_view name) {
  // Only ASCII letters lower-case to the letters of these suffixes, and an ASCII letter lower-cases
  // the same whatever stands before it, so an ASCII comparison of the tail equals a full lower-casing.
  using common::text::ends_with_ci;
  return ends_with_ci(name, ".zip") || ends_with_ci(name, ".tar") || ends_with_ci(name, ".tgz") ||
         ends_with_ci(name, ".tar.gz");
}

namespace {
std::uint64_t next_level_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

PathLevel::PathLevel(std::string name_, std::string path_, FileSystemHandle provider_)
    : name(std::move(name_)),
      path(std::move(path_)),
      provider(std::move(provider_)),
      entries(empty_listing()),
      id_(next_level_id()) {}

PathLevel root_level(const FileSystemHandle& provider) {
  return PathLevel(provider->display_name().value_or(std::string()), "/", provider);
}

NavPath::Link::Link(PathLevel level_, std::shared_ptr<Link> below_, std::size_t depth_)
    : level(std::move(level_)), below(std::move(below_)), depth(depth_) {}

NavPath::Link::~Link() {
  // Unlinks a long chain one link at a time: releasing it recursively would take one stack frame per level.
  auto next = std::move(below);
  while (next && next.use_count() == 1) next = std::move(next->below);
}

NavPath::NavPath(PathLevel level) : top_(std::make_shared<Link>(std::move(level), nullptr, 1)) {}

NavPath NavPath::from_levels(std::vector<PathLevel> levels, FileSystemHandle provider) {
  if (levels.empty()) return NavPath(root_level(provider));
  NavPath out;
  for (auto& level : levels) {
    const std::size_t depth = out.top_ ? out.top_->depth + 1 : 1;
    out.top_ = std::make_shared<Link>(std::move(level), std::move(out.top_), depth);
  }
  return out;
}

Levels NavPath::levels() const {
  std::vector<const PathLevel*> out(top_->depth);
  std::size_t i = out.size();
  for (const Link* at = top_.get(); at; at = at->below.get()) out[--i] = &at->level;
  return Levels(std::move(out));
}

const PathLevel& NavPath::active() const { return top_->level; }

PathLevel& NavPath::active_mut() {
  // Other chains (snapshots, copies) may share the active link: they keep the level they saw.
  if (top_.use_count() > 1) top_ = std::make_shared<Link>(*top_);
  return top_->level;
}

void NavPath::push(PathLevel level) {
  const std::size_t depth = top_->depth + 1;
  top_ = std::make_shared<Link>(std::move(level), std::move(top_), depth);
}

bool NavPath::pop() {
  if (top_->depth <= 1) return false;
  top_ = top_->below;
  return true;
}

void NavPath::truncate_to(std::uint64_t index) {
  // The index comes from a request body: compare without index + 1, which wraps at the top of the range.
  while (top_->depth > 1 && index < top_->depth - 1) top_ = top_->below;
}

NavPath NavPath::without_listings(StrippedLinks& memo) const {
  // From the top down to the first link stripped before (or past the root); then copied back up.
  std::vector<const std::shared_ptr<Link>*> todo;
  std::shared_ptr<Link> below;
  for (const std::shared_ptr<Link>* at = &top_; *at; at = &(*at)->below) {
    auto it = memo.map_.find(at->get());
    // A dead original means the address was used again: that entry says nothing about this link.
    if (it != memo.map_.end() && !it->second.original.expired()) {
      if (auto done = it->second.stripped.lock()) {
        below = std::move(done);
        break;
      }
    }
    todo.push_back(at);
  }
  for (auto i = todo.rbegin(); i != todo.rend(); ++i) {
    const std::shared_ptr<Link>& original = **i;
    PathLevel level = original->level;
    level.entries = empty_listing();
    below = std::make_shared<Link>(std::move(level), std::move(below), original->depth);
    memo.map_[original.get()] = {original, below};
  }
  if (memo.map_.size() >= memo.prune_at_) {
    std::erase_if(memo.map_, [](const auto& e) { return e.second.original.expired() || e.second.stripped.expired(); });
    memo.prune_at_ = std::max<std::size_t>(1024, memo.map_.size() * 2);
  }
  NavPath out;
  out.top_ = std::move(below);
  return out;
}

std::string NavPath::absolute_path() const {
  if (top_->depth <= 1) return "/";
  std::size_t length = 0;
  for (const Link* at = top_.get(); at->below; at = at->below.get()) length += at->level.name.size() + 1;
  std::string out(length, '/');
  std::size_t end = length;
  for (const Link* at = top_.get(); at->below; at = at->below.get()) {
    const auto& name = at->level.name;
    end -= name.size();
    out.replace(end, name.size(), name);
    --end;
  }
  return out;
}

std::vector<PathLevel> build_levels(std::span<const PathSegment> segments, FileSystemHandle provider,
                                    const std::vector<bool>& folders) {
  return build_levels(segments, std::move(provider), mount_archive, folders);
}

std::vector<PathLevel> build_levels(std::span<const PathSegment> segments, FileSystemHandle provider,
                                    const ArchiveMount& mount, const std::vector<bool>& folders) {
  std::vector<PathLevel> out;
  out.reserve(segments.size() + 1);
  out.push_back(root_level(provider));
  FileSystemHandle current = std::move(provider);
  std::size_t mount_start = 0;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    auto inside = build_segments_to_path(segments.subspan(mount_start, k + 1 - mount_start));
    if (is_archive(segments[k].name) && !(k < folders.size() && folders[k])) {
      current = mount(std::move(inside), current);
      out.emplace_back(segments[k].name, "/", current);
      mount_start = k + 1;
    } else {
      out.emplace_back(segments[k].name, std::move(inside), current);
    }
  }
  return out;
}

}  // namespace panel_core::nav
