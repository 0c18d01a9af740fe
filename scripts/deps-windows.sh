#!/usr/bin/env bash
# Installs from Debian's archive what the Windows build and its tests under
# wine need: the MinGW-w64 cross compiler, zlib built for it, wine, zip, and
# tmux for a terminal to type Ctrl-C at.
# CLI11's and nlohmann-json's headers and GoogleTest's sources are those of
# the Linux set (scripts/deps.sh), built for the target. Safe to run again.
set -euo pipefail

packages=(
  cmake make
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine zip unzip tmux python3
  libcli11-dev nlohmann-json3-dev googletest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "deps-windows: missing packages (${missing[*]}) and no root rights to install them" >&2
  exit 1
fi
echo "deps-windows: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
