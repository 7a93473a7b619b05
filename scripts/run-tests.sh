#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit tests under the
# address and undefined-behaviour sanitizers, then the full suite (unit,
# URL differential, session-bus and end-to-end tests) on the default build,
# then the Windows build and its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

# ctest, where in CI (CI=true) an entry that reports itself skipped fails the run: there a skip
# means a missing install step, and ctest itself counts it as passed.
run_ctest() {
  local log rc=0
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log" || rc=$?
  if [[ ${CI:-} == true ]] && grep -E '\((Skipped|Disabled)\)$' "$log"; then
    echo "run-tests: in CI (CI=true) a skipped test fails the run (above)" >&2
    rc=1
  fi
  rm -f "$log"
  return "$rc"
}

# Portable logic under sanitizers (no toolkit needed).
cmake --preset asan -DVELMORA_BUILD_GTK=OFF
cmake --build --preset asan -j "$jobs"
run_ctest --preset asan -L unit -j "$jobs" --timeout 300

# Everything on the release build.
cmake --preset default
cmake --build --preset default -j "$jobs"
run_ctest --preset default -L unit -j "$jobs" --timeout 300
run_ctest --preset default -LE unit --timeout 900

# The Windows client: cross-compiled with mingw-w64 against the SDKs restored
# from NuGet, its backend tests run under Wine.
bash scripts/windows-deps.sh
cmake --preset windows
cmake --build --preset windows -j "$jobs"
run_ctest --preset windows --timeout 900

# The Debian package: built, validated, installed, run against the test portal, removed.
bash scripts/check-package.sh build/default
