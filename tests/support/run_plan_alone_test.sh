#!/bin/sh
# What `scripts/run --plan` alone prints: the plain road's build steps and
# the program it would start, then, as the README says of the plan, what
# can be tried in the local road's fixture home and how to sign in there;
# and it runs nothing (no build folder is made in a copy of the scripts).
#
#   run_plan_alone_test.sh <source root>
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A tree of the scripts and the project file alone: a plan that ran a step
# would make its build folder there.
mkdir -p "$dir/tree/scripts"
cp "$1/scripts/run" "$dir/tree/scripts/run"
cp "$1/CMakeLists.txt" "$dir/tree/CMakeLists.txt"
plan=$("$dir/tree/scripts/run" --plan --some-argument)
fail() {
  echo "$1:" >&2
  printf '%s\n' "$plan" >&2
  exit 1
}
printf '%s\n' "$plan" | grep -q '^run: step: cmake --preset dev$' || fail "no configure step"
printf '%s\n' "$plan" | grep -q '^run: step: cmake --build --preset dev --target ridod_tidewell' || fail "no build step"
printf '%s\n' "$plan" | grep -qxF "run: start: $dir/tree/build/dev/src/ridod_tidewell --some-argument" || fail "no start"
printf '%s\n' "$plan" | grep -q '^run: what can be tried' || fail "nothing to try"
printf '%s\n' "$plan" | grep -q 'GTA6 (its page)' || fail "no games to try"
printf '%s\n' "$plan" | grep -q '^run: to sign in, give the phone number [0-9]* and the code [0-9]*' || fail "no way to sign in"
[ ! -e "$dir/tree/build" ] || fail "the plan ran something: $(ls "$dir/tree/build")"
