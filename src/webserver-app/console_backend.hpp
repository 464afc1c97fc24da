#pragma once
// The console implementation of the panel backend: owns the two panels and the settings, and carries out
// every panel command on the main thread.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client-config/config.hpp"
#include "panel-core/state.hpp"
#include "panel-server/backend.hpp"
#include "virtualfs/remote_registry.hpp"

namespace varnolt_webserver {

using common::TextResult;
using panel_core::state::RouterState;
using panel_server::ApiConnection;
using panel_server::ApiDrive;
using panel_server::ApiFileContent;
using panel_server::ApiPanelState;
using panel_server::ApiSaved;
using panel_server::PanelSide;

inline constexpr std::uint64_t kTextLimit = 2'097'152;
inline constexpr std::uint64_t kStreamLimit = 104'857'600;
inline constexpr const char* kConnectionsKey = "ui.ftp_connections";

// A new panel: one local-disk provider as base and root, at "/".
std::shared_ptr<RouterState> make_panel(const client_config::AppConfig& config);

// The panel as the API shows it.
ApiPanelState read_state(const RouterState& panel);

// The provider path for a path a request names, read as the panel's file system reads it
// (common/request_path.hpp). Where the active level's provider path differs from its absolute path (an
// archive level), what lies in the panel's folder maps onto the level's path ("{absolute}/rest" becomes
// "{level path}/rest"); any other path takes the reader's provider form. A refusal's text when the path
// names no place there.
common::TextResult<std::string> to_provider_path(const RouterState& panel, std::string_view request_path);

class ConsoleBackend final : public panel_server::backend::PanelBackend {
 public:
  // `limits`: how long the remote providers it makes wait for their servers.
  ConsoleBackend(std::shared_ptr<RouterState> left, std::shared_ptr<RouterState> right, client_config::AppConfig config,
                 virtualfs::RemoteLimits limits = {});

  common::Task<TextResult<void>> go_to_level(PanelSide side, std::uint64_t level) override;
  common::Task<TextResult<void>> enter(PanelSide side, std::string name) override;
  common::Task<TextResult<void>> go_up(PanelSide side) override;
  common::Task<TextResult<void>> go_back(PanelSide side) override;
  common::Task<TextResult<void>> go_forward(PanelSide side) override;
  common::Task<TextResult<void>> add_tab(PanelSide side) override;
  common::Task<TextResult<void>> close_tab(PanelSide side, std::uint32_t id) override;
  common::Task<TextResult<void>> switch_tab(PanelSide side, std::uint32_t id) override;
  std::vector<ApiDrive> get_drives() override;
  common::Task<TextResult<void>> activate_source(PanelSide side, std::string key) override;
  common::Task<TextResult<void>> delete_entries(PanelSide side, std::vector<std::string> paths) override;
  common::Task<TextResult<void>> mkdir(PanelSide side, std::string name) override;
  common::Task<TextResult<void>> rename(PanelSide side, std::string old_path, std::string new_name) override;
  common::Task<TextResult<void>> copy(PanelSide src_side, PanelSide dst_side, std::vector<std::string> paths) override;
  common::Task<TextResult<void>> move_entries(PanelSide src_side, PanelSide dst_side,
                                              std::vector<std::string> paths) override;
  ApiPanelState read_state(PanelSide side) override;
  std::vector<ApiConnection> get_connections() override;
  common::Task<TextResult<void>> save_connection(ApiConnection connection) override;
  common::Task<TextResult<void>> delete_connection(std::string name) override;
  common::Task<TextResult<void>> connect_to(PanelSide side, ApiConnection connection) override;
  common::Task<TextResult<void>> go_home(PanelSide side) override;
  void toggle_favorite(std::string path) override;
  common::Task<TextResult<ApiFileContent>> read_file(PanelSide side, std::string path) override;
  common::Task<TextResult<panel_server::StreamData>> stream_file(PanelSide side, std::string path,
                                                                 std::optional<std::string> range) override;
  common::Task<TextResult<ApiSaved>> write_file(PanelSide side, std::string path, std::string content,
                                                std::optional<std::string> stamp) override;
  common::Task<TextResult<void>> upload_file(PanelSide side, std::string path, std::string data) override;
  common::Task<TextResult<void>> upload_body(PanelSide side, std::string path,
                                             std::shared_ptr<panel_server::http::UploadBody> body) override;

  const std::shared_ptr<RouterState>& panel(PanelSide side) const { return panels_[panel_server::side_index(side)]; }

 private:
  common::Task<TextResult<void>> connect_provider(PanelSide side, ApiConnection connection);
  // Names on standard error each stored connection that does not read (it stays in the file as it is).
  void report_stored_connections() const;
  common::Task<TextResult<void>> open_local_path(PanelSide side, std::string path);
  common::Task<void> transfer(PanelSide src_side, PanelSide dst_side, std::vector<std::string> paths, bool move);

  std::array<std::shared_ptr<RouterState>, 2> panels_;
  client_config::AppConfig config_;
  virtualfs::RemoteLimits limits_;
};

}  // namespace varnolt_webserver
