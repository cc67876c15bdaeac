#!/usr/bin/env bash
# Sets up and runs every test: the main build with all CTest suites, the unit
# and integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and each fuzz target for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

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
  -DT2_SANITIZE=ON -DT2_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L 'unit|integration' -j"$jobs" --output-on-failure --timeout 300

echo "== fuzz targets (clang, libFuzzer)"
scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

echo "== all tests passed"
