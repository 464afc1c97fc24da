#pragma once
// Storing a file on a remote server the one way every protocol does it: written whole under a temporary
// name beside the target, then renamed into place. Each protocol gives the few steps it does differently.
#include <functional>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace zandrel_functions::remote {

// How a rename into place ended: done, failed, or refused only because the target is there (the server
// cannot rename over a file).
struct Placing {
  common::TextResult<void> result;
  bool cannot_replace = false;
  // Whether this refusal, rather than the old file's refusal to step aside, is the one to report when both
  // are refused (a server that refuses every rename says most in its first answer).
  bool report_this_refusal = false;
};

struct StoreSteps {
  // Writes the file under `temp` (it may take another free name beside the target in its place). After a
  // failure `may_remain` says whether a temporary can have been made.
  std::function<common::TextResult<void>(std::string& temp, bool& may_remain)> write;
  // Renames the written temporary onto the target.
  std::function<Placing(const std::string& temp, const std::string& target)> place;
  // A plain rename to a free name: the old file stepping aside, and back.
  std::function<common::TextResult<void>(const std::string& from, const std::string& to)> rename;
  // Removes a file this write made; false when that is not done and is worth asking again later.
  std::function<bool(const std::string& path)> remove;
  // Whether the server can no longer be asked now (connection lost, or it went silent).
  std::function<bool()> connection_failed;
};

// Removes a temporary of this write now while the server answers, else records it in `leftovers` for the
// next session to the same account.
void drop_temporary(const StoreSteps& steps, const std::string& temp, std::vector<std::string>& leftovers);

// Writes `target` through a temporary. Where the server cannot rename over a file, the old one steps aside
// and goes only once the new one is in place; a refusal of that rename leaves everything as it was.
common::TextResult<void> store_via_temporary(const StoreSteps& steps, const std::string& target,
                                             std::vector<std::string>& leftovers);

}  // namespace zandrel_functions::remote
