#!/bin/sh
# What `scripts/run --local-services --newer-release --plan` says of the
# offered update: run by the superuser, that the update ends in the
# system-copy refusal and how to try it instead; run by anyone else,
# nothing of the sort.
#
#   run_plan_update_note.sh <source root>
set -eu
plan=$("$1/scripts/run" --local-services --newer-release --plan)
refusal="此副本安装在系统位置，更新请通过系统的软件包管理器进行"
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
