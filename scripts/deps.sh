#!/usr/bin/env bash
# Installs from Debian's archive what this machine lacks:
#   scripts/deps.sh window   what building the window and the command line needs
#   scripts/deps.sh package  what building the Debian package needs: the
#                            programs, their manual pages, and cpack's tools
#   scripts/deps.sh          that, and what the command line, the tests, the
#                            benchmarks and the package checks need
# Safe to run again: it asks apt only for missing packages, and waits for
# another apt that holds the lock instead of failing at once.
set -euo pipefail

window=(
  cmake make g++ pkg-config zlib1g-dev libdeflate-dev
  qt6-base-dev qt6-wayland
  libcli11-dev nlohmann-json3-dev
)
package=(
  cmake make g++ pkg-config zlib1g-dev libdeflate-dev qt6-base-dev
  libcli11-dev nlohmann-json3-dev scdoc dpkg-dev file
)
rest=(
  libgtest-dev libbenchmark-dev
  python3 desktop-file-utils appstream lintian
  xvfb xdotool x11-utils imagemagick xclip unzip
  chromium firefox-esr
  bash-completion zsh fish
  fusefat dosfstools
)
case "${1:-all}" in
  window) packages=("${window[@]}") ;;
  package) packages=("${package[@]}") ;;
  all) packages=("${window[@]}" "${package[@]}" "${rest[@]}") ;;
  *) echo "usage: scripts/deps.sh [window|package]" >&2; exit 2 ;;
esac
if [ "${QUORVANE_SANITIZERS:-0}" = 1 ]; then
  packages+=(clang libclang-rt-14-dev)
fi

cd "$(dirname "$0")/.."
bash scripts/apt-install.sh "${packages[@]}"
