#!/usr/bin/env bash
# Installs what the window needs, builds it and starts it:
#   scripts/run.sh [FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
nodisplay="quorvane: cannot open a display here; start it from a desktop session"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "$nodisplay (DISPLAY is not set)" >&2
  exit 1
fi
bash scripts/deps.sh window
# A folder of its own: the window alone, without the tests' and the command line's packages.
build=${QUORVANE_BUILD_DIR:-build-window}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DQUORVANE_BUILD_CLI=OFF -DQUORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quorvane >/dev/null

# A display that cannot be opened (a stale DISPLAY over ssh, say) ends Qt
# within a moment with its own lines: say it in one instead. What the
# program says once its window is up goes to stderr as it comes.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# (Through sh, which says nothing of its own when Qt aborts.)
sh -c 'log=$1; shift; "$@" 2>"$log"' sh "$log" "$build/window/quorvane" "$@" &
pid=$!
for _ in $(seq 30); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$pid" 2>/dev/null; then
  status=0
  wait "$pid" || status=$?
  if grep -qE 'could not connect to display|could not be initialized|Could not load the Qt platform plugin' "$log"; then
    echo "$nodisplay (${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY }${DISPLAY:+DISPLAY=$DISPLAY }cannot be opened)" >&2
    exit 1
  fi
  cat "$log" >&2
  exit "$status"
fi
tail -n +1 -f --pid="$pid" "$log" >&2 &
status=0
wait "$pid" || status=$?
wait
exit "$status"
