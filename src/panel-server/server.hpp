#pragma once
// Start-up of the API server on a detached thread of its own.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panel-server/command.hpp"
#include "panel-server/notifier.hpp"
#include "panel-server/routes.hpp"

namespace panel_server {

// Returns once the server thread has bound host:port (0: a port the system chooses) with the port it
// bound, which the own-server guard knows before the first connection is taken and the "[API]" lines on
// standard output name; or, when the bind failed, nothing, after "[API] Failed to bind port {}: {}" on
// standard error (the rest of the program keeps running).
// The first Ctrl+C stops the server without waiting for open requests; the next one ends the process.
// `extra` adds routes after the route table (none when empty).
std::optional<std::uint16_t> start_api_server(std::uint16_t port, bool web_ui, std::string host, CmdSender cmd_tx,
                                              RegistryHandle registry, TermBus term_out_left, TermBus term_out_right,
                                              std::string webui_js, std::string webui_css,
                                              std::vector<std::string> protocols, ExtraRoutes extra = {});

// The two start-up lines, each with its line break ("localhost" shown for "0.0.0.0").
std::string api_web_ui_line(const std::string& host, std::uint16_t port);
std::string api_rest_line(const std::string& host, std::uint16_t port);
// The line before them: the users whose connections are served (the server's own and VARNOLT_ALLOWED_UIDS's).
std::string api_peers_line(const std::vector<uid_t>& uids);

}  // namespace panel_server
