#!/usr/bin/env bash
# Sets up, builds what vztsim needs (vztsim, the driver and the libraries they use; not the tests
# or benchmarks) and runs it with the arguments given. When no source has changed since the last
# build, it runs at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
bin="$build/tools/vztsim/vztsim"
stamp="$build/vztsim.built"
"$root/scripts/setup.sh"

changed() {
  [ -x "$bin" ] && [ -f "$stamp" ] || return 0
  [ -n "$(find "$root/CMakeLists.txt" "$root/kernel" "$root/backupdriver" "$root/agent" "$root/tools" \
    -newer "$stamp" -print -quit)" ]
}

# Runs started together share one build: each takes the lock before it looks, so a second run
# waits for the first one's build and then finds nothing left to do.
mkdir -p "$build"
exec 9>"$build/vztsim.lock"
flock 9
if changed; then
  [ -x "$bin" ] || echo "vztsim.sh: building vztsim and the driver in $build (the first build takes a minute or two)"
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  jobs=$(nproc)
  [ "$jobs" -gt 4 ] && jobs=4
  touch "$stamp.new"
  # Only the compiler's steps are shown: make's bookkeeping of up-to-date targets is left out.
  cmake --build "$build" --target vztsim -j "$jobs" 2>&1 |
    { grep -v -e '] Built target ' -e '^Consolidate compiler generated' -e 'ing directory' || true; }
  mv "$stamp.new" "$stamp"
fi
exec 9>&-
exec "$bin" "$@"
