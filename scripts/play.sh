#!/usr/bin/env bash
# Sets up, builds, and starts a game on the sample data: a deathmatch server on
# the arena map, with its console on this terminal. Arguments replace the
# default command line, e.g. scripts/play.sh +set maxclients 4 +map doors
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if [ $# -eq 0 ]; then set -- +set deathmatch 1 +map arena; fi
exec build/tarnex2-ded "$@"
