#!/usr/bin/env bash
# Sets up, builds what it runs (not the tests) and starts a game on the
# sample data.
#
#   scripts/play.sh [arguments]
#       with a display: the game in a window, a deathmatch on the arena map
#       that the player is in (a listen server others can join on UDP port
#       27910); without one, the dedicated server below. Arguments replace
#       the default command line, e.g. scripts/play.sh +set deathmatch 1 +map doors
#   scripts/play.sh --server [arguments]
#       a deathmatch server on the arena map, its console on this terminal;
#       arguments replace the default command line, e.g.
#       scripts/play.sh --server +set maxclients 4 +set port 27920 +map doors
#   scripts/play.sh --client [address] [arguments]
#       a headless client (no window, no sound) that joins the server at
#       address (default 127.0.0.1:27910) and prints what happens; console
#       commands typed here go to it (say hello, disconnect, quit).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs=$(nproc)

if [ "${1:-}" = "--client" ]; then
  shift
  address=127.0.0.1:27910
  if [ $# -gt 0 ] && [ "${1#+}" = "$1" ]; then
    address=$1
    shift
  fi
  echo "== building the client and the sample data"
  cmake --build build -j"$jobs" --target tarnex2 basekv
  echo "== starting a headless client (build/tarnex2 +set headless 1) that joins $address"
  echo "   type console commands here (say hello, cmd <text>, disconnect); quit or Ctrl-C stops it"
  exec build/tarnex2 +set headless 1 "$@" +connect "$address"
fi

server=0
if [ "${1:-}" = "--server" ]; then
  server=1
  shift
elif [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "== no display (DISPLAY is not set): starting the dedicated server instead of the game window"
  server=1
fi

if [ $# -eq 0 ]; then set -- +set deathmatch 1 +map arena; fi

if [ "$server" -eq 0 ]; then
  echo "== building the game, the sample game module and the sample data"
  cmake --build build -j"$jobs" --target tarnex2 t2game basekv
  echo "== starting the game in a window (build/tarnex2 $*)"
  echo "   keys: W S A D move, the mouse looks, SPACE jumps, the left button fires, TAB scores, T chats,"
  echo "   \` opens the console (type quit there to stop); others join with +connect <this host>:27910"
  exec build/tarnex2 "$@"
fi

# The port the server will use: the last "+set port N" given, else 27910.
port=27910
args=("$@")
for ((i = 0; i + 2 < ${#args[@]}; i++)); do
  if [ "${args[i]}" = "+set" ] && [ "${args[i + 1]}" = "port" ]; then port=${args[i + 2]}; fi
done

echo "== building the dedicated server, the sample game module and the sample data"
cmake --build build -j"$jobs" --target tarnex2-ded t2game basekv
echo "== starting the dedicated server (build/tarnex2-ded $*) on UDP port $port"
echo "   join it from another terminal: scripts/play.sh --client 127.0.0.1:$port (headless),"
echo "   or with a window: build/tarnex2 +connect 127.0.0.1:$port"
echo "   type server commands here (status, map doors); quit or Ctrl-C stops it"
exec build/tarnex2-ded "$@"
