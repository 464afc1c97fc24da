#pragma once
// The backend interface behind the command queue, and the dispatch that maps each command onto it and
// answers its reply channel.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "panel-server/command.hpp"

namespace panel_server::backend {

using common::TextResult;

// Operations returning a Task complete later, on the main thread; the others return at once. Arguments
// are owned values.
class PanelBackend {
 public:
  virtual ~PanelBackend() = default;

  virtual common::Task<TextResult<void>> go_to_level(PanelSide side, std::uint64_t level) = 0;
  virtual common::Task<TextResult<void>> enter(PanelSide side, std::string name) = 0;
  virtual common::Task<TextResult<void>> go_up(PanelSide side) = 0;
  virtual common::Task<TextResult<void>> go_back(PanelSide side) = 0;
  virtual common::Task<TextResult<void>> go_forward(PanelSide side) = 0;
  virtual common::Task<TextResult<void>> add_tab(PanelSide side) = 0;
  virtual common::Task<TextResult<void>> close_tab(PanelSide side, std::uint32_t id) = 0;
  virtual common::Task<TextResult<void>> switch_tab(PanelSide side, std::uint32_t id) = 0;
  virtual std::vector<ApiDrive> get_drives() = 0;
  virtual common::Task<TextResult<void>> activate_source(PanelSide side, std::string key) = 0;
  virtual common::Task<TextResult<void>> delete_entries(PanelSide side, std::vector<std::string> paths) = 0;
  virtual common::Task<TextResult<void>> mkdir(PanelSide side, std::string name) = 0;
  virtual common::Task<TextResult<void>> rename(PanelSide side, std::string old_path, std::string new_name) = 0;
  virtual common::Task<TextResult<void>> copy(PanelSide src_side, PanelSide dst_side,
                                              std::vector<std::string> paths) = 0;
  virtual common::Task<TextResult<void>> move_entries(PanelSide src_side, PanelSide dst_side,
                                                      std::vector<std::string> paths) = 0;
  virtual ApiPanelState read_state(PanelSide side) = 0;
  virtual std::vector<ApiConnection> get_connections() = 0;
  // Both write the settings file before they answer; a write that fails answers its text.
  virtual common::Task<TextResult<void>> save_connection(ApiConnection connection) = 0;
  virtual common::Task<TextResult<void>> delete_connection(std::string name) = 0;
  virtual common::Task<TextResult<void>> connect_to(PanelSide side, ApiConnection connection) = 0;
  virtual common::Task<TextResult<void>> go_home(PanelSide side) = 0;
  virtual void toggle_favorite(std::string path) = 0;
  virtual common::Task<TextResult<ApiFileContent>> read_file(PanelSide side, std::string path) = 0;
  // `range` is the request's Range value, when it has a visible one.
  virtual common::Task<TextResult<StreamData>> stream_file(PanelSide side, std::string path,
                                                           std::optional<std::string> range) = 0;
  // Given `stamp` (the file as the page read it), the file is written only while it is still that one.
  virtual common::Task<TextResult<ApiSaved>> write_file(PanelSide side, std::string path, std::string content,
                                                        std::optional<std::string> stamp) = 0;
  virtual common::Task<TextResult<void>> upload_file(PanelSide side, std::string path, std::string data) = 0;
  // An upload whose body is still arriving. By default it is gathered on the blocking pool and written as
  // upload_file writes; a body refused on its own (cut, over the limit) writes nothing.
  virtual common::Task<TextResult<void>> upload_body(PanelSide side, std::string path,
                                                     std::shared_ptr<http::UploadBody> body);
};

// Runs one command against the backend and answers its reply. Completes with nothing when the command was
// handled, or with the command itself, untouched, for the kinds it hands back: OpenNative, ListWindows,
// CloseExtraWindows, ShowNetworkGraph, the four terminal kinds, SetViewMode and SetSort. A reply whose
// requester has gone is dropped silently. `backend` must outlive the returned task.
common::Task<std::optional<ApiCmd>> dispatch_core(PanelBackend& backend, ApiCmd cmd);

}  // namespace panel_server::backend
