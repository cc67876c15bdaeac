#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the game need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  clang libclang-rt-14-dev
  zlib1g-dev libminizip-dev libpng-dev libjpeg-dev libcurl4-openssl-dev
  libsdl2-dev libgl-dev libgl1-mesa-dri libglx-mesa0 libx11-dev libxtst-dev libopenal1
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  imagemagick
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${packages[@]}"
