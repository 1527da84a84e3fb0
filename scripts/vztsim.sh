#!/usr/bin/env bash
# Sets up, builds and runs vztsim, the driver's end-to-end run on the simulated kernel.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DVZT_BENCH=OFF >/dev/null
exec "$root/build/tools/vztsim/vztsim" "$@"
