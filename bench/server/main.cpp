// The server with the benchmarks' measuring routes; the served program never has them.
#include "bench_routes.hpp"
#include "webserver-app/app.hpp"

int main(int argc, char** argv) { return varnolt_webserver::run_process(argc, argv, varnolt_bench::add_bench_routes); }
