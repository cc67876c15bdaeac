#!/usr/bin/env bash
# Checks that every #include "..." of the engine stays within the layers of
# docs/architecture.md: a folder includes its own files and the folders below
# it, never one above. Prints each include outside the rules and exits 1 when
# there is one. Usage: scripts/check-includes.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# What each folder may include besides itself (folders not yet in the tree
# are listed so the rules are there when they arrive).
allowed() {
  case $1 in
    platform)   echo "" ;;
    core)       echo "platform" ;;
    filesystem) echo "platform core" ;;
    net)        echo "platform core" ;;
    world)      echo "platform core filesystem" ;;
    server)     echo "platform core filesystem net world" ;;
    console)    echo "platform core filesystem renderer" ;;
    sound)      echo "platform core filesystem" ;;
    renderer)   echo "platform core filesystem world" ;;  # world/bsp_file.h: the one map reader
    client)     echo "platform core filesystem net world console sound renderer" ;;
    menus)      echo "platform core filesystem net console sound renderer client" ;;
    host)       echo "platform core filesystem net world server console sound renderer client menus" ;;
    tools)      echo "platform core world" ;;
    game)       echo "" ;;  # and server/game_api.h with core/records.h, below
    *)          echo "*" ;;  # tests, bench, fuzz and test helpers may use anything
  esac
}

# The folder a file belongs to for these rules.
layer_of() {
  case $1 in
    game/tests/*|game/fuzz/*|tools/tests/*|tools/*/tests/*) echo tests ;;
    platform/*) echo platform ;;  # platform/posix and platform/sdl (the window system)
    *) echo "${1%%/*}" ;;
  esac
}

failures=0
report() {
  echo "$1:$2: includes \"$3\": $4" >&2
  failures=$((failures + 1))
}

while IFS= read -r file; do
  layer=$(layer_of "$file")
  rules=$(allowed "$layer")
  while IFS=: read -r line text; do
    target=${text#*\"}
    target=${target%%\"*}
    # A name without a folder is a file beside the includer.
    [[ $target == */* ]] || continue
    target_layer=$(layer_of "$target")
    # A folder's private headers (*_local.h) are its own and its tests'.
    if [[ $target == *_local.h && $target_layer != "$layer" && $layer != tests && $rules != "*" ]]; then
      report "$file" "$line" "$target" "a private header of ${target_layer}/"
      continue
    fi
    [[ $rules == "*" || $target_layer == "$layer" ]] && continue
    if [[ $layer == game ]]; then
      # A game module is built against the module interface alone.
      [[ $target == server/game_api.h || $target == core/records.h ]] && continue
      report "$file" "$line" "$target" "a game module includes only server/game_api.h and core/records.h"
      continue
    fi
    [[ " $rules " == *" $target_layer "* ]] && continue
    report "$file" "$line" "$target" "${layer}/ may include only: ${rules:-nothing outside itself}"
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find platform core filesystem net world server console sound renderer client menus host game tools \
           \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)

if ((failures)); then
  echo "check-includes: $failures include(s) outside the layers (docs/architecture.md)" >&2
  exit 1
fi
echo "check-includes: every include is within the layers"
