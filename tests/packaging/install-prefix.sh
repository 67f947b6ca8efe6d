#!/usr/bin/env bash
# Installs the build into a staging folder under a chosen prefix (as a package build does) and
# checks that every installed file lies under that prefix, that the desktop entries are valid,
# that the scheme handler and the autostart entry are where the desktop looks for them, and that
# the programs share one folder (each finds the others beside it) with the command linked to it.
#   install-prefix.sh <build-dir>
set -euo pipefail
build=${1:?usage: install-prefix.sh <build-dir>}
stage=$(mktemp -d "${TMPDIR:-/tmp}/orvane-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
prefix=/opt/orvane-sign
DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
while IFS= read -r -d '' file; do
  case "$file" in
    "$stage$prefix"/*) ;;
    *) echo "installed outside the prefix: ${file#"$stage"}" >&2; status=1 ;;
  esac
done < <(find "$stage" -mindepth 1 \( -type f -o -type l \) -print0)

for expected in lib/orvane-sign/orvane-sign-app lib/orvane-sign/orvane-cng-host lib/orvane-sign/orvane-sign-pin-prompt \
                lib/orvane-sign/orvane-sign-native-host lib/orvane-sign/orvane-sign-mw-cli lib/orvane-sign/orvane-sign-preview-host \
                share/applications/orvane-sign.desktop etc/xdg/autostart/orvane-sign-autostart.desktop \
                share/icons/hicolor/scalable/apps/orvane-sign.svg share/man/man1/orvane-sign-app.1.gz; do
  [ -e "$stage$prefix/$expected" ] || { echo "missing: $prefix/$expected" >&2; status=1; }
done
# The command on the PATH is a relative link to the program, so it holds under any prefix.
[ "$(readlink "$stage$prefix/bin/orvane-sign-app")" = ../lib/orvane-sign/orvane-sign-app ] ||
  { echo "bin/orvane-sign-app is not the link to the program" >&2; status=1; }

for entry in "$stage$prefix"/share/applications/*.desktop "$stage$prefix"/etc/xdg/autostart/*.desktop; do
  desktop-file-validate "$entry" || { echo "invalid desktop entry: ${entry#"$stage"}" >&2; status=1; }
done
grep -q '^MimeType=x-scheme-handler/orvanesign;$' "$stage$prefix/share/applications/orvane-sign.desktop" ||
  { echo "the scheme handler is not registered" >&2; status=1; }
[ $status -eq 0 ] && echo "install-prefix: every file under $prefix, desktop entries valid"
exit $status
