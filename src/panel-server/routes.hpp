#pragma once
// The route table of the panel API and its handlers.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "panel-server/bodies.hpp"
#include "panel-server/command.hpp"
#include "panel-server/http_router.hpp"
#include "panel-server/notifier.hpp"

namespace panel_server {

using TermBus = common::channel::BroadcastSender<std::string>;

// The terminal WebSocket route is served by the terminal mirror module: it is built on the server thread
// (where the mirrors run) and handles GET /api/panel/{side}/terminal/ws once the side has passed its check.
class TerminalRoutes {
 public:
  virtual ~TerminalRoutes() = default;
  virtual common::Task<http::Response> serve(http::Request& req, PanelSide side, const CmdSender& cmd_tx) = 0;
};

// What every HTTP worker shares; never changed once built.
struct ApiState {
  CmdSender cmd_tx;
  RegistryHandle registry;
  std::shared_ptr<TerminalRoutes> terminal;
  std::shared_ptr<const std::string> webui_js;
  std::shared_ptr<const std::string> webui_css;
  // The upper-cased protocols a saved connection may name: the app's provider registry, so adding a
  // protocol is one registration there.
  std::vector<std::string> protocols;
};

// The 41 API routes in their order, then the three web-interface routes when `web_ui` is set.
std::shared_ptr<http::Router> build_routes(std::shared_ptr<const ApiState> state, bool web_ui);

// Routes a program adds after the table above, with the same shared state (the benchmarks' program adds
// its measuring routes this way; the server itself adds none).
using ExtraRoutes = std::function<void(http::Router& router, std::shared_ptr<const ApiState> state)>;

// The page at "/": the 13-line template with the style sheet and the script inline (invalid UTF-8 replaced),
// and the page's first script, when there is one, in its own line of the head before the style sheet.
std::string webui_page(std::string_view css, std::string_view js, std::string_view early = {});

// The part of bundle.js that the page inlines as its script: the interface's start-up code, from after the
// page's first script and its marker up to the marker after which the build carries the code loaded on
// first use (the editor, the terminal), which the page fetches from /webui/bundle.js.
std::string_view webui_startup_script(std::string_view js);
// The page's first script: bundle.js up to its marker, or nothing when it has none.
std::string_view webui_early_script(std::string_view js);

// The name and host checks of the save route trim Unicode white space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace panel_server
