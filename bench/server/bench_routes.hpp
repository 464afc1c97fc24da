#pragma once
// The routes only the benchmarks' program serves, beside every route of the server:
//   POST /api/bench/state-bytes   renders a panel's state now (?side=left|right, left by default) through
//                                 the read-state command and the state text writer, and keeps the bytes;
//   GET  /api/bench/state-bytes   sends the kept bytes again without asking the panels (404 before a POST);
//   GET  /api/bench/list-floor    readdir and one fstatat per entry of the native folder ?path=...;
//   GET  /api/bench/malloc        the allocator's own account.
#include "panel-server/routes.hpp"

namespace varnolt_bench {

void add_bench_routes(panel_server::http::Router& router, std::shared_ptr<const panel_server::ApiState> state);

}  // namespace varnolt_bench
