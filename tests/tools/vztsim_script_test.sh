#!/usr/bin/env bash
# vztsim_script_test.sh <scripts/vztsim.sh>: two runs of the script started together when a build
# is due both end with vztsim's verdict. The script runs in a root of its own whose cmake is a
# stand-in: the first build holds on until the second run is seen waiting (for the lock, or in a
# build of its own), so that the two always overlap.
set -euo pipefail
work=$(mktemp -d /tmp/vzt-script-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  touch "$work/go"
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
mkdir -p "$root/scripts" "$root/kernel" "$root/backupdriver" "$root/agent" "$root/tools" "$work/bin"
cp "$1" "$root/scripts/vztsim.sh"
chmod +x "$root/scripts/vztsim.sh"
touch "$root/CMakeLists.txt"
printf '#!/bin/sh\n' >"$root/scripts/setup.sh"
chmod +x "$root/scripts/setup.sh"
cat >"$work/bin/cmake" <<STUB
#!/usr/bin/env bash
case " \$* " in
*" --build "*) ;;
*) mkdir -p "$root/build" && touch "$root/build/CMakeCache.txt" && exit 0 ;;
esac
if mkdir "$work/first-build" 2>/dev/null; then
  until [ -e "$work/go" ]; do sleep 0.05; done
else
  touch "$work/other-build"
fi
mkdir -p "$root/build/tools/vztsim"
printf '#!/bin/sh\necho PASS\n' >"$root/build/tools/vztsim/vztsim"
chmod +x "$root/build/tools/vztsim/vztsim"
STUB
chmod +x "$work/bin/cmake"
export PATH="$work/bin:$PATH"

# Whether process $1 has a child running flock.
waits_for_lock() {
  local comm name stat state parent
  for comm in /proc/[0-9]*/comm; do
    { read -r name <"$comm"; } 2>/dev/null || continue
    [ "$name" = flock ] || continue
    { read -r stat <"${comm%/comm}/stat"; } 2>/dev/null || continue
    # After the name in parentheses: the state, then the parent's id.
    read -r state parent _ <<<"${stat##*) }"
    [ "$parent" = "$1" ] && return 0
  done
  return 1
}

"$root/scripts/vztsim.sh" >"$work/first.out" 2>&1 &
first=$!
pids+=("$first")
until [ -d "$work/first-build" ] || ! kill -0 "$first" 2>/dev/null; do sleep 0.05; done
"$root/scripts/vztsim.sh" >"$work/second.out" 2>&1 &
second=$!
pids+=("$second")
until [ -e "$work/other-build" ] || waits_for_lock "$second" || ! kill -0 "$second" 2>/dev/null; do
  sleep 0.05
done
touch "$work/go"

failed=0
for run in first second; do
  status=0
  wait "${!run}" || status=$?
  if [ "$status" -ne 0 ] || [ "$(tail -n 1 "$work/$run.out")" != PASS ]; then
    echo "the $run run ended with status $status and this output:"
    cat "$work/$run.out"
    failed=1
  fi
done
if [ -e "$work/other-build" ]; then
  echo "the second run built again while the first one built"
  failed=1
fi
exit $failed
