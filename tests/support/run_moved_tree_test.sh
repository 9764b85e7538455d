#!/bin/sh
# A build tree copied or moved to another folder: CMake builds a tree only
# in the folder it was configured in, so `scripts/run` says so before any
# step, names the tree to remove and ends non-zero; a tree made where it
# lies, or none yet, goes on. Tried through --plan, which runs no step, in
# a tree of the scripts and the project file alone, for both roads.
#
#   run_moved_tree_test.sh <source root>
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
tree="$dir/tree 副本"
mkdir -p "$tree/scripts"
cp "$1/scripts/run" "$tree/scripts/run"
cp "$1/CMakeLists.txt" "$tree/CMakeLists.txt"
failed=0
# the road's options, its tree, where the tree's cache says it was made
# (none: no tree yet), whether the run goes on
while IFS='|' read -r options folder made goes_on; do
  rm -rf "$tree/build"
  if [ "$made" != none ]; then
    mkdir -p "$tree/$folder"
    case "$made" in
      here) made_in="$tree/$folder" ;;
      *) made_in="$made" ;;
    esac
    printf 'CMAKE_CACHEFILE_DIR:INTERNAL=%s\nCMAKE_HOME_DIRECTORY:INTERNAL=/elsewhere\n' "$made_in" > "$tree/$folder/CMakeCache.txt"
  fi
  status=0
  # shellcheck disable=SC2086
  "$tree/scripts/run" --plan $options > "$dir/out" 2> "$dir/err" || status=$?
  case "$goes_on" in
    yes)
      if [ "$status" != 0 ] || ! grep -q '^run: step: cmake' "$dir/out"; then
        echo "$options $folder made in $made: the plan stopped ($status)" >&2
        cat "$dir/err" >&2
        failed=1
      fi ;;
    no)
      if [ "$status" = 0 ] || grep -q '^run: step:' "$dir/out" ||
        ! grep -qF "was made in $made" "$dir/err" || ! grep -qF "rm -rf" "$dir/err" ||
        ! grep -qF "$folder" "$dir/err"; then
        echo "$options $folder made in $made: ended with $status, said:" >&2
        cat "$dir/out" "$dir/err" >&2
        failed=1
      fi ;;
  esac
done <<ROWS
|build/dev|/home/someone/clone/build/dev|no
|build/dev|here|yes
|build/dev|none|yes
--local-services|build/local-services/build|/home/someone/clone/build/local-services/build|no
--local-services|build/local-services/build|here|yes
ROWS
exit "$failed"
