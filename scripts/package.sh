#!/usr/bin/env bash
# Builds the Debian package: installs the dependencies, configures a release build of the six
# programs into build-package/ (or $ORVANE_PACKAGE_BUILD_DIR) with the updater's test switches
# compiled out and package updates on, and makes the .deb there with CPack. Prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${ORVANE_PACKAGE_BUILD_DIR:-build-package}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Debian's hardening flags (stack protector, fortified functions, relocations read-only and bound
# at start); the release build type chooses the optimisation, and the package carries no symbols.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_CFLAGS_MAINT_STRIP="-g -O2" DEB_CXXFLAGS_MAINT_STRIP="-g -O2"
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc \
  -DORVANE_PACKAGED_BUILD=ON -DORVANE_UPDATE_TEST_SWITCHES=OFF \
  -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF -DORVANE_BUILD_STANDIN=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
rm -f "$build_dir"/orvane-sign_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
(cd "$build_dir" && ls "$PWD"/orvane-sign_*.deb)
