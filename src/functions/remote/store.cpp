#include "functions/remote/store.hpp"

#include "functions/remote/writes.hpp"

namespace zandrel_functions::remote {

void drop_temporary(const StoreSteps& steps, const std::string& temp, std::vector<std::string>& leftovers) {
  // Removing a name that is already gone harms nothing, so a doubt is recorded rather than forgotten.
  if (steps.connection_failed() || !steps.remove(temp) || steps.connection_failed()) leftovers.push_back(temp);
}

common::TextResult<void> store_via_temporary(const StoreSteps& steps, const std::string& target,
                                             std::vector<std::string>& leftovers) {
  std::string temp = temporary_beside(target);
  bool may_remain = true;
  if (auto written = steps.write(temp, may_remain); !written) {
    if (may_remain) drop_temporary(steps, temp, leftovers);
    return written;
  }
  auto placed = steps.place(temp, target);
  if (placed.result) return placed.result;
  if (!placed.cannot_replace || steps.connection_failed()) {
    drop_temporary(steps, temp, leftovers);
    return placed.result;
  }
  const auto aside = temporary_beside(target);
  if (auto stepped = steps.rename(target, aside); !stepped) {
    drop_temporary(steps, temp, leftovers);
    return placed.report_this_refusal ? placed.result : stepped;
  }
  if (auto in = steps.rename(temp, target); !in) {
    if (!steps.connection_failed()) (void)steps.rename(aside, target);
    drop_temporary(steps, temp, leftovers);
    return in;
  }
  drop_temporary(steps, aside, leftovers);
  return {};
}

}  // namespace zandrel_functions::remote
