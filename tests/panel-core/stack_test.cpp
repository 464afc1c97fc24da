/*
 * Tests the navigation stack and the archive-mount logic in RouterState. A NavigationStack holds
 * frames, each with a provider, mount segments and relative segments, and it always keeps its base
 * frame. RouterState::create seeds that base frame from the base path. check_and_push_archives
 * walks a target path and pushes one frame per archive through the given mounter.
 * resolve_stack_for_path then pops frames that no longer contain the target, and it resets the
 * chain when even the base mount is off the target. The static helpers translate_to_relative and
 * normalize_typed_segments are checked as pure functions over their cases.
 */
#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "panel-core/stack.hpp"
#include "panel-core/state.hpp"

namespace panel_core::stack {
namespace {

using state::RouterState;
using testing::FakeProvider;
using testing::MountLog;
using Segs = std::vector<PathSegment>;

// A fresh stack has only its base frame, and "/" parses to no segments. Pop refuses to remove that
// last frame, and index 1 is already out of range.
TEST(NavigationStack, FramesPushPopAndLookup) {
  auto base = std::make_shared<FakeProvider>();
  auto arc = std::make_shared<FakeProvider>();
  NavigationStack s(base, "/");
  EXPECT_EQ(s.depth(), 1u);
  EXPECT_FALSE(s.pop());
  EXPECT_FALSE(s.get_frame(1));
  EXPECT_TRUE(s.active_frame().mount_segs.empty());

  // Backslashes count as separators here, so "C:\\data\\x.zip" yields the same segments as
  // "C:/data/x.zip".
  s.push(arc, "C:\\data\\x.zip");
  // This acts on the active frame only; frame 0 keeps its empty relative segments, as the checks
  // below show.
  s.set_relative_segments({{"in", "/in"}});
  EXPECT_EQ(s.depth(), 2u);
  EXPECT_EQ(s.active_frame().mount_segs, parse_path_to_segments("C:/data/x.zip"));
  EXPECT_EQ(s.get_frame(0)->provider, base);
  EXPECT_TRUE(s.get_frame(0)->relative_segments.empty());
  // A lookup at the largest uint64 index returns empty instead of wrapping or overflowing.
  EXPECT_FALSE(s.get_frame(std::numeric_limits<std::uint64_t>::max()));

  // Pop hands back the removed frame whole, with its provider and relative segments, and the base
  // frame becomes active again.
  auto top = s.pop();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->provider, arc);
  EXPECT_EQ(top->relative_segments, (Segs{{"in", "/in"}}));
  EXPECT_EQ(s.depth(), 1u);
  EXPECT_EQ(s.active_frame().provider, base);
}

TEST(NavigationStack, TranslateToRelative) {
  const auto mount = parse_path_to_segments("/pub/a.zip");
  struct Case {
    const char* path;
    const char* want;
  };
  // A path under the mount loses the mount prefix ("/pub/a.zip/in/x" becomes "/in/x"), and the
  // mount itself becomes "/". Paths off the mount, paths shorter than it, or paths that only share
  // text with it ("a.zipx") come back unchanged, except that backslashes turn into slashes.
  const Case cases[] = {
      {"/pub/a.zip/in/x", "/in/x"}, {"/pub/a.zip", "/"}, {"\\pub\\a.zip\\in", "/in"},
      {"/other/x", "/other/x"},     {"/pub", "/pub"},    {"/pub/a.zipx/y", "/pub/a.zipx/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(RouterState::translate_to_relative(c.path, mount), c.want) << c.path;
  // With no mount segments the path is only normalised, so "C:\\x" becomes "C:/x".
  EXPECT_EQ(RouterState::translate_to_relative("/x/y", {}), "/x/y");
  EXPECT_EQ(RouterState::translate_to_relative("C:\\x", {}), "C:/x");
}

TEST(NavigationStack, CheckAndPushArchivesMountsEachArchiveOnTheTarget) {
  auto base = std::make_shared<FakeProvider>();
  auto st = RouterState::create(base, base, "/");
  MountLog log;
  // The target crosses two archives. Each is mounted on the provider of the frame below it, with a
  // path relative to that frame: "C:/data/x.zip" on base, then "/in/y.tar" on the zip's provider.
  st->check_and_push_archives(parse_path_to_segments("C:\\data\\x.zip\\in\\y.tar\\z"), log.mounter());
  ASSERT_EQ(st->stack().depth(), 3u);
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0].path, "C:/data/x.zip");
  EXPECT_EQ(log.calls[0].parent, base);
  EXPECT_EQ(log.calls[1].path, "/in/y.tar");
  EXPECT_EQ(log.calls[1].parent, log.calls[0].made);
  EXPECT_EQ(st->stack().get_frame(1)->mount_segs, parse_path_to_segments("C:/data/x.zip"));
  EXPECT_EQ(st->stack().get_frame(1)->provider, log.calls[0].made);
  EXPECT_EQ(st->stack().get_frame(2)->mount_segs, parse_path_to_segments("C:/data/x.zip/in/y.tar"));
  EXPECT_EQ(st->stack().get_frame(2)->provider, log.calls[1].made);
  // Nothing is listed and the chain is untouched.
  EXPECT_TRUE(base->listed.empty());
  EXPECT_EQ(st->nav_path().size(), 1u);

  // Segments at or below the active mount are not examined again.
  MountLog again;
  // The active mount is now .../y.tar, so only w.tgz is mounted, given as "/w.tgz" relative to the
  // tar's frame.
  st->check_and_push_archives(parse_path_to_segments("C:/data/x.zip/in/y.tar/w.tgz"), again.mounter());
  ASSERT_EQ(again.calls.size(), 1u);
  EXPECT_EQ(again.calls[0].path, "/w.tgz");
  EXPECT_EQ(again.calls[0].parent, log.calls[1].made);
  EXPECT_EQ(st->stack().depth(), 4u);

  // A target shorter than the active mount pushes nothing and does not fail.
  MountLog none;
  st->check_and_push_archives(parse_path_to_segments("/a.zip"), none.mounter());
  EXPECT_TRUE(none.calls.empty());
}

TEST(NavigationStack, ResolveStackDropsMountsOffTheTarget) {
  auto base = std::make_shared<FakeProvider>("host");
  auto st = RouterState::create(base, base, "/");
  MountLog log;
  // This builds three frames: the base at "/", then a.zip, then b.tar.
  st->check_and_push_archives(parse_path_to_segments("/pub/a.zip/in/b.tar"), log.mounter());
  ASSERT_EQ(st->stack().depth(), 3u);
  st->nav_path().push(nav::PathLevel("pub", "/pub", base));

  // A target beneath b.tar keeps all three frames. A target inside a.zip but off b.tar pops b.tar,
  // and a target off both pops back to the base.
  st->resolve_stack_for_path(parse_path_to_segments("/pub/a.zip/in/b.tar/x"));
  EXPECT_EQ(st->stack().depth(), 3u);
  st->resolve_stack_for_path(parse_path_to_segments("/pub/a.zip/other"));
  EXPECT_EQ(st->stack().depth(), 2u);
  // A base frame at "/" holds every target: no reset, the chain stays.
  st->resolve_stack_for_path(parse_path_to_segments("/elsewhere"));
  EXPECT_EQ(st->stack().depth(), 1u);
  EXPECT_EQ(st->nav_path().size(), 2u);
}

TEST(NavigationStack, ResolveStackResetsWhenTheBaseMountIsOffTheTarget) {
  auto base = std::make_shared<FakeProvider>("host");
  // The base frame is mounted at "/srv/data" rather than "/", so targets outside that folder fall
  // off the base mount.
  auto st = RouterState::create(base, base, "/srv/data");
  EXPECT_EQ(st->stack().active_frame().mount_segs, parse_path_to_segments("/srv/data"));
  st->nav_path().push(nav::PathLevel("x", "/x", base));

  st->resolve_stack_for_path(parse_path_to_segments("/srv/data/sub"));
  EXPECT_EQ(st->nav_path().size(), 2u);

  // When the target is off the base mount, the chain goes back to a single root level named after
  // the base provider. The base frame's mount is cleared to "/", which has no segments.
  st->resolve_stack_for_path(parse_path_to_segments("/other"));
  EXPECT_EQ(st->nav_path().size(), 1u);
  EXPECT_EQ(st->nav_path().active().name, "host");
  EXPECT_TRUE(st->stack().active_frame().mount_segs.empty());
  EXPECT_EQ(st->stack().depth(), 1u);
}

TEST(NavigationStack, NormalizeTypedSegments) {
  auto names = [](const Segs& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.name);
    return out;
  };
  auto segs = [](std::initializer_list<const char*> list) {
    Segs out;
    for (auto n : list) out.push_back({n, std::string("p-") + n});
    return out;
  };
  struct Case {
    Segs in;
    std::vector<std::string> want;
  };
  // A first segment made of one letter and a colon is a drive and gets upper-cased. "." is
  // dropped, and ".." removes the previous kept segment or is dropped at the start. A drive-like
  // segment after other names stays as typed, but "a", "..", "z:" makes "z:" first again, so it
  // becomes "Z:". "1:", "cd:" and "..." are plain names.
  const std::vector<Case> cases = {
      {segs({"c:", "Users", ".", "me", "..", "x"}), {"C:", "Users", "x"}},
      {segs({"..", ".."}), {}},
      {segs({"data", "d:"}), {"data", "d:"}},
      {segs({"a", "..", "z:", "b"}), {"Z:", "b"}},
      {segs({"1:", "x"}), {"1:", "x"}},
      {segs({"cd:"}), {"cd:"}},
      {segs({"...", "x"}), {"...", "x"}},
      {segs({}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(RouterState::normalize_typed_segments(c.in)), c.want);
  // An upper-cased drive keeps its path as it was.
  auto out = RouterState::normalize_typed_segments(segs({"c:"}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].path, "p-c:");
}

}  // namespace
}  // namespace panel_core::stack
