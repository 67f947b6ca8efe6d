#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring answering as the
# Secret Service, so the keeper that stores the key there is tested for real.
set -u
if [ -z "${ORVANE_IN_PRIVATE_BUS:-}" ]; then
  export ORVANE_IN_PRIVATE_BUS=1
  exec dbus-run-session -- "$0" "$@" 2>&1
fi
eval "$(printf 'orvane-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
"$@"
