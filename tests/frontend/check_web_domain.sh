#!/bin/sh
# Whether the built front end checks voice-pack addresses against the
# program's own web domain: the domain stands in the built script as a
# whole string.
#
#   check_web_domain.sh <built assets folder> <web domain>
set -eu
assets=$1
domain=$2
pattern=$(printf '%s' "$domain" | sed 's/[.]/[.]/g')
if grep -rqE "[\"'\`]${pattern}[\"'\`]" "$assets"; then
  exit 0
fi
echo "the front end in $assets does not name the web domain $domain" >&2
exit 1
