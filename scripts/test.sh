#!/usr/bin/env bash
# The project's whole test run, as CI runs it: installs missing packages,
# fetches the test data, then configures, builds and runs every test in the
# normal build (build/) and in the sanitizer build (build-asan/), then the
# thread tests (the core's and the host layer's) in a thread-sanitizer build
# (build-tsan/), each with compiler warnings as errors.
# The install and fetch steps run only when something is missing, so a second
# run calls no package manager and works offline.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KVELTA_JOBS:-$(nproc)}

scripts/install-deps.sh --check >/dev/null || scripts/install-deps.sh
if ! scripts/fetch-test-data.sh --check >/dev/null; then
  scripts/install-deps.sh --fetch-tools
  scripts/fetch-test-data.sh
fi

# The configurations are the presets of CMakePresets.json (default: build/,
# asan: build-asan/, tsan: build-tsan/, which builds the libraries and the
# thread tests only and runs those); CI turns warnings into errors.
run_preset() {
  local preset=$1
  cmake --preset "$preset" -DKVELTA_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

echo "== normal build"
run_preset default
ctest --preset default -j "$jobs"
echo "== sanitizer build (address, undefined)"
run_preset asan
ctest --preset asan -j "$jobs"
echo "== thread sanitizer build (the libraries and the thread tests only)"
run_preset tsan
ctest --preset tsan
