#!/usr/bin/env bash
# Cross-builds quorvane.exe (the window) and quorvane-cli.exe for 64-bit
# Windows with MinGW-w64 into build-windows/ (static programs that need only
# Windows' own DLLs), and packs them with the Windows README.txt and the
# licence into build-windows/quorvane-VERSION-windows-x86_64.zip (CPack).
# With --tests, the test set that runs under wine is built and run before the
# zip is made: cmake --workflow --preset windows. Debian has no libdeflate for
# MinGW-w64: this build reads with zlib alone, to the same outcomes.
#   QUORVANE_JOBS   how many compilers and tests run at once (default: every core)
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
export CMAKE_BUILD_PARALLEL_LEVEL=${QUORVANE_JOBS:-$(nproc)} CTEST_PARALLEL_LEVEL=${QUORVANE_JOBS:-$(nproc)}
build=build-windows
if [ "$tests" = ON ]; then
  cmake --workflow --preset windows
else
  cmake --preset windows -DBUILD_TESTING=OFF >/dev/null
  cmake --build --preset windows
  cpack --preset windows
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=quorvane-$version-windows-x86_64
zip=$build/$name.zip
listing=$(unzip -Z1 "$zip")
for file in quorvane.exe quorvane-cli.exe README.txt LICENSE.txt; do
  grep -qx "$name/$file" <<<"$listing" ||
    { echo "build-windows: $name.zip does not hold $file" >&2; exit 1; }
done
echo "build-windows: $zip"
