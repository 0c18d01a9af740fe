#!/usr/bin/env bash
# Installs from Debian's archive what the Windows build and its tests under
# wine need: the MinGW-w64 cross compiler, zlib built for it, wine, zip, and
# tmux for a terminal to type Ctrl-C at. CLI11's and nlohmann-json's headers
# and GoogleTest's sources are those of the Linux set, built for the target.
# Safe to run again: only what is missing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-install.sh \
  cmake make \
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev \
  wine zip unzip tmux python3 \
  libcli11-dev nlohmann-json3-dev googletest
