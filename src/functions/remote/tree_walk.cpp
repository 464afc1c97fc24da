#include "functions/remote/tree_walk.hpp"

#include <vector>

#include "functions/remote/walk_limits.hpp"

namespace zandrel_functions::remote {

std::string child_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

namespace {

// One folder of the walk: its path and the names of its subfolders still to walk.
struct Frame {
  std::string path;
  std::vector<std::string> folders;
  std::size_t next = 0;
};

}  // namespace

common::TextResult<void> delete_tree(const TreeSteps& steps, const std::string& root) {
  if (root.size() > kMaxPathBytes) return common::err(std::string(kPathTooLong));
  std::vector<Frame> stack;
  std::uint64_t held = 0;  // bytes of folder names waiting in the stack
  // What a failure below the root means: the end of the walk, or an entry left.
  const auto refusal = [&](common::TextResult<void> r) -> common::TextResult<void> {
    if (r || steps.refusal_ends_walk || steps.connection_failed()) return r;
    return {};
  };
  // Lists a folder, removes its files as they are listed and puts it on the stack.
  const auto enter = [&](std::string folder) -> common::TextResult<void> {
    std::vector<std::string> folders;
    EachListed each = [&](std::string_view name, bool is_folder) -> common::TextResult<void> {
      if (folder.size() + 1 + name.size() > kMaxPathBytes) return common::err(std::string(kPathTooLong));
      if (!is_folder) return refusal(steps.remove_file(child_path(folder, name)));
      held += name.size();
      if (held > kMaxHeldNameBytes) return common::err(listing_too_large(kMaxHeldNameBytes));
      folders.emplace_back(name);
      return {};
    };
    if (auto listed = steps.list(folder, each); !listed) return listed;
    // The folder is at depth stack.size() + 1 (the root at 1).
    if (!folders.empty() && stack.size() + 1 >= kMaxTreeDepth) return common::err(std::string(kTreeTooDeep));
    stack.push_back({std::move(folder), std::move(folders), 0});
    return {};
  };
  if (auto r = enter(root); !r) return r;
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next < top.folders.size()) {
      const auto& name = top.folders[top.next++];
      held -= name.size();
      auto child = child_path(top.path, name);
      if (auto r = enter(std::move(child)); !r) return r;
      continue;
    }
    const std::string done = std::move(top.path);
    stack.pop_back();
    const std::string parent = stack.empty() ? std::string() : stack.back().path;
    auto removed = steps.remove_folder(done, parent);
    if (stack.empty()) return removed;
    if (auto r = refusal(std::move(removed)); !r) return r;
  }
  return {};
}

}  // namespace zandrel_functions::remote
