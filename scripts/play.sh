#!/usr/bin/env bash
# Sets up, builds, and starts the program on the sample data. Extra arguments
# go to the program, e.g. scripts/play.sh +set deathmatch 1 +map arena
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
exec build/tarnex2-ded "$@"
