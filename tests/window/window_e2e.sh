#!/usr/bin/env bash
# The real program in a real X server, driven from the keyboard as a person
# would: type a save's name, Tab to "Write as Retron 5 file", press Space,
# and back again with "Read from Retron5 file".
#
#   window_e2e.sh QUORVANE_PROGRAM WORK_FOLDER
#
# Exit 0 when it all holds, 1 on a fault, 77 when the X tools are missing.
set -uo pipefail

program=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
fail() {
  echo "FAIL: $*" >&2
  [ -s "$work/quorvane.log" ] && sed 's/^/quorvane: /' "$work/quorvane.log" >&2
  exit 1
}

for tool in Xvfb xdotool xprop import python3; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "$tool is not installed (Debian packages xvfb xdotool x11-utils imagemagick python3; scripts/deps.sh installs them)"
done
[ -x "$program" ] || fail "no program at $program"

xvfb_pid= app_pid= clip_pid=
cleanup() {
  for pid in $clip_pid $app_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
}
trap cleanup EXIT

# Polls up to about ten seconds for a command to succeed.
wait_for() {
  for _ in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

rm -rf "$work"
mkdir -p "$work/data" "$work/runtime"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

# -noreset: the server must outlive its clients coming and going.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 800x600x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for test -s "$work/display" || fail "Xvfb did not start: $(tail -3 "$work/xvfb.log")"
export DISPLAY=:$(head -n1 "$work/display")

is_container() { [ "$(head -c 4 "$1" 2>/dev/null)" = RTN5 ]; }
flags_of() { od -An -tu2 -j6 -N2 "$1" | tr -d ' '; }

original=$work/original.bin
{ seq 1 4000; printf 'binary \000\001\377\376 tail'; } >"$original"
plain="$work/data/game save.srm"
back="$work/data/game back.srm"
cp "$original" "$plain"

# Started as the desktop starts it for a file: quorvane FILE.
# Under LeakSanitizer, leave libdbus's own buffer out of the report.
LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
  "$program" "$plain" >"$work/quorvane.log" 2>&1 &
app_pid=$!
find_window() { xdotool search --name '^Retron 5 Quorvane$' | head -n1 | grep .; }
wait_for find_window || fail "the window \"Retron 5 Quorvane\" did not show up"
window=$(find_window)

# A dock ties the window to its menu entry by class, and shows its icon.
class=$(xprop -id "$window" WM_CLASS)
grep -q '"org.quorvane.Quorvane"$' <<<"$class" || fail "the window's class is not the desktop entry's name: $class"
# Qt may set the icon a moment after the window has its name.
has_icon() { xprop -id "$window" _NET_WM_ICON | grep -q 'Icon (48 x 48)'; }
wait_for has_icon || fail "the window has no icon for the dock"

# A fixed frame: the X server sees min size = max size, and no maximize.
hints=$(xprop -id "$window" WM_NORMAL_HINTS)
min=$(sed -n 's/.*minimum size: \([0-9]* by [0-9]*\).*/\1/p' <<<"$hints")
max=$(sed -n 's/.*maximum size: \([0-9]* by [0-9]*\).*/\1/p' <<<"$hints")
[ -n "$min" ] && [ "$min" = "$max" ] || fail "the window can be resized: $hints"
motif=$(xprop -id "$window" _MOTIF_WM_HINTS | sed -n 's/.*= //p' | tr -d ' ')
IFS=, read -r mflags mfunctions mdecorations _ <<<"$motif"
if [ -n "${mflags:-}" ]; then
  (( (mfunctions & 16) == 0 && (mdecorations & 64) == 0 )) || fail "the window offers to maximize: $motif"
fi

# No window manager here: give the window the focus a click would give it.
xdotool windowfocus --sync "$window" || fail "could not focus the window"
sleep 0.3

# "Old file name" has the focus at the start, and holds the file it was started with.
xdotool key --delay 40 Tab Tab Tab Tab space
wait_for is_container "$plain" || fail "\"Write as Retron 5 file\" did not turn $plain into a container"
[ "$(flags_of "$plain")" = 1 ] || fail "the container is not compressed (flags $(flags_of "$plain"))"
echo "write: $plain is now a container of $(stat -c %s "$plain") bytes"

# From "Write as Retron 5 file" back to the new-name field, then on to "Read from Retron5 file".
xdotool key --delay 40 shift+Tab shift+Tab
xdotool type --delay 10 "$back"
sleep 0.3
import -window "$window" "$work/screenshot.png" || fail "no screenshot"
xdotool key --delay 40 Tab Tab Tab space
wait_for cmp -s "$original" "$back" || fail "\"Read from Retron5 file\" did not give back the original bytes in $back"
is_container "$plain" || fail "reading changed the container"
echo "read: $back holds the original $(stat -c %s "$back") bytes"

# Write again on what is now a container: refused, and told in a box that
# Return closes, and once more in one that Escape closes. Nothing changes.
cp "$plain" "$work/container.bin"
find_box() { xdotool search --name '^Retron 5 Quorvane$' | grep -vx "$window" | head -n1 | grep .; }
no_box() { ! find_box; }
for key in Return Escape; do
  xdotool key --delay 40 shift+Tab space
  wait_for find_box || fail "no message box after writing a container again"
  box=$(find_box)
  xdotool windowfocus --sync "$box" 2>/dev/null
  sleep 0.3
  [ "$key" = Return ] && { import -window "$box" "$work/message.png" || fail "no screenshot of the box"; }
  xdotool key --delay 40 "$key"
  wait_for no_box || fail "$key did not close the message box"
  cmp -s "$plain" "$work/container.bin" || fail "writing a container again changed it"
  xdotool windowfocus --sync "$window" || fail "could not focus the window"
  sleep 0.2
  # Back on "Read from Retron5 file", where the next round starts.
  xdotool key --delay 40 Tab
done
echo "refusal: told in a box, closed with Return and with Escape; $plain unchanged"

# A name no keymap types: pasted, as a person would. Skipped without xclip.
clipboard_holds() { [ "$(xclip -selection clipboard -o 2>/dev/null)" = "$1" ]; }
paste_into_field() {
  [ -n "$clip_pid" ] && kill "$clip_pid" 2>/dev/null && wait "$clip_pid" 2>/dev/null
  printf '%s' "$1" | xclip -selection clipboard -quiet >/dev/null 2>&1 &
  clip_pid=$!
  wait_for clipboard_holds "$1" || fail "the clipboard did not take the name"
  xdotool key --delay 40 ctrl+a ctrl+v
}
if command -v xclip >/dev/null 2>&1; then
  wide="$work/data/Pokémon ポケモン.srm"
  wide_back="$work/data/ポケモン back.srm"
  cp "$original" "$wide"
  # Focus is on "Read from Retron5 file"; Tab wraps round to "Old file name".
  xdotool key --delay 40 Tab
  paste_into_field "$wide"
  xdotool key --delay 40 Tab Tab Tab Tab space
  wait_for is_container "$wide" || fail "the non-ASCII name was not converted: $wide"
  xdotool key --delay 40 shift+Tab shift+Tab
  paste_into_field "$wide_back"
  xdotool key --delay 40 Tab Tab Tab space
  wait_for cmp -s "$original" "$wide_back" || fail "the non-ASCII container did not read back"
  echo "non-ASCII names: converted both ways"
else
  echo "note: xclip is not installed; the non-ASCII round was left out"
fi

# Closing the window ends the program with 0.
python3 "$here/close_window.py" "$window" || fail "could not ask the window to close"
for _ in $(seq 100); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end when its window closed"
wait "$app_pid"
status=$?
app_pid=
[ "$status" = 0 ] || fail "the program ended with $status"
echo "closed: exit status 0"
echo "screenshots: $work/screenshot.png $work/message.png"
