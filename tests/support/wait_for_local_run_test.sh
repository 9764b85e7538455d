#!/bin/sh
# scripts/wait-for-local-run as an update's restart meets it: the first
# process of the run ends after the update renamed a new build over the
# program file and started it; the wait lasts until that copy ends, and a
# copy of the same build in another home does not hold it. A wait begun
# while the first process still ran lasts through the moment between the
# rename and the restart, when only the first process, its file replaced,
# is left.
#
#   wait_for_local_run_test.sh <source root>
set -eu
dir=$(mktemp -d)
p2=""
p3=""
early=""
cleanup() {
  for pid in $p2 $p3 $early; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/home" "$dir/other"
program="$dir/bin/program"
mkdir -p "$dir/bin"
cp "$(command -v sleep)" "$program"
HOME="$dir/home" "$program" 1000 &
p1=$!
# Alive means a readable image: an ended child not yet reaped has none.
running() { readlink "/proc/$1/exe" >/dev/null 2>&1; }
"$1/scripts/wait-for-local-run" "$program" "$dir/home" &
early=$!
# The update: the new build renamed over the file; the old process ends
# its work (a few of the wait's rounds, where a wait that lost the first
# process would end) and starts the new build, then ends.
cp "$(command -v sleep)" "$dir/bin/program.new"
mv "$dir/bin/program.new" "$program"
sleep 2
running "$early" || { echo "the wait ended while the first process ran on, its file replaced" >&2; exit 1; }
HOME="$dir/home" "$program" 3 &
p2=$!
HOME="$dir/other" "$program" 1000 &
p3=$!
kill "$p1"
wait "$p1" 2>/dev/null || true
running "$early" || { echo "the wait begun with the first process ended at the restart" >&2; exit 1; }
timeout 60 "$1/scripts/wait-for-local-run" "$program" "$dir/home" || { echo "the wait did not end" >&2; exit 1; }
if running "$p2"; then
  echo "the wait ended while the restarted copy still ran" >&2
  exit 1
fi
running "$p3" || { echo "the other home's copy is gone: the wait proves nothing about it" >&2; exit 1; }
# The wait begun with the first process ends with the restarted copy too.
for _ in $(seq 1 120); do
  running "$early" || break
  sleep 0.5
done
if running "$early"; then
  echo "the wait begun with the first process outlasted the run" >&2
  exit 1
fi
