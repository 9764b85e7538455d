#!/bin/sh
# scripts/wait-for-local-run as an update's restart meets it: the first
# process of the run ends after the update renamed a new build over the
# program file and started it; the wait lasts until that copy ends, and a
# copy of the same build in another home does not hold it.
#
#   wait_for_local_run_test.sh <source root>
set -eu
dir=$(mktemp -d)
p2=""
p3=""
cleanup() {
  for pid in $p2 $p3; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/home" "$dir/other"
program="$dir/bin/program"
mkdir -p "$dir/bin"
cp "$(command -v sleep)" "$program"
HOME="$dir/home" "$program" 1000 &
p1=$!
# The update: the new build renamed over the file, started, then the old
# process ends.
cp "$(command -v sleep)" "$dir/bin/program.new"
mv "$dir/bin/program.new" "$program"
HOME="$dir/home" "$program" 3 &
p2=$!
HOME="$dir/other" "$program" 1000 &
p3=$!
kill "$p1"
wait "$p1" 2>/dev/null || true
timeout 60 "$1/scripts/wait-for-local-run" "$program" "$dir/home" || { echo "the wait did not end" >&2; exit 1; }
# Alive means a readable image: an ended child not yet reaped has none.
running() { readlink "/proc/$1/exe" >/dev/null 2>&1; }
if running "$p2"; then
  echo "the wait ended while the restarted copy still ran" >&2
  exit 1
fi
running "$p3" || { echo "the other home's copy is gone: the wait proves nothing about it" >&2; exit 1; }
