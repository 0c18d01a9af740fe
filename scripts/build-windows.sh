#!/usr/bin/env bash
# Cross-builds quorvane-cli.exe for 64-bit Windows with MinGW-w64 into
# build-windows/ (one static program that needs only Windows' own DLLs), and
# packs it with the README and the licence into a zip beside it.
# With --tests, the test set that runs under wine is built too. Debian has no
# libdeflate for MinGW-w64: this build reads with zlib alone, to the same outcomes.
set -euo pipefail
cd "$(dirname "$0")/.."

tests=OFF
for arg in "$@"; do
  case "$arg" in
    --tests) tests=ON ;;
    *) echo "build-windows: unknown option $arg (only --tests)" >&2; exit 2 ;;
  esac
done

bash scripts/deps-windows.sh
build=${QUORVANE_WINDOWS_BUILD_DIR:-build-windows}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DQUORVANE_BUILD_WINDOW=OFF -DQUORVANE_BUILD_BENCH=OFF -DQUORVANE_LIBDEFLATE=OFF -DBUILD_TESTING=$tests >/dev/null
if [ "$tests" = ON ]; then
  cmake --build "$build" -j "$(nproc)"
else
  cmake --build "$build" -j "$(nproc)" --target quorvane-cli
fi

version=$(sed -n 's/^project(quorvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=quorvane-cli-$version-windows-x86_64
stage=$build/zip/$name
rm -rf "$build/zip" "$build/$name.zip"
mkdir -p "$stage"
cp "$build/cli/quorvane-cli.exe" README.md "$stage/"
# The licence goes with every copy once the project has one.
if [ -f LICENSE ]; then
  cp LICENSE "$stage/LICENSE.txt"
elif git cat-file -e origin/main:LICENSE 2>/dev/null || git cat-file -e main:LICENSE 2>/dev/null; then
  echo "build-windows: main has a LICENSE but this tree has none; merge main first" >&2
  exit 1
fi
(cd "$build/zip" && zip -q -X -r "../$name.zip" "$name")
unzip -l "$build/$name.zip" | grep -q "$name/quorvane-cli.exe" ||
  { echo "build-windows: $name.zip does not hold the program" >&2; exit 1; }
echo "build-windows: $build/$name.zip"
