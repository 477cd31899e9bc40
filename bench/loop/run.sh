#!/usr/bin/env bash
# Runs the loop benchmarks: halvorn-run (the combined Qt loop) side by side
# with halvorn-run-plain (node's own loop), and prints a summary table.
# Builds nothing. Usage: bench/loop/run.sh [BUILD_DIR]   (default: build)
# BUILD_DIR is taken as given, else relative to the repository root.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build}
if [ ! -d "$build" ] && [ -d "$root/$build" ]; then build=$root/$build; fi

for tool in node taskset; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
# Without wrk, http.js says it skipped and the other benchmarks run.
command -v wrk >/dev/null || echo "run.sh: wrk is not installed; the http benchmark is skipped" >&2
for exe in halvorn-run halvorn-run-plain; do
  [ -x "$build/examples/halvorn-run/$exe" ] || {
    echo "run.sh: $build/examples/halvorn-run/$exe not found; build it first" >&2; exit 1; }
done
[ -x "$build/bench/loop/echo-client" ] || {
  echo "run.sh: $build/bench/loop/echo-client not found; build with -DHALVORN_BUILD_BENCHMARKS=ON" >&2; exit 1; }

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
failed=()

echo "loop benchmarks, build $build; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for bench in echo http interval idle; do
  echo
  node "$here/$bench.js" "$build" | while IFS= read -r line; do
    case $line in
      ROW*) printf '%s\n' "$line" >>"$rows" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
  [ "${PIPESTATUS[0]}" = 0 ] || failed+=("$bench")
done

echo
echo "summary (host = halvorn-run, plain = halvorn-run-plain; ratio = host / plain); load $(cut -d' ' -f1-3 /proc/loadavg)"
{
  printf 'benchmark\tfigure\thost\tplain\tratio\ttarget\tverdict\n'
  cut -f2- "$rows"
} | column -t -s $'\t'

if [ ${#failed[@]} -gt 0 ]; then
  echo "run.sh: failed to run: ${failed[*]}" >&2
  exit 1
fi
