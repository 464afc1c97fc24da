#pragma once
// At most one terminal session per panel side, started on TerminalOpen and pumped onto the side's output
// bus, which the API server's terminal mirror follows.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "functions/terminal/terminal.hpp"
#include "panel-core/state.hpp"
#include "panel-server/command.hpp"
#include "panel-server/term_mirror.hpp"

namespace varnolt_webserver {

class TerminalHub {
 public:
  // Panels and buses are indexed by side (left, then right). Sessions and pumps run on `ex`.
  TerminalHub(std::array<std::shared_ptr<panel_core::state::RouterState>, 2> panels,
              std::array<panel_server::TermBusSender, 2> outputs, boost::asio::any_io_executor ex);

  // Takes the four terminal kinds; every other kind is dropped with its reply channel (the caller sees 503).
  void handle(panel_server::ApiCmd cmd);

  bool has_session(panel_server::PanelSide side) const;

  // The working folder a shell gets for a panel path: the local provider's conversion ("/C:\/tmp" is /tmp);
  // none when the path names no folder of this disk (a drive the table lacks), so the shell starts in the
  // profile folder rather than wherever the panel's text would lead from the working folder.
  static std::optional<std::string> shell_folder(const std::string& panel_path);

  // The level whose folder a shell starts in: the active one, or inside an archive the folder that holds
  // the outermost archive (a shell cannot stand inside an archive). `levels` is never empty.
  static std::size_t shell_level(const panel_core::nav::Levels& levels);

  // Input a session holds that its terminal has not taken yet, at most; beyond it a paste is refused.
  static constexpr std::size_t kPendingInputLimit = 16u << 20;
  // An input this short counts as keys: a paste that fills the limit never has it refused (keys have
  // kPendingKeysLimit more).
  static constexpr std::size_t kKeyBytes = 64;
  static constexpr std::size_t kPendingKeysLimit = 64u << 10;
  // A paste goes to the terminal's queue in pieces this large, so Ctrl+C waits behind a few of them only.
  static constexpr std::size_t kPastePiece = 4096;

  struct Session;

 private:
  void open(panel_server::PanelSide side);
  // Converts the folder on the pool and starts the session's terminal (or fails it and frees the side).
  common::Task<void> start(panel_server::PanelSide side, std::string folder,
                           std::optional<std::vector<std::string>> ssh, std::shared_ptr<Session> session);
  // Refused (with the text for the user) when the session's pending input has no room for it.
  common::TextResult<> input(panel_server::PanelSide side, std::string data);
  void resize(panel_server::PanelSide side, zandrel_functions::terminal::PtySize size);

  using Slot = std::shared_ptr<std::shared_ptr<Session>>;
  std::array<Slot, 2> sessions_;
  std::array<panel_server::TermBusSender, 2> outputs_;
  std::array<std::shared_ptr<panel_core::state::RouterState>, 2> panels_;
  boost::asio::any_io_executor ex_;
};

}  // namespace varnolt_webserver
