#!/usr/bin/env bash
# Installs what building the package needs, builds the programs without the
# tests and benchmarks, makes the Debian package and prints its path:
#   scripts/package.sh [BUILD_DIR]        (default build-package)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh package
build=${1:-${QUORVANE_BUILD_DIR:-build-package}}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$build/quorvane_${version}_$(dpkg --print-architecture).deb"
[ -s "$deb" ] || { echo "package: $deb was not made" >&2; exit 1; }
echo "$deb"
