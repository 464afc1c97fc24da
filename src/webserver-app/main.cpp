/*
 * Process entry: passes the arguments to run_process and returns its exit code.
 */
#include "webserver-app/app.hpp"

int main(int argc, char** argv) { return varnolt_webserver::run_process(argc, argv); }
