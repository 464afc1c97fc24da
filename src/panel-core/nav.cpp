#include "panel-core/nav.hpp"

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

NavPath::NavPath(PathLevel level) { levels_.push_back(std::move(level)); }

NavPath::NavPath(std::vector<PathLevel> levels) : levels_(std::move(levels)) {}

NavPath NavPath::from_levels(std::vector<PathLevel> levels, FileSystemHandle provider) {
  if (levels.empty()) return NavPath(root_level(provider));
  return NavPath(std::move(levels));
}

const PathLevel& NavPath::active() const {
  if (levels_.empty()) panic("NavPath is never empty");
  return levels_.back();
}

PathLevel& NavPath::active_mut() {
  if (levels_.empty()) panic("NavPath is never empty");
  return levels_.back();
}

void NavPath::push(PathLevel level) { levels_.push_back(std::move(level)); }

bool NavPath::pop() {
  if (levels_.size() <= 1) return false;
  levels_.pop_back();
  return true;
}

void NavPath::truncate_to(std::uint64_t index) {
  // The index comes from a request body: compare without index + 1, which wraps at the top of the range.
  if (levels_.empty() || index >= levels_.size() - 1) return;
  levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(index) + 1, levels_.end());
}

std::string NavPath::absolute_path() const {
  if (levels_.size() <= 1) return "/";
  std::string out;
  for (std::size_t i = 1; i < levels_.size(); ++i) {
    out += '/';
    out += levels_[i].name;
  }
  return out;
}

std::vector<PathLevel> build_levels(std::span<const PathSegment> segments, FileSystemHandle provider) {
  return build_levels(segments, std::move(provider), mount_archive);
}

std::vector<PathLevel> build_levels(std::span<const PathSegment> segments, FileSystemHandle provider,
                                    const ArchiveMount& mount) {
  std::vector<PathLevel> out;
  out.reserve(segments.size() + 1);
  out.push_back(root_level(provider));
  FileSystemHandle current = std::move(provider);
  std::size_t mount_start = 0;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    auto inside = build_segments_to_path(segments.subspan(mount_start, k + 1 - mount_start));
    if (is_archive(segments[k].name)) {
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
