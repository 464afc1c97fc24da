/*
 * Tests RouterState::list_active, which asks the active level's provider for a listing and stores
 * it on that level only while the panel still shows that same level. Each listing is spawned as
 * its own task on one io_context, and the loop is stepped with poll. A FakeProvider gate holds
 * list_dir in flight, so the test can move the panel between the request and the answer. Results
 * land in shared optionals, where empty means still waiting. The Panel fixture counts change
 * notifications and checks that the callback already sees the new listing.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "fake_provider.hpp"
#include "panel-core/state.hpp"

namespace panel_core::state {
namespace {

namespace asio = boost::asio;
using nav::PathLevel;
using testing::FakeProvider;
using testing::names;

using Outcome = std::shared_ptr<std::optional<Result<void>>>;

// Fills the shared slot only when list_active returns, so an empty optional means the task is
// still suspended.
Task<void> list_into(std::shared_ptr<RouterState> st, Outcome out) { *out = co_await st->list_active(); }

// Each listing runs as its own task, as each command does; the test steps the loop between moves.
struct Loop {
  asio::io_context ctx;
  // Spawns a detached listing and runs every ready handler; a listing with no gate finishes inside
  // this call.
  Outcome start(const std::shared_ptr<RouterState>& st) {
    auto out = std::make_shared<std::optional<Result<void>>>();
    asio::co_spawn(ctx, list_into(st, out), asio::detached);
    settle();
    return out;
  }
  void settle() {
    // poll leaves the context stopped once it runs out of work, so restart is needed before each
    // later poll can run anything.
    ctx.restart();
    ctx.poll();
  }
};

std::vector<std::string> shown(const RouterState& st) {
  std::vector<std::string> out;
  for (const auto& e : *st.nav_path().active().entries) out.push_back(e.name);
  return out;
}

struct Panel {
  std::shared_ptr<FakeProvider> fs = std::make_shared<FakeProvider>("host");
  // The same fake is passed as both providers; the root is "/" and its display name is "host".
  std::shared_ptr<RouterState> st = RouterState::create(fs, fs, "/");
  int notified = 0;
  Panel() {
    fs->listings["/"] = names({"pub", "tmp"});
    fs->listings["/pub"] = names({"a.txt", "b.txt"});
    fs->listings["/tmp"] = names({"scratch"});
    // The state owns the callback, so a strong capture would keep the state alive; the test of a
    // released state relies on the pointer expiring.
    std::weak_ptr<RouterState> weak = st;
    st->set_on_changed([this, weak] {
      ++notified;
      // The callback sees the new listing already in place.
      EXPECT_FALSE(weak.lock()->nav_path().active().entries->empty());
    });
  }
  void enter(const char* name, const char* path) { st->nav_path().push(PathLevel(name, path, fs)); }
};

TEST(ListActive, SuccessStoresANewListingAndNotifiesOnce) {
  Loop loop;
  Panel p;
  // The level's listing before the call; list_active must install a new vector rather than fill
  // this one.
  auto before = p.st->nav_path().active().entries;
  auto out = loop.start(p.st);
  ASSERT_TRUE(*out);
  EXPECT_TRUE(**out);
  EXPECT_EQ(shown(*p.st), (std::vector<std::string>{"pub", "tmp"}));
  EXPECT_EQ(p.notified, 1);
  EXPECT_TRUE(before->empty());  // the old listing object itself never changes
  // A single list_dir call, for "/", so one listing makes exactly one provider request.
  EXPECT_EQ(p.fs->listed, std::vector<std::string>{"/"});
}

TEST(ListActive, FailureChangesNothingAndFiresNoCallback) {
  Loop loop;
  Panel p;
  p.enter("pub", "/pub");
  ASSERT_TRUE(**loop.start(p.st));
  ASSERT_EQ(p.notified, 1);
  const auto kept = p.st->nav_path().active().entries;

  // From now on the fake answers /pub with this error, which list_active must pass through
  // unchanged.
  p.fs->listings["/pub"] = common::fail(common::AppError::remote("connection reset"));
  auto out = loop.start(p.st);
  ASSERT_TRUE(*out);
  ASSERT_FALSE(**out);
  EXPECT_EQ((*out)->error(), common::AppError::remote("connection reset"));
  // Pointer equality: the very same listing object is still installed after the failure.
  EXPECT_EQ(p.st->nav_path().active().entries, kept);
  EXPECT_EQ(p.notified, 1);
}

// A slow listing of /pub, then a move, then the listing completes.
TEST(ListActive, ListingIsDroppedWhenThePanelMovedMeanwhile) {
  // Each move is applied while the /pub listing waits at the gate; want_shown is what the active
  // level shows once the answer arrives.
  struct Case {
    const char* move;
    std::function<void(Panel&)> apply;
    std::vector<std::string> want_shown;
  };
  // "enter", "re-enter" and "source change" show nothing because they leave a fresh, unlisted
  // level active; a new level for the same folder "/pub" still does not take the late answer.
  const std::vector<Case> cases = {
      {"up", [](Panel& p) { p.st->nav_path().pop(); }, {"pub", "tmp"}},
      {"breadcrumb", [](Panel& p) { p.st->nav_path().truncate_to(0); }, {"pub", "tmp"}},
      {"back",
       [](Panel& p) {
         // The latest snapshot was recorded at /tmp, so stepping back reaches the root snapshot,
         // whose listing is "pub", "tmp".
         auto snap = p.st->history().back();
         ASSERT_TRUE(snap);
         p.st->set_nav_path(std::move(*snap));
       },
       {"pub", "tmp"}},
      {"enter", [](Panel& p) { p.enter("tmp", "/tmp"); }, {}},
      {"re-enter the same folder",
       [](Panel& p) {
         p.st->nav_path().pop();
         p.enter("pub", "/pub");
       },
       {}},
      {"source change", [](Panel& p) { p.st->reset_to_base(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.move);
    Loop loop;
    Panel p;
    ASSERT_TRUE(**loop.start(p.st));  // root listed
    // Two snapshots, at the root and at /tmp, give the "back" case a history entry to restore.
    p.st->record_history_snapshot();
    p.enter("tmp", "/tmp");
    p.st->record_history_snapshot();
    p.st->nav_path().pop();
    p.enter("pub", "/pub");
    auto gate = p.fs->gate("/pub");
    auto out = loop.start(p.st);
    // The slot is still empty because list_dir is parked at the gate.
    ASSERT_FALSE(*out);  // waiting at the gate

    c.apply(p);
    // Taken after the move, so the check below proves the late answer installed nothing at all.
    const auto before = p.st->nav_path().active().entries;
    gate->open();
    loop.settle();

    ASSERT_TRUE(*out);
    EXPECT_TRUE(**out);  // the request still succeeds
    EXPECT_EQ(p.st->nav_path().active().entries, before);
    EXPECT_EQ(shown(*p.st), c.want_shown);
    EXPECT_EQ(p.notified, 1);  // only the root's listing
  }
}

// The newer /tmp listing finishes first; the older /pub answer then arrives, still reports
// success, and changes nothing.
TEST(ListActive, OnlyTheListingOfTheNewLevelLandsAfterAMove) {
  Loop loop;
  Panel p;
  p.enter("pub", "/pub");
  auto slow = p.fs->gate("/pub");
  auto first = loop.start(p.st);

  p.st->nav_path().pop();
  p.enter("tmp", "/tmp");
  auto second = loop.start(p.st);
  ASSERT_TRUE(*second);
  EXPECT_EQ(shown(*p.st), std::vector<std::string>{"scratch"});

  slow->open();
  loop.settle();
  ASSERT_TRUE(*first);
  EXPECT_TRUE(**first);
  EXPECT_EQ(shown(*p.st), std::vector<std::string>{"scratch"});
  EXPECT_EQ(p.notified, 1);
}

// Both tasks wait at the same gate, and the fake reads its listing only after the wait, so both
// see "c.txt"; each one stores it and notifies, for 2 notifications.
TEST(ListActive, TwoListingsOfTheSameLevelBothLandLastOneWins) {
  Loop loop;
  Panel p;
  p.enter("pub", "/pub");
  auto gate = p.fs->gate("/pub");
  auto a = loop.start(p.st);
  auto b = loop.start(p.st);
  p.fs->listings["/pub"] = names({"c.txt"});
  gate->open();
  loop.settle();
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ(shown(*p.st), std::vector<std::string>{"c.txt"});
  EXPECT_EQ(p.notified, 2);
}

TEST(ListActive, SnapshotRestoredMeanwhileKeepsItsOwnListing) {
  // Listing of /pub in flight; back then forward restores a copy of the same level, which may take it.
  Loop loop;
  Panel p;
  ASSERT_TRUE(**loop.start(p.st));
  p.st->record_history_snapshot();
  p.enter("pub", "/pub");
  ASSERT_TRUE(**loop.start(p.st));
  p.st->record_history_snapshot();
  auto gate = p.fs->gate("/pub");
  p.fs->listings["/pub"] = names({"new.txt"});
  auto out = loop.start(p.st);

  // forward hands back a copy of the /pub level, and the in-flight answer lands on that live copy,
  // while the history entry keeps its own two-name listing.
  p.st->set_nav_path(*p.st->history().back());
  p.st->set_nav_path(*p.st->history().forward());
  gate->open();
  loop.settle();
  ASSERT_TRUE(*out);
  EXPECT_EQ(shown(*p.st), std::vector<std::string>{"new.txt"});
  // The history entry keeps what it saw.
  EXPECT_EQ(p.st->history().entries()[1].active().entries->size(), 2u);
}

// Dropping the only owner in mid-listing must not keep the state alive; the callback is cleared
// first, so no notification can run on a released state.
TEST(ListActive, StateReleasedByItsOwnerWhileListing) {
  Loop loop;
  Panel p;
  p.st->set_on_changed(nullptr);
  auto gate = p.fs->gate("/");
  std::weak_ptr<RouterState> weak = p.st;
  auto out = loop.start(p.st);
  p.st.reset();
  gate->open();
  loop.settle();
  ASSERT_TRUE(*out);
  EXPECT_TRUE(**out);
  EXPECT_TRUE(weak.expired());
}

// The first notification installs a lambda that adds 7, and the second listing calls it once, so
// second ending at exactly 7 shows the swap took effect on the next notification only.
TEST(ListActive, CallbackReplacingItselfDuringANotification) {
  Loop loop;
  Panel p;
  int second = 0;
  std::weak_ptr<RouterState> weak = p.st;
  p.st->set_on_changed([weak, &second] {
    auto cap = std::make_shared<int>(7);
    weak.lock()->set_on_changed([cap, &second] { second += *cap; });
  });
  ASSERT_TRUE(**loop.start(p.st));
  ASSERT_TRUE(**loop.start(p.st));
  EXPECT_EQ(second, 7);
}

}  // namespace
}  // namespace panel_core::state

namespace panel_core::state {
namespace {

// An unchanged folder keeps its earlier vector, even on a newly pushed level for the same path.
// Notifications still fire each time: six successful listings give notified == 6.
TEST(ListActive, AnUnchangedFolderSharesItsEarlierListing) {
  Loop loop;
  Panel p;
  ASSERT_TRUE(**loop.start(p.st));
  const auto root_listing = p.st->nav_path().active().entries;
  p.enter("pub", "/pub");
  ASSERT_TRUE(**loop.start(p.st));
  const auto pub_listing = p.st->nav_path().active().entries;
  p.st->record_history_snapshot();
  // Listed again, unchanged: the same listing, on the same level and on a new level for the same folder.
  ASSERT_TRUE(**loop.start(p.st));
  EXPECT_EQ(p.st->nav_path().active().entries, pub_listing);
  p.st->nav_path().pop();
  ASSERT_TRUE(**loop.start(p.st));
  EXPECT_EQ(p.st->nav_path().active().entries, root_listing);
  p.enter("pub", "/pub");
  ASSERT_TRUE(**loop.start(p.st));
  EXPECT_EQ(p.st->nav_path().active().entries, pub_listing);
  // A changed folder gets its new listing; the snapshot keeps what it saw.
  p.fs->listings["/pub"] = names({"a.txt"});
  ASSERT_TRUE(**loop.start(p.st));
  EXPECT_EQ(shown(*p.st), std::vector<std::string>{"a.txt"});
  // History entry 0 is the snapshot taken at /pub, which still holds its two names.
  EXPECT_EQ(p.st->history().entries()[0].active().entries->size(), 2u);
  EXPECT_EQ(p.notified, 6);
}

}  // namespace
}  // namespace panel_core::state
