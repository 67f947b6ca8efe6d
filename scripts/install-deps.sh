#!/usr/bin/env bash
# Installs every build, test and runtime dependency from Debian's archive.
# Idempotent and quiet: prints nothing unless something fails.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git curl openssl ca-certificates
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libsqlite3-dev qt6-qpa-plugins
  qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  qt6-svg-dev libqt6svg6 qt6-declarative-dev qt6-declarative-dev-tools
  qml6-module-qtqml qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-templates qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtqml-workerscript
  libgl-dev libegl-dev libvulkan-dev libxkbcommon-dev
  qtkeychain-qt6-dev libssl-dev libpcsclite-dev libp11-kit-dev p11-kit
  pcscd vsmartcard-vpcd
  softhsm2 opensc osslsigncode gnome-keyring libsecret-1-0
  dbus dbus-x11 xvfb xauth xdg-utils desktop-file-utils lintian
  clang libclang-rt-14-dev
  fonts-dancingscript fonts-dejavu-core
  xdotool x11-utils
  at-spi2-core gir1.2-atspi-2.0 python3-gi
  qt6-pdf-dev libxcb1-dev
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
log=$(mktemp)
export DEBIAN_FRONTEND=noninteractive
if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "install-deps: apt-get failed for: ${missing[*]}" >&2
  exit 1
fi
rm -f "$log"
