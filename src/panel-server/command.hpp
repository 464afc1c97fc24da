#pragma once
// The command record: one message per request that needs the backend, carried from an HTTP worker to
// the main thread over the bounded command queue, with a one-shot channel for its answer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "panel-server/bodies.hpp"
#include "panel-server/body_source.hpp"
#include "panel-server/records.hpp"
#include "panel-server/saved_connection.hpp"
#include "panel-server/upload_body.hpp"

namespace panel_server {

// What comes back: the reply value, or a failure text.
using common::TextResult;

// The sending end of one command's reply; dropping it unanswered closes the channel.
template <class T>
using Reply = common::channel::OneshotSender<TextResult<T>>;
template <class T>
using ReplyReceiver = common::channel::OneshotReceiver<TextResult<T>>;

template <class T>
std::pair<Reply<T>, ReplyReceiver<T>> reply_channel() {
  return common::channel::oneshot<TextResult<T>>();
}

// A streamed file: `bytes` start at `offset` of a file of `total` bytes. Without a Range they are the whole
// file; with one they cover at least the range it asks for, so a large file is never read whole for a slice.
// With a `source` the bytes are not held: the source gives the `length` bytes from `offset` as they are sent.
struct StreamData {
  std::string bytes;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  std::shared_ptr<http::BodySource> source{};
  std::uint64_t length = 0;
  friend bool operator==(const StreamData&, const StreamData&) = default;
};

struct ApiCmd {
  struct OpenNative {
    PanelSide side;
    std::string path;
    Reply<void> reply;
  };
  struct ListWindows {
    Reply<std::vector<std::string>> reply;
  };
  struct CloseExtraWindows {
    Reply<std::uint64_t> reply;
  };
  struct ShowNetworkGraph {
    std::vector<std::string> peers;
    Reply<void> reply;
  };
  struct GoToLevel {
    PanelSide side;
    std::uint64_t level;
    Reply<void> reply;
  };
  struct Enter {
    PanelSide side;
    std::string name;
    Reply<void> reply;
  };
  struct GoUp {
    PanelSide side;
    Reply<void> reply;
  };
  struct GoBack {
    PanelSide side;
    Reply<void> reply;
  };
  struct GoForward {
    PanelSide side;
    Reply<void> reply;
  };
  struct AddTab {
    PanelSide side;
    Reply<void> reply;
  };
  struct CloseTab {
    PanelSide side;
    std::uint32_t id;
    Reply<void> reply;
  };
  struct SwitchTab {
    PanelSide side;
    std::uint32_t id;
    Reply<void> reply;
  };
  struct GetDrives {
    Reply<std::vector<ApiDrive>> reply;
  };
  struct ActivateSource {
    PanelSide side;
    std::string key;
    Reply<void> reply;
  };
  struct Delete {
    PanelSide side;
    std::vector<std::string> paths;
    Reply<void> reply;
    std::optional<std::vector<std::string>> levels;  // the folder the page asked about
  };
  struct Mkdir {
    PanelSide side;
    std::string name;
    Reply<void> reply;
    std::optional<std::vector<std::string>> levels;  // the folder the page asked about
  };
  struct Rename {
    PanelSide side;
    std::string old_path;
    std::string new_name;
    Reply<void> reply;
    std::optional<std::vector<std::string>> levels;  // the folder the page asked about
  };
  struct Copy {
    PanelSide src_side;
    PanelSide dst_side;
    std::vector<std::string> paths;
    Reply<void> reply;
    std::optional<std::vector<std::string>> dst_levels;  // the target folder the page asked about
    std::optional<std::vector<std::string>> src_levels;  // the source folder the page asked about
  };
  struct MoveEntries {
    PanelSide src_side;
    PanelSide dst_side;
    std::vector<std::string> paths;
    Reply<void> reply;
    std::optional<std::vector<std::string>> dst_levels;  // the target folder the page asked about
    std::optional<std::vector<std::string>> src_levels;  // the source folder the page asked about
  };
  struct ReadState {
    PanelSide side;
    Reply<ApiPanelState> reply;
  };
  struct GetConnections {
    Reply<std::vector<ApiConnection>> reply;
  };
  struct SaveConnection {
    ApiConnection connection;
    Reply<void> reply;
  };
  struct DeleteConnection {
    std::string name;
    Reply<void> reply;
  };
  struct ConnectTo {
    PanelSide side;
    ApiConnection connection;
    Reply<void> reply;
  };
  struct GoHome {
    PanelSide side;
    Reply<void> reply;
  };
  struct ToggleFavorite {
    std::string path;
    Reply<void> reply;
  };
  struct ReadFile {
    PanelSide side;
    std::string path;
    Reply<ApiFileContent> reply;
  };
  struct StreamFile {
    PanelSide side;
    std::string path;
    std::optional<std::string> range;
    Reply<StreamData> reply;
  };
  struct WriteFile {
    PanelSide side;
    std::string path;
    std::string content;
    Reply<ApiSaved> reply;
    std::optional<std::string> stamp;  // the file as the page read it
  };
  // The bytes in `data`, or, with a `body`, read from the connection while they are written.
  struct UploadFile {
    PanelSide side;
    std::string path;
    std::string data;
    Reply<void> reply;
    std::shared_ptr<http::UploadBody> body = nullptr;
  };
  struct GetFavoritesOnly {
    Reply<bool> reply;
  };
  struct SetFavoritesOnly {
    bool value;
    Reply<void> reply;
  };
  struct TerminalOpen {
    PanelSide side;
  };
  struct TerminalInput {
    PanelSide side;
    std::string data;  // bytes
    // Answered once the session took the input or refused it (its text); none: nobody waits.
    std::optional<Reply<void>> taken = std::nullopt;
  };
  struct TerminalResize {
    PanelSide side;
    std::uint16_t rows;
    std::uint16_t cols;
  };
  struct TerminalExpand {
    PanelSide side;
    bool expanded;
  };
  struct SetViewMode {
    PanelSide side;
    std::string mode;
    Reply<void> reply;
  };
  struct SetSort {
    PanelSide side;
    std::string column;
    bool descending;
    Reply<void> reply;
  };

  // The kinds in their fixed order; index() is the kind's number.
  using Kind =
      std::variant<OpenNative, ListWindows, CloseExtraWindows, ShowNetworkGraph, GoToLevel, Enter, GoUp, GoBack,
                   GoForward, AddTab, CloseTab, SwitchTab, GetDrives, ActivateSource, Delete, Mkdir, Rename, Copy,
                   MoveEntries, ReadState, GetConnections, SaveConnection, DeleteConnection, ConnectTo, GoHome,
                   ToggleFavorite, ReadFile, StreamFile, WriteFile, UploadFile, GetFavoritesOnly, SetFavoritesOnly,
                   TerminalOpen, TerminalInput, TerminalResize, TerminalExpand, SetViewMode, SetSort>;

  Kind kind;

  template <class K>
  requires(!std::is_same_v<std::decay_t<K>, ApiCmd>) ApiCmd(K&& k)
      : kind(std::forward<K>(k)) {}  // NOLINT: implicit on purpose, ApiCmd{ApiCmd::GoUp{...}}
  ApiCmd(ApiCmd&&) noexcept = default;
  ApiCmd& operator=(ApiCmd&&) noexcept = default;

  std::size_t index() const noexcept { return kind.index(); }
  // The kind's name ("GoToLevel"), for logs and tests.
  std::string_view name() const noexcept;
  template <class K>
  bool is() const noexcept {
    return std::holds_alternative<K>(kind);
  }
  template <class K>
  K& as() {
    return std::get<K>(kind);
  }
};

inline constexpr std::size_t kApiCmdKinds = std::variant_size_v<ApiCmd::Kind>;
static_assert(kApiCmdKinds == 38);

// The command queue: bounded, many senders, one receiver.
inline constexpr std::size_t kCommandQueueCapacity = 64;
using CmdSender = common::channel::Sender<ApiCmd>;
using CmdReceiver = common::channel::Receiver<ApiCmd>;
inline std::pair<CmdSender, CmdReceiver> command_queue() {
  return common::channel::bounded<ApiCmd>(kCommandQueueCapacity);
}

}  // namespace panel_server
