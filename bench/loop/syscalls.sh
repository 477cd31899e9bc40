#!/usr/bin/env bash
# System calls of the main thread per TCP echo round trip, halvorn-run
# against halvorn-run-plain: strace -c on each server while echo-client makes
# ROUND_TRIPS round trips on one connection, a 2 ms pause after each (so that
# every one is a wake-up from the wait). strace slows every call, so this
# counts calls and measures no time. Builds nothing.
# Usage: bench/loop/syscalls.sh [BUILD_DIR] [ROUND_TRIPS]   (defaults: build, 2000)
# BENCH_HOST names another halvorn-run to count instead (an older build).
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build}
trips=${2:-2000}
if [ ! -d "$build" ] && [ -d "$root/$build" ]; then build=$root/$build; fi
command -v strace >/dev/null || { echo "syscalls.sh: strace is not installed" >&2; exit 1; }
client=$build/bench/loop/echo-client
[ -x "$client" ] || { echo "syscalls.sh: $client not found; build with -DHALVORN_BUILD_BENCHMARKS=ON" >&2; exit 1; }

. "$here/temporary.sh"

# Starts one server; prints its pid and port once it said "ready PORT".
start() {
  QT_QPA_PLATFORM=offscreen "$1" "$here/servers/echo.js" >"$work/$2.out" 2>/dev/null &
  local pid=$! port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^ready //p' "$work/$2.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "syscalls.sh: $2 did not start" >&2; exit 1; }
  echo "$pid $port"
}

host=${BENCH_HOST:-$build/examples/halvorn-run/halvorn-run}
echo "system calls per echo round trip, main thread; $trips round trips; load $(cut -d' ' -f1-3 /proc/loadavg)"
for which in host plain; do
  exe=$host
  [ "$which" = plain ] && exe=$build/examples/halvorn-run/halvorn-run-plain
  read -r pid port < <(start "$exe" "$which")
  pids+=("$pid")
  # Only the main thread (its id is the process id): the loop's own calls.
  timeout 120 strace -c -o "$work/$which.strace" -p "$pid" 2>/dev/null &
  tracer=$!
  sleep 0.5
  "$client" 1 "$trips" 0 2000 "$port" >/dev/null || echo "syscalls.sh: the client failed" >&2
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null
  # strace -c: "% time  seconds  usecs/call  calls  [errors]  syscall".
  awk -v which="$which" -v trips="$trips" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls[$NF] = $4 }
    END {
      total = 0; line = ""
      for (c in calls) { total += calls[c]; if (calls[c] / trips >= 0.05) line = line sprintf(" %s %.2f", c, calls[c] / trips) }
      printf "%-6s %.2f per round trip:%s\n", which, total / trips, line
    }' "$work/$which.strace"
done
