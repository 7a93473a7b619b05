#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit tests under the
# address and undefined-behaviour sanitizers, then the full suite (unit,
# URL differential, session-bus and end-to-end tests) on the default build,
# then the Windows build and its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

# Portable logic under sanitizers (no toolkit needed).
cmake --preset asan -DVELMORA_BUILD_GTK=OFF
cmake --build --preset asan -j "$jobs"
ctest --preset asan -L unit -j "$jobs" --timeout 300

# Everything on the release build.
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -L unit -j "$jobs" --timeout 300
ctest --preset default -LE unit --timeout 900

# The Windows client: cross-compiled with mingw-w64 against the SDKs restored
# from NuGet, its backend tests run under Wine.
bash scripts/windows-deps.sh
cmake --preset windows
cmake --build --preset windows -j "$jobs"
ctest --preset windows --timeout 900

# The Debian package: built, validated, installed, run against the test portal, removed.
bash scripts/check-package.sh build/default
