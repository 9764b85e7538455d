#!/bin/sh
# The local road's newer release as the stand-in is told of it: the feed
# offers the next patch version with the program named as its package,
# and only a program that says it is that version (its version note) is
# taken; the project's own version, or a file with no note, is refused
# before the stand-in starts.
#
#   local_newer_release_test.sh <source root> <build tree> <program of this version> <program of the next>
set -eu
root=$1
build=$2
this=$3
next=$4
version=$(sed -n 's/^project(ridod_tidewell VERSION \([0-9]*\.[0-9]*\)\.\([0-9]*\).*/\1 \2/p' "$root/CMakeLists.txt")
current="${version% *}.${version#* }"
newer="${version% *}.$(( ${version#* } + 1 ))"
said=$("$root/scripts/program-version" "$next")
[ "$said" = "$newer" ] || { echo "the next release's stand-in says $said, not $newer" >&2; exit 1; }
release() { printf '%s\n' "$1" | sed -n '/^--update-release$/{n;p;}'; }

plain=$("$root/scripts/local-stand-in-arguments" "$build")
[ "$(release "$plain")" = "$current=$build/src/ridod_tidewell" ] ||
  { echo "without a newer release the feed is not the program's own version:" >&2; printf '%s\n' "$plain" >&2; exit 1; }

offered=$("$root/scripts/local-stand-in-arguments" "$build" --newer-release "$next")
[ "$(release "$offered")" = "$newer=$next" ] ||
  { echo "the newer release is not offered as $newer with its package:" >&2; printf '%s\n' "$offered" >&2; exit 1; }

for wrong in "$this" "$(command -v sh)"; do
  if out=$("$root/scripts/local-stand-in-arguments" "$build" --newer-release "$wrong" 2>&1); then
    echo "a package that is not $newer was taken: $wrong" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
done
