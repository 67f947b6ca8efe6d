#!/usr/bin/env bash
# Runs accessibility_check.py the way a screen reader meets the programs: an X server (Xvfb),
# a private session bus (dbus-run-session) on which the accessibility bus of at-spi2-core is
# started on demand, and Qt's accessibility bridge switched on.
#
#   accessibility-session.sh <build-dir> [python3]
set -euo pipefail
build=${1:?usage: accessibility-session.sh <build-dir> [python3]}
python=${2:-/usr/bin/python3}
here=$(cd "$(dirname "$0")" && pwd)

log=$(mktemp "${TMPDIR:-/tmp}/accessibility-xvfb.XXXXXX")
# Xvfb picks a free display and writes its number to the descriptor it is given.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp >"$log" 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$log"' EXIT
if ! read -r -t 20 display_number <&"$display_fd"; then
  cat "$log" >&2
  echo "Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$display_number"
unset QT_QPA_PLATFORM   # real X windows, not the offscreen platform other tests use
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
# The bus daemons' notices about services they start are not the test's output.
dbus-run-session -- "$python" "$here/accessibility_check.py" "$build" \
  2> >(grep -v -e '^dbus-daemon\[' -e 'Failed to set fd limit' -e '^SpiRegistry daemon' >&2)
