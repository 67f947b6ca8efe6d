#!/usr/bin/env bash
# The Debian package from end to end, on this machine: scripts/package.sh makes it (a release
# build beside the test build); its contents, dependencies and configuration files are what a
# package of this program needs and nothing else; lintian finds no error; apt-get installs it;
# the desktop names it for orvanesign: links; the menu entry's command starts the installed
# program against the stand-in, and a link opened with xdg-open reaches it, activates the
# computer (which reports its USB/eID helper found) and opens the workspace; a purge then leaves
# no file of the package and no entry in the desktop database, only the user's own data.
#
# Needs root and apt-get (it installs into the system) and port 8000; skips (77) without them or
# when the package is already installed (someone else's installation is not touched).
#   package-install.sh <source-dir> <build-dir>
set -uo pipefail
source_dir=${1:?usage: package-install.sh <source-dir> <build-dir>}
build=$(cd "${2:?usage: package-install.sh <source-dir> <build-dir>}" && pwd)
package=orvane-sign
code=ORV-PACK-0001
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
phase_started=$SECONDS
phase() {
  echo "package-install: $1 ($((SECONDS - phase_started)) s)"
  phase_started=$SECONDS
}
installed() { dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed; }

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "package-install: needs root and apt-get; skipped"
  exit 77
fi
if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv not-installed; then
  echo "package-install: $package is already on this machine; skipped"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvane-package.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  if installed; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "$package" >/dev/null 2>&1
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- the package -----------------------------------------------------------------------------
package_build=$build/package
if ! ORVANE_PACKAGE_BUILD_DIR=$package_build bash "$source_dir/scripts/package.sh" >"$scratch/package.log" 2>&1; then
  tail -40 "$scratch/package.log" >&2
  echo "FAIL: scripts/package.sh" >&2
  exit 1
fi
deb=$(tail -1 "$scratch/package.log")
[ -f "$deb" ] || { echo "FAIL: no package at '$deb'" >&2; exit 1; }
echo "package-install: $(basename "$deb"), $(stat -c %s "$deb") bytes"
phase "built"

# A release build with the updater's test switches compiled out and package updates on.
for setting in CMAKE_BUILD_TYPE:STRING=Release ORVANE_PACKAGED_BUILD:BOOL=ON ORVANE_UPDATE_TEST_SWITCHES:BOOL=OFF; do
  grep -qx "$setting" "$package_build/CMakeCache.txt" || fail "the package build lacks $setting"
done

# Exactly these files: the programs in one folder, the command linked into the PATH, the desktop
# entries, icon, manual page and the package's documents (no stand-in, no test, no cache file).
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | sort >"$scratch/contents"
cat >"$scratch/expected" <<'EOF'
./etc/xdg/autostart/orvane-sign-autostart.desktop
./usr/bin/orvane-sign-app -> ../lib/orvane-sign/orvane-sign-app
./usr/lib/orvane-sign/orvane-cng-host
./usr/lib/orvane-sign/orvane-sign-app
./usr/lib/orvane-sign/orvane-sign-mw-cli
./usr/lib/orvane-sign/orvane-sign-native-host
./usr/lib/orvane-sign/orvane-sign-pin-prompt
./usr/lib/orvane-sign/orvane-sign-preview-host
./usr/share/applications/orvane-sign.desktop
./usr/share/doc/orvane-sign/changelog.gz
./usr/share/doc/orvane-sign/copyright
./usr/share/icons/hicolor/scalable/apps/orvane-sign.svg
./usr/share/man/man1/orvane-sign-app.1.gz
EOF
diff -u "$scratch/expected" "$scratch/contents" >&2 || fail "the package's files differ (- expected, + packaged)"

# Libraries found by dpkg-shlibdeps, and what the programs load or start at run time.
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
for needed in libqt6webenginecore6 libqt6quickcontrols2-6 libpcsclite1 libp11-kit0 libssl3 \
              opensc-pkcs11 p11-kit-modules libqt6sql6-sqlite qml6-module-qtquick-controls; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
for wanted in pcscd libreoffice-writer libreoffice-calc libreoffice-impress; do
  grep -Eq "(^|, )$wanted( |,|$)" <<<"$recommends" || fail "Recommends lacks $wanted: $recommends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null | grep -qx /etc/xdg/autostart/orvane-sign-autostart.desktop ||
  fail "the autostart entry is not a configuration file"

# lintian: no error; what it warns about is listed.
lintian --fail-on error "$deb" >"$scratch/lintian" 2>&1
lintian_status=$?
grep -v 'running with root privileges' "$scratch/lintian" | sed 's/^/lintian: /'
[ $lintian_status -eq 0 ] || fail "lintian found errors"
phase "contents, dependencies and lintian checked"

# --- installed -------------------------------------------------------------------------------
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y -q -o DPkg::Lock::Timeout=300 "$deb" >"$scratch/install.log" 2>&1; then
  tail -30 "$scratch/install.log" >&2
  echo "FAIL: apt-get install" >&2
  exit 1
fi
phase "installed with apt-get"

# The command on the PATH is the link; the program finds its helpers beside its real path.
[ "$(command -v orvane-sign-app)" = /usr/bin/orvane-sign-app ] || fail "orvane-sign-app on PATH is $(command -v orvane-sign-app)"
program_dir=$(dirname "$(readlink -f /usr/bin/orvane-sign-app)")
for helper in orvane-sign-native-host orvane-sign-mw-cli orvane-sign-preview-host orvane-sign-pin-prompt orvane-cng-host; do
  [ -x "$program_dir/$helper" ] || fail "$helper is not beside the program in $program_dir"
done
# The installed diagnostics tool runs with what the package depends on.
timeout 30 "$program_dir/orvane-sign-mw-cli" --diagnose >"$scratch/diagnose.json" 2>"$scratch/diagnose.err"
/usr/bin/python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$scratch/diagnose.json" ||
  fail "orvane-sign-mw-cli --diagnose printed no report: $(head -3 "$scratch/diagnose.err")"

# The desktop (no desktop environment: the freedesktop.org rules alone) names our entry.
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID
handler=$(xdg-mime query default x-scheme-handler/orvanesign)
[ "$handler" = orvane-sign.desktop ] || fail "xdg-mime names '$handler' for orvanesign: links"

# The stand-in (from the test build) on the one local origin the program trusts.
"$build/standin/orvane-sign-standin" --port 8000 --code "$code" >"$scratch/standin.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening' "$scratch/standin.log" && break; sleep 0.1; done
grep -q '^listening 127.0.0.1:8000' "$scratch/standin.log" || { cat "$scratch/standin.log" >&2; echo "FAIL: stand-in" >&2; exit 1; }
standin_json() { curl -fsS "http://127.0.0.1:8000/__standin/$1"; }

# A display for the desktop's tools (xdg-open hands links to applications only with one); the
# program itself draws offscreen.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1024x768x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 display_number <&"$display_fd" || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display_number"
export QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
export ORVANE_SIGN_ALLOW_LOCAL_API_BASE=1 ORVANE_SIGN_BASE_URL=http://127.0.0.1:8000
log="$LOCALAPPDATA/Orvane Sign Next/app/logs/single-instance.log"

# The menu entry's command, its field codes left out as a menu start leaves them.
menu_command=$(sed -n 's/^Exec=//p' /usr/share/applications/orvane-sign.desktop | sed 's/ *%[fFuU]//g')
[ "$menu_command" = orvane-sign-app ] || fail "the menu entry runs '$menu_command'"
$menu_command >"$scratch/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
waited=0
until grep -q 'primary start' "$log" 2>/dev/null; do
  sleep 0.2; waited=$((waited + 1))
  [ $waited -lt 150 ] && kill -0 $app_pid 2>/dev/null || break
done
grep -q 'primary start' "$log" 2>/dev/null || fail "the installed program did not start: $(tail -5 "$scratch/app.log")"
phase "started from the menu entry's command"

# An activation link, opened the way a browser or mail program opens it.
xdg-open "orvanesign://activate?code=$code" >"$scratch/xdg-open.log" 2>&1 || fail "xdg-open: $(cat "$scratch/xdg-open.log")"
activated() {
  standin_json state | /usr/bin/python3 -c '
import json, sys
state = json.load(sys.stdin)
activations = state.get("activations", [])
heartbeats = state.get("heartbeats", [])
ok = any(a.get("capabilities", {}).get("usb_bridge") is True and not a.get("shape_problems") for a in activations) \
     and any(h.get("helper_health") == "available" for h in heartbeats)
sys.exit(0 if ok else 1)'
}
workspace_loaded() {
  standin_json requests | /usr/bin/python3 -c '
import json, sys
log = json.load(sys.stdin)
entries = log if isinstance(log, list) else log.get("requests", [])
sys.exit(0 if any(e.get("method") == "GET" and e.get("path", "").startswith("/sign/app/") and e.get("bearer_matches")
                  for e in entries) else 1)'
}
for _ in $(seq 300); do activated && workspace_loaded && break; sleep 0.2; done
grep -q 'handoff received protocol' "$log" || fail "the link did not reach the running program: $(cat "$log")"
activated || fail "no activation reporting the USB/eID helper found, or no heartbeat saying it is available: $(standin_json state | head -c 2000)"
workspace_loaded || fail "the workspace page was not loaded with the device credentials"
standin_json state | /usr/bin/python3 -c '
import json, sys
state = json.load(sys.stdin)
print("package-install: the stand-in saw", len(state["activations"]), "activation(s), usb_bridge",
      [a.get("capabilities", {}).get("usb_bridge") for a in state["activations"]], "and heartbeats with helper_health",
      [h.get("helper_health") for h in state["heartbeats"]])'
phase "link handled, activated, workspace loaded"

kill -TERM $app_pid
for _ in $(seq 50); do kill -0 $app_pid 2>/dev/null || break; sleep 0.2; done
kill -0 $app_pid 2>/dev/null && fail "the program did not quit within 10 s of SIGTERM"
wait $app_pid 2>/dev/null
[ -n "$(ls -A "${XDG_DATA_HOME:-$HOME/.local/share}/Quorvent/Orvane Sign" 2>/dev/null)" ] || fail "the program kept no data for the user"

# --- purged ----------------------------------------------------------------------------------
if ! apt-get purge -y -q -o DPkg::Lock::Timeout=300 "$package" >"$scratch/purge.log" 2>&1; then
  tail -30 "$scratch/purge.log" >&2
  fail "apt-get purge"
fi
installed && fail "the package is still installed"
while IFS= read -r entry; do
  path=${entry#.}
  path=${path%% -> *}
  { [ -e "$path" ] || [ -L "$path" ]; } && fail "left behind: $path"
done <"$scratch/contents"
for folder in /usr/lib/orvane-sign /usr/share/doc/orvane-sign; do
  [ -e "$folder" ] && fail "left behind: $folder"
done
grep -rl 'orvane-sign' /usr/share/applications/mimeinfo.cache 2>/dev/null && fail "the desktop database still names the entry"
handler=$(xdg-mime query default x-scheme-handler/orvanesign)
[ -z "$handler" ] || fail "xdg-mime still names '$handler' after the purge"
pgrep -f '^/usr/lib/orvane-sign/' >/dev/null && fail "a program of the package still runs"
# The user's data is theirs: a package never touches home folders.
[ -f "${XDG_DATA_HOME:-$HOME/.local/share}/Quorvent/Orvane Sign/device.json" ] || fail "the user's device file went with the package"
phase "purged"

[ $failures -eq 0 ] && echo "package-install: installed, started, activated by link, purged without a trace"
exit $(( failures > 0 ))
