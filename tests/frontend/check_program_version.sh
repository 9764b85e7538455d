#!/bin/sh
# Whether the built front end carries the program's own version (the
# project version of the build): the version stands in the built script as
# a whole string, the one the front end judges tools by and names itself
# with.
#
#   check_program_version.sh <built assets folder> <version>
set -eu
assets=$1
version=$2
pattern=$(printf '%s' "$version" | sed 's/[.]/[.]/g')
if grep -rqE "[\"'\`]${pattern}[\"'\`]" "$assets"; then
  exit 0
fi
echo "the front end in $assets does not carry the program version $version" >&2
exit 1
