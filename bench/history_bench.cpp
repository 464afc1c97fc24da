// Memory of the navigation history: every successful enter and up records a snapshot of the level chain,
// and the history keeps them all. Heap in use (mallinfo2) before and after, per scenario, on a real folder
// tree through the console backend.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/runtime.hpp"
#include "platform/drives.hpp"
#include "webserver-app/console_backend.hpp"

namespace fs = std::filesystem;
using common::runtime::run_sync;
using panel_server::PanelSide;

namespace {

double heap_mb() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// A chain of `depth` nested folders, each holding `files` small files beside the next folder.
fs::path make_tree(int depth, int files) {
  auto root = fs::temp_directory_path() / ("varnolt-history-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto at = root;
  for (int d = 0; d < depth; ++d) {
    at /= "d";
    fs::create_directories(at);
    for (int f = 0; f < files; ++f) std::ofstream(at / ("f" + std::to_string(f))) << f;
  }
  return root;
}

std::unique_ptr<varnolt_webserver::ConsoleBackend> open_backend(const fs::path& root) {
  ::setenv("VARNOLT_DRIVES", ("C=" + root.string()).c_str(), 1);
  platform::reload_drive_table();
  auto config = client_config::AppConfig::create_in(root / ".config", "varnolt");
  auto backend = std::make_unique<varnolt_webserver::ConsoleBackend>(varnolt_webserver::make_panel(config),
                                                                     varnolt_webserver::make_panel(config), config);
  (void)run_sync(backend->enter(PanelSide::Left, "C:\\"));
  return backend;
}

// 1,000 nested enters, then 1,000 ups.
void BM_NestedEntersThenUps(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const auto root = make_tree(depth, 4);
  for (auto _ : state) {
    ::malloc_trim(0);
    const double heap0 = heap_mb(), rss0 = rss_mb();
    auto backend = open_backend(root);
    for (int d = 0; d < depth; ++d) (void)run_sync(backend->enter(PanelSide::Left, "d"));
    state.counters["heap_after_enters_MB"] = heap_mb() - heap0;
    for (int d = 0; d < depth; ++d) (void)run_sync(backend->go_up(PanelSide::Left));
    state.counters["heap_after_ups_MB"] = heap_mb() - heap0;
    state.counters["rss_growth_MB"] = rss_mb() - rss0;
    state.counters["history"] = static_cast<double>(backend->panel(PanelSide::Left)->history().entries().size());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_NestedEntersThenUps)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Enter a folder and go up again, many times: the history grows by two snapshots per cycle.
void BM_EnterUpCycles(benchmark::State& state) {
  const int cycles = static_cast<int>(state.range(0));
  const auto root = make_tree(1, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    ::malloc_trim(0);
    const double heap0 = heap_mb(), rss0 = rss_mb();
    auto backend = open_backend(root);
    for (int c = 0; c < cycles; ++c) {
      (void)run_sync(backend->enter(PanelSide::Left, "d"));
      (void)run_sync(backend->go_up(PanelSide::Left));
    }
    state.counters["heap_MB"] = heap_mb() - heap0;
    state.counters["rss_growth_MB"] = rss_mb() - rss0;
    state.counters["history"] = static_cast<double>(backend->panel(PanelSide::Left)->history().entries().size());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_EnterUpCycles)->Args({10000, 10})->Args({10000, 200})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
