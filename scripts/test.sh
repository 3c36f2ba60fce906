#!/usr/bin/env bash
# The project's whole test run, as CI runs it: installs missing packages,
# fetches the test data, then configures, builds and runs every test in the
# normal build (build/), every test program once more whole in a shuffled
# order, every test program in the sanitizer build (build-asan/), then the thread
# tests (the core's and the host layer's) in a thread-sanitizer build
# (build-tsan/), each with compiler warnings as errors.
# The install and fetch steps run only when something is missing, so a second
# run calls no package manager and works offline.
#
# Under CI (CI=true) the test data is there, so a skipped test fails the run:
# a skip there means a broken fixture or a clip that no longer decodes, not
# data that was not fetched. The sanitizer build runs each test program
# once, whole (a sanitized process takes about a second to start, times some
# 750 tests), and leaves out by name (the asan preset of CMakePresets.json,
# GTEST_FILTER) the whole-clip runs of the tools, which the normal build
# runs, the installed-package checks, which prove nothing the normal
# build's do not, and the forked-child run (the sanitizer's allocator can
# hang a child forked from a busy parent, whatever the child does).
#
#   KVELTA_JOBS=<n>          parallel jobs (default: every core)
#   KVELTA_SHUFFLE_SEED=<n>  the shuffled pass's seed, 1..99999 (default: one
#                            taken from the commit, printed, so a failing
#                            order can be run again)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KVELTA_JOBS:-$(nproc)}
ci=false
[ "${CI:-}" = true ] && ci=true
logs=$(mktemp -d)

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

# ctest with the given arguments; under CI a test that was skipped fails the
# step (ctest --test-dir <build> -R <name> -V shows why it skipped). A test
# program run whole (the shuffled and the sanitizer passes) is "Skipped" when
# a test inside it skipped and none failed (tests/run-whole-program.cmake),
# so a skip there fails the step too.
run_ctest() {
  local log="$logs/ctest.log"
  local status=0
  ctest "$@" 2>&1 | tee "$log" || status=$?
  local skipped
  skipped=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
  if [ -n "$skipped" ] && [ "$ci" = true ]; then
    echo "ci: tests were skipped although the test data is there:" >&2
    sed 's/^/  /' <<<"$skipped" >&2
    status=1
  fi
  return $status
}

# The seed of the shuffled pass: given, or the commit's (gtest takes 1..99999).
shuffle_seed() {
  if [ -n "${KVELTA_SHUFFLE_SEED:-}" ]; then
    echo "$KVELTA_SHUFFLE_SEED"
  elif commit=$(git rev-parse --short=8 HEAD 2>/dev/null); then
    echo $(( 16#$commit % 99999 + 1 ))
  else
    echo 1
  fi
}

# Each step's name and, when the next starts, its duration; all of them at
# the end, also when a step fails.
timings=()
step_name=""
step_start=$SECONDS
step() {
  [ -n "$step_name" ] && timings+=("$(printf '%5d s  %s' $((SECONDS - step_start)) "$step_name")")
  step_name=$1
  step_start=$SECONDS
  [ -n "$step_name" ] && echo "== $step_name"
  return 0
}
finish() {
  step ""
  if [ ${#timings[@]} -gt 0 ]; then
    echo "== step times ($jobs jobs)"
    printf '%s\n' "${timings[@]}"
  fi
  rm -rf "$logs"
}
trap finish EXIT

step "normal build"
run_preset default
step "normal tests"
run_ctest --preset default -j "$jobs"
# ctest runs every test in a process of its own; a test program run whole, in
# a shuffled order, shows state one test leaves behind for another (as a
# host that restarts tracking in one process would meet it).
seed=$(shuffle_seed)
step "every test program whole, shuffled (seed $seed; KVELTA_SHUFFLE_SEED=$seed repeats the order)"
GTEST_RANDOM_SEED=$seed run_ctest --preset shuffled -j "$jobs"
step "sanitizer build (address, undefined)"
run_preset asan
step "sanitizer tests"
run_ctest --preset asan -j "$jobs"
step "thread sanitizer build (the libraries and the thread tests only)"
run_preset tsan
step "thread sanitizer tests"
run_ctest --preset tsan -j "$jobs"
