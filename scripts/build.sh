#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures and builds one configuration; with
# VZT_BUILD_TARGETS set, only those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for target in ${VZT_BUILD_TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
