#!/usr/bin/env bash
# Starts the built window program, and says in one line when there is no
# display it can open:
#   scripts/open-window.sh PROGRAM [FILE]
set -uo pipefail
program=$1
shift
nodisplay="quorvane: cannot open a display here; start it from a desktop session"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "$nodisplay (DISPLAY is not set)" >&2
  exit 1
fi

# A display that cannot be opened (a stale DISPLAY over ssh, say) ends Qt
# within a moment with its own lines: say it in one instead. What the
# program says once its window is up goes to stderr as it comes.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Through sh, which says nothing of its own when Qt aborts.
sh -c 'log=$1; shift; "$@" 2>"$log"' sh "$log" "$program" "$@" &
pid=$!
# Stopped itself, it stops the window too (the program is the child of that sh).
trap 'pkill -TERM -P "$pid" 2>/dev/null; kill "$pid" 2>/dev/null; exit 143' TERM INT HUP
for _ in $(seq 30); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$pid" 2>/dev/null; then
  status=0
  wait "$pid" || status=$?
  if grep -qE 'could not connect to display|could not be initialized|Could not load the Qt platform plugin' "$log"; then
    shown=${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY }${DISPLAY:+DISPLAY=$DISPLAY }${QT_QPA_PLATFORM:+QT_QPA_PLATFORM=$QT_QPA_PLATFORM }
    echo "$nodisplay (${shown% } cannot be opened)" >&2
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
