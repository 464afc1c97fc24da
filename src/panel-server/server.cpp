/*
 * Starts the HTTP API server on a detached thread that runs its own single-threaded io_context.
 * The calling thread blocks on a future until the server thread has bound its socket or failed to.
 * The server thread builds the shared ApiState, the router and any extra routes, then binds and
 * records the chosen port. It prints the start-up lines, fulfils the promise, and serves until the
 * first SIGINT. Connections are served only for the process's effective uid and the valid entries
 * of VARNOLT_ALLOWED_UIDS.
 */
#include "panel-server/server.hpp"
#include "panel-server/terminal_ws.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/own_server.hpp"
#include "common/text.hpp"

#include "panel-server/http_server.hpp"
#include "panel-server/peer_owner.hpp"

namespace panel_server {

namespace {

// The all-interfaces address cannot be opened as a URL, so the printed links show localhost in its
// place.
std::string shown_host(const std::string& host) { return host == "0.0.0.0" ? std::string("localhost") : host; }

// One write per line: the lines are read through pipes while other threads print their own.
void write_line(std::FILE* f, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), f);
  // The flush sends each line out at once instead of leaving part of it in the stdio buffer.
  std::fflush(f);
}

// The server's own user, then those VARNOLT_ALLOWED_UIDS adds; an entry that is no uid is named.
std::vector<uid_t> served_uids() {
  // The effective uid comes first and is always present; an entry repeating a uid already in the
  // list adds nothing, and the order of first appearance is kept.
  std::vector<uid_t> uids{::geteuid()};
  const char* env = std::getenv("VARNOLT_ALLOWED_UIDS");
  std::vector<std::string> ignored;
  // An unset variable is read as an empty list, so only the server's own uid is served.
  for (const uid_t u : http::parse_uid_list(env ? env : "", &ignored))
    if (std::find(uids.begin(), uids.end(), u) == uids.end()) uids.push_back(u);
  for (const auto& e : ignored)
    write_line(stderr, fmt::format("varnolt: VARNOLT_ALLOWED_UIDS: the entry {} is ignored (expected a user's "
                                   "number, as in \"1000\")\n",
                                   common::text::quoted(e)));
  return uids;
}

}  // namespace

std::string api_peers_line(const std::vector<uid_t>& uids) {
  // For example, the list {1000, 1001} gives "[API] Only connections of uids 1000, 1001 are
  // served".
  return fmt::format("[API] Only connections of {} {} are served\n", uids.size() == 1 ? "uid" : "uids",
                     fmt::join(uids, ", "));
}

std::string api_web_ui_line(const std::string& host, std::uint16_t port) {
  return fmt::format("[API] Web UI available at http://{}:{}/\n", shown_host(host), port);
}

std::string api_rest_line(const std::string& host, std::uint16_t port) {
  return fmt::format("[API] REST API listening on http://{}:{}/api/\n", shown_host(host), port);
}

std::optional<std::uint16_t> start_api_server(std::uint16_t port, bool web_ui, std::string host, CmdSender cmd_tx,
                                              RegistryHandle registry, TermBus term_out_left, TermBus term_out_right,
                                              std::string webui_js, std::string webui_css,
                                              std::vector<std::string> protocols, ExtraRoutes extra) {
  auto uids = served_uids();
  // The bundle and stylesheet become immutable shared strings, so ApiState and every page request
  // use one copy.
  auto js = std::make_shared<const std::string>(std::move(webui_js));
  auto css = std::make_shared<const std::string>(std::move(webui_css));
  // Each path through the thread body sets the promise exactly once: nothing on a bind failure,
  // the bound port on success.
  std::promise<std::optional<std::uint16_t>> bound_port;
  auto answer = bound_port.get_future();
  std::thread thread([port, bound_port = std::move(bound_port), web_ui, host = std::move(host),
                      cmd_tx = std::move(cmd_tx), registry = std::move(registry), left = std::move(term_out_left),
                      right = std::move(term_out_right), js, css, protocols = std::move(protocols),
                      extra = std::move(extra), uids = std::move(uids)]() mutable {
    // A concurrency hint of 1 matches the single thread that calls run.
    boost::asio::io_context ctx{1};
    auto state = std::make_shared<ApiState>();
    // The mirrors live on this thread, beside the server that serves their sockets.
    state->terminal = make_terminal_routes(std::move(left), std::move(right), ctx.get_executor());
    state->cmd_tx = std::move(cmd_tx);
    state->registry = std::move(registry);
    state->webui_js = std::move(js);
    state->webui_css = std::move(css);
    state->protocols = std::move(protocols);
    http::ServerOptions options;
    options.host = host;
    options.port = port;
    options.peer_uids = uids;
    auto router = build_routes(state, web_ui);
    // Extra routes are added after the route table has been built.
    if (extra) extra(*router, state);
    auto bound = http::Server::bind(options, std::move(router));
    if (!bound) {
      write_line(stderr, fmt::format("[API] Failed to bind port {}: {}\n", port, bound.error()));
      bound_port.set_value(std::nullopt);
      return;
    }
    auto server = std::move(*bound);
    // The port the socket took (port 0 lets the system choose), known before the first connection.
    const std::uint16_t listening = server->port();
    // The port is recorded before the promise is fulfilled and before start, so it is known before
    // any connection is accepted.
    common::own_server::set_port(listening);
    write_line(stdout, api_peers_line(uids));
    if (web_ui) write_line(stdout, api_web_ui_line(host, listening));
    write_line(stdout, api_rest_line(host, listening));
    // The caller is released here, after the start-up lines have been printed.
    bound_port.set_value(listening);
    server->start();
    boost::asio::signal_set signals(ctx, SIGINT);
    // The handler captures server and ctx by reference, which is sound because both outlive
    // ctx.run() in this scope. A cancelled wait does nothing.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      server->stop();
      ctx.stop();
    });
    ctx.run();
    // Leaving the scope removes the SIGINT handler: the next Ctrl+C takes the default action.
  });
  // No one joins the thread, so the state, router and server live until its lambda returns.
  thread.detach();
  return answer.get();
}

}  // namespace panel_server
