#!/usr/bin/env bash
# Passes only when LeakSanitizer reports the leak the given program makes on purpose
# (leakinslot.cpp: an object of ours dropped in a slot the event loop called), read with the
# suppressions the sanitized run uses: those in LSAN_OPTIONS, else tests/sanitizers/lsan.supp.
# A suppression that hides this leak would hide the same leak in our own code.
#   check-leak-report.sh <leaking program>
set -u
program=$1
options=${LSAN_OPTIONS:-}
case ":$options:" in
  *:suppressions=*) ;;
  *) options="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp${options:+:$options}" ;;
esac
output=$(LSAN_OPTIONS="$options:exitcode=23" "$program" 2>&1)
status=$?
if [ "$status" -eq 23 ] && grep -q 'LeakInSlot::allocateAndDrop' <<<"$output"; then
  echo "LeakSanitizer reported the leak in LeakInSlot::allocateAndDrop"
  exit 0
fi
echo "LeakSanitizer did not report the leak in LeakInSlot::allocateAndDrop (exit status $status)" >&2
echo "LSAN_OPTIONS=$options" >&2
printf '%s\n' "$output" | tail -40 >&2
exit 1
