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
export CMAKE_BUILD_PARALLEL_LEVEL=${QUORVANE_JOBS:-$(nproc)}
if [ "$(realpath -m "$build")" = "$PWD/build-window" ]; then
  cmake --workflow --preset window >/dev/null
else
  cmake --preset window -B "$build" >/dev/null
  cmake --build "$build" --target quorvane quorvane-cli >/dev/null
fi
echo "run.sh: the window is $build/window/quorvane, the command line $build/cli/quorvane-cli" >&2

exec bash scripts/open-window.sh "$build/window/quorvane" "$@"
