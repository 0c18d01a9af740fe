#!/usr/bin/env bash
# The window program, started by scripts/open-window.sh or by itself as the
# installed one is, with displays that cannot be opened: one line that says
# so, exit status 1, and no window program left running.
#   no_display.sh QUORVANE_PROGRAM OPEN_WINDOW_SCRIPT|- WORK_FOLDER
set -uo pipefail
program=$1
opener=$2
work=$3
rm -rf "$work"
mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
failed=0

# Each case: a name, then the environment it runs in.
check() {
  local what=$1
  shift
  local err status
  local start=(bash "$opener" "$program")
  [ "$opener" = - ] && start=(timeout 20 "$program")
  err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$work/runtime" "$@" \
    "${start[@]}" 2>&1 >/dev/null)
  status=$?
  if [ "$status" != 1 ] || [ "$(printf '%s\n' "$err" | wc -l)" != 1 ] ||
     [[ "$err" != "quorvane: cannot open a display here; start it from a desktop session ("* ]]; then
    echo "FAIL: $what: exit $status, said:" >&2
    printf '%s\n' "$err" | sed 's/^/  /' >&2
    failed=1
  else
    echo "$what: $err"
  fi
}

check "no display at all"
# A display number no server listens on, as a stale DISPLAY after ssh leaves.
check "a stale DISPLAY" DISPLAY=:4711
check "a Wayland socket that is not there" WAYLAND_DISPLAY=wayland-4711
check "an X server that is not there, by its host" DISPLAY=localhost:4711
check "a platform named, with nothing behind it" QT_QPA_PLATFORM=xcb
exit "$failed"
