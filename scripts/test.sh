#!/usr/bin/env bash
# Sets up and runs every test: the main build with all CTest suites (one
# process per case), the unit and integration tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer (the unit_tests binary as one
# process, where state one case leaves for the next shows up), and each fuzz
# target for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Runs every unit test case in one process, in a shuffled order, so that state
# one case leaves behind for the next shows up. The order is fixed (seed 1) so
# every run repeats it; UNIT_SEED=<n> tries another (0: a new one each run).
# Arguments: the build directory, then an optional command prefix (the
# sanitizer settings). Output: <build>/unit_one_process.log.
unit_tests_one_process() {
  local build=$1
  shift
  local log=$build/unit_one_process.log
  if "$@" "$build/tests/unit_tests" --gtest_shuffle --gtest_random_seed="${UNIT_SEED:-1}" </dev/null >"$log" 2>&1; then
    echo "unit tests in one process: $(grep -m1 '^\[  PASSED' "$log"), $(grep -m1 -o 'seed of [0-9]*' "$log")"
    return 0
  fi
  grep -m1 'Randomizing' "$log" || true
  grep -E '^\[  FAILED|Failure$|Sanitizer|runtime error' "$log" | head -n 40 || true
  tail -n 30 "$log"
  echo "unit tests in one process failed; the whole output is in $log"
  return 1
}

scripts/install-deps.sh

echo "== include layers"
scripts/check-includes.sh

echo "== main build (gcc)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 300

echo "== unit and integration tests under ASan+UBSan (clang)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DT2_SANITIZE=ON -DT2_BENCH=OFF -DT2_CLIENT=ON >/dev/null
cmake --build build-asan -j"$jobs"
sanitizer_env=(env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
# The unit_tests binary runs as one process here (a case that frees, leaks or
# overruns what a later one uses shows up, and it costs a fraction of starting
# a sanitized process per case); every other unit and integration case runs
# under CTest.
unit_tests_one_process build-asan "${sanitizer_env[@]}"
"${sanitizer_env[@]}" ctest --test-dir build-asan -L 'unit|integration' -LE '^unit_tests$' -j"$jobs" \
  --output-on-failure --timeout 300

echo "== fuzz targets (clang, libFuzzer)"
scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

echo "== all tests passed"
