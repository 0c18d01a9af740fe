#!/usr/bin/env bash
# quorvane.exe under wine in an X server of its own, driven with the pointer
# and keyboard as a person would, and read from inside wine by a probe that
# asks the controls for their text. A screenshot of each step goes to
# WORK/e2e/shots; the empty window at 96 DPI is held against a committed one.
#
#   window_e2e.sh WORK QUORVANE_EXE PROBE_EXE SOURCE_DIR
#
# WORK is the session session.sh started. Exit 0 when it all holds, 1 on a
# fault, 77 when the X tools are missing.
#
# Without a window manager, keys go to the window under the pointer, so the
# pointer is put where the keys are meant to go. No virtual desktop: wine's
# crashed on a drop.
set -uo pipefail

session=$1
program=$2
probe=$3
source=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$session/e2e

skip() { echo "SKIP: $*"; exit 77; }
fail() {
  echo "FAIL: $*" >&2
  [ -s "$work/quorvane.log" ] && sed 's/^/quorvane: /' "$work/quorvane.log" >&2
  exit 1
}

for tool in xdotool import compare xclip /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "$tool is missing (Debian packages xdotool imagemagick xclip python3-gi; scripts/deps-windows.sh installs them)"
done
/usr/bin/python3 -c 'import gi; gi.require_version("Gtk", "3.0")' 2>/dev/null ||
  skip "python3-gi with GTK 3 is missing (python3-gi gir1.2-gtk-3.0)"
[ -s "$session/display" ] || fail "no session at $session (session.sh start)"
export DISPLAY=:$(head -n1 "$session/display")
export WINEPREFIX=$session/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

app_pid= drag_pid= clip_pid=
cleanup() {
  for pid in $clip_pid $drag_pid $app_pid; do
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
mkdir -p "$work/data" "$work/shots"
data=$work/data
# The name wine gives a path of this machine: its drive Z: is the root.
windows_name() { printf 'Z:%s' "${1//\//\\}"; }

probe() { wine "$probe" "$@" 2>/dev/null | tr -d '\r'; }
# A control's line from the probe: id class x y width height text.
control() { probe controls | awk -v id="$1" '$1 == id'; }
text_of() { control "$1" | cut -d' ' -f7-; }
centre_of() { control "$1" | awk '{ printf "%d %d", $3 + $5 / 2, $4 + $6 / 2 }'; }
box_text() { probe box | sed -n 2p; }
has_box() { probe box; }
no_box() { ! probe box; }
focus_is() { [ "$(probe focus)" = "$1" ]; }

# Ids of the controls, as the window gives them.
open_field=101 open_button=102 save_field=103 write_button=105 read_button=106

shot_number=0
shot() {
  shot_number=$((shot_number + 1))
  local rect
  rect=$(probe window) || fail "no window to take a picture of"
  read -r _ _ _ _ cx cy cw ch <<<"$rect"
  import -window root -crop "${cw}x${ch}+${cx}+${cy}" +repage \
    "$work/shots/$(printf %02d "$shot_number")-$1.png" || fail "no screenshot of $1"
}
shot_box() {
  local rect
  rect=$(probe box | head -n1) || fail "no box to take a picture of"
  read -r bx by bw bh <<<"$rect"
  import -window root -crop "${bw}x${bh}+${bx}+${by}" +repage "$work/shots/$1.png" || fail "no screenshot of $1"
}

click() {
  local at
  at=$(centre_of "$1")
  [ -n "$at" ] || fail "no control $1"
  # shellcheck disable=SC2086
  xdotool mousemove --sync $at click 1
  sleep 0.3
}
# Puts a text into a field as a person would: click into it, select all, and
# paste it (xdotool cannot type letters outside the keymap, such as 日本).
clipboard_holds() { [ "$(xclip -selection clipboard -o 2>/dev/null)" = "$1" ]; }
paste_into() {
  [ -n "$clip_pid" ] && kill "$clip_pid" 2>/dev/null && wait "$clip_pid" 2>/dev/null
  printf '%s' "$2" | xclip -selection clipboard -quiet >/dev/null 2>&1 &
  clip_pid=$!
  wait_for clipboard_holds "$2" || fail "the clipboard did not take the name"
  click "$1"
  xdotool key --delay 60 ctrl+a ctrl+v
  wait_for field_holds "$1" "$2" || fail "field $1 holds \"$(text_of "$1")\", not \"$2\""
}
type_into() {
  click "$1"
  xdotool key --delay 60 ctrl+a BackSpace
  xdotool type --delay 20 "$2"
  wait_for field_holds "$1" "$2" || fail "field $1 holds \"$(text_of "$1")\" after typing \"$2\""
}
field_holds() { [ "$(text_of "$1")" = "$2" ]; }

start() {
  wine "$program" "$@" >"$work/quorvane.log" 2>&1 &
  app_pid=$!
  wait_for probe window || fail "the window \"Retron 5 Quorvane\" did not show up"
  sleep 0.5
}
stop() {
  probe close
  wait "$app_pid"
  local rc=$?
  app_pid=
  [ "$rc" = 0 ] || fail "closing the window ended the program with $rc, not 0"
}

# A container decodes to the save: its header, and its payload through zlib.
decodes_to() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
plain = open(sys.argv[2], "rb").read()
magic, version, flags, unpacked, packed, offset, crc = struct.unpack("<4sHHIIII", data[:24])
payload = data[offset:offset + packed]
body = zlib.decompress(payload) if flags & 1 else payload
sys.exit(0 if magic == b"RTN5" and flags == 1 and body == plain and zlib.crc32(plain) == crc else 1)
EOF
}

original=$work/original.bin
{ seq 1 4000; printf 'binary \000\001\377\376 tail'; } >"$original"

# ---- the empty window, as it opens, against the committed picture
start
wait_for focus_is $open_field || fail "the focus is not in \"Old file name\" at the start ($(probe focus))"
for id in $open_field $save_field; do
  [ -z "$(text_of $id)" ] || fail "field $id is not empty at the start"
done
# The Tab key, as the window's own loop takes it: through the six controls
# in their order and round again, never to a label.
read -r wx wy ww wh _ <<<"$(probe window)"
xdotool mousemove --sync $((wx + ww / 2)) $((wy + 5))
for id in 102 103 104 105 106 101; do
  xdotool key Tab
  wait_for focus_is $id || fail "Tab went to $(probe focus), not $id"
done
xdotool key shift+Tab
wait_for focus_is 106 || fail "Shift+Tab went to $(probe focus), not 106"
xdotool key Tab
wait_for focus_is 101 || fail "Tab did not come back to \"Old file name\""
echo "tab order: 101 102 103 104 105 106, and round again"
shot empty
reference=$source/reference-empty-96dpi.png
# The same fonts and drawing give the same pixels; a few may differ in a caret's blink.
differing=$(compare -metric AE -fuzz 5% "$reference" "$work/shots/01-empty.png" "$work/shots/empty-diff.png" 2>&1 >/dev/null)
[ "${differing%% *}" -le 40 ] 2>/dev/null ||
  fail "the empty window differs from $reference in ${differing} pixels (see $work/shots/empty-diff.png)"
echo "empty window: as the reference (${differing} pixels apart)"
stop

# ---- started with a file, as Explorer starts it: quorvane.exe FILE
plain="$data/game save.srm"
cp "$original" "$plain"
start "$(windows_name "$plain")"
field_holds $open_field "$(windows_name "$plain")" || fail "quorvane.exe FILE did not put FILE into \"Old file name\""

# Typed, then written.
typed=$data/typed.srm
cp "$original" "$typed"
type_into $open_field "$(windows_name "$typed")"
shot typed
click $write_button
wait_for decodes_to "$typed" "$original" || fail "\"Write as Retron 5 file\" did not turn $typed into its container"
no_box || fail "a write that worked showed a box: $(box_text)"
cmp -s "$plain" "$original" || fail "writing $typed changed $plain"
echo "write: $typed is its container"
shot written

# Written again: refused, in a box titled as the window, which Return closes;
# the focus is back on the button afterwards.
cp "$typed" "$work/container.bin"
click $write_button
wait_for has_box || fail "no message box after writing a container again"
said=$(box_text)
[ "$said" = "$(windows_name "$typed"): already a Retron 5 container" ] || fail "the box says \"$said\""
shot_box message
read -r bx by bw bh <<<"$(probe box | head -n1)"
xdotool mousemove --sync $((bx + bw / 2)) $((by + bh / 2))
xdotool key Return
wait_for no_box || fail "Return did not close the message box"
cmp -s "$typed" "$work/container.bin" || fail "writing a container again changed it"
wait_for focus_is $write_button || fail "after the box the focus is on $(probe focus), not the write button"
echo "refusal: \"$said\", closed with Return; the focus is back on the button"

# Read to a new name: the bytes come back.
back="$data/typed back.srm"
type_into $save_field "$(windows_name "$back")"
click $read_button
wait_for cmp -s "$original" "$back" || fail "\"Read from Retron5 file\" did not give back the bytes in $back"
no_box || fail "a read that worked showed a box: $(box_text)"
echo "read: $back holds the original bytes"
shot read

# An empty file and a missing one: their sentences.
: >"$data/empty.srm"
for case in "empty.srm|empty file; nothing to convert" "missing.srm|cannot be read ("; do
  name=${case%%|*}
  expected="$(windows_name "$data/$name"): ${case#*|}"
  type_into $open_field "$(windows_name "$data/$name")"
  click $write_button
  wait_for has_box || fail "no message box for $name"
  said=$(box_text)
  [ "${said#"$expected"}" != "$said" ] || fail "the box for $name says \"$said\", not \"$expected...\""
  shot_box "message-$name"
  read -r bx by bw bh <<<"$(probe box | head -n1)"
  xdotool mousemove --sync $((bx + bw / 2)) $((by + bh / 2)) key Return
  wait_for no_box || fail "Return did not close the box for $name"
  echo "$name: \"$said\""
done
[ ! -e "$data/missing.srm" ] && [ ! -s "$data/empty.srm" ] || fail "a refused write left something behind"

# A path of 273 characters with a dash, an umlaut and kana: written.
deep="$data/– ü 日本"
while [ $(( ${#deep} + 4 + 2 )) -lt 273 ]; do deep+=x; done
mkdir -p "$deep"
long=$deep/a.srm
[ ${#long} -eq 273 ] || fail "the long path has ${#long} characters"
cp "$original" "$long"
paste_into $open_field "$(windows_name "$long")"
click $write_button
wait_for decodes_to "$long" "$original" || fail "the 273-character path was not written: $(box_text)"
echo "long path: ${#long} characters, written"
shot long-name

# A real XDND drag from a GTK window onto the window, over its new-name
# field: the drop is the window's, and fills "Old file name".
dropped="$data/dropped ü.srm"
cp "$original" "$dropped"
read -r wx wy ww wh _ <<<"$(probe window)"
/usr/bin/python3 "$here/drag_source.py" "$dropped" $((wx + ww + 40)) $((wy + 20)) >"$work/drag.log" 2>&1 &
drag_pid=$!
wait_for grep -q ready "$work/drag.log" || fail "the drag source did not show: $(cat "$work/drag.log")"
sleep 0.5
source_window=$(xdotool search --name '^drag source$' | head -n1)
[ -n "$source_window" ] || fail "no drag source window"
eval "$(xdotool getwindowgeometry --shell "$source_window")"
read -r target_x target_y <<<"$(centre_of $save_field)"
xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) mousedown 1
sleep 0.2
for step in $(seq 1 12); do
  xdotool mousemove --sync $((X + WIDTH / 2 + (target_x - X - WIDTH / 2) * step / 12)) \
    $((Y + HEIGHT / 2 + (target_y - Y - HEIGHT / 2) * step / 12))
  sleep 0.05
done
sleep 0.3
xdotool mouseup 1
wait_for field_holds $open_field "$(windows_name "$dropped")" ||
  fail "the drop did not fill \"Old file name\": it holds \"$(text_of $open_field)\""
field_holds $save_field "$(windows_name "$back")" || fail "the drop changed \"New file name\""
echo "drop: \"Old file name\" holds the dropped file"
shot dropped
kill "$drag_pid" 2>/dev/null && wait "$drag_pid" 2>/dev/null
drag_pid=

stop
echo "screenshots in $work/shots"
