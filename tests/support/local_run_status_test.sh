#!/bin/sh
# The status scripts/run --local-services ends with, as its wait for the
# run's processes gives it: the first process's status, except where that
# process handed over to an update's restart (it ends with the restart
# code, 255 to the shell, after starting the new build): a restart whose
# copy was found is a run that worked. A table of the first status and
# whether a restarted copy of the run is found, with the status expected.
#
#   local_run_status_test.sh <source root>
set -eu
dir=$(mktemp -d)
copy=""
cleanup() {
  [ -z "$copy" ] || kill "$copy" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/home" "$dir/bin"
program="$dir/bin/program"
cp "$(command -v sleep)" "$program"
wait="$1/scripts/wait-for-local-run"
failed=0
# first status, a restarted copy (yes/no), the run's status
for row in "255 yes 0" "255 no 255" "0 no 0" "3 yes 3"; do
  set -- $row
  first=$1 restarted=$2 expected=$3
  copy=""
  if [ "$restarted" = yes ]; then
    HOME="$dir/home" "$program" 8 &
    copy=$!
  fi
  got=0
  timeout 60 "$wait" "$program" "$dir/home" "$first" 2>/dev/null || got=$?
  if [ "$got" != "$expected" ]; then
    echo "first status $first, restarted copy $restarted: the run ended with $got, not $expected" >&2
    failed=1
  fi
  [ -z "$copy" ] || wait "$copy" 2>/dev/null || true
done
exit "$failed"
