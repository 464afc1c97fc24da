#!/usr/bin/env bash
# Times the whole CI run of one commit as CI runs it (a fresh clone, `CI=true`, no compiler cache) while busy
# loops at nice 0 hold the machine's load near a figure, the run's own processes counted.
# Usage: bench/ci-under-load.sh [commit (HEAD)] [load (40)]
# CI_LOAD_COMMAND runs that command in the clone instead of `bash .ci/run` (to check this script on a stub);
# CI_LOAD_LIMIT bounds the run and every busy loop, in seconds (7200); CI_LOAD_LOG is where the run's output
# is kept (bench/results/ci-under-load-<time>.log).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$here" rev-parse --verify "${1:-HEAD}^{commit}") || exit 2
target=${2:-40}
limit=${CI_LOAD_LIMIT:-7200}
command=${CI_LOAD_COMMAND:-bash .ci/run}
mkdir -p "$here/bench/results"
log=${CI_LOAD_LOG:-$here/bench/results/ci-under-load-$(date -u +%Y%m%dT%H%M%SZ).log}
work=$(mktemp -d)
# Open to every user, as a CI checkout is: some suites start the server as "nobody".
chmod 755 "$work"
holder=
sampler=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

[ "$(nice)" = 0 ] || echo "ci-under-load: this shell runs at nice $(nice); the busy loops take it too" >&2

# Runnable and waiting tasks now, as the load average counts them, less the reader itself.
tasks_now() { awk '/^procs_running/ { r = $2 } /^procs_blocked/ { b = $2 } END { print r + b - 1 }' /proc/stat; }

# Keeps (load - the machine's other tasks) busy loops running, the others' count smoothed over about ten
# seconds, as the load average itself moves slowly. Each loop ends by itself after the limit in any case.
hold_load() {
  local loops=() others now want
  trap 'kill "${loops[@]}" 2>/dev/null; exit 0' TERM
  others=$(($(tasks_now) * 100))
  while :; do
    now=$(tasks_now)
    others=$(((others * 4 + (now - ${#loops[@]}) * 100) / 5))
    want=$((target - (others + 50) / 100))
    [ "$want" -lt 0 ] && want=0
    while [ ${#loops[@]} -lt "$want" ]; do
      timeout "$limit" bash -c 'while :; do :; done' &
      loops+=("$!")
    done
    while [ ${#loops[@]} -gt "$want" ]; do
      kill "${loops[-1]}" 2>/dev/null
      unset 'loops[-1]'
    done
    sleep 2 &
    wait $!
  done
}

sample_load() {  # the one-minute load average, every 60 s
  trap 'exit 0' TERM
  while :; do
    sleep 60 &
    wait $!
    echo "$(date -u +%H:%M:%S) $(cut -d' ' -f1 /proc/loadavg)" >>"$work/load"
  done
}

git clone -q --no-checkout "$here" "$work/src" && git -C "$work/src" checkout -q --detach "$commit" || exit 2
echo "ci-under-load: $commit in $work/src, load $target, log $log"
hold_load &
holder=$!
sample_load &
sampler=$!
start=$SECONDS
(cd "$work/src" && CI=true CCACHE_DISABLE=1 exec timeout "$limit" bash -c "$command") 2>&1 | tee "$log" | grep --line-buffered '^=== '
status=${PIPESTATUS[0]}
total=$((SECONDS - start))
kill "$holder" "$sampler" 2>/dev/null
wait "$holder" "$sampler" 2>/dev/null
holder=
sampler=

echo
echo "ci-under-load: $commit, exit status $status, $total s ($((total / 60)) min $((total % 60)) s) in all"
echo "suite times (s):"
sed -n -E 's/^=== (.+) (passed in|FAILED after) ([0-9]+) s$/  \1 \3 \2/p; s/^=== (.+) (done|built) in ([0-9]+) s$/  \1 \3/p' "$log" |
  sed -E 's/ passed in$//; s/ FAILED after$/ FAILED/'
if [ -s "$work/load" ]; then
  echo "load average, every 60 s: $(cut -d' ' -f2 "$work/load" | tr '\n' ' ')"
  sort -n -k2 "$work/load" | awk '{ v[NR] = $2; s += $2 } END {
    printf "load average: %d samples, min %.1f, median %.1f, mean %.1f, max %.1f\n",
      NR, v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), s / NR, v[NR] }'
fi
exit "$status"
