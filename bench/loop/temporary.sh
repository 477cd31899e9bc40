# Sourced by the loop benchmarks' shell drivers: a temporary folder $work and
# the list $pids of the servers they start, both gone when the driver exits.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
