#!/bin/sh
# What `scripts/run --local-services --newer-release --plan` says of the
# offered update: that the newer release is built as that version in a
# tree of its own; run by the superuser, that the offer leads to the web
# site's download with the dialog's own words and how to try the update
# instead; run by anyone else, nothing of the sort.
#
#   run_plan_update_note.sh <source root>
set -eu
plan=$("$1/scripts/run" --local-services --newer-release --plan)
refusal="此副本安装在系统位置，不能自己更新。"
version=$(sed -n 's/^project(ridod_tidewell VERSION \([0-9]*\.[0-9]*\)\.\([0-9]*\).*/\1 \2/p' "$1/CMakeLists.txt")
next="${version% *}.$(( ${version#* } + 1 ))"
printf '%s\n' "$plan" | grep '^run: step: cmake --preset dev -B [^ ]*/next-release ' | grep -q -- "-DRIDOD_RELEASE_VERSION=$next" ||
  { echo "no build of the newer release $next:" >&2; printf '%s\n' "$plan" >&2; exit 1; }
printf '%s\n' "$plan" | grep -q '^run: step: cmake --build [^ ]*/next-release --target ridod_tidewell' ||
  { echo "the newer release is not built:" >&2; printf '%s\n' "$plan" >&2; exit 1; }
if [ "$(id -u)" = 0 ]; then
  printf '%s\n' "$plan" | grep -F "$refusal" | grep -q "run as root" || { echo "no note of the refusal as root:" >&2; printf '%s\n' "$plan" >&2; exit 1; }
  printf '%s\n' "$plan" | grep -q "run scripts/run as an ordinary user" || { echo "no way to try the update:" >&2; printf '%s\n' "$plan" >&2; exit 1; }
else
  if printf '%s\n' "$plan" | grep -qF "$refusal"; then
    echo "the refusal is named for an ordinary user:" >&2
    printf '%s\n' "$plan" >&2
    exit 1
  fi
fi
