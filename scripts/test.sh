#!/usr/bin/env bash
# Sets up, builds and runs the tests: the plain build (every test), AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, the older kernel generations and the i386 build
# (the tests of some labels each; see below).
#   --all   every test in every build (but those a build cannot run at all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
every_test=false
[ "${1:-}" != --all ] || every_test=true
"$root/scripts/setup.sh"
jobs=$(nproc)

# The kernel generations CI builds (scripts/ci-generations): one version of every group of
# versions that share the interface forms (the test generation_check_tree holds the list to
# that). The plain, sanitizer and i386 builds each build the version the list names them with;
# each other version gets a build of its own.
declare -A generation_of=()
own_generations=()
while read -r version build _; do
  if [ -n "$build" ]; then
    generation_of[$build]=$version
  else
    own_generations+=("$version")
  fi
done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$root/scripts/ci-generations")
for build in plain address thread i386; do
  [ -n "${generation_of[$build]:-}" ] || {
    echo "scripts/ci-generations names no generation for the $build build" >&2
    exit 1
  }
done

# Each step's time, for the summary at the end: where CI's time goes.
step_times=()
timed() {
  local what=$1 TIMEFORMAT status=0
  shift
  TIMEFORMAT="%0R s (CPU %0U s user, %0S s system)"
  { time "$@" 2>&3 || status=$?; } 3>&2 2>"$times_file"
  step_times+=("$what: $(cat "$times_file")")
  echo "-- $what: $(cat "$times_file")"
  return $status
}
times_file=$(mktemp)
started=$SECONDS
summary() {
  echo "== times"
  printf '%s\n' "${step_times[@]}"
  echo "total: $((SECONDS - started)) s"
  rm -f "$times_file"
}
trap summary EXIT

# run <name> <build dir> <labels> [cmake options...] [-- ctest options...]
# Builds what the tests of the labels ("a|b|c", or "all" for everything, the benchmarks
# included) need, and runs those tests.
run() {
  local name=$1 dir=$2 labels=$3
  shift 3
  local cmake_args=() ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    cmake_args+=("$1")
    shift
  done
  [ $# -eq 0 ] || { shift; ctest_args=("$@"); }
  echo "== $name"
  if [ "$labels" = all ] || $every_test; then
    timed "$name, build" "$root/scripts/build.sh" "$dir" "${cmake_args[@]}"
  else
    VZT_BUILD_TARGETS=tests_selected timed "$name, build" "$root/scripts/build.sh" "$dir" \
      "${cmake_args[@]}" "-DVZT_TEST_LABELS=${labels//|/;}"
    ctest_args+=(-L "^($labels)\$")
  fi
  timed "$name, tests" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 \
    "${ctest_args[@]}"
}

# Line tables only: reports keep their files and lines, and the builds take a third less time.
# The tests' own code at -Og: compiled in half the time (a third with the sanitizers), while the
# kernel, the driver and the tools keep -O2.
lines=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DVZT_TEST_OPTIMIZATION=-Og)
run "plain build (${generation_of[plain]})" "$root/build" all \
  -DKERNEL_VERSION=${generation_of[plain]} "${lines[@]}"
# The real-filesystem tests (fs) need only the plain and address runs, the host-kernel tests
# (host) only the plain one.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run "address and undefined-behaviour sanitizers (${generation_of[address]})" "$root/build-asan" \
  "unit|platform|scenario|stress|fs|tool" -DSANITIZE=address -DVZT_BENCH=OFF \
  -DKERNEL_VERSION=${generation_of[address]} "${lines[@]}"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run "thread sanitizer (${generation_of[thread]})" "$root/build-tsan" \
  "unit|platform|scenario|stress|tool" -DSANITIZE=thread -DVZT_BENCH=OFF \
  -DKERNEL_VERSION=${generation_of[thread]} "${lines[@]}"
unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

# The builds below check what differs in them within the time CI has: optimised lightly and
# without debug information, they build and run the tests of some labels only (--all runs the
# rest too).
quick=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" -DVZT_BENCH=OFF)

# The other generations: the driver takes the interface forms those kernels had (bio completion
# with bytes done, slab caches with destructors, vfs_statfs on the super block, page-in counters,
# ...). Their builds run the driver's tests (unit and scenario); vztsim's own (tool), whose
# options and verdict no interface form changes, run in the builds above and below.
for version in "${own_generations[@]}"; do
  run "kernel generation $version" "$root/build-$version" "unit|scenario" -DKERNEL_VERSION=$version \
    "${quick[@]}"
done

# The i386 build, run under qemu-i386: 64-bit arithmetic in 32-bit code, 32-bit pointers in the
# kernel's and the agent's structures, large-file offsets. Its generation is the one whose
# platform differs most (2.6.10: per-CPU page states, bio_add_page, statfs of the super block,
# recursive make_request), and it runs the platform's tests as well. Left out are the tests that
# start an i386 program by exec, which this host cannot do: the death tests (they run again in a
# child started so), vztsim_test (it starts vztsim so; vztsim_run and vztsim_run_tracked_reiserfs
# run vztsim under qemu instead) and fixture_cleanup (it starts its own program). It has no FUSE
# bridge (the host's fuse3 is 64-bit), so no host-kernel tests.
run "i386 build under qemu (${generation_of[i386]})" "$root/build-i386" \
  "unit|scenario|platform|stress|tool" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake" \
  -DKERNEL_VERSION=${generation_of[i386]} "${quick[@]}" -- \
  -E 'DeathTest\.|^vztsim_test\.|^fixture_cleanup\.'
