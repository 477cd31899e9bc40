#!/usr/bin/env bash
# compare.sh BEFORE_BUILD AFTER_BUILD [PAIRS] [INTERVAL_SETS]
#
# Runs storm-bench of two build trees in turn, before then after, PAIRS times
# (default 3) for each set of intervals in INTERVAL_SETS (default "10"; a set
# such as "7,16" runs both intervals at once, see BENCH_INTERVALS), so that
# builds and sets alternate within one run of this script. Other BENCH_*
# settings (BENCH_ONLY, BENCH_ROUNDS, BENCH_SCROLLBACK) pass through; by
# default only the resize storm runs. Prints the load before each run and the
# run's summary line and rows.
set -euo pipefail
before=$1
after=$2
pairs=${3:-3}
sets=${4:-10}
export BENCH_ONLY=${BENCH_ONLY:-resize}
for pair in $(seq "$pairs"); do
  for intervals in $sets; do
    for build in before after; do
      tree=$before
      [ "$build" = after ] && tree=$after
      echo "== $build, intervals $intervals, pair $pair, load $(cut -d' ' -f1-3 /proc/loadavg)"
      BENCH_INTERVALS=$intervals "$tree/bench/storms/storm-bench" 2>/dev/null |
        grep -E '^(storm benchmark|idle|resize|20 000|flood)'
    done
  done
done
