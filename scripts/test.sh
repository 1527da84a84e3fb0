#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, then AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer, then the older kernel generations.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)

# Labels a run leaves out (the real-filesystem tests need only the plain and address runs, the
# host-kernel tests only the plain one).
exclude=""
run() {
  local name=$1 dir=$2
  shift 2
  echo "== $name"
  "$root/scripts/build.sh" "$dir" "$@"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 ${exclude:+-LE "$exclude"})
}

run "plain build" "$root/build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exclude="host"
run "address and undefined-behaviour sanitizers" "$root/build-asan" -DSANITIZE=address -DVZT_BENCH=OFF
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
exclude="fs|host"
run "thread sanitizer" "$root/build-tsan" -DSANITIZE=thread -DVZT_BENCH=OFF

# Older generations: the driver takes the interface forms those kernels had (bio completion with
# bytes done, slab caches with destructors, vfs_statfs on the super block, page-in counters, ...).
unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
for version in 2.6.10 2.6.16 2.6.17 2.6.22; do
  run "kernel generation $version" "$root/build-$version" -DKERNEL_VERSION=$version -DVZT_BENCH=OFF
done
