#!/usr/bin/env bash
# Runs a Qt Test binary without the capabilities that let root read any file, so cases about
# unreadable files run under CI's root too. Fails when any case was skipped.
set -u
runner=()
if [ "$(id -u)" -eq 0 ]; then
  runner=(setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-all)
fi
output=$("${runner[@]}" "$@" 2>&1)
status=$?
printf '%s\n' "$output"
[ $status -eq 0 ] || exit $status
if printf '%s\n' "$output" | grep -Eq '^Totals: .* [1-9][0-9]* skipped'; then
  echo "without-file-override: a case was skipped" >&2
  exit 1
fi
