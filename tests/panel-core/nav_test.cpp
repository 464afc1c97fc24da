/*
 * Tests NavPath, the stack of levels a panel walks down from a root level that can never be
 * popped. It also tests build_levels, which turns parsed segments into levels and mounts each
 * archive over the provider that holds it. chain builds a NavPath from plain names. expect_levels
 * checks each built level's name, path and provider, and checks that it starts unlisted and
 * unselected.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fake_provider.hpp"
#include "panel-core/nav.hpp"
#include "virtualfs/archive/archive_rpc.hpp"

namespace panel_core::nav {
namespace {

using testing::FakeProvider;
using testing::MountLog;

std::vector<std::string> level_names(const NavPath& p) {
  std::vector<std::string> out;
  for (const auto& l : p.levels()) out.push_back(l.name);
  return out;
}

// Each level's path is the running join: names {"a", "b"} give "/a" and then "/a/b".
NavPath chain(const FileSystemHandle& p, std::initializer_list<const char*> names) {
  NavPath out(root_level(p));
  std::string path;
  for (auto n : names) {
    path += "/";
    path += n;
    out.push(PathLevel(n, path, p));
  }
  return out;
}

TEST(NavPath, PopStopsAtTheRoot) {
  auto p = std::make_shared<FakeProvider>("host");
  auto c = chain(p, {"a"});
  EXPECT_TRUE(c.pop());
  // The root cannot be popped, so the path keeps its single root level.
  EXPECT_FALSE(c.pop());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.active().name, "host");
  EXPECT_EQ(c.active().path, "/");
}

TEST(NavPath, TruncateToKeepsUpToTheIndex) {
  // The index is a uint64 because it can come straight from a request; any index past the last
  // level keeps every level.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t index;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {""}},
      {1, {"", "a"}},
      {2, {"", "a", "b"}},
      {5, {"", "a", "b"}},
      // Straight from a request body: the top of the range must not wrap into an empty chain.
      {kMax, {"", "a", "b"}},
      {kMax - 1, {"", "a", "b"}},
  };
  auto p = std::make_shared<FakeProvider>();
  for (const auto& c : cases) {
    auto nav = chain(p, {"a", "b"});
    nav.truncate_to(c.index);
    EXPECT_EQ(level_names(nav), c.want) << c.index;
  }
}

// absolute_path joins the names after the root with "/", leaving out the root's display name
// "host".
TEST(NavPath, AbsolutePathLeavesOutTheRootName) {
  auto p = std::make_shared<FakeProvider>("host");
  EXPECT_EQ(chain(p, {}).absolute_path(), "/");
  EXPECT_EQ(chain(p, {"C:", "Users"}).absolute_path(), "/C:/Users");
  EXPECT_EQ(chain(p, {"pub", "a.zip", "in"}).absolute_path(), "/pub/a.zip/in");
}

// With no levels given, from_levels builds a single unlisted, unselected root at "/", named by the
// provider's display name, or empty when the provider has none.
TEST(NavPath, FromLevels) {
  auto named = std::make_shared<FakeProvider>("host");
  auto unnamed = std::make_shared<FakeProvider>();

  auto a = NavPath::from_levels({}, named);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a.active().name, "host");
  EXPECT_EQ(a.active().path, "/");
  EXPECT_EQ(a.active().provider, named);
  EXPECT_TRUE(a.active().entries->empty());
  EXPECT_FALSE(a.active().selected);

  EXPECT_EQ(NavPath::from_levels({}, unnamed).active().name, "");

  // Given levels are kept unchanged; the provider is not used then.
  std::vector<PathLevel> levels{PathLevel("r", "/", unnamed), PathLevel("x", "/x", unnamed)};
  auto b = NavPath::from_levels(levels, named);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.levels()[0].name, "r");
  EXPECT_EQ(b.active().path, "/x");
  EXPECT_EQ(b.active().provider, unnamed);
  // The ids are copied as well, so a level keeps its identity through from_levels.
  EXPECT_EQ(b.active().id(), levels[1].id());
}

// Copies share the listing pointers; giving one copy a new listing swaps only its own pointer, and
// the shared vector is const, so the other copy still sees "one".
TEST(NavPath, CopiesShareListingsButNewListingsDoNotReachOldCopies) {
  auto p = std::make_shared<FakeProvider>();
  auto live = chain(p, {"a"});
  live.active_mut().entries = std::make_shared<const std::vector<RemoteFileEntry>>(testing::names({"one"}));
  const NavPath snapshot = live;
  EXPECT_EQ(snapshot.active().entries, live.active().entries);
  live.active_mut().entries = std::make_shared<const std::vector<RemoteFileEntry>>(testing::names({"two"}));
  ASSERT_EQ(snapshot.active().entries->size(), 1u);
  EXPECT_EQ(snapshot.active().entries->front().name, "one");
}

struct Want {
  std::string name;
  std::string path;
  int provider;  // 0 = the given provider, n = the n-th archive mounted
};

void expect_levels(const std::vector<PathLevel>& got, const std::vector<Want>& want, const FileSystemHandle& base,
                   const MountLog& log) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].path, want[i].path) << i;
    // Provider number n is checked against the provider made by the n-th mount, log.calls[n-1].
    const auto& expected = want[i].provider == 0 ? base : log.calls.at(want[i].provider - 1).made;
    EXPECT_EQ(got[i].provider, expected) << i;
    EXPECT_TRUE(got[i].entries->empty());
    EXPECT_FALSE(got[i].selected);
  }
}

// Inside each archive paths start again at "/": b.tar.gz is mounted as "/in/b.tar.gz" over a.zip's
// provider, and each archive's own level has path "/".
TEST(BuildLevels, MountsEachArchiveOverTheProviderThatHoldsIt) {
  auto base = std::make_shared<FakeProvider>("host");
  MountLog log;
  auto levels = build_levels(parse_path_to_segments("/pub/a.zip/in/b.tar.gz/x"), base, log.mounter());
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0].path, "/pub/a.zip");
  EXPECT_EQ(log.calls[0].parent, base);
  EXPECT_EQ(log.calls[1].path, "/in/b.tar.gz");
  EXPECT_EQ(log.calls[1].parent, log.calls[0].made);
  expect_levels(
      levels,
      {{"host", "/", 0}, {"pub", "/pub", 0}, {"a.zip", "/", 1}, {"in", "/in", 1}, {"b.tar.gz", "/", 2}, {"x", "/x", 2}},
      base, log);
}

TEST(BuildLevels, DrivePathsAndEdgeShapes) {
  auto base = std::make_shared<FakeProvider>();
  {
    MountLog log;
    auto levels = build_levels(parse_path_to_segments("C:\\data\\x.zip\\y"), base, log.mounter());
    ASSERT_EQ(log.calls.size(), 1u);
    // The mount path is joined with "/" even though the input used backslashes.
    EXPECT_EQ(log.calls[0].path, "C:/data/x.zip");
    expect_levels(levels, {{"", "/", 0}, {"C:", "C:/", 0}, {"data", "C:/data", 0}, {"x.zip", "/", 1}, {"y", "/y", 1}},
                  base, log);
  }
  {
    MountLog log;
    // Empty segments give only the root level and no mounts.
    expect_levels(build_levels({}, base, log.mounter()), {{"", "/", 0}}, base, log);
    EXPECT_TRUE(log.calls.empty());
  }
  {
    // An archive directly inside an archive: mounted at the first one's root.
    MountLog log;
    auto levels = build_levels(parse_path_to_segments("/a.zip/b.tar"), base, log.mounter());
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].path, "/b.tar");
    EXPECT_EQ(log.calls[1].parent, log.calls[0].made);
    expect_levels(levels, {{"", "/", 0}, {"a.zip", "/", 1}, {"b.tar", "/", 2}}, base, log);
  }
  {
    // Folders named like archives are folders; the archive below them is mounted where it lies.
    MountLog log;
    auto levels =
        build_levels(parse_path_to_segments("/x.zip/y.tgz/a.tar/in"), base, log.mounter(), {true, true, false, false});
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].path, "/x.zip/y.tgz/a.tar");
    expect_levels(
        levels,
        {{"", "/", 0}, {"x.zip", "/x.zip", 0}, {"y.tgz", "/x.zip/y.tgz", 0}, {"a.tar", "/", 1}, {"in", "/in", 1}}, base,
        log);
  }
}

// Without a mounter, build_levels mounts archives with ArchiveFileSystemRpc; level 2, for a.zip,
// is that archive's root "/".
TEST(BuildLevels, DefaultMountIsTheArchiveProvider) {
  auto base = std::make_shared<FakeProvider>();
  auto levels = build_levels(parse_path_to_segments("/pub/a.zip"), base);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_NE(dynamic_cast<virtualfs::archive_rpc::ArchiveFileSystemRpc*>(levels[2].provider.get()), nullptr);
  EXPECT_EQ(levels[2].path, "/");
}

}  // namespace
}  // namespace panel_core::nav
