#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ (or $ORVANE_FUZZ_BUILD_DIR) and runs
# each for the given number of seconds (default 60) from its seed corpus, with a 512 MB memory
# limit. Prints, per target, the runs, executions per second and coverage reached. Any crash,
# sanitizer report or memory overrun fails. The seed corpora are copied, never written to.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/install-deps.sh
build_dir=${ORVANE_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DORVANE_BUILD_FUZZ=ON >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" >/dev/null
# AddressSanitizer keeps freed memory in a 256 MB quarantine to catch late uses; with Qt's
# allocations per input that alone grew the targets to 0.5-1 GB of resident memory (it is no
# leak: with a 16 MB quarantine the same runs stay near 100 MB), so the quarantine is kept small.
export ASAN_OPTIONS="quarantine_size_mb=16:${ASAN_OPTIONS:-}"
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

run() {  # target, corpus folder name, dictionary or ""
  local target=$1 corpus=$2 dict=$3
  mkdir -p "$work/$corpus"
  cp -r "tests/fuzz/corpus/$corpus/." "$work/$corpus/" 2>/dev/null || true
  local args=(-max_total_time="$seconds" -rss_limit_mb=512 -print_final_stats=1 -artifact_prefix="$work/$target-")
  [ -n "$dict" ] && args+=(-dict="$dict")
  if ! "$build_dir/tests/fuzz/$target" "${args[@]}" "$work/$corpus" >"$work/$target.log" 2>&1; then
    tail -40 "$work/$target.log" >&2
    echo "fuzz: $target failed" >&2
    return 1
  fi
  local runs speed cov
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target.log" | grep -o '[0-9]*$' || echo '?')
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/$target.log" | grep -o '[0-9]*$' || echo '?')
  cov=$(grep -o 'cov: [0-9]*' "$work/$target.log" | tail -1 | grep -o '[0-9]*$' || echo '?')
  echo "fuzz: $target runs=$runs exec/s=$speed cov=$cov"
}

run fuzz_helper_ipc helper_ipc tests/fuzz/helper_ipc.dict
run fuzz_bridge_message bridge_message tests/fuzz/bridge_message.dict
run fuzz_contentdisposition contentdisposition tests/fuzz/contentdisposition.dict
run fuzz_activation_link activation_link ""
run fuzz_native_messages native_messages ""
run fuzz_helper_requests helper_requests tests/fuzz/helper_ipc.dict
run fuzz_update_manifest update_manifest ""
run fuzz_preview_readiness preview_readiness ""
run fuzz_office_container office_container ""
run fuzz_pe_version_resource pe_version_resource ""
