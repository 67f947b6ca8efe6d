#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test with CTest.
# Extra arguments go to ctest (for example: -R test_signurlpolicy).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build_dir=${ORVANE_BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" "$@"
