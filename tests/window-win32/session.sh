#!/usr/bin/env bash
# A private wine prefix in a private X server for the window's tests, made
# once before them and taken down after.
#
#   session.sh start WORK     an Xvfb and the prefix WORK/prefix
#   session.sh run WORK CMD   CMD under wine there
#   session.sh stop WORK      ends wine's server and the Xvfb
set -uo pipefail

action=$1
work=$2
shift 2
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

display() { [ -s "$work/display" ] && echo ":$(head -n1 "$work/display")"; }

case "$action" in
start)
  for tool in Xvfb wine wineboot; do
    command -v "$tool" >/dev/null || { echo "session: $tool is missing (scripts/deps-windows.sh installs it)" >&2; exit 1; }
  done
  # wine draws with its own fonts, from fonts-wine; without them every measure is moot.
  [ -f /usr/share/wine/fonts/tahoma.ttf ] || { echo "session: wine's fonts are missing (fonts-wine)" >&2; exit 1; }
  bash "$0" stop "$work" 2>/dev/null
  rm -rf "$work"
  mkdir -p "$work"
  # -noreset: the server outlives its clients coming and going. Its output
  # goes to files, so that CTest does not wait for it to end.
  setsid Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 \
    3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
  echo $! >"$work/xvfb.pid"
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  DISPLAY=$(display) || { echo "session: Xvfb did not start: $(tail -3 "$work/xvfb.log")" >&2; exit 1; }
  export DISPLAY
  wineboot --init </dev/null >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }
  # No window manager here: wine's windows are its own to place and focus.
  # Managed, each one hidden would wait two seconds for a manager to answer.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >>"$work/wineboot.log" 2>&1 ||
    { cat "$work/wineboot.log" >&2; exit 1; }
  wineserver -w
  ;;
run)
  DISPLAY=$(display) || { echo "session: no X server; the session was not started" >&2; exit 1; }
  export DISPLAY
  wine "$@"
  ;;
stop)
  [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null
  if [ -s "$work/xvfb.pid" ]; then
    kill "$(cat "$work/xvfb.pid")" 2>/dev/null
    rm -f "$work/xvfb.pid"
  fi
  exit 0
  ;;
*)
  echo "session: start, run or stop" >&2
  exit 2
  ;;
esac
