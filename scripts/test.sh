#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${QUORVANE_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QUORVANE_CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The page, in Chromium and Firefox ESR, against the native build just made.
bash scripts/build-web.sh
bash scripts/apt-install.sh chromium firefox-esr unzip
QUORVANE_CLI="$build/cli/quorvane-cli" node --test tests/web/
