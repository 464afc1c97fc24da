#pragma once
// Temporaries of failed writes that could not be removed then (their connection had failed or was
// stopped). They are kept per account for as long as the program runs, not with the provider that wrote
// them: a panel that leaves the connection drops its provider, and the next session to the same account,
// from whichever panel, removes them.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_functions::remote {

struct Leftovers {
  std::mutex mutex;
  std::vector<std::string> paths;

  void add(std::vector<std::string> more) {
    if (more.empty()) return;
    std::lock_guard lock(mutex);
    for (auto& p : more) paths.push_back(std::move(p));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(paths, {});
  }
  bool empty() {
    std::lock_guard lock(mutex);
    return paths.empty();
  }
};

// The list of the account named `account` (any text that tells accounts apart), made on first use.
std::shared_ptr<Leftovers> leftovers_of(const std::string& account);

}  // namespace zandrel_functions::remote
