#include <chrono>
#include <memory>

#include "common/blocking.hpp"
#include "webserver-app/backend/shared.hpp"

namespace varnolt_webserver::detail {

namespace local = virtualfs::local_rpc;

common::Task<void> transfer_on_disk(PanelSide dst_side, std::vector<std::string> shown,
                                    std::vector<local::BatchItem> items, bool move) {
  const std::string_view operation = move ? "move" : "copy";
  auto all = std::make_shared<const std::vector<local::BatchItem>>(std::move(items));
  // Held for the whole batch: the target folder is opened once, whatever its name is given to meanwhile.
  auto folders = std::make_shared<local::BatchFolders>();
  std::size_t next = 0;
  while (next < all->size()) {
    // A slice of about 50 ms per trip: failures are reported as the work goes on, not only at its end.
    auto step = [all, next, move, folders] {
      return local::transfer_items(*all, next, move, std::chrono::milliseconds(50), *folders);
    };
    auto done =
        co_await common::run_blocking(std::move(step), common::blocking_failure::message, common::runtime::disk_step());
    if (!done) {
      // The pool could not run the step: every item not yet done is reported with its error.
      for (; next < all->size(); ++next) report(dst_side, operation, shown[next], done.error());
      break;
    }
    for (const auto& f : done->failed) report(dst_side, operation, shown[f.index], f.error);
    next = done->next;
  }
}

}  // namespace varnolt_webserver::detail
