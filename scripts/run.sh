#!/usr/bin/env bash
# Installs the dependencies, builds, and starts orvane-sign-app against the stand-in
# signing service on 127.0.0.1:8000 (started here when it is built and not yet running).
# The stand-in also serves an update feed announcing a newer, signed installer; the program
# checks it 15 s after start (or from the tray or the web page) and trusts the stand-in's test
# root for it, because the local update feed is allowed here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build_dir=${ORVANE_BUILD_DIR:-build}
standin="$build_dir/standin/orvane-sign-standin"
if [ -x "$standin" ] && ! (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then
  # The devices file keeps this computer's activation valid across demo runs.
  "$standin" --port 8000 --devices "$build_dir/standin-devices.json" --update-dir "$build_dir/standin-updates" &
  standin_pid=$!
  trap 'kill $standin_pid 2>/dev/null' EXIT
  sleep 1.5
fi
# A SoftHSM2 demo token for USB signing when no card or token is present (prints its PIN).
source scripts/demo-token.sh
# The native host sits beside the app; the PIN prompt it starts is built in its own folder.
prompt=$build_dir/pin-prompt/orvane-sign-pin-prompt
[[ $prompt = /* ]] || prompt=$PWD/$prompt
export ORVANE_SIGN_PIN_PROMPT=${ORVANE_SIGN_PIN_PROMPT:-$prompt}
export ORVANE_SIGN_ALLOW_LOCAL_API_BASE=${ORVANE_SIGN_ALLOW_LOCAL_API_BASE:-1}
export ORVANE_SIGN_BASE_URL=${ORVANE_SIGN_BASE_URL:-http://127.0.0.1:8000}
export ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED=${ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED:-1}
export ORVANE_SIGN_UPDATE_FEED_URL=${ORVANE_SIGN_UPDATE_FEED_URL:-http://127.0.0.1:8000/downloads/sign/desktop/win/next/stable/latest.json}
export ORVANE_SIGN_UPDATE_TEST_ROOT=${ORVANE_SIGN_UPDATE_TEST_ROOT:-$PWD/$build_dir/standin-updates/ca/root.pem}
# The embedded browser refuses to run as root with its sandbox on (the window would only explain
# that): for a run as root, as on these machines and in containers, it is switched off.
if [ "$(id -u)" -eq 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX+set}" ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
  echo "run.sh: running as root, so the embedded browser's sandbox is switched off for this run (QTWEBENGINE_DISABLE_SANDBOX=1)." >&2
fi
"$build_dir/app/orvane-sign-app" "$@"
