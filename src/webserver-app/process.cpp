#include "webserver-app/app.hpp"

#include <malloc.h>

#include <sys/resource.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "common/runtime.hpp"
#include "functions/sftp/fs_sftp.hpp"
#include "platform/part_file.hpp"
#include "webserver-app/port.hpp"

namespace varnolt_webserver {

namespace {

// Sockets, files and terminals all draw on one descriptor limit; the usual soft 1,024 is too few for a
// server, and the hard limit is ours to take.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// Remote downloads make their chunks on a pool thread and free them on an HTTP thread. With glibc's
// defaults each arena's top is handed back and faulted in again many times a second, which cost more
// than the copying itself. Fixed thresholds keep a few MiB of slack per arena; large replies still
// trim every arena (http_server), and bodies past the mmap threshold go straight back to the system.
void tune_allocator() {
  (void)::mallopt(M_MMAP_THRESHOLD, 2 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

// Removes what part files are left, waiting for that no longer than `until`.
void remove_unfinished_until(std::chrono::steady_clock::time_point until) {
  auto removed = std::make_shared<std::promise<void>>();
  auto done = removed->get_future();
  std::thread([removed] {
    platform::remove_unfinished();
    removed->set_value();
  }).detach();
  (void)done.wait_until(until);
}

// SIGTERM or Ctrl+C: every write stops and removes its temporary file, then the process ends. Copies
// notice within one slice; a writer held by a silent server or a disk that stopped answering does not, so
// after a while what is left is removed for it, on a thread of its own: an unlink on a stuck mount must not
// keep the process either. Whatever the disks do, the process is gone within 3 s. A second signal ends it at
// once, still without temporaries.
void end_gracefully() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  platform::stop_writes();
  while (platform::unfinished_count() > 0 && clock::now() < start + std::chrono::milliseconds(2000))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  remove_unfinished_until(start + std::chrono::milliseconds(2700));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void watch_signals(boost::asio::signal_set& signals, bool ending) {
  signals.async_wait([&signals, ending](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (ending) {
      platform::stop_writes();
      remove_unfinished_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
      std::_Exit(1);
    }
    // Off the signal thread: the wait must not hold the next signal.
    std::thread(end_gracefully).detach();
    watch_signals(signals, true);
  });
}

}  // namespace

int run_process(int argc, char** argv, panel_server::ExtraRoutes extra_routes) {
  // Each fixed line is one write, even through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Past a file-size limit a write fails with EFBIG instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // The SSH library's global state is set up before any thread exists.
  zandrel_functions::fs_sftp::init_library();
  raise_descriptor_limit();
  tune_allocator();
  const auto port = parse_port(argc > 1 ? argv[1] : nullptr);
  try {
    auto& ctx = common::runtime::main_context();
    common::runtime::set_main_thread();
    auto guard = boost::asio::make_work_guard(ctx);
    // Signals are heard on a thread of their own: a main loop that is held (it never should be) still ends.
    static boost::asio::io_context signal_ctx(1);
    static boost::asio::signal_set signals(signal_ctx, SIGTERM, SIGINT);
    watch_signals(signals, false);
    std::thread([] { signal_ctx.run(); }).detach();
    common::runtime::spawn(ctx.get_executor(), app_main(port, std::move(extra_routes)));
    for (;;) {
      try {
        ctx.run();
        break;
      } catch (const std::exception& e) {
        // A task's failure never stops the loop.
        std::fprintf(stderr, "task panicked: %s\n", e.what());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  return 0;
}

}  // namespace varnolt_webserver
