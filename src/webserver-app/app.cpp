#include "webserver-app/app.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>

#include "common/blocking.hpp"
#include "panel-server/notifier.hpp"
#include "panel-server/records.hpp"
#include "panel-server/server.hpp"
#include "platform/drives.hpp"
#include "platform/journal.hpp"
#include "virtualfs/remote_registry.hpp"
#include "web_assets.hpp"

namespace varnolt_webserver {

namespace {

// What the save route accepts: every protocol of the provider registry.
std::vector<std::string> saveable_protocols() {
  std::vector<std::string> names;
  for (const auto& p : virtualfs::remote_protocols()) names.emplace_back(p.name);
  return names;
}

}  // namespace

using common::Task;

namespace {

namespace journal = platform::journal;

// How long cleaning a name an earlier run left may take before it is said to wait for the next start.
constexpr std::chrono::seconds kCleanWait{2};

// Cleans one local name an earlier run left, on a disk step of its own: a disk that stopped answering holds
// that step alone, and the name, still in this run's journal, waits for the next start.
Task<void> clean_left_name(journal::Pending left) {
  auto ex = co_await common::asio::this_coro::executor;
  auto finished = std::make_shared<bool>(false);
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, kCleanWait);
  timer->async_wait([finished, path = left.entry.path](const boost::system::error_code& e) {
    if (!e && !*finished)
      std::fprintf(stderr, "[journal] %s is on a disk that does not answer; it is kept for the next start\n",
                   path.c_str());
  });
  auto step = [left = std::move(left)] { return journal::clean_taken(left); };
  auto said =
      co_await common::run_blocking(std::move(step), common::blocking_failure::text, common::runtime::disk_step());
  *finished = true;
  timer->cancel();
  const std::string line = said ? *said : said.error();
  if (!line.empty()) std::fprintf(stderr, "[journal] %s\n", line.c_str());
}

// Opens this run's journal and takes over what ended runs left, once the server listens: the start never
// waits on a disk, and each local name is cleaned on its own.
Task<void> take_over_journal(std::string dir) {
  auto ex = co_await common::asio::this_coro::executor;
  auto step = [d = std::move(dir)] { return journal::open(d); };
  auto opened =
      co_await common::run_blocking(std::move(step), common::blocking_failure::text, common::runtime::disk_step());
  if (!opened) {
    std::fprintf(stderr, "[journal] %s\n", opened.error().c_str());
    co_return;
  }
  for (const auto& line : opened->said) std::fprintf(stderr, "[journal] %s\n", line.c_str());
  for (auto& left : opened->local) common::runtime::spawn(ex, clean_left_name(std::move(left)));
}

}  // namespace

Task<void> run_command(std::shared_ptr<ConsoleBackend> backend, std::shared_ptr<TerminalHub> hub,
                       panel_server::ApiCmd cmd) {
  auto handed_back = co_await panel_server::backend::dispatch_core(*backend, std::move(cmd));
  if (handed_back) hub->handle(std::move(*handed_back));
}

Task<void> command_loop(panel_server::CmdReceiver commands, std::shared_ptr<ConsoleBackend> backend,
                        std::shared_ptr<TerminalHub> hub) {
  auto ex = co_await common::asio::this_coro::executor;
  for (;;) {
    auto cmd = co_await commands.recv();
    if (!cmd) break;
    // One wake-up takes every command already waiting, in queue order.
    do {
      common::runtime::spawn(ex, run_command(backend, hub, std::move(*cmd)));
      cmd = commands.try_recv();
    } while (cmd);
  }
}

void install_on_changed(const std::shared_ptr<RouterState>& panel, PanelSide side) {
  std::weak_ptr<RouterState> weak = panel;
  const std::string side_text(panel_server::side_name(side));
  panel->set_on_changed([weak, side_text] {
    auto p = weak.lock();
    if (!p) return;
    // Serialising costs as much as the listing: skip it while nobody listens.
    if (!panel_server::notifier_active()) return;
    panel_server::notify_panel_state(side_text, read_state(*p));
  });
}

Task<void> app_main(std::uint16_t port, panel_server::ExtraRoutes extra_routes) {
  // Read at start so that a bad VARNOLT_DRIVES is told before the first request.
  (void)platform::drive_table();
  auto config = client_config::AppConfig::create("varnolt");
  auto left = make_panel(config);
  auto right = make_panel(config);
  auto [cmd_tx, cmd_rx] = panel_server::command_queue();
  auto registry = panel_server::make_registry();
  panel_server::init_notifier(registry);
  auto left_bus = panel_server::term_bus();
  auto right_bus = panel_server::term_bus();

  const auto journal_dir = platform::journal::default_dir();
  if (journal_dir) platform::journal::expect_open();
  // The server knows its bound port before it takes a connection, and so before any provider exists: a
  // share that names this server is refused from the start.
  const auto bound = panel_server::start_api_server(
      port, true, "127.0.0.1", cmd_tx, registry, left_bus, right_bus, std::string(web_assets::bundle_js()),
      std::string(web_assets::style_css()), saveable_protocols(), std::move(extra_routes));

  auto main_ex = co_await boost::asio::this_coro::executor;
  if (journal_dir) common::runtime::spawn(main_ex, take_over_journal(*journal_dir));

  install_on_changed(left, PanelSide::Left);
  install_on_changed(right, PanelSide::Right);
  (void)co_await left->list_active();
  (void)co_await right->list_active();

  auto backend = std::make_shared<ConsoleBackend>(left, right, config, virtualfs::remote_limits_from_environment());
  auto hub = std::make_shared<TerminalHub>(std::array{left, right},
                                           std::array{std::move(left_bus), std::move(right_bus)}, main_ex);
  std::printf("Varnolt console web-server \xE2\x86\x92 http://127.0.0.1:%u\n",
              static_cast<unsigned>(bound.value_or(port)));
  std::fflush(stdout);
  // cmd_tx lives in this frame for as long as the loop runs, so the queue never closes.
  co_await command_loop(std::move(cmd_rx), std::move(backend), std::move(hub));
}

}  // namespace varnolt_webserver
