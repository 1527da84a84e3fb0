#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures and builds one configuration; with
# VZT_BUILD_TARGETS set, only those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
# New build trees use Ninja when the machine has it: a fresh build takes a tenth to a fifth less
# time than with make, which runs a make and a dependency scan per target. A tree keeps the
# generator it was made with.
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null; then
  export CMAKE_GENERATOR=Ninja
fi
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for target in ${VZT_BUILD_TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
