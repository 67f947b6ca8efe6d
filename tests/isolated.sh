#!/usr/bin/env bash
# Runs one test with a private HOME, XDG folders and LOCALAPPDATA, removed afterwards,
# so no test touches the real user's files.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
export XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/runtime" LOCALAPPDATA="$tmp/localappdata"
export XDG_STATE_HOME="$tmp/home/.local/state"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$LOCALAPPDATA"
chmod 700 "$XDG_RUNTIME_DIR"
# No Secret Service is reachable from a test unless the test starts one itself.
unset DBUS_SESSION_BUS_ADDRESS
"$@"
