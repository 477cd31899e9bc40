#!/usr/bin/env bash
# compare.sh BENCH BEFORE_LIB_DIR [SIZES] [ROUNDS] [RUNS] [DIRECTIONS]
#
# Runs the conversion benchmark BENCH against two builds of the library, the
# one it was linked with ("after") and the one in BEFORE_LIB_DIR ("before"):
# RUNS times over, for each size (default "100000 1000000") a process of
# each build, so that sizes and builds alternate. Each process times ROUNDS
# rounds of both routes (default 9; a size may name its own, as in
# "10000:31"). Processes are pinned to CPUS (default 4-7: the engine's
# collector threads run beside the main one). Prints the load before each
# process and, per process, the best and the median time per record of both
# routes.
set -euo pipefail
bench=$1
before=$2
sizes=${3:-100000 1000000}
rounds=${4:-9}
runs=${5:-3}
directions=${6:-to-native}
cpus=${CPUS:-4-7}
after=$(dirname "$(ldd "$bench" | awk '/libhalvorn/ {print $3}')")
for run in $(seq "$runs"); do
  for entry in $sizes; do
    size=${entry%%:*}
    n=$rounds
    [ "$entry" != "$size" ] && n=${entry#*:}
    for build in after before; do
      lib=$after
      [ "$build" = before ] && lib=$before
      load=$(cut -d' ' -f1-3 /proc/loadavg)
      echo "== $size records, $build, run $run, load $load"
      LD_LIBRARY_PATH=$lib taskset -c "$cpus" "$bench" "$size" "$n" "$directions" 2>/dev/null |
        grep -E 'script|peak'
    done
  done
done
