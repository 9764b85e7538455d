#!/bin/sh
# How the local road starts its program and ends: `scripts/run-local-program`,
# the last step of `scripts/run --local-services`, runs the program in the
# fixture home with the run's arguments and ends with the run's status, so
# a program that failed ends the run non-zero. A table of the status the
# program ends with and the run's.
#
#   local_run_program_test.sh <source root>
set -eu
source_root=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
home="$dir/home dir 家"
mkdir -p "$home" "$dir/bin"
program="$dir/bin/program"
# The program notes its home, its folders and its arguments, and ends
# with the status its first argument names.
cat > "$program" <<'PROGRAM'
#!/bin/sh
printf '%s\n' "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$@" > "$(dirname "$0")/seen"
exit "$1"
PROGRAM
chmod +x "$program"
expected_seen=$(printf '%s\n' "$home" "$home/.local/share" "$home/.config" "$home/.cache")
failed=0
# the program's status, the run's
for row in "0 0" "1 1" "3 3" "255 255"; do
  # shellcheck disable=SC2086 # the row is split into its words
  set -- $row
  status=$1 expected=$2
  got=0
  timeout 120 "$source_root/scripts/run-local-program" "$program" "$home" "$status" "an argument 参数" 2>/dev/null || got=$?
  if [ "$got" != "$expected" ]; then
    echo "the program ended with $status: the run ended with $got, not $expected" >&2
    failed=1
  fi
  seen=$(cat "$dir/bin/seen")
  want=$(printf '%s\n%s\n%s\n' "$expected_seen" "$status" "an argument 参数")
  if [ "$seen" != "$want" ]; then
    printf 'the program ended with %s and saw:\n%s\n' "$status" "$seen" >&2
    failed=1
  fi
  rm -f "$dir/bin/seen"
done
exit "$failed"
