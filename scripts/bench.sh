#!/usr/bin/env bash
# Builds and runs every benchmark; prints the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
for b in build/bench/bench_*; do
  echo "== ${b##*/}"
  "$b" "$@"
done
