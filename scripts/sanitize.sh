#!/usr/bin/env bash
# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# built in build-asan/ with -DHALVORN_SANITIZE=address,undefined (set-up first).
# Fails on any sanitizer report, in the tests or in any process they start.
# Arguments go to ctest.
#
# Options, and why:
#   detect_leaks=0   node ends the process without tearing V8 down, and LSan
#                    then lists node's and V8's own allocations (builtin
#                    sources, heap pages); leaks are a run of their own,
#                    HALVORN_SANITIZE=leak.
#   log_path         ASan reports go to files here as well as failing their
#                    process, so that a report in a process whose test expects
#                    it to fail (a fatal path, an abort) is not lost.
#   halt_on_error=1  UBSan, linked beside ASan, writes to standard error only,
#                    which the tests capture; stopping at the first report makes
#                    the process, and so its test, fail. The tests' own output
#                    is searched for reports as well.
# No suppressions: the suite runs clean in Qt, V8 and node as in our code. One
# that becomes necessary goes into .ci/ with the reason beside it.
#
# Left out here, and run in the ordinary suite: tests of the conversion's
# memory and depth bounds. ASan reserves terabytes of address space for its
# shadow, so a test under a lowered RLIMIT_AS cannot allocate at all, and its
# larger frames reach V8's stack limit before the conversion's own depth limit.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
dir="$here/build-asan"
cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_SANITIZE=address,undefined \
  -DHALVORN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export ASAN_OPTIONS="detect_leaks=0:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"

status=0
unsanitizable='^(ConversionBudget\.RunningOutOfMemoryStopsTheConversionAndNotTheProcess|ConversionBudget\.ValuesThatCouldNeverConvertWholeStopAtTheBudgetWithWhatWasReadSoFar|ConversionToNative\.CyclesSharingDepthAndHugeLengthsEndQuickly)$'
(cd "$dir" && ctest --output-on-failure -j"$(nproc)" -E "$unsanitizable" "$@") || status=$?
if compgen -G "$logs/*" >/dev/null; then
  echo "sanitize: reports:" >&2
  cat "$logs"/* >&2
  status=1
fi
if grep -l 'runtime error:\|ERROR: AddressSanitizer' "$dir"/Testing/Temporary/LastTest*.log >&2; then
  echo "sanitize: reports in the tests' output (above)" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "sanitize: no reports"
exit "$status"
