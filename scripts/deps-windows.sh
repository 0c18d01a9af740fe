#!/usr/bin/env bash
# Installs from Debian's archive what the Windows build and its tests under
# wine need: the MinGW-w64 cross compiler, zlib built for it, wine with its
# own fonts, zip, and tmux for a terminal to type Ctrl-C at; for the window,
# an X server, xdotool, xclip, ImageMagick for its pictures, and GTK for
# Python to drag a file from. CLI11's and nlohmann-json's headers
# and GoogleTest's sources are those of the Linux set, built for the target.
# Safe to run again: only what is missing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-install.sh \
  cmake make \
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev \
  wine fonts-wine zip unzip tmux python3 \
  xvfb xdotool x11-utils xclip imagemagick python3-gi gir1.2-gtk-3.0 python3-pil \
  libcli11-dev nlohmann-json3-dev googletest
