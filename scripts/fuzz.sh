#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given number of seconds
# (default 20) on its corpus build-fuzz/corpus/<name>/: the committed seeds of
# <folder>/fuzz/seeds/<name>/ (fuzz/seeds/ for the engine's targets,
# game/fuzz/seeds/ for the game module's) plus the seeds a target writes
# there itself from the project's own writers when it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
jobs=$(nproc)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DT2_FUZZ=ON -DT2_TESTS=OFF -DT2_BENCH=OFF -DT2_CLIENT=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"

shopt -s nullglob
targets=(build-fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
# Independent targets run side by side, one per core.
run_one() {
  local bin=$1 seconds=$2
  local name=${bin##*/fuzz_}
  local corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  local seeds
  for seeds in fuzz/seeds/"$name" */fuzz/seeds/"$name"; do
    if [ -d "$seeds" ]; then cp -r "$seeds/." "$corpus/"; fi
  done
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       "$corpus" >"build-fuzz/$name.log" 2>&1; then
    echo "fuzz $name: clean, $(grep -o 'number_of_executed_units: [0-9]*' "build-fuzz/$name.log" | grep -o '[0-9]*$') runs in ${seconds}s"
  else
    echo "fuzz $name: FAILED"; tail -n 60 "build-fuzz/$name.log"; return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
