/*
 * Maps each command kind to a fixed display name. The kind's variant index picks the name from a
 * table that follows the order of the alternatives in ApiCmd::Kind.
 */
#include "panel-server/command.hpp"

#include <array>

namespace panel_server {

std::string_view ApiCmd::name() const noexcept {
  // The table has kApiCmdKinds slots, and its entries must stay in the same order as the
  // alternatives of ApiCmd::Kind, because the variant index picks the name. With fewer names than
  // kinds, the remaining slots are value-initialized to empty views, so a kind added without a
  // name logs as an empty string.
  static constexpr std::array<std::string_view, kApiCmdKinds> names{"OpenNative",
                                                                    "ListWindows",
                                                                    "CloseExtraWindows",
                                                                    "ShowNetworkGraph",
                                                                    "GoToLevel",
                                                                    "Enter",
                                                                    "GoUp",
                                                                    "GoBack",
                                                                    "GoForward",
                                                                    "AddTab",
                                                                    "CloseTab",
                                                                    "SwitchTab",
                                                                    "GetDrives",
                                                                    "ActivateSource",
                                                                    "Delete",
                                                                    "Mkdir",
                                                                    "Rename",
                                                                    "Copy",
                                                                    "MoveEntries",
                                                                    "ReadState",
                                                                    "GetConnections",
                                                                    "SaveConnection",
                                                                    "DeleteConnection",
                                                                    "ConnectTo",
                                                                    "GoHome",
                                                                    "ToggleFavorite",
                                                                    "ReadFile",
                                                                    "StreamFile",
                                                                    "WriteFile",
                                                                    "UploadFile",
                                                                    "GetFavoritesOnly",
                                                                    "SetFavoritesOnly",
                                                                    "TerminalOpen",
                                                                    "TerminalInput",
                                                                    "TerminalResize",
                                                                    "TerminalExpand",
                                                                    "SetViewMode",
                                                                    "SetSort"};
  // The index is the position of the held alternative. For example, a GoToLevel command is
  // alternative 4 (after OpenNative, ListWindows, CloseExtraWindows and ShowNetworkGraph), so
  // names[4] gives "GoToLevel".
  return names[kind.index()];
}

}  // namespace panel_server
