#pragma once
// The application body: start-up in its fixed order, then the command loop for the rest of the process.
#include <cstdint>
#include <memory>

#include "common/runtime.hpp"
#include "panel-server/command.hpp"
#include "panel-server/routes.hpp"
#include "webserver-app/console_backend.hpp"
#include "webserver-app/terminal_hub.hpp"

namespace varnolt_webserver {

// Takes one command at a time, in queue order, and starts it as its own task; never waits for one.
common::Task<void> command_loop(panel_server::CmdReceiver commands, std::shared_ptr<ConsoleBackend> backend,
                                std::shared_ptr<TerminalHub> hub);

// Runs one command: dispatch, then the terminal hub for a handed-back command.
common::Task<void> run_command(std::shared_ptr<ConsoleBackend> backend, std::shared_ptr<TerminalHub> hub,
                               panel_server::ApiCmd cmd);

// The on-change callback of one panel: pushes its state as a "panel_updated" event.
void install_on_changed(const std::shared_ptr<RouterState>& panel, PanelSide side);

// Loads the settings, makes both panels and the command queue, starts the API server, lists both panels,
// prints the start-up line, then runs the command loop; never returns while the command queue is open.
// `extra_routes` goes to the API server as it is (the server program passes none).
common::Task<void> app_main(std::uint16_t port, panel_server::ExtraRoutes extra_routes = {});

// The whole process: signals, limits and allocator set up, the port read from `argv[1]`, then app_main on
// the main context until it ends; the exit status.
int run_process(int argc, char** argv, panel_server::ExtraRoutes extra_routes = {});

}  // namespace varnolt_webserver
