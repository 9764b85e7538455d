#!/bin/sh
# Runs a test program on a private session bus with its own GNOME Keyring
# (an unlocked "login" keyring in a temporary home), so tests of the
# credential store never touch the user's keyring.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  printf "%s" "test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  RIDOD_EXPECT_SECRET_SERVICE=1 "$@"' sh "$@"
