// The terminal end to end: WebSocket route, mirror, command queue and hub, with /bin/sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "panel-server/http_server.hpp"
#include "panel-server/terminal_ws.hpp"
#include "webserver-app/terminal_hub.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace panel_server;
using varnolt_webserver::TerminalHub;

namespace {

// Every process as /proc shows it: its pid, state, parent and session.
struct Proc {
  std::string pid, state, ppid, session;
};
std::vector<Proc> processes() {
  std::vector<Proc> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    Proc p{e.path().filename().string(), {}, {}, {}};
    std::string pgrp;
    rest >> p.state >> p.ppid >> pgrp >> p.session;
    out.push_back(std::move(p));
  }
  return out;
}

// Zombie children of this process (state Z with this process as parent).
int zombie_children() {
  const auto me = std::to_string(::getpid());
  const auto all = processes();
  return static_cast<int>(
      std::count_if(all.begin(), all.end(), [&](const Proc& p) { return p.state == "Z" && p.ppid == me; }));
}

// Ends every process in a session that a child of this process leads (a shell and what it started, which
// keeps the terminal open after the shell itself is gone).
void kill_child_sessions() {
  const auto me = std::to_string(::getpid());
  const auto all = processes();
  std::vector<std::string> leaders;
  for (const auto& p : all)
    if (p.ppid == me) leaders.push_back(p.pid);
  for (const auto& p : all)
    if (std::find(leaders.begin(), leaders.end(), p.session) != leaders.end())
      ::kill(std::atoi(p.pid.c_str()), SIGKILL);
}

// Server, mirrors, command loop and hub, each on its own thread as in the program.
struct Rig {
  asio::io_context main_ctx;  // the hub's thread
  asio::io_context api_ctx;   // the mirrors' thread
  std::array<TermBusSender, 2> buses{term_bus(), term_bus()};
  std::optional<TermMirror> left, right;
  CmdSender cmd_tx;
  std::unique_ptr<http::Server> server;
  std::thread main_thread, api_thread;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::optional<Guard> main_guard, api_guard;
  std::shared_ptr<TerminalHub> hub;

  Rig() {
    main_guard.emplace(main_ctx.get_executor());
    api_guard.emplace(api_ctx.get_executor());
    left.emplace(TermMirror::start(buses[0], api_ctx.get_executor()));
    right.emplace(TermMirror::start(buses[1], api_ctx.get_executor()));
    auto [tx, rx] = command_queue();
    cmd_tx = tx;
    hub = std::make_shared<TerminalHub>(std::array<std::shared_ptr<panel_core::state::RouterState>, 2>{}, buses,
                                        main_ctx.get_executor());
    auto loop = [](CmdReceiver rx, std::shared_ptr<TerminalHub> hub) -> common::Task<void> {
      for (;;) {
        auto cmd = co_await rx.recv();
        if (!cmd) break;
        hub->handle(std::move(*cmd));
      }
    };
    common::runtime::spawn(main_ctx.get_executor(), loop(std::move(rx), hub));

    auto router = std::make_shared<http::Router>();
    router->add(
        http::bhttp::verb::get, "/api/panel/{side}/terminal/ws",
        [l = *left, r = *right, tx = cmd_tx](http::Request& req) { return terminal_ws_handler(req, l, r, tx); });
    auto bound = http::Server::bind({}, router);
    EXPECT_TRUE(bound);
    server = std::move(*bound);
    server->start();
    main_thread = std::thread([this] { main_ctx.run(); });
    api_thread = std::thread([this] { api_ctx.run(); });
  }
  bool running(PanelSide side) {
    std::promise<bool> p;
    asio::post(main_ctx, [&] { p.set_value(hub->has_session(side)); });
    return p.get_future().get();
  }
  // Shells still running at teardown would wake tasks of contexts that are gone: one that does not end
  // by itself is ended.
  ~Rig() {
    for (int i = 0; i < 500 && (running(PanelSide::Left) || running(PanelSide::Right)); ++i) {
      if (i == 250) kill_child_sessions();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the session's exit check
    server->stop();
    main_ctx.stop();
    api_ctx.stop();
    main_thread.join();
    api_thread.join();
  }
};

struct Client {
  asio::io_context ctx;
  beast::websocket::stream<tcp::socket> ws{ctx};
  std::string seen;

  Client(std::uint16_t port, const std::string& side) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/panel/" + side + "/terminal/ws");
  }
  // One frame's bytes; empty after 20 s or on a closed connection. The wait is asynchronous: a blocking
  // read under a socket timeout ends with EINTR on any signal, and the stream is then failed for good.
  std::string frame() {
    beast::flat_buffer buf;
    beast::error_code ec;
    bool done = false;
    ws.async_read(buf, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
    ctx.restart();
    ctx.run_for(std::chrono::seconds(20));
    if (!done) {
      ws.next_layer().cancel();
      ctx.restart();
      ctx.run();
      seen += "<timeout>";
      return {};
    }
    if (ec) {
      seen.append("<").append(ec.message()).append(">");
      return {};
    }
    EXPECT_TRUE(ws.got_binary());
    return beast::buffers_to_string(buf.data());
  }
  // Reads until `needle` shows up in what this client has seen after `from`.
  bool wait_for(const std::string& needle, std::size_t from = 0) {
    while (seen.find(needle, from) == std::string::npos) {
      auto f = frame();
      if (f.empty()) return false;
      seen += f;
    }
    return true;
  }
  void type(const std::string& text) { ws.text(true), ws.write(asio::buffer(text)); }
};

}  // namespace

TEST(TerminalWs, ShellThroughTheSocketWithResizeReplayAndRestart) {
  ::setenv("SHELL", "/bin/sh", 1);
  Rig rig;
  const auto port = rig.server->port();
  {
    Client a(port, "left");
    a.type("echo hi_$((6*7))\n");
    EXPECT_TRUE(a.wait_for("hi_42")) << a.seen;
    a.type("stty size\n");
    EXPECT_TRUE(a.wait_for("24 80")) << a.seen;
    a.type(R"({"resize":{"cols":120,"rows":40}})");
    // Size changes and input travel on separate queues: the shell asks until the new size has arrived. The
    // echoed command line does not hold the answer's text.
    a.type("for i in $(seq 400); do set -- $(stty size); [ \"$2\" = 120 ] && break; sleep 0.05; done; echo R_$1_$2\n");
    EXPECT_TRUE(a.wait_for("R_40_120")) << a.seen;

    // A second socket joins the same shell: its first frame replays what came before.
    Client b(port, "left");
    const auto replay = b.frame();
    EXPECT_NE(replay.find("hi_42"), std::string::npos) << replay;
    EXPECT_NE(replay.find("R_40_120"), std::string::npos) << replay;
    b.type("echo both_$((1+2))\n");
    EXPECT_TRUE(a.wait_for("both_3")) << a.seen;
    EXPECT_TRUE(b.wait_for("both_3")) << b.seen;

    // A large burst reaches a keeping-up socket complete and in order. It stays within what the mirror
    // holds for a reader, so a test thread starved on a busy machine still counts as keeping up.
    const auto mark = a.seen.size();
    a.type("stty -onlcr; echo S_$((1+1)); seq 1 30000; echo E_$((2+2))\n");
    EXPECT_TRUE(a.wait_for("E_4", mark));
    const auto start = a.seen.find("S_2\n", mark);
    const auto end = a.seen.find("E_4", mark);
    ASSERT_NE(start, std::string::npos);
    std::istringstream lines(a.seen.substr(start + 4, end - start - 4));
    std::string line;
    long expect = 1;
    while (std::getline(lines, line) && expect <= 30000 && line == std::to_string(expect)) ++expect;
    EXPECT_EQ(expect, 30001) << "first wrong line: " << line;

    a.type("exit\n");
  }
  // The old shell is gone and reaped; the next socket starts a new one, its replay still holding the old output.
  // A socket that came before the session's end would join the ending shell instead.
  for (int i = 0; i < 250 && rig.running(PanelSide::Left); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 250 && zombie_children() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Client c(port, "left");
  c.type("echo again_$((3*3))\n");
  c.wait_for("again_9");
  EXPECT_NE(c.seen.find("E_4"), std::string::npos);
  EXPECT_NE(c.seen.find("again_9"), std::string::npos) << c.seen;
  c.type("exit\n");
  c.ws.close(beast::websocket::close_code::normal);
  for (int i = 0; i < 250 && zombie_children() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(zombie_children(), 0);
}

TEST(TerminalWs, UnstartableShellIsReportedAndALaterSocketRetries) {
  Rig rig;
  const auto port = rig.server->port();
  ::setenv("SHELL", "/nonexistent", 1);
  {
    Client a(port, "right");
    EXPECT_TRUE(a.wait_for("failed to spawn shell: No such file or directory (os error 2)\r\n")) << a.seen;
  }
  ::setenv("SHELL", "/bin/sh", 1);
  Client b(port, "right");
  b.type("echo ok_$((5+5))\n");
  EXPECT_TRUE(b.wait_for("ok_10")) << b.seen;
  b.type("exit\n");
  for (int i = 0; i < 250 && zombie_children() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(TerminalWs, APastePastThePendingBoundIsRefusedToItsClientAndCtrlCDropsTheRest) {
  ::setenv("SHELL", "/bin/sh", 1);
  Rig rig;
  const auto port = rig.server->port();
  Client a(port, "left");
  a.type("echo ready_$((2*3))\n");
  ASSERT_TRUE(a.wait_for("ready_6")) << a.seen;
  // Nothing reads the terminal for a while: whatever is pasted waits in the server. The shell then ends
  // whatever it was sent.
  a.type("stty raw -echo; sleep 20; exit\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto paste = [&](std::size_t mib) {
    a.ws.binary(true);
    a.ws.write(asio::buffer(std::string(mib << 20, 'x')));
  };
  // The KiB held when the refusal after `from` was written.
  const auto refused_holding = [&](std::size_t from) -> long {
    const std::string notice = "[the paste was refused: the terminal still holds ";
    if (!a.wait_for(notice, from)) return -1;
    const auto at = a.seen.find(notice, from) + notice.size();
    if (!a.wait_for(" KiB", at)) return -1;
    return std::stol(a.seen.substr(at));
  };
  paste(12);
  paste(12);
  const long first = refused_holding(0);
  EXPECT_GT(first, 11 * 1024) << a.seen.substr(a.seen.size() > 400 ? a.seen.size() - 400 : 0);
  EXPECT_LE(first, 12 * 1024);
  // Ctrl+C drops the rest of the waiting paste: a smaller one is taken, the next refused behind it alone.
  const auto mark = a.seen.size();
  a.type("\x03");
  paste(6);
  paste(12);
  const long second = refused_holding(mark);
  EXPECT_GT(second, 5 * 1024);
  EXPECT_LE(second, 6 * 1024);
  // The refusal went to the client that pasted, not into the output every viewer shares.
  Client b(port, "left");
  const auto replay = b.frame();
  EXPECT_NE(replay.find("ready_6"), std::string::npos) << replay;
  EXPECT_EQ(replay.find("refused"), std::string::npos);
  kill_child_sessions();  // the shell still sleeps
}

// A panel path that names no folder of this disk (a drive the table lacks) gives the shell no folder of its
// own, so it starts in the profile folder, never where that text would lead from the working folder.
TEST(TerminalHub, AShellStartsInThePanelsFolderOnThisDiskOrInNone) {
  struct Case {
    std::string panel_path;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"/tmp", "/tmp"},
      {"/Q:\\/x", std::nullopt},
      {"Q:/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalHub::shell_folder(c.panel_path), c.folder) << c.panel_path;
}
