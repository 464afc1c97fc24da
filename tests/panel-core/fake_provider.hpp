#pragma once
// A provider whose listings the test sets, and whose list_dir can be held at a gate the test opens.
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fm-core/rpc.hpp"

namespace panel_core::testing {

namespace asio = boost::asio;
namespace rpc = fm_core::rpc;
using common::Result;
using common::Task;

// Holds every waiter until opened; waiters resume on their own executor.
class Gate {
 public:
  Task<void> wait() {
    if (open_) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    timers_.push_back(timer);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer->async_wait(token);
  }
  void open() {
    open_ = true;
    for (auto& t : timers_) t->cancel();
    timers_.clear();
  }

 private:
  bool open_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

inline std::vector<rpc::RemoteFileEntry> names(std::initializer_list<const char*> list) {
  std::vector<rpc::RemoteFileEntry> out;
  for (auto n : list) out.push_back({n, false, 1, 0, std::nullopt});
  return out;
}

class FakeProvider : public rpc::FileSystemRpc {
 public:
  explicit FakeProvider(std::optional<std::string> display = std::nullopt) : display_(std::move(display)) {}

  // The listing of `path`; a path without one fails with "no such folder: {path}".
  std::map<std::string, Result<std::vector<rpc::RemoteFileEntry>>> listings;
  // A listing of a path with a gate waits until the gate opens; the result is read after the wait.
  std::map<std::string, std::shared_ptr<Gate>> gates;
  std::vector<std::string> listed;
  int left = 0;  // times it was told it left the panel

  std::shared_ptr<Gate> gate(const std::string& path) {
    auto& g = gates[path];
    if (!g) g = std::make_shared<Gate>();
    return g;
  }

  Task<Result<std::vector<rpc::RemoteFileEntry>>> list_dir(std::string path) override {
    listed.push_back(path);
    if (auto it = gates.find(path); it != gates.end()) {
      auto g = it->second;
      co_await g->wait();
    }
    auto it = listings.find(path);
    if (it == listings.end()) co_return common::fail_message("no such folder: " + path);
    co_return it->second;
  }
  Task<Result<void>> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    co_return Result<void>{};
  }
  Task<Result<void>> delete_entries(std::vector<std::string>) override { co_return Result<void>{}; }
  Task<Result<void>> rename_entry(std::string, std::string) override { co_return Result<void>{}; }
  void request_file_download(std::string) override {}
  void trigger_file_upload(std::string, std::string, std::string) override {}
  std::optional<std::string> display_name() const override { return display_; }
  void left_panel() override { ++left; }
  std::string get_icon(const std::string&) const override { return "icons/fake.svg"; }

 private:
  std::optional<std::string> display_;
};

// Records each archive mount and answers a fresh fake provider for it.
struct MountLog {
  struct Call {
    std::string path;
    rpc::FileSystemHandle parent;
    rpc::FileSystemHandle made;
  };
  std::vector<Call> calls;

  auto mounter() {
    return [this](std::string path, rpc::FileSystemHandle parent) -> rpc::FileSystemHandle {
      auto made = std::make_shared<FakeProvider>();
      calls.push_back({std::move(path), std::move(parent), made});
      return made;
    };
  }
};

}  // namespace panel_core::testing
