#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# cmake --workflow --preset release, then the page's tests.
#   QUORVANE_BUILD_DIR   another build folder than build/
#   QUORVANE_CMAKE_ARGS  more arguments for cmake's configure step
#   QUORVANE_JOBS        how many compilers and tests run at once (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${QUORVANE_JOBS:-$(nproc)} CTEST_PARALLEL_LEVEL=${QUORVANE_JOBS:-$(nproc)}
build=${QUORVANE_BUILD_DIR:-build}
if [ "$(realpath -m "$build")" = "$PWD/build" ] && [ -z "${QUORVANE_CMAKE_ARGS:-}" ]; then
  cmake --workflow --preset release
else
  # shellcheck disable=SC2086
  cmake --preset release -B "$build" ${QUORVANE_CMAKE_ARGS:-}
  cmake --build "$build"
  ctest --test-dir "$build" --output-on-failure
fi

# The page, in Chromium and Firefox ESR, against the native build just made.
bash scripts/build-web.sh
bash scripts/apt-install.sh chromium firefox-esr unzip
QUORVANE_CLI="$build/cli/quorvane-cli" node --test tests/web/
