#!/usr/bin/env bash
# The project's whole test run, as CI runs it: installs missing packages,
# fetches the test data, then configures, builds and runs every test in the
# normal build (build/) and in the sanitizer build (build-asan/), then the
# thread tests (the core's and the host layer's) in a thread-sanitizer build
# (build-tsan/).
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

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

echo "== normal build"
run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build (address, undefined)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DKVELTA_SANITIZE=ON -DKVELTA_BUILD_BENCH=OFF
echo "== thread sanitizer build (the libraries and the thread tests only)"
export TSAN_OPTIONS=halt_on_error=1
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVELTA_TSAN=ON \
  -DKVELTA_BUILD_BENCH=OFF -DKVELTA_BUILD_TOOLS=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target QPEXThreads_test HostThreads_test KveltaAnalyticsThreads_test \
  MovieRecordingThreads_test EngineThreads_test
ctest --test-dir build-tsan -R '^(QPEXThreads|HostThreads|AnalyticsThreads|RecordingThreads|EngineThreads)\.' \
  --output-on-failure
