#!/usr/bin/env bash
# Instructions of the main thread per echo round trip and per HTTP request,
# halvorn-run against halvorn-run-plain, counted by callgrind: a figure that
# the machine's load does not move, where timings swing by tens of percent.
# Each server runs under callgrind with counting off; echo-client (or wrk)
# warms it up, turns counting on (callgrind_control), makes the measured round
# trips, and turns it off again, so start-up, warm-up and exit are not
# counted. The host and the baseline of a case run at once, each on a CPU of
# its own. Under callgrind a server runs some 50 times slower, so more
# messages wait when it wakes than at full speed: the per-wake-up part of the
# cost weighs less here than in the timed benchmarks. Builds nothing.
# Usage: bench/loop/instructions.sh [BUILD_DIR]   (default: build)
# BENCH_HOST names another halvorn-run to count as the host, BENCH_BEFORE an
# older one to count beside both (as in echo.js); either may be a script that
# execs the real one (callgrind follows the exec).
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build}
if [ ! -d "$build" ] && [ -d "$root/$build" ]; then build=$root/$build; fi
for tool in valgrind callgrind_control taskset; do
  command -v "$tool" >/dev/null || { echo "instructions.sh: $tool is not installed" >&2; exit 1; }
done
client=$build/bench/loop/echo-client
[ -x "$client" ] || { echo "instructions.sh: $client not found; build with -DHALVORN_BUILD_BENCHMARKS=ON" >&2; exit 1; }

names=(host plain)
declare -A exes=([host]=${BENCH_HOST:-$build/examples/halvorn-run/halvorn-run}
                 [plain]=$build/examples/halvorn-run/halvorn-run-plain)
if [ -n "${BENCH_BEFORE:-}" ]; then names+=(before); exes[before]=$BENCH_BEFORE; fi
for n in "${names[@]}"; do
  [ -x "${exes[$n]}" ] || { echo "instructions.sh: ${exes[$n]} not found; build it first" >&2; exit 1; }
done

. "$here/temporary.sh"

# Starts one server under callgrind, counting off, on CPU $3; sets $pid and
# $port once it said "ready PORT".
start() {
  local name=$1 script=$2 cpu=$3
  QT_QPA_PLATFORM=offscreen taskset -c "$cpu" valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes --trace-children=yes \
    --smc-check=all-non-file --callgrind-out-file="$work/$name.cg.%p" \
    "${exes[$name]}" "$here/servers/$script" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids+=("$pid")
  port=
  for _ in $(seq 600); do
    port=$(sed -n 's/^ready //p' "$work/$name.out")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "instructions.sh: $name did not start under valgrind:" >&2
  cat "$work/$name.err" >&2
  exit 1
}

# The main thread's count (callgrind's thread 1 file) of a server that ended.
count() {
  local file
  file=$(ls "$work/$1".cg.*-01 2>/dev/null | head -n 1)
  [ -n "$file" ] || { echo "instructions.sh: no callgrind output for $1" >&2; exit 1; }
  sed -n 's/^totals: *//p' "$file"
}

cpus=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done))
ncpus=${#cpus[@]}

# One case: all servers at once, each measured by its own client.
# run_case LABEL SCRIPT UNITS_PER_RUN CLIENT_COMMAND... (the command gets the port as its last argument)
run_case() {
  local label=$1 script=$2 units=$3
  shift 3
  declare -A vpid
  local i=0
  for n in "${names[@]}"; do
    start "$n" "$script" "${cpus[$(( (2 * i) % ncpus ))]}"
    vpid[$n]=$pid
    i=$((i + 1))
  done
  local clients=()
  i=0
  for n in "${names[@]}"; do
    ECHO_CLIENT_BEGIN="callgrind_control -i on ${vpid[$n]} >/dev/null" \
    ECHO_CLIENT_END="callgrind_control -i off ${vpid[$n]} >/dev/null" \
    VPID=${vpid[$n]} taskset -c "${cpus[$(( (2 * i + 1) % ncpus ))]}" "$@" "$(sed -n 's/^ready //p' "$work/$n.out")" \
      >"$work/$n.client" 2>&1 &
    clients+=($!)
    i=$((i + 1))
  done
  for c in "${clients[@]}"; do wait "$c" || { echo "instructions.sh: a client failed:" >&2; cat "$work"/*.client >&2; exit 1; }; done
  for n in "${names[@]}"; do kill -TERM "${vpid[$n]}"; wait "${vpid[$n]}" 2>/dev/null; done
  local line=$label
  declare -A per
  for n in "${names[@]}"; do
    local units_done=$units
    # wrk says how many requests it made.
    if [ "$units" = wrk ]; then units_done=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/$n.client"); fi
    per[$n]=$(awk -v t="$(count "$n")" -v u="$units_done" 'BEGIN { printf "%.1f", t / u }')
    line+="  $n ${per[$n]%.*}"
  done
  for n in "${names[@]}"; do
    [ "$n" = plain ] || line+=$(awk -v n="$n" -v a="${per[$n]}" -v b="${per[plain]}" 'BEGIN { printf "  %s/plain %.3f", n, a / b }')
  done
  echo "$line"
  rm -f "$work"/*.cg.* "$work"/*.out "$work"/*.err "$work"/*.client
  pids=()
}

echo "main-thread instructions per unit (callgrind); load $(cut -d' ' -f1-3 /proc/loadavg)"
# echo-client CONNECTIONS BURSTS WARMUP PAUSE_US PORT: units are round trips.
run_case "echo x1 (per round trip)" echo.js 3000 "$client" 1 3000 300 2000
run_case "echo x16 (per round trip)" echo.js $((16 * 300)) "$client" 16 300 100 2000
run_case "echo x128 (per round trip)" echo.js $((128 * 40)) "$client" 128 40 20 2000
if command -v wrk >/dev/null; then
  # wrk has no hooks: a warm-up run, then counting around the measured run
  # and a second after it, so that the requests wrk left in flight and its
  # connections' ends are counted in every server alike.
  wrk_counted() {
    local port=${*: -1} connections=$1
    wrk -t1 -c"$connections" -d3s "http://127.0.0.1:$port/" >/dev/null || return 1
    callgrind_control -i on "$VPID" >/dev/null || return 1
    wrk -t1 -c"$connections" -d10s --timeout 10s "http://127.0.0.1:$port/" || return 1
    sleep 1
    callgrind_control -i off "$VPID" >/dev/null
  }
  export -f wrk_counted
  run_case "http x1 (per request)" http.js wrk bash -c 'wrk_counted "$@"' _ 1
  # Not at 64 connections: there a server under callgrind falls far behind
  # wrk (requests wait seconds), and two runs of one server differed by 10 %.
else
  echo "http: skipped, wrk is not installed"
fi
