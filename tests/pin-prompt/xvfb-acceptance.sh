#!/usr/bin/env bash
# Runs orvane-sign-pin-prompt as its caller and a user would: one request frame on standard
# input, the window on an X server (Xvfb), keys typed by xdotool. Checks that each front end
# writes exactly one event frame and, for a PIN, one secret frame holding the typed bytes, and
# exits 0. Given an output folder, leaves the frames and a picture of each window there.
#
#   xvfb-acceptance.sh <build-dir> [output-folder]
set -euo pipefail
build=${1:?usage: xvfb-acceptance.sh <build-dir> [output-folder]}
out=${2:-}
keep_output=1
if [ -z "$out" ]; then
  out=$(mktemp -d "${TMPDIR:-/tmp}/pin-prompt-acceptance.XXXXXX")
  keep_output=0
fi
prompt=$build/pin-prompt/orvane-sign-pin-prompt
snapshots=$build/tests/pin-prompt/pin-prompt-snapshots
mkdir -p "$out"

# Xvfb picks a free display and writes its number to the descriptor it is given.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
finish() {
  kill "$xvfb_pid" 2>/dev/null || true
  [ "$keep_output" -eq 1 ] || rm -rf "$out"
}
trap finish EXIT
read -r -t 10 display_number <&"$display_fd"
export DISPLAY=":$display_number"
unset QT_QPA_PLATFORM   # a real X window, not the offscreen platform tests use

request_frame() {
  python3 -c '
import struct, sys
body = sys.argv[1].encode()
sys.stdout.buffer.write(struct.pack("<I", len(body)) + body)' "$1"
}

check_frames() {  # file, expected id, expected payload part, expected secret (or "")
  python3 - "$@" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
frames, at = [], 0
while at + 4 <= len(data):
    (n,) = struct.unpack_from("<I", data, at)
    frames.append(data[at + 4:at + 4 + n]); at += 4 + n
assert at == len(data), "trailing bytes after the frames"
expected_count = 2 if sys.argv[4] else 1
assert len(frames) == expected_count, f"{len(frames)} frames, expected {expected_count}"
event = frames[0].decode()
assert f'"id":"{sys.argv[2]}"' in event, event
assert sys.argv[3] in event, event
if sys.argv[4]:
    assert frames[1] == sys.argv[4].encode(), "secret frame differs from the typed PIN"
print("ok:", event)
PY
}

run_case() {  # name, backend, request, keys to type, final key, expected id, payload part, secret
  local name=$1 backend=$2 request=$3 typed=$4 final_key=$5
  request_frame "$request" >"$out/$name.request"
  ORVANE_PIN_PROMPT_BACKEND=$backend "$prompt" --stdio <"$out/$name.request" >"$out/$name.events" 2>"$out/$name.stderr" &
  local pid=$!
  local window
  window=$(xdotool search --sync --onlyvisible --name 'Orvane Sign PIN' | head -1)
  sleep 0.5
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  [ -n "$typed" ] && xdotool type --delay 50 "$typed"
  sleep 0.3
  "$snapshots" --screen "$out/$name.png"
  xdotool key "$final_key"
  local rc=0
  wait "$pid" || rc=$?
  [ "$rc" -eq 0 ] || { echo "$name: exit code $rc" >&2; exit 1; }
  printf '%s: ' "$name"
  check_frames "$out/$name.events" "$6" "$7" "$8"
}

win32_result='"pinLength":4,"highRiskRequested":false,"pinFrameTag":"secret/pin","backend":"win32"}'
qml_result='"pinLength":4,"highRiskRequested":false,"pinFrameTag":"secret/pin"}'
signing='{"schemaVersion":"0.1.0","kind":"request","id":"req-1","type":"secret/pin-request","payload":{"purpose":"signing","origin":"https://sign.orvane.example","displayName":"Vardenis Pavardenis"}}'
remote='{"schemaVersion":"0.1.0","kind":"request","id":"req-2","type":"secret/pin-request","payload":{"purpose":"remote_nfc_auth","verificationCode":"482913"}}'

run_case native-pin native "$signing" 1234 Return pin-prompt-result "$win32_result" 1234
run_case native-escape native "$signing" 12 Escape pin-prompt-cancel '{"reason":"user_cancelled","backend":"win32"}' ""
run_case native-remote-nfc native "$remote" "" Escape pin-prompt-cancel '"backend":"win32"' ""
run_case qml-pin qml "$signing" 1234 Return pin-prompt-result "$qml_result" 1234
run_case qml-pin-default-backend "" "$signing" 1234 KP_Enter pin-prompt-result "$qml_result" 1234
[ "$keep_output" -eq 0 ] || echo "pictures and frames in $out"
