/*
 * Checks how rpc::default_path_segments splits a path into pairs of a segment name and the full
 * path up to it. Also checks that a FileSystemRpc overriding only a few methods answers every
 * optional operation with a "Not implemented" error and every optional query with false or an
 * empty value. The second test drives the coroutine methods through common::runtime::run_sync,
 * collecting each error text inside one task before comparing them.
 */
#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "fm-core/rpc.hpp"

namespace rpc = fm_core::rpc;

TEST(PathSegments, DefaultRule) {
  using S = std::vector<rpc::PathSegment>;
  // Empty, slash-only and backslash-only paths give no segments, and empty pieces between doubled
  // separators are dropped. A leading drive letter is rebuilt as "C:/" whether it is written with
  // backslashes or after a leading slash. A colon later in a name stays part of that name.
  struct Case {
    std::string path;
    S want;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"\\", {}},
      {"/home//user/", {{"home", "/home"}, {"user", "/home/user"}}},
      {"C:\\Users\\me", {{"C:", "C:/"}, {"Users", "C:/Users"}, {"me", "C:/Users/me"}}},
      {"/C:/Users/me", {{"C:", "C:/"}, {"Users", "C:/Users"}, {"me", "C:/Users/me"}}},
      {"C:", {{"C:", "C:/"}}},
      {"/pub/a:b", {{"pub", "/pub"}, {"a:b", "/pub/a:b"}}},
      {"/pub/x:", {{"pub", "/pub"}, {"x:", "/pub/x:"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::default_path_segments(c.path), c.want) << c.path;
}

namespace {
// Gives trivial answers for listing, creating, deleting, renaming, download, upload and icons.
// Every other method is left to the base class, so its default is what the test sees.
struct Minimal : rpc::FileSystemRpc {
  common::Task<common::Result<std::vector<rpc::RemoteFileEntry>>> list_dir(std::string) override {
    co_return std::vector<rpc::RemoteFileEntry>{};
  }
  common::Task<common::Result<void>> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    co_return common::Result<void>{};
  }
  common::Task<common::Result<void>> delete_entries(std::vector<std::string>) override {
    co_return common::Result<void>{};
  }
  common::Task<common::Result<void>> rename_entry(std::string, std::string) override {
    co_return common::Result<void>{};
  }
  void request_file_download(std::string) override {}
  void trigger_file_upload(std::string, std::string, std::string) override {}
  std::string get_icon(const std::string&) const override { return "icons/x.svg"; }
};
}  // namespace

TEST(FileSystemRpc, OptionalOperationsDefaultToNotImplementedOrNone) {
  Minimal m;
  // All seven optional calls run inside one coroutine, so a single run_sync drives them in order
  // and returns their error texts together.
  auto texts = common::runtime::run_sync([&]() -> common::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto duplicated = co_await m.duplicate_entry("a", "b");
    out.push_back(duplicated.error().display());
    auto permissions = co_await m.get_permissions("a");
    out.push_back(permissions.error().display());
    auto set = co_await m.set_permissions("a", 0644);
    out.push_back(set.error().display());
    auto read = co_await m.read_file("a", nullptr);
    out.push_back(read.error().display());
    auto written = co_await m.write_file("a", "x", std::nullopt, nullptr);
    out.push_back(written.error().display());
    auto extracted = co_await m.extract_archive("a");
    out.push_back(extracted.error().display());
    auto compressed = co_await m.compress_to_archive("a", "b");
    out.push_back(compressed.error().display());
    co_return out;
  }());
  for (const auto& t : texts) EXPECT_EQ(t, "Not implemented");
  // The kind flags default to false and the optional lookups to empty, and contextual bool
  // conversion lets one expression test each group.
  EXPECT_FALSE(m.is_root_fs() || m.is_local() || m.is_aux_fs());
  EXPECT_FALSE(m.connection_id() || m.display_name() || m.get_last_selected("/") || m.get_ssh_connection_command("/"));
}
