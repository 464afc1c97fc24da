#pragma once
// Start-up of the API server on a detached thread of its own.
#include <cstdint>
#include <string>
#include <vector>

#include "panel-server/command.hpp"
#include "panel-server/notifier.hpp"
#include "panel-server/routes.hpp"

namespace panel_server {

// Returns at once. The server thread binds host:port and prints the "[API]" lines to standard output, or
// "[API] Failed to bind port {}: {}" to standard error and ends (the rest of the program keeps running).
// The first Ctrl+C stops the server without waiting for open requests; the next one ends the process.
// `extra` adds routes after the route table (none when empty).
void start_api_server(std::uint16_t port, bool web_ui, std::string host, CmdSender cmd_tx, RegistryHandle registry,
                      TermBus term_out_left, TermBus term_out_right, std::string webui_js, std::string webui_css,
                      std::vector<std::string> protocols, ExtraRoutes extra = {});

// The two start-up lines, each with its line break ("localhost" shown for "0.0.0.0").
std::string api_web_ui_line(const std::string& host, std::uint16_t port);
std::string api_rest_line(const std::string& host, std::uint16_t port);

}  // namespace panel_server
