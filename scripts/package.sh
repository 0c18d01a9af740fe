#!/usr/bin/env bash
# Installs what building the package needs, builds the programs without the
# tests and benchmarks, makes the Debian package and prints its path:
#   scripts/package.sh [BUILD_DIR]        (default build-package: cmake --workflow --preset package)
#   QUORVANE_JOBS   how many compilers run at once (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh package
export CMAKE_BUILD_PARALLEL_LEVEL=${QUORVANE_JOBS:-$(nproc)}
build=${1:-${QUORVANE_BUILD_DIR:-build-package}}
if [ "$(realpath -m "$build")" = "$PWD/build-package" ]; then
  cmake --workflow --preset package >/dev/null
else
  cmake --preset package -B "$build" >/dev/null
  cmake --build "$build" >/dev/null
  (cd "$build" && cpack -G DEB >/dev/null)
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$build/quorvane_${version}_$(dpkg --print-architecture).deb"
[ -s "$deb" ] || { echo "package: $deb was not made" >&2; exit 1; }
echo "$deb"
