#pragma once
// "/api/panel/{side}/terminal/ws": a browser terminal joined to one side's terminal. Output comes from the
// side's mirror (replay first, then live chunks); keystrokes and size changes go to the hub as commands.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "panel-server/bodies.hpp"
#include "panel-server/command.hpp"
#include "panel-server/http_request.hpp"
#include "panel-server/routes.hpp"
#include "panel-server/term_mirror.hpp"
#include "panel-server/ws_session.hpp"

namespace panel_server {

struct TermResize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  friend bool operator==(const TermResize&, const TermResize&) = default;
};

// A text frame holding a JSON object with the key "resize" is a size change: "cols" and "rows" count when
// they are non-negative JSON integers (their low 16 bits), else 80 and 24. Any other text is input.
std::optional<TermResize> parse_resize(std::string_view text);

// The command one client frame becomes: a resize, or input (text as its UTF-8 bytes, binary unchanged).
ApiCmd terminal_frame_command(PanelSide side, ws::Message message);

// Sends the replay as one binary frame, then every live chunk numbered at or above `next_seq`.
common::Task<void> terminal_output_task(std::string replay, std::uint64_t next_seq,
                                        common::channel::BroadcastReceiver<TermChunk> rx,
                                        std::shared_ptr<ws::Session> session);
// Turns the client's frames into commands, waiting for room on the queue; ends with the client's stream.
common::Task<void> terminal_input_task(std::shared_ptr<ws::Session> session, CmdSender cmd_tx, PanelSide side);

// The route handler: side check, attach, handshake, TerminalOpen, then the two tasks on this worker.
common::Task<http::Response> terminal_ws_handler(http::Request& req, TermMirror left, TermMirror right,
                                                 CmdSender cmd_tx);

// The terminal routes of the server: one mirror per side, following that side's output bus on `ex`.
std::shared_ptr<TerminalRoutes> make_terminal_routes(TermBus left, TermBus right,
                                                     const boost::asio::any_io_executor& ex);

}  // namespace panel_server
