// The panel state's text for a new 10,000-entry listing: the first reply after a listing renders it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "panel-server/records.hpp"
#include "virtualfs/local/local_rpc.hpp"
#include "webserver-app/console_backend.hpp"

namespace {

using fm_core::rpc::RemoteFileEntry;

std::vector<RemoteFileEntry> entries() {
  std::vector<RemoteFileEntry> out;
  for (int i = 0; i < 10000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    out.push_back({name, false, static_cast<std::uint64_t>(7 * (1 + i % 20)), 1765756280 + i / 3000, std::nullopt});
  }
  return out;
}

void BM_state_text_new_listing(benchmark::State& state) {
  auto provider = std::make_shared<virtualfs::local_rpc::LocalFileSystemRpc>();
  auto panel = panel_core::state::RouterState::create(provider, provider, "/");
  panel->nav_path().push(panel_core::nav::PathLevel("files10k", "/home/user/bench/data/files10k", provider));
  const auto listed = entries();
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    panel->nav_path().active_mut().entries = std::make_shared<const std::vector<RemoteFileEntry>>(listed);
    state.ResumeTiming();
    // What a reply sends: the pieces around the entries' text, which is rendered here.
    auto pieces = panel_server::state_text_pieces(varnolt_webserver::read_state(*panel));
    bytes = pieces.head.size() + pieces.entries->size() + pieces.tail.size();
    benchmark::DoNotOptimize(pieces);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_state_text_new_listing)->Unit(benchmark::kMillisecond);

// The state's text inside a "panel_updated" event for the same listing, as the change callback builds it
// on the main thread: written straight (arg 0) or through the value form, a document tree (arg 1).
void BM_panel_updated_state_text(benchmark::State& state) {
  auto provider = std::make_shared<virtualfs::local_rpc::LocalFileSystemRpc>();
  auto panel = panel_core::state::RouterState::create(provider, provider, "/");
  panel->nav_path().push(panel_core::nav::PathLevel("files10k", "/home/user/bench/data/files10k", provider));
  const auto listed = entries();
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    panel->nav_path().active_mut().entries = std::make_shared<const std::vector<RemoteFileEntry>>(listed);
    state.ResumeTiming();
    const auto s = varnolt_webserver::read_state(*panel);
    auto text = state.range(0) == 0 ? panel_server::sorted_state_text(s)
                                    : panel_server::dump_compact(panel_server::to_value(s));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_panel_updated_state_text)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
