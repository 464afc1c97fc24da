#!/bin/sh
# Load scenarios of the API server (needs wrk: apt-get install wrk).
#   bench/http_load.sh [port]     against a running build/varnolt-webserver
# Targets on this machine class, 8 connections on loopback:
#   GET /api/health                  >= 100,000 requests/s
#   GET /api/panel/left/state        >= 150 requests/s with a 10,000-entry folder open on the left
set -eu
PORT=${1:-8090}
BASE=http://127.0.0.1:$PORT
echo "== GET /api/health"
wrk -t4 -c8 -d10s "$BASE/api/health"
echo "== GET /api/panel/left/state"
wrk -t4 -c8 -d10s "$BASE/api/panel/left/state"
