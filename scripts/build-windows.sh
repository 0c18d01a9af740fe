#!/usr/bin/env bash
# Cross-builds quorvane.exe (the window) and quorvane-cli.exe for 64-bit
# Windows with MinGW-w64 into build-windows/ (static programs that need only
# Windows' own DLLs), and packs them with the Windows README.txt and the
# licence, both with Windows line ends, into a zip beside them.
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
  -DQUORVANE_BUILD_WINDOW=ON -DQUORVANE_BUILD_BENCH=OFF -DQUORVANE_LIBDEFLATE=OFF -DBUILD_TESTING=$tests >/dev/null
if [ "$tests" = ON ]; then
  cmake --build "$build" -j "$(nproc)"
else
  cmake --build "$build" -j "$(nproc)" --target quorvane-cli quorvane
fi

version=$(sed -n 's/^project(quorvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=quorvane-$version-windows-x86_64
stage=$build/zip/$name
rm -rf "$build/zip" "$build/$name.zip"
mkdir -p "$stage"
cp "$build/window/win32/quorvane.exe" "$build/cli/quorvane-cli.exe" "$stage/"
# Notepad before Windows 10 shows a file of bare LFs as one line.
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$@"; }
crlf packaging/windows/README.txt | sed "s/@VERSION@/$version/" >"$stage/README.txt"
# The licence goes with every copy once the project has one.
if [ -f LICENSE ]; then
  crlf LICENSE >"$stage/LICENSE.txt"
elif git cat-file -e origin/main:LICENSE 2>/dev/null || git cat-file -e main:LICENSE 2>/dev/null; then
  echo "build-windows: main has a LICENSE but this tree has none; merge main first" >&2
  exit 1
fi
(cd "$build/zip" && zip -q -X -r "../$name.zip" "$name")
listing=$(unzip -Z1 "$build/$name.zip")
for file in quorvane.exe quorvane-cli.exe README.txt LICENSE.txt; do
  grep -qx "$name/$file" <<<"$listing" ||
    { echo "build-windows: $name.zip does not hold $file" >&2; exit 1; }
done
echo "build-windows: $build/$name.zip"
