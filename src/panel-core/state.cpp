/*
 * Holds one panel's navigation state. History keeps level-chain snapshots with a current index,
 * and RouterState owns the active chain, the mount stack, the history and a cache of recent
 * listings. Changes of provider or chain first tell the providers being left, then replace the
 * chain. list_active is the one coroutine, and it rechecks the active level after its wait. Path
 * helpers pop stack frames that no longer cover a target and push one frame per archive along it.
 */
#include "panel-core/state.hpp"

#include <algorithm>

#include "common/path.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "panel-core/segments.hpp"

namespace panel_core::state {

// ---------------------------------------------------------------- History

void History::record(NavPath snapshot) {
  // A snapshot of the folder already current only refreshes that entry, so relisting adds no Back
  // step; the entry counts as listed again.
  if (!entries_.empty() && entries_[index_].absolute_path() == snapshot.absolute_path()) {
    entries_[index_] = std::move(snapshot);
    listed_[index_] = true;
    settle();
    return;
  }
  if (!entries_.empty()) {
    // Recording after Back discards the forward entries: with index 2 of 5, entries 3 and 4 go
    // before the append.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index_) + 1, entries_.end());
    listed_.resize(entries_.size());
  }
  entries_.push_back(std::move(snapshot));
  listed_.push_back(true);
  index_ = entries_.size() - 1;
  settle();
}

void History::settle() {
  // Trimming the front shifts the index: 1001 entries with index 1000 drop one and the index
  // becomes 999; an index inside the dropped part clamps to 0.
  if (entries_.size() > kMaxEntries) {
    const std::size_t drop = entries_.size() - kMaxEntries;
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
    listed_.erase(listed_.begin(), listed_.begin() + static_cast<std::ptrdiff_t>(drop));
    index_ = index_ >= drop ? index_ - drop : 0;
  }
  // With 5 entries and kListedEntries 2, keep_from is 3, so entries 0 to 2 lose their listings
  // once each, as listed_ marks them done.
  const std::size_t keep_from = entries_.size() > kListedEntries ? entries_.size() - kListedEntries : 0;
  for (std::size_t i = 0; i < keep_from; ++i) {
    if (!listed_[i]) continue;
    // Stripping through one stripped_ map gives snapshots that shared a level one shared stripped
    // copy of it.
    entries_[i] = entries_[i].without_listings(stripped_);
    listed_[i] = false;
  }
}

std::optional<NavPath> History::back() {
  if (!can_go_back()) return std::nullopt;
  // The index moves first, so the returned copy is the entry now current.
  --index_;
  return entries_[index_];
}

std::optional<NavPath> History::forward() {
  if (!can_go_forward()) return std::nullopt;
  ++index_;
  return entries_[index_];
}

void History::clear() {
  entries_.clear();
  listed_.clear();
  stripped_.clear();
  index_ = 0;
}

// ---------------------------------------------------------------- RouterState

std::shared_ptr<RouterState> RouterState::create(FileSystemHandle base_provider, FileSystemHandle root_provider,
                                                 std::string_view base_path) {
  // Key is private, so outside code must use create and every RouterState is owned by a
  // shared_ptr, which shared_from_this in list_active needs.
  return std::make_shared<RouterState>(Key{}, std::move(base_provider), std::move(root_provider), base_path);
}

// Members start in declaration order: stack_ copies the parameter before base_provider_ moves from
// it, and nav_path_ reads the member, which is already built.
RouterState::RouterState(Key, FileSystemHandle base_provider, FileSystemHandle root_provider,
                         std::string_view base_path)
    : stack_(base_provider, base_path),
      root_provider_(std::move(root_provider)),
      base_provider_(std::move(base_provider)),
      nav_path_(nav::root_level(base_provider_)) {}

void RouterState::set_on_changed(Callback callback) {
  common::runtime::assert_main_thread();
  if (callback) {
    // An empty std::function is stored as no callback, so notify_changed tests the pointer alone.
    on_changed_ = std::make_shared<const Callback>(std::move(callback));
  } else {
    on_changed_.reset();
  }
}

void RouterState::notify_changed() {
  common::runtime::assert_main_thread();
  // Keeps the callback alive while it runs, so it may replace or clear itself.
  auto callback = on_changed_;
  if (callback) (*callback)();
}

Task<Result<void>> RouterState::list_active() {
  common::runtime::assert_main_thread();
  // self keeps this object alive across the co_await; everything after the wait goes through it.
  auto self = shared_from_this();
  FileSystemHandle provider;
  std::string path;
  std::uint64_t level_id = 0;
  {
    const auto& level = nav_path_.active();
    provider = level.provider;
    path = level.path;
    level_id = level.id();
  }
  auto listed = co_await provider->list_dir(path);
  if (!listed) co_return common::fail(std::move(listed).error());
  // The chain may have moved while the listing waited: a listing shown under another folder's path
  // would let the next delete or rename hit the wrong file, so it is dropped then.
  const auto& now = self->nav_path_.active();
  if (now.id() != level_id || now.provider != provider || now.path != path) co_return Result<void>{};
  // An unchanged folder keeps the listing it had, so history snapshots and the rendered state go on
  // sharing one copy instead of holding one per visit.
  if (!now.entries || *now.entries != *listed) {
    auto listing = self->shared_listing(provider, path, std::move(*listed));
    self->nav_path_.active_mut().entries = std::move(listing);
  }
  self->notify_changed();
  co_return Result<void>{};
}

nav::Listing RouterState::shared_listing(const FileSystemHandle& provider, const std::string& path,
                                         std::vector<nav::RemoteFileEntry> entries) {
  auto it = std::find_if(recent_listings_.begin(), recent_listings_.end(),
                         [&](const RecentListing& r) { return r.provider == provider.get() && r.path == path; });
  if (it != recent_listings_.end()) {
    auto earlier = it->listing.lock();
    // The found record is removed either way; a live, equal listing goes back at the end as the
    // newest and is reused.
    recent_listings_.erase(it);
    if (earlier && *earlier == entries) {
      recent_listings_.push_back({provider.get(), path, earlier});
      return earlier;
    }
  }
  auto made = std::make_shared<const std::vector<nav::RemoteFileEntry>>(std::move(entries));
  // At kRecentListings records the oldest, at the front, is evicted.
  if (recent_listings_.size() >= kRecentListings) recent_listings_.erase(recent_listings_.begin());
  recent_listings_.push_back({provider.get(), path, made});
  return made;
}

FileSystemHandle RouterState::active_provider() const { return nav_path_.active().provider; }

std::optional<std::string> RouterState::active_selected() const { return nav_path_.active().selected; }

void RouterState::set_selected(std::string name) {
  common::runtime::assert_main_thread();
  nav_path_.active_mut().selected = std::move(name);
}

void RouterState::set_root_level(const FileSystemHandle& provider) {
  common::runtime::assert_main_thread();
  // This runs while nav_path_ still holds the old chain, since it compares the old providers with
  // the new ones.
  NavPath next(nav::root_level(provider));
  leave_providers_not_in(next);
  nav_path_ = std::move(next);
}

void RouterState::reset_to_base() {
  common::runtime::assert_main_thread();
  // Pending calls stop before the stack and chain change; a stack rebuilt at "/" has a base frame
  // with no mount segments.
  leave_active_for(base_provider_);
  stack_ = stack::NavigationStack(base_provider_, "/");
  set_root_level(base_provider_);
}

void RouterState::set_active_provider(FileSystemHandle provider, std::string_view path) {
  common::runtime::assert_main_thread();
  leave_active_for(provider);
  stack_ = stack::NavigationStack(provider, path);
  set_root_level(provider);
}

void RouterState::leave_active_for(const FileSystemHandle& next) {
  // A server that hangs must not keep pool threads busy for a panel that has gone elsewhere.
  auto previous = active_provider();
  // Re-entering the same provider keeps its pending calls; a null previous provider is skipped.
  if (previous && previous != next) previous->stop_pending();
}

void RouterState::leave_providers_not_in(const NavPath& next) {
  // A provider kept only by the history holds no connection open for it.
  std::vector<const fm_core::rpc::FileSystemRpc*> kept;
  for (const auto& level : next.levels()) kept.push_back(level.provider.get());
  std::vector<FileSystemHandle> left;
  for (const auto& level : nav_path_.levels()) {
    const auto& p = level.provider;
    // A provider found at several levels is collected once, so left_panel is called once per
    // provider.
    if (p && std::find(kept.begin(), kept.end(), p.get()) == kept.end() &&
        std::find(left.begin(), left.end(), p) == left.end())
      left.push_back(p);
  }
  for (const auto& p : left) p->left_panel();
}

void RouterState::record_history_snapshot() {
  common::runtime::assert_main_thread();
  history_.record(nav_path_);
}

bool RouterState::consume_history_target_if_matches(std::string_view path) {
  common::runtime::assert_main_thread();
  // A match clears the target, so only the first navigation to that path reports true.
  if (!history_target_ || *history_target_ != path) return false;
  history_target_.reset();
  return true;
}

void RouterState::save_last_selected(std::string folder, std::string name) {
  common::runtime::assert_main_thread();
  last_selected_.insert_or_assign(std::move(folder), std::move(name));
}

std::optional<std::string> RouterState::get_last_selected(const std::string& folder) const {
  auto it = last_selected_.find(folder);
  if (it == last_selected_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RouterState::remove_last_selected(const std::string& folder) {
  common::runtime::assert_main_thread();
  auto node = last_selected_.extract(folder);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<PathSegment> RouterState::breadcrumb_segments() const {
  std::vector<PathSegment> out;
  const auto& levels = nav_path_.levels();
  std::string path;
  // Starting at 1 skips the root: levels root, a, b give a at "/a" and b at "/a/b".
  for (std::size_t i = 1; i < levels.size(); ++i) {
    path += '/';
    path += levels[i].name;
    out.push_back({levels[i].name, path});
  }
  return out;
}

namespace {
// Appends each non-empty piece between slashes with a leading slash: "/x//y/" appends "/x/y", and
// "/" or "" append nothing.
void append_pieces(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) {
      out += '/';
      out += text.substr(i, j - i);
    }
    i = j + 1;
  }
}
}  // namespace

// With chain path "/a.zip/d", active path "/d" and absolute "/a.zip/d/e", rest is "/e" and the
// result "/d/e"; an absolute not starting with the chain path goes whole under the active path,
// and an empty result becomes "/".
std::string RouterState::resolve_relative(std::string_view absolute) const {
  const std::string prefix = nav_path_.absolute_path();
  std::string_view rest = absolute;
  if (absolute.starts_with(prefix)) rest = absolute.substr(prefix.size());
  std::string out;
  append_pieces(out, nav_path_.active().path);
  append_pieces(out, rest);
  return out.empty() ? std::string("/") : out;
}

std::string RouterState::translate_to_relative(std::string_view path, const std::vector<PathSegment>& mount_segs) {
  auto segments = parse_path_to_segments(path);
  // A path outside the mount comes back unchanged; otherwise the segments after the mount are
  // joined, so the mount itself gives "/".
  if (!stack::is_segment_prefix(mount_segs, segments)) return std::string(path);
  return build_segments_to_path(std::span<const PathSegment>(segments).subspan(mount_segs.size()));
}

void RouterState::resolve_stack_for_path(const std::vector<PathSegment>& target) {
  common::runtime::assert_main_thread();
  // Frames are popped until one is mounted on a prefix of the target; if even the base does not
  // cover it, the whole state returns to the base provider at "/".
  while (stack_.depth() >= 2) {
    if (stack::is_segment_prefix(stack_.active_frame().mount_segs, target)) return;
    stack_.pop();
  }
  if (!stack::is_segment_prefix(stack_.active_frame().mount_segs, target)) reset_to_base();
}

void RouterState::check_and_push_archives(const std::vector<PathSegment>& target) {
  check_and_push_archives(target, nav::mount_archive);
}

void RouterState::check_and_push_archives(const std::vector<PathSegment>& target, const nav::ArchiveMount& mount) {
  common::runtime::assert_main_thread();
  const std::span<const PathSegment> all(target);
  // Segments up to the active frame's mount point are already mounted, so the scan starts after
  // them.
  const std::size_t start = stack_.active_frame().mount_segs.size();
  for (std::size_t j = start; j < target.size(); ++j) {
    if (!nav::is_archive(target[j].name)) continue;
    auto full = build_segments_to_path(all.first(j + 1));
    auto frame = stack_.active_frame();
    // A frame mounted at a path that is not a prefix of this one cannot hold the archive below j.
    const std::size_t m = std::min(frame.mount_segs.size(), j + 1);
    // For "/x/a.zip/b/c.tar" from an empty base mount: at a.zip, m is 0 and inside is "/x/a.zip"
    // in the base provider; at c.tar the a.zip frame is active, m is 2 and inside is "/b/c.tar".
    auto inside = build_segments_to_path(all.subspan(m, j + 1 - m));
    auto provider = mount(std::move(inside), frame.provider);
    // The pushed frame, mounted at the path of segments 0..j, is active for the next archive
    // along, so nested archives mount over each other.
    stack_.push(std::move(provider), full);
  }
}

// Applies "." and ".." to typed segments, ignoring ".." at the start: ".", "x", "..", "..", "y"
// give "y". A drive is upper-cased only as the first kept segment, and kept segments keep the
// paths they were typed with.
std::vector<PathSegment> RouterState::normalize_typed_segments(std::span<const PathSegment> segments) {
  std::vector<PathSegment> out;
  for (const auto& s : segments) {
    if (s.name == ".") continue;
    if (s.name == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    PathSegment seg = s;
    if (out.empty() && common::path::is_drive(seg.name)) {
      seg.name = common::text::ascii_upper(seg.name);
    }
    out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace panel_core::state
