#!/usr/bin/env bash
# Set-up, build, and open Ostrelle (until it exists: halvorn-run on SCRIPT).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/build.sh"
if [ -x "$here/build/console-app/ostrelle" ]; then
  exec "$here/build/console-app/ostrelle" "$@"
fi
exec "$here/build/examples/halvorn-run/halvorn-run" "$@"
