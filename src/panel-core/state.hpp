#pragma once
// The navigation state of one panel: its level chain, back/forward history, the name last entered from
// each folder, the source-selector flag, the stack of mounted file systems and the on-change callback.
// Main thread only. The only wait is list_active; every other operation completes at once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "fm-core/rpc.hpp"
#include "panel-core/nav.hpp"
#include "panel-core/stack.hpp"

namespace panel_core::state {

using common::Result;
using common::Task;
using fm_core::rpc::FileSystemHandle;
using fm_core::rpc::PathSegment;
using nav::NavPath;

// Level-chain snapshots, oldest first: the newest kMaxEntries. A snapshot shares its levels with the chain
// it was taken from (one handle each), and so their providers and listings; only the newest kListedEntries
// keep their listings, the older ones are stripped of them (Back lists the folder again anyway), so what
// the history holds does not grow with the listings it has seen.
class History {
 public:
  static constexpr std::size_t kMaxEntries = 1000;
  static constexpr std::size_t kListedEntries = 2;

  // Replaces the current entry when it has the same absolute path; otherwise drops every entry after
  // the current one and appends.
  void record(NavPath snapshot);
  std::optional<NavPath> back();
  std::optional<NavPath> forward();
  void clear();

  const std::vector<NavPath>& entries() const noexcept { return entries_; }
  std::size_t index() const noexcept { return index_; }
  bool can_go_back() const noexcept { return !entries_.empty() && index_ > 0; }
  bool can_go_forward() const noexcept { return index_ + 1 < entries_.size(); }

 private:
  // Strips the listings of the entries before the newest kListedEntries and drops the oldest past
  // kMaxEntries.
  void settle();

  std::vector<NavPath> entries_;
  std::vector<bool> listed_;  // per entry: it still holds its listings
  std::size_t index_ = 0;
  NavPath::StrippedLinks stripped_;
};

class RouterState : public std::enable_shared_from_this<RouterState> {
  struct Key {};

 public:
  using Callback = std::function<void()>;

  // The level chain starts at the base provider's root; the base path only seeds the stack.
  static std::shared_ptr<RouterState> create(FileSystemHandle base_provider, FileSystemHandle root_provider,
                                             std::string_view base_path);
  RouterState(Key, FileSystemHandle base_provider, FileSystemHandle root_provider, std::string_view base_path);
  RouterState(const RouterState&) = delete;
  RouterState& operator=(const RouterState&) = delete;

  // An empty callback clears it. Replacing the callback from inside itself is allowed.
  void set_on_changed(Callback callback);
  void notify_changed();

  // Lists the active level. The result is stored only if the level it was started for is still the
  // active one when the listing completes; otherwise it is dropped and the call still succeeds.
  // A failure changes nothing and calls no callback.
  Task<Result<void>> list_active();

  FileSystemHandle active_provider() const;
  std::optional<std::string> active_selected() const;
  void set_selected(std::string name);

  // One root level of the provider (its display name or "", path "/", empty listing); nothing else changes.
  void set_root_level(const FileSystemHandle& provider);
  void reset_to_base();
  void set_active_provider(FileSystemHandle provider, std::string_view path);

  void record_history_snapshot();
  bool can_go_back() const noexcept { return history_.can_go_back(); }
  bool can_go_forward() const noexcept { return history_.can_go_forward(); }
  void clear_history_state() { history_.clear(); }
  // True once for the path that back or forward restored last.
  bool consume_history_target_if_matches(std::string_view path);

  void save_last_selected(std::string folder, std::string name);
  std::optional<std::string> get_last_selected(const std::string& folder) const;
  std::optional<std::string> remove_last_selected(const std::string& folder);

  // One segment per level after the root; paths are "/" + the level names (no drive rule).
  std::vector<PathSegment> breadcrumb_segments() const;
  // An absolute panel path made relative to the chain and put under the active level's path.
  std::string resolve_relative(std::string_view absolute) const;

  // Mount resolution against the stack.
  static std::string translate_to_relative(std::string_view path, const std::vector<PathSegment>& mount_segs);
  void resolve_stack_for_path(const std::vector<PathSegment>& target);
  void check_and_push_archives(const std::vector<PathSegment>& target);
  void check_and_push_archives(const std::vector<PathSegment>& target, const nav::ArchiveMount& mount);
  static std::vector<PathSegment> normalize_typed_segments(std::span<const PathSegment> segments);

  // The parts the backend combines. Never keep a reference from these across a wait.
  const NavPath& nav_path() const noexcept { return nav_path_; }
  NavPath& nav_path() noexcept { return nav_path_; }
  void set_nav_path(NavPath path) {
    common::runtime::assert_main_thread();
    leave_providers_not_in(path);
    nav_path_ = std::move(path);
  }
  std::string absolute_path() const { return nav_path_.absolute_path(); }
  const History& history() const noexcept { return history_; }
  History& history() noexcept { return history_; }
  const std::optional<std::string>& history_target() const noexcept { return history_target_; }
  void set_history_target(std::optional<std::string> target) { history_target_ = std::move(target); }
  bool showing_selector() const noexcept { return showing_selector_; }
  void set_showing_selector(bool on) noexcept { showing_selector_ = on; }
  const FileSystemHandle& base_provider() const noexcept { return base_provider_; }
  const FileSystemHandle& root_provider() const noexcept { return root_provider_; }
  const stack::NavigationStack& stack() const noexcept { return stack_; }
  stack::NavigationStack& stack() noexcept { return stack_; }
  const std::map<std::string, std::string>& last_selected() const noexcept { return last_selected_; }

 private:
  void leave_active_for(const FileSystemHandle& next);
  // Tells each provider of the current path that `next` does not hold that it left the panel.
  void leave_providers_not_in(const NavPath& next);
  // The listings of the folders listed last, by provider and path: listing a folder again that has not
  // changed shares the earlier listing, so every snapshot of a folder visited many times holds one copy.
  struct RecentListing {
    const void* provider;  // identity only; the weak listing says whether it is still held
    std::string path;
    std::weak_ptr<const std::vector<nav::RemoteFileEntry>> listing;
  };
  static constexpr std::size_t kRecentListings = 16;
  nav::Listing shared_listing(const FileSystemHandle& provider, const std::string& path,
                              std::vector<nav::RemoteFileEntry> entries);

  stack::NavigationStack stack_;
  FileSystemHandle root_provider_;
  FileSystemHandle base_provider_;
  History history_;
  std::optional<std::string> history_target_;
  std::map<std::string, std::string> last_selected_;
  bool showing_selector_ = false;
  NavPath nav_path_;
  std::shared_ptr<const Callback> on_changed_;
  std::vector<RecentListing> recent_listings_;
};

}  // namespace panel_core::state
