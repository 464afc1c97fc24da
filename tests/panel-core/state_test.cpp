/*
 * Tests RouterState and its History. RouterState owns the live chain of levels (NavPath), the
 * navigation stack, the history, per-folder remembered selections, a one-shot history target, a
 * selector flag and a change callback. History stores NavPath snapshots with a back/forward index
 * and is capped at kMaxEntries. Snapshots share their level objects, and only the newest ones keep
 * their listings. FakeProvider's "left" counter shows when RouterState tells a provider that no
 * level holds it any longer.
 */
#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "panel-core/state.hpp"

namespace panel_core::state {
namespace {

using nav::PathLevel;
using testing::FakeProvider;

// Builds a root level for p plus one level per name. Each level's path accumulates, e.g. {"a","b"}
// gives "/a" then "/a/b", and every level uses the same provider.
NavPath chain_of(const FileSystemHandle& p, std::initializer_list<const char*> names) {
  NavPath out(nav::root_level(p));
  std::string path;
  for (auto n : names) {
    path += "/";
    path += n;
    out.push(PathLevel(n, path, p));
  }
  return out;
}

// Wraps names in the shared const vector that levels hold as their listing, so tests can watch its
// lifetime through a weak_ptr.
nav::Listing listing(std::initializer_list<const char*> n) {
  return std::make_shared<const std::vector<nav::RemoteFileEntry>>(testing::names(n));
}

TEST(RouterState, NewStateStartsAtTheBaseRoot) {
  auto base = std::make_shared<FakeProvider>("host");
  auto root = std::make_shared<FakeProvider>("other");
  // The root provider is kept apart from the base. The chain still starts at the base provider's
  // root level, named after that provider, with path "/".
  auto st = RouterState::create(base, root, "/somewhere/else");
  ASSERT_EQ(st->nav_path().size(), 1u);
  EXPECT_EQ(st->nav_path().active().name, "host");
  EXPECT_EQ(st->nav_path().active().path, "/");
  EXPECT_EQ(st->active_provider(), base);
  EXPECT_EQ(st->base_provider(), base);
  EXPECT_EQ(st->root_provider(), root);
  EXPECT_TRUE(st->history().entries().empty());
  EXPECT_FALSE(st->can_go_back());
  EXPECT_FALSE(st->can_go_forward());
  EXPECT_FALSE(st->history_target());
  EXPECT_FALSE(st->showing_selector());
  EXPECT_FALSE(st->active_selected());
  EXPECT_TRUE(st->last_selected().empty());
  // The base path only seeds the stack.
  EXPECT_EQ(st->stack().depth(), 1u);
  // The base path here seeds only the stack's base frame mount; the chain's root path stays "/".
  EXPECT_EQ(st->stack().active_frame().mount_segs, parse_path_to_segments("/somewhere/else"));
  st->notify_changed();  // no callback: nothing happens
}

// Collects the absolute path of each entry, oldest first.
std::vector<std::string> history_paths(const History& h) {
  std::vector<std::string> out;
  for (const auto& e : h.entries()) out.push_back(e.absolute_path());
  return out;
}

TEST(History, RecordBackForward) {
  auto p = std::make_shared<FakeProvider>();
  const auto A = chain_of(p, {"a"}), B = chain_of(p, {"b"}), C = chain_of(p, {"c"}), D = chain_of(p, {"d"});
  using V = std::vector<std::string>;

  History h;
  EXPECT_FALSE(h.back());
  EXPECT_FALSE(h.forward());
  // Recording the path that is already current a second time adds no entry.
  h.record(A);
  h.record(A);
  EXPECT_EQ(history_paths(h), V{"/a"});

  h.record(B);
  h.record(C);
  // Back moves the index toward older entries and returns that snapshot; at index 0 it returns
  // empty.
  EXPECT_EQ(h.back()->absolute_path(), "/b");
  EXPECT_EQ(h.back()->absolute_path(), "/a");
  EXPECT_FALSE(h.back());
  EXPECT_EQ(h.index(), 0u);
  // Recording while not at the newest entry drops the forward entries /b and /c, then appends /d
  // as the current entry at index 1.
  h.record(D);
  EXPECT_EQ(history_paths(h), (V{"/a", "/d"}));
  EXPECT_EQ(h.index(), 1u);
  EXPECT_FALSE(h.forward());
  EXPECT_EQ(h.index(), 1u);

  // Clear empties the entries and puts the index back to 0.
  h.clear();
  EXPECT_TRUE(h.entries().empty());
  EXPECT_EQ(h.index(), 0u);
  EXPECT_FALSE(h.back());
}

TEST(History, KeepsTheNewestSnapshotsAndCopiesShareTheirLevels) {
  auto p = std::make_shared<FakeProvider>();
  History h;
  // A deep chain recorded at every depth: each snapshot shares the levels below it with the others.
  NavPath live = chain_of(p, {"d"});
  // The chain starts at size 2 (root plus "d") and grows by one level per record. The last
  // snapshot therefore has 5001 = total + 1 levels, and the oldest kept one has total + 1 −
  // (kMaxEntries − 1) levels.
  const std::size_t total = 5000;
  for (std::size_t i = 1; i < total; ++i) {
    h.record(live);
    live.push(PathLevel("d", "/d", p));
  }
  h.record(live);
  ASSERT_EQ(h.entries().size(), History::kMaxEntries);
  EXPECT_EQ(h.entries().back().size(), total + 1);
  EXPECT_EQ(h.entries().front().size(), total + 2 - History::kMaxEntries);
  // Stripped snapshots share their stripped levels, as the listed ones share theirs.
  EXPECT_EQ(&h.entries()[7].levels()[3], &h.entries()[History::kMaxEntries - 3].levels()[3]);
  EXPECT_EQ(&h.entries()[History::kMaxEntries - 2].levels()[3], &h.entries()[History::kMaxEntries - 1].levels()[3]);
  std::size_t steps = 0;
  while (h.back()) ++steps;
  // From the newest entry, back succeeds exactly kMaxEntries − 1 times before it reaches the
  // oldest.
  EXPECT_EQ(steps, History::kMaxEntries - 1);
  // A change to the active level of one copy reaches no other.
  NavPath copy = h.entries()[3];
  copy.active_mut().selected = "x";
  EXPECT_FALSE(h.entries()[3].active().selected);
  // A chain far deeper than any stack allows to release level by level goes away quietly.
  for (std::size_t i = 0; i < 200000; ++i) live.push(PathLevel("d", "/d", p));
}

TEST(History, OnlyTheNewestSnapshotsHoldListings) {
  auto p = std::make_shared<FakeProvider>();
  auto archive = std::make_shared<FakeProvider>("archive");
  History h;
  std::vector<std::weak_ptr<const std::vector<nav::RemoteFileEntry>>> seen;
  // In and out of an archive whose every visit lists it anew, as a fresh mount does.
  NavPath folder = chain_of(p, {"data"});
  folder.active_mut().entries = listing({"big.zip"});
  for (int visit = 0; visit < 50; ++visit) {
    NavPath inside = folder;
    inside.push(PathLevel("big.zip", "/", archive));
    inside.active_mut().entries = listing({"a", "b", "c"});
    inside.active_mut().selected = "b";
    // These weak references to each visit's archive listing show afterwards which of them History
    // still keeps alive.
    seen.push_back(inside.active().entries);
    h.record(inside);
    h.record(folder);
  }
  folder = chain_of(p, {"elsewhere"});  // switching away drops the live chain's hold
  // Only the archive listing the newest two entries hold is left.
  std::size_t alive = 0;
  // Of the 50 listings made, only the last one survives, so the older recorded snapshots let
  // theirs go.
  for (const auto& w : seen) alive += !w.expired();
  EXPECT_EQ(alive, 1u);
  EXPECT_FALSE(seen.back().expired());
  // An older entry comes back whole but for its listings, which Back lists again.
  ASSERT_TRUE(h.back());
  ASSERT_TRUE(h.back());
  auto older = h.back();
  ASSERT_TRUE(older);
  EXPECT_EQ(older->absolute_path(), "/data/big.zip");
  EXPECT_EQ(older->active().provider, archive);
  EXPECT_EQ(older->active().selected, std::optional<std::string>("b"));
  // The snapshot keeps its providers and selection. Every level's listing pointer is non-null but
  // points at an empty vector.
  for (const auto& level : older->levels()) {
    ASSERT_TRUE(level.entries);
    EXPECT_TRUE(level.entries->empty());
  }
  // Plain navigation keeps a bounded number of entries however long it goes on.
  for (int i = 0; i < 5000; ++i) h.record(chain_of(p, {i % 2 ? "a" : "b"}));
  EXPECT_EQ(h.entries().size(), History::kMaxEntries);
}

TEST(History, RecordingTheCurrentPathReplacesItAndKeepsTheForwardEntries) {
  auto p = std::make_shared<FakeProvider>();
  auto q = std::make_shared<FakeProvider>();
  History h;
  h.record(chain_of(p, {"a"}));
  h.record(chain_of(p, {"b"}));
  h.record(chain_of(p, {"c"}));
  // Two steps back put the index at 0, on "/a".
  h.back();
  h.back();
  // Same absolute path, another provider: the entry is replaced in place.
  h.record(chain_of(q, {"a"}));
  // The forward entries /b and /c are kept and the index stays at 0, unlike recording a new path,
  // which drops them.
  EXPECT_EQ(history_paths(h), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(h.index(), 0u);
  EXPECT_EQ(h.entries()[0].active().provider, q);
  EXPECT_EQ(h.forward()->absolute_path(), "/b");
  EXPECT_EQ(h.forward()->absolute_path(), "/c");
}

TEST(RouterState, SnapshotsBringBackProvidersAndListings) {
  auto base = std::make_shared<FakeProvider>();
  auto arc = std::make_shared<FakeProvider>();
  auto st = RouterState::create(base, base, "/");
  st->nav_path().push(PathLevel("a.zip", "/", arc));
  st->nav_path().active_mut().entries = listing({"in-archive"});
  st->record_history_snapshot();
  // After the reset, only the live chain and the first snapshot hold the archive provider.
  std::weak_ptr<FakeProvider> arc_alive = arc;
  arc.reset();

  // Leave the archive and list something else: the snapshot still holds what it saw.
  st->nav_path().pop();
  st->nav_path().push(PathLevel("b", "/b", base));
  st->nav_path().active_mut().entries = listing({"other"});
  st->record_history_snapshot();
  // Replacing the chain drops the live chain's hold, yet the archive provider stays alive because
  // the first snapshot still holds its level.
  st->set_root_level(base);
  EXPECT_FALSE(arc_alive.expired());

  // Back from "/b" returns the "/a.zip" snapshot with its provider and listing intact, since it is
  // among the newest entries.
  auto back = st->history().back();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->absolute_path(), "/a.zip");
  EXPECT_EQ(back->active().provider, arc_alive.lock());
  ASSERT_EQ(back->active().entries->size(), 1u);
  EXPECT_EQ(back->active().entries->front().name, "in-archive");
  EXPECT_TRUE(st->can_go_forward());
  EXPECT_FALSE(st->can_go_back());

  auto fwd = st->history().forward();
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->active().entries->front().name, "other");

  // The test's own copies are released first so that clearing the history drops the last holders
  // and the archive provider expires.
  back.reset();
  fwd.reset();
  st->clear_history_state();
  EXPECT_FALSE(st->can_go_back());
  EXPECT_FALSE(st->can_go_forward());
  EXPECT_TRUE(arc_alive.expired());
}

TEST(RouterState, ProvidersNoLevelHoldsAnyMoreAreToldTheyLeftThePanel) {
  auto local = std::make_shared<FakeProvider>();
  auto remote = std::make_shared<FakeProvider>();
  auto arc = std::make_shared<FakeProvider>();
  auto st = RouterState::create(local, local, "/");
  // Switching to the remote leaves no level on the local provider, so the local one is told once.
  st->set_active_provider(remote, "/");
  EXPECT_EQ(local->left, 1);
  // An archive on the remote keeps the remote's levels below it.
  auto in_archive = chain_of(remote, {"d"});
  in_archive.push(PathLevel("a.zip", "/", arc));
  st->set_nav_path(in_archive);
  // Moving to /e on the remote keeps the remote held, so its count stays at 0, while the archive,
  // which no level holds now, is told once.
  st->set_nav_path(chain_of(remote, {"e"}));
  EXPECT_EQ(remote->left, 0);
  EXPECT_EQ(arc->left, 1);
  // A local folder, as a history step or an opened folder gives it: the remote is left once.
  st->set_nav_path(in_archive);
  // Both the remote and the archive leave at once. The archive's count rises to 2 because it is
  // told again on each departure.
  st->set_nav_path(chain_of(local, {"x"}));
  EXPECT_EQ(remote->left, 1);
  EXPECT_EQ(arc->left, 2);
  st->set_nav_path(chain_of(local, {"y"}));
  // The chain on "y" already holds the local provider, so making it the root changes nothing;
  // switching the root to the remote then tells the local provider a second time.
  st->set_root_level(local);
  EXPECT_EQ(local->left, 1);
  st->set_root_level(remote);
  EXPECT_EQ(local->left, 2);
}

TEST(RouterState, RootLevelResetsTouchOnlyChainAndStack) {
  auto base = std::make_shared<FakeProvider>("host");
  auto remote = std::make_shared<FakeProvider>("server");
  auto plain = std::make_shared<FakeProvider>();
  auto st = RouterState::create(base, base, "/");
  st->nav_path().push(PathLevel("x", "/x", base));
  st->record_history_snapshot();
  st->set_history_target("/x");
  st->save_last_selected("/", "x");
  st->set_showing_selector(true);

  // This replaces the chain with the remote's root level, named after it. It also resets the stack
  // to a single frame of the remote, mounted at the given path.
  st->set_active_provider(remote, "/home/me");
  ASSERT_EQ(st->nav_path().size(), 1u);
  EXPECT_EQ(st->nav_path().active().name, "server");
  EXPECT_EQ(st->active_provider(), remote);
  EXPECT_EQ(st->stack().depth(), 1u);
  EXPECT_EQ(st->stack().active_frame().provider, remote);
  EXPECT_EQ(st->stack().active_frame().mount_segs, parse_path_to_segments("/home/me"));

  // Only the chain's root changes; the stack's frame keeps the remote provider. The empty name
  // comes from the FakeProvider built without a name.
  st->set_root_level(plain);
  EXPECT_EQ(st->nav_path().active().name, "");
  EXPECT_EQ(st->stack().active_frame().provider, remote);

  st->stack().push(plain, "/a.zip");
  // The chain goes back to the base root, and the stack to one base frame mounted at "/", which
  // has no segments.
  st->reset_to_base();
  EXPECT_EQ(st->nav_path().active().name, "host");
  EXPECT_EQ(st->active_provider(), base);
  EXPECT_EQ(st->stack().depth(), 1u);
  EXPECT_TRUE(st->stack().active_frame().mount_segs.empty());

  // The history, history target, remembered selection and selector flag all survive both resets,
  // and the base provider is never listed.
  EXPECT_EQ(st->history().entries().size(), 1u);
  EXPECT_EQ(st->history_target(), std::optional<std::string>("/x"));
  EXPECT_EQ(st->get_last_selected("/"), std::optional<std::string>("x"));
  EXPECT_TRUE(st->showing_selector());
  EXPECT_TRUE(base->listed.empty());
}

TEST(RouterState, SelectionsAndHistoryTarget) {
  auto p = std::make_shared<FakeProvider>();
  auto st = RouterState::create(p, p, "/");
  // The selection belongs to the active level, so after a new level is pushed the active selection
  // is empty.
  st->set_selected("f.txt");
  EXPECT_EQ(st->active_selected(), std::optional<std::string>("f.txt"));
  st->nav_path().push(PathLevel("d", "/d", p));
  EXPECT_FALSE(st->active_selected());

  // Selections are keyed by folder path, and a second save for "/pub" overwrites the first. Remove
  // returns the value and erases it, so the next lookup is empty.
  st->save_last_selected("/pub", "a");
  st->save_last_selected("/pub", "b");
  st->save_last_selected("/", "pub");
  EXPECT_EQ(st->last_selected().size(), 2u);
  EXPECT_EQ(st->get_last_selected("/pub"), std::optional<std::string>("b"));
  EXPECT_EQ(st->remove_last_selected("/pub"), std::optional<std::string>("b"));
  EXPECT_FALSE(st->remove_last_selected("/pub"));
  EXPECT_FALSE(st->get_last_selected("/pub"));

  // Consume succeeds only on an exact string match ("/pub/" does not match "/pub"). It clears the
  // target, so a second consume fails.
  EXPECT_FALSE(st->consume_history_target_if_matches("/pub"));
  st->set_history_target("/pub");
  EXPECT_FALSE(st->consume_history_target_if_matches("/pub/"));
  EXPECT_TRUE(st->consume_history_target_if_matches("/pub"));
  EXPECT_FALSE(st->consume_history_target_if_matches("/pub"));
}

TEST(RouterState, BreadcrumbsAndRelativePaths) {
  auto p = std::make_shared<FakeProvider>("host");
  auto arc = std::make_shared<FakeProvider>();
  auto st = RouterState::create(p, p, "/");
  // A chain of only the root has no breadcrumbs, and resolve_relative returns the path unchanged.
  EXPECT_TRUE(st->breadcrumb_segments().empty());
  EXPECT_EQ(st->resolve_relative("/docs/x"), "/docs/x");

  st->nav_path().push(PathLevel("C:", "C:/", p));
  st->nav_path().push(PathLevel("a.zip", "/", arc));
  st->nav_path().push(PathLevel("in", "/in", arc));
  // Each breadcrumb's path joins the level names from the root, so the archive level, whose own
  // path is "/", shows as "/C:/a.zip". resolve_relative removes that absolute prefix
  // ("/C:/a.zip/in") and appends the rest, "/x.txt", to the active level's path "/in".
  EXPECT_EQ(st->breadcrumb_segments(),
            (std::vector<PathSegment>{{"C:", "/C:"}, {"a.zip", "/C:/a.zip"}, {"in", "/C:/a.zip/in"}}));
  EXPECT_EQ(st->resolve_relative("/C:/a.zip/in/x.txt"), "/in/x.txt");

  st->set_nav_path(NavPath::from_levels({nav::root_level(p), PathLevel("pub", "/pub", p)}, p));
  struct Case {
    const char* absolute;
    const char* want;
  };
  // With the chain at /pub, any leading "/pub" text is removed and the remaining non-empty
  // segments are appended to "/pub". That is how "/other" becomes "/pub/other", "/pubx/y" becomes
  // "/pub/x/y" and "//a//b/" becomes "/pub/a/b".
  const Case cases[] = {
      {"/pub/docs/x", "/pub/docs/x"},
      {"/other", "/pub/other"},
      {"/pub", "/pub"},
      {"/pubx/y", "/pub/x/y"},  // a plain text prefix, as the chain's path is compared
      {"", "/pub"},
      {"//a//b/", "/pub/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(st->resolve_relative(c.absolute), c.want) << c.absolute;
}

TEST(RouterState, CallbackMayReplaceOrClearItselfWhileRunning) {
  auto p = std::make_shared<FakeProvider>();
  auto st = RouterState::create(p, p, "/");
  std::weak_ptr<RouterState> weak = st;
  std::vector<std::string> calls;
  // After big.reset() the first callback's capture is the only owner. Reading size 1000 after the
  // callback replaced itself shows its captures outlive the replacement.
  auto big = std::make_shared<std::string>(1000, 'x');  // owned by the first callback
  st->set_on_changed([weak, big, &calls] {
    auto s = weak.lock();
    calls.push_back("first:" + std::to_string(big->size()));
    s->set_on_changed([weak, &calls] {
      calls.push_back("second");
      weak.lock()->set_on_changed(nullptr);
      calls.push_back("second done");
    });
    // Still running on the replaced callback's captures.
    calls.push_back("first done:" + std::to_string(big->size()));
  });
  big.reset();
  // The first call runs the original callback, the second runs the replacement, which clears
  // itself, and the third finds no callback and records nothing.
  st->notify_changed();
  st->notify_changed();
  st->notify_changed();
  EXPECT_EQ(calls, (std::vector<std::string>{"first:1000", "first done:1000", "second", "second done"}));
}

}  // namespace
}  // namespace panel_core::state
