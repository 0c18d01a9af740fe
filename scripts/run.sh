#!/usr/bin/env bash
# Installs what the window and the command line need, builds both and
# starts the window:
#   scripts/run.sh [FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
# Without a display there is nothing to install or build for.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec bash scripts/open-window.sh true
fi
bash scripts/deps.sh window
# A folder of its own: the two programs, without the tests' packages.
build=${QUORVANE_BUILD_DIR:-build-window}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DQUORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quorvane quorvane-cli >/dev/null
echo "run.sh: the window is $build/window/quorvane, the command line $build/cli/quorvane-cli" >&2

exec bash scripts/open-window.sh "$build/window/quorvane" "$@"
