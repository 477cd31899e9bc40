#!/usr/bin/env bash
# Set-up and build: installs what is missing, then configures and builds in build/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_BUILD_BENCHMARKS=ON -DHALVORN_WERROR=ON >/dev/null
cmake --build "$here/build" -j"$(nproc)"
