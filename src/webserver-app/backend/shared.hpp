#pragma once
// What the files of ConsoleBackend share: ok replies, failure reports and a panel path's provider target.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/request_path.hpp"
#include "webserver-app/console_backend.hpp"

namespace varnolt_webserver::detail {

inline TextResult<void> ok() { return {}; }

// Acknowledged operations answer before they run, so their failures reach the browser as events.
void report(PanelSide side, std::string_view operation, std::string_view path, const common::AppError& error,
            const std::vector<std::string>& paths = {});

// Lists the panel again; a failed listing is reported against the level that was listed.
common::Task<bool> list_or_report(std::shared_ptr<RouterState> p, PanelSide side);

// How the panel's file system reads a request's paths: this disk's, or a server's (common/request_path.hpp).
common::path::Reading reading_of(const RouterState& panel);
// Every path a request names is read here, once, the same for every route; a refusal's text otherwise.
TextResult<common::path::RequestPath> read_path(const RouterState& panel, std::string_view request_path);
// The provider form of a path read so (to_provider_path).
std::string provider_path(const RouterState& panel, const common::path::RequestPath& path);

// The panel's active provider and the provider form of a request's path, taken at one moment.
struct Target {
  fm_core::rpc::FileSystemHandle provider;
  std::string path;
};
// `written`: the path names a file to write, whose last name must be one a new entry may take.
TextResult<Target> target_of(const RouterState& panel, std::string_view request_path, bool written = false);

// Whether `path` of `provider` is a folder, asked on the pool (no for a provider that cannot tell): a
// folder whose name reads as an archive's is entered as a folder.
common::Task<bool> is_folder(fm_core::rpc::FileSystemHandle provider, std::string path);
// For each segment of a path of `provider` whose name reads as an archive's, whether it is a folder there,
// up to the first that is not (what follows lies inside that archive).
common::Task<std::vector<bool>> folders_named_as_archives(fm_core::rpc::FileSystemHandle provider,
                                                          std::vector<fm_core::rpc::PathSegment> segments);

inline constexpr const char* kUploadCut = "the upload body did not arrive whole";

// Writes an upload's body into a provider that writes from a stream, as the body arrives; nothing when the
// provider cannot. Answers once the whole body was read.
common::Task<std::optional<common::Result<void>>> upload_streamed(fm_core::rpc::FileSystemHandle provider,
                                                                  std::string path,
                                                                  std::shared_ptr<panel_server::http::UploadBody> body);

}  // namespace varnolt_webserver::detail
