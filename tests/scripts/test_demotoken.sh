#!/usr/bin/env bash
# scripts/demo-token.sh as run.sh sources it: a failing import and an interrupted run leave no
# token, no "ready" mark and no key file behind; a run after them starts clean and makes a
# token holding the key and the certificate. Run under tests/isolated.sh (a private HOME).
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
data=$XDG_DATA_HOME/orvane-sign-demo-token
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The key's temporary folder lives under TMPDIR, so what is left there shows.
export TMPDIR=$scratch/tmp
mkdir -p "$TMPDIR"
# p11-kit's look for other tokens sees only an empty SoftHSM2 store (and OpenSC without pcscd).
mkdir -p "$scratch/none"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$scratch/none" >"$scratch/none.conf"

# pkcs11-tool stand-ins on PATH: one refuses the private key, one stops the run as an interrupt would.
mkdir -p "$scratch/refuse" "$scratch/interrupt"
printf '#!/bin/sh\ncase "$*" in *privkey*) exit 1;; esac\nexec pkcs11-tool "$@"\n' >"$scratch/refuse/pkcs11-tool"
printf '#!/bin/sh\nkill -TERM "$PPID"\n' >"$scratch/interrupt/pkcs11-tool"
sed -i "s|exec pkcs11-tool|exec $(command -v pkcs11-tool)|" "$scratch/refuse/pkcs11-tool"
chmod +x "$scratch/refuse/pkcs11-tool" "$scratch/interrupt/pkcs11-tool"

run_script() {
  (
    export SOFTHSM2_CONF=$scratch/none.conf
    PATH=$1:$PATH
    source "$source_dir/scripts/demo-token.sh"
    echo "SOFTHSM2_CONF=${SOFTHSM2_CONF:-}"
  ) >"$scratch/out" 2>&1
}

expect_nothing_left() {
  local what=$1
  grep -q "demo token: could not be made" "$scratch/out" || fail "$what: no failure reported: $(cat "$scratch/out")"
  grep -q "its PIN is" "$scratch/out" && fail "$what: the token was announced"
  [ -e "$data" ] && fail "$what: $data was left behind"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "$what: left in TMPDIR: $(ls -A "$TMPDIR")"
}

run_script "$scratch/refuse"
expect_nothing_left "refused key import"

run_script "$scratch/interrupt"
expect_nothing_left "interrupted import"

# A half-made folder from a run that was killed outright is started again from nothing.
mkdir -p "$data/tokens/stale-token"
run_script /nonexistent
grep -q "its PIN is 123456" "$scratch/out" || fail "clean run: $(cat "$scratch/out")"
[ -e "$data/ready" ] || fail "clean run: no ready mark"
[ -e "$data/tokens/stale-token" ] && fail "clean run: the stale token folder survived"
[ -z "$(ls -A "$TMPDIR")" ] || fail "clean run: left in TMPDIR: $(ls -A "$TMPDIR")"
objects=$(SOFTHSM2_CONF=$data/softhsm2.conf pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --login \
  --pin 123456 --list-objects 2>/dev/null)
for type in "Private Key Object" "Public Key Object" "Certificate Object"; do
  grep -q "$type" <<<"$objects" || fail "clean run: no $type on the token"
done

[ "$failures" -eq 0 ] && echo "demo token: all cases passed"
exit "$((failures > 0))"
