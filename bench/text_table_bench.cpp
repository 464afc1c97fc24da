// The interface text table: one full build of the store from the compiled rows, and lookups in the
// built table (a direct hit, a hit after cutting a region, a miss that runs out of forms).
// The size the rows add to the program is reported as counters of BM_TextTableBuild.
#include <benchmark/benchmark.h>

#include "virtualfs/text/rows.hpp"
#include "virtualfs/text/text_table.hpp"

namespace {

void BM_TextTableBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto table = virtualfs::build_text_table();
    benchmark::DoNotOptimize(table.get());
  }
  namespace rows = virtualfs::text_rows;
  state.counters["rows"] = static_cast<double>(rows::rows().size());
  state.counters["data_bytes"] = static_cast<double>(rows::blob().size() + rows::rows().size_bytes() +
                                                     rows::keys().size_bytes() + rows::locales().size_bytes());
}
BENCHMARK(BM_TextTableBuild)->Unit(benchmark::kMillisecond);

void lookup(benchmark::State& state, std::string_view locale, std::string_view key) {
  virtualfs::try_translate("en", "fm.to");  // built outside the timing
  for (auto _ : state) {
    auto text = virtualfs::try_translate(locale, key);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK_CAPTURE(lookup, direct, "en", "connections.download_success_body");
BENCHMARK_CAPTURE(lookup, region_cut, "de-AT", "connections.download_complete");
BENCHMARK_CAPTURE(lookup, miss, "pt-BR-x-priv", "connections.download_complete");

}  // namespace

BENCHMARK_MAIN();
