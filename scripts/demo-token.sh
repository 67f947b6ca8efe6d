#!/usr/bin/env bash
# Sourced by scripts/run.sh. Prepares, once, a SoftHSM2 demo token under the user's data folder
# (never in the repository) with an RSA signing key and its certificate, registers SoftHSM2 for
# p11-kit in the user's module configuration, and exports SOFTHSM2_CONF so the app's native host
# finds the token. Nothing is made when another token is present (a real card or USB token) or
# when ORVANE_SIGN_DEMO_TOKEN=0. A run that fails or is interrupted leaves nothing behind (no
# half-made token, no key file), and the next run starts again from nothing.
orvane_demo_token() {
  local data=${XDG_DATA_HOME:-$HOME/.local/share}/orvane-sign-demo-token
  local conf=$data/softhsm2.conf
  local module=/usr/lib/softhsm/libsofthsm2.so
  local pin=123456
  local label="Orvane demo"
  [ "${ORVANE_SIGN_DEMO_TOKEN:-1}" = 0 ] && return 0
  [ -e "$module" ] || { echo "demo token: SoftHSM2 is not installed" >&2; return 0; }

  if [ ! -e "$data/ready" ]; then
    # Another initialised token (outside p11-kit's trust store) makes the demo token unnecessary.
    local others
    others=$(p11-kit list-modules 2>/dev/null | awk '
      /^[^ ]/ { trust = ($1 == "p11-kit-trust:") }
      /^    token:/ { intoken = 1 }
      /token-initialized/ { if (intoken && !trust) n++ ; intoken = 0 }
      END { print n + 0 }')
    if [ "$others" -gt 0 ]; then
      echo "demo token: a card or token is present; no demo token is made"
      return 0
    fi
    if ! orvane_make_demo_token "$data" "$conf" "$module" "$pin" "$label"; then
      echo "demo token: could not be made" >&2
      rm -rf "$data"
      return 0
    fi
  fi

  # p11-kit loads the modules registered for the user (root reads only the system's registration,
  # which the softhsm2 package installs).
  local modules=${XDG_CONFIG_HOME:-$HOME/.config}/pkcs11/modules
  if [ ! -e "$modules/softhsm2.module" ] && [ "$(id -u)" -ne 0 ]; then
    mkdir -p "$modules" && printf 'module: %s\n' "$module" >"$modules/softhsm2.module"
  fi
  export SOFTHSM2_CONF=$conf
  echo "demo token: \"$label\" (SoftHSM2, $data); its PIN is $pin"
}

# Makes the token from nothing, in a subshell of its own. Every step must succeed before the next
# runs, and the first failure ends it: the steps are chained with && because `set -e` does not
# hold inside a command whose status an `if` tests. "ready" is written last. The unencrypted key
# lives in a private temporary folder that the EXIT trap removes on every way out, an interrupt
# or a termination included.
orvane_make_demo_token() (
  data=$1 conf=$2 module=$3 pin=$4 label=$5
  umask 077
  work=$(mktemp -d) || exit 1
  trap 'rm -rf "$work"' EXIT
  trap 'exit 130' INT TERM HUP
  import_object() {
    pkcs11-tool --module "$module" --login --pin "$pin" --write-object "$work/$2" --type "$1" \
      --id 01 --label "Orvane demo signer" >/dev/null 2>&1
  }
  rm -rf "$data" &&
    mkdir -p "$data/tokens" &&
    chmod 700 "$data" &&
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$data/tokens" >"$conf" &&
    export SOFTHSM2_CONF=$conf &&
    softhsm2-util --init-token --free --label "$label" --pin "$pin" --so-pin 24682468 >/dev/null &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 3650 \
      -subj "/CN=Orvane Demo Signer/O=Orvane demo" \
      -addext "keyUsage=critical,nonRepudiation,digitalSignature" 2>/dev/null &&
    openssl pkcs8 -topk8 -nocrypt -in "$work/key.pem" -outform DER -out "$work/key.der" &&
    openssl pkey -in "$work/key.pem" -pubout -outform DER -out "$work/pub.der" &&
    openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der" &&
    import_object privkey key.der &&
    import_object pubkey pub.der &&
    import_object cert cert.der &&
    touch "$data/ready"
)
orvane_demo_token
