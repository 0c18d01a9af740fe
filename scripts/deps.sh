#!/usr/bin/env bash
# Installs from Debian's archive whatever the build and the tests need and
# this machine lacks. Safe to run again: it asks apt only for missing packages.
set -euo pipefail

packages=(
  cmake make g++ pkg-config zlib1g-dev
  qt6-base-dev
  libgtest-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev
  python3 scdoc desktop-file-utils appstream dpkg-dev
  xvfb xdotool x11-utils imagemagick xclip
)
if [ "${QUORVANE_SANITIZERS:-0}" = 1 ]; then
  packages+=(clang libclang-rt-14-dev)
fi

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
  echo "deps: missing packages (${missing[*]}) and no root rights to install them" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
