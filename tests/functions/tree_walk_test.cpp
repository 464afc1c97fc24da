#include "functions/remote/tree_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "functions/remote/walk_limits.hpp"

namespace zandrel_functions::remote {
namespace {

// A server's tree in memory: folders by path, each with its files and subfolders; `refused` names entries
// the server will not remove, `cut_at` the request after which the connection is gone.
struct FakeServer {
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> folders;  // files, subfolders
  std::set<std::string> refused;
  std::vector<std::string> removed;
  int requests = 0;
  int cut_at = -1;
  bool gone() const { return cut_at >= 0 && requests > cut_at; }

  TreeSteps steps() {
    TreeSteps s;
    s.list = [this](const std::string& folder, const EachListed& each) -> common::TextResult<void> {
      if (++requests, gone()) return common::err(std::string("connection lost"));
      auto it = folders.find(folder);
      if (it == folders.end()) return {};
      const auto [files, subfolders] = it->second;
      for (const auto& f : files)
        if (auto r = each(f, false); !r) return r;
      for (const auto& d : subfolders)
        if (auto r = each(d, true); !r) return r;
      return {};
    };
    s.remove_file = [this](const std::string& p) { return remove(p); };
    s.remove_folder = [this](const std::string& p, const std::string&) -> common::TextResult<void> {
      auto it = folders.find(p);
      if (it != folders.end() && (!it->second.first.empty() || !it->second.second.empty()))
        return common::err("not empty: " + p);
      return remove(p);
    };
    s.connection_failed = [this] { return gone(); };
    return s;
  }

  common::TextResult<void> remove(const std::string& p) {
    if (++requests, gone()) return common::err(std::string("connection lost"));
    if (refused.contains(p)) return common::err("refused: " + p);
    removed.push_back(p);
    const auto slash = p.rfind('/');
    auto& parent = folders[slash == 0 ? "/" : p.substr(0, slash)];
    parent.first.erase(p.substr(slash + 1));
    parent.second.erase(p.substr(slash + 1));
    folders.erase(p);
    return {};
  }
};

FakeServer sample() {
  FakeServer s;
  s.folders["/"] = {{}, {"t"}};
  s.folders["/t"] = {{"a", "b"}, {"x", "y"}};
  s.folders["/t/x"] = {{"c"}, {}};
  s.folders["/t/y"] = {{"d"}, {"z"}};
  s.folders["/t/y/z"] = {{}, {}};
  return s;
}

TEST(TreeWalk, RemovesFilesBeforeTheirFolderAndEndsOrGoesOnAtARefusal) {
  auto whole = sample();
  ASSERT_TRUE(delete_tree(whole.steps(), "/t"));
  EXPECT_EQ(whole.removed.back(), "/t");
  EXPECT_EQ(whole.removed.size(), 8u);
  for (std::size_t i = 0; i < whole.removed.size(); ++i)
    for (std::size_t j = i + 1; j < whole.removed.size(); ++j)
      EXPECT_FALSE(whole.removed[j].starts_with(whole.removed[i] + "/")) << whole.removed[i] << " before its entries";

  // A file the server keeps: the walk ends with its refusal, or leaves it, removes the rest and fails with
  // the root's own removal.
  for (const bool ends : {true, false}) {
    auto kept = sample();
    kept.refused = {"/t/x/c"};
    auto steps = kept.steps();
    steps.refusal_ends_walk = ends;
    auto r = delete_tree(steps, "/t");
    ASSERT_FALSE(r) << ends;
    EXPECT_EQ(r.error(), ends ? "refused: /t/x/c" : "not empty: /t") << ends;
    EXPECT_EQ(kept.folders.contains("/t/y"), ends) << ends;
    EXPECT_EQ(kept.folders["/t"].first, std::set<std::string>{}) << ends;
    EXPECT_EQ(kept.folders["/t/x"].first, std::set<std::string>{"c"}) << ends;
  }

  // A connection lost ends the walk at once with its own failure.
  for (int cut = 0; cut < 12; ++cut) {
    auto lost = sample();
    lost.cut_at = cut;
    auto cut_short = delete_tree(lost.steps(), "/t");
    ASSERT_FALSE(cut_short) << cut;
    EXPECT_EQ(cut_short.error(), "connection lost") << cut;
    EXPECT_EQ(lost.requests, cut + 1) << cut;  // the failed request is the last one
  }
}

TEST(TreeWalk, StopsAtTheDepthAndPathBounds) {
  // A chain of folders `depth` levels deep (the root the first), each named `name`; 0: no bottom.
  struct Case {
    std::size_t depth;
    std::size_t name_bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kMaxTreeDepth, 1, ""},
      {kMaxTreeDepth + 1, 1, kTreeTooDeep},
      {0, 1, kTreeTooDeep},
      {0, 200, kPathTooLong},
  };
  for (const auto& c : cases) {
    const std::string name(c.name_bytes, 'd');
    TreeSteps steps;
    steps.list = [&](const std::string& folder, const EachListed& each) -> common::TextResult<void> {
      const auto level = static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/'));
      if (c.depth == 0 || level < c.depth) return each(name, true);
      return {};
    };
    steps.remove_file = [](const std::string&) -> common::TextResult<void> { return {}; };
    steps.remove_folder = [](const std::string&, const std::string&) -> common::TextResult<void> { return {}; };
    steps.connection_failed = [] { return false; };
    auto r = delete_tree(steps, "/" + name);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.depth << " " << c.name_bytes;
  }
}

}  // namespace
}  // namespace zandrel_functions::remote
