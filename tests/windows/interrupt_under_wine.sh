#!/usr/bin/env bash
# Ctrl-C typed at the console that runs quorvane-cli.exe (wine's console on a
# tmux terminal): the files under way are finished, the rest are not begun,
# the program ends as Ctrl-C ends a console program, and every save is
# either as it was or its whole container; no work file stays.
# Usage: interrupt_under_wine.sh QUORVANE_CLI_EXE
set -euo pipefail

exe=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-interrupt-XXXXXX")
session=quorvane-interrupt-$$
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$work"' EXIT
export WINEPREFIX=${WINEPREFIX:-$(dirname "$exe")/../wineprefix}

mkdir "$work/saves" "$work/before"
count=300
for i in $(seq 1 $count); do head -c 200000 /dev/urandom > "$work/saves/s$i.srm"; done
cp "$work/saves/"* "$work/before/"

# The progress line shows from the start, so that the interrupt can wait
# until the batch is under way.
tmux new-session -d -s "$session" -x 200 -y 20 \
  "cd '$work/saves' && WINEDEBUG=-all QUORVANE_CLI_PROGRESS_AFTER_MS=0 wine '$exe' write -j 2 s*.srm; echo \$? > '$work/status'; sleep 60"
for _ in $(seq 1 600); do
  tmux capture-pane -p -t "$session" | grep -Eq "[1-9][0-9]+/$count done" && break
  sleep 0.1
done
tmux capture-pane -p -t "$session" | grep -Eq "[1-9][0-9]+/$count done" || { echo "interrupt: the batch never showed its progress"; exit 1; }
tmux send-keys -t "$session" C-c
for _ in $(seq 1 600); do
  [ -s "$work/status" ] && break
  sleep 0.1
done

failures=()
status=$(cat "$work/status" 2>/dev/null || echo none)
# STATUS_CONTROL_C_EXIT, of which a Unix parent sees the low byte.
[ "$status" = 58 ] || failures+=("exit status $status, not that of a Ctrl-C")
# What the console shows, the line the progress line took included.
tmux capture-pane -p -J -S -50 -t "$session" > "$work/screen"
grep -Eq "quorvane-cli: interrupted: [0-9]+ of $count files not begun\s*$" "$work/screen" ||
  failures+=("no line telling of the interrupt: $(head -c 300 "$work/screen")")
ls "$work/saves" | grep -q '\.sav$' && failures+=("a work file stayed")
python3 - "$work/before" "$work/saves" <<'EOF' || failures+=("a save was lost or damaged")
import os, struct, sys, zlib
before, after = sys.argv[1:3]
converted = 0
for name in sorted(os.listdir(before)):
    plain = open(os.path.join(before, name), "rb").read()
    now = open(os.path.join(after, name), "rb").read()
    if now == plain:
        continue
    magic, version, flags, unpacked, packed, offset, crc = struct.unpack_from("<IHHIIII", now)
    data = zlib.decompress(now[offset:offset + packed]) if flags & 1 else now[offset:offset + unpacked]
    if magic != 0x354E5452 or data != plain or zlib.crc32(data) != crc:
        print(name, "is neither its plain save nor its container")
        sys.exit(1)
    converted += 1
print(f"interrupt: {converted} saves converted, the rest as they were")
sys.exit(0 if 0 < converted < len(os.listdir(before)) else 1)
EOF

if [ ${#failures[@]} -eq 0 ]; then
  echo "interrupt: 1 passed, 0 failed"
else
  for f in "${failures[@]}"; do echo "interrupt: $f"; done
  echo "interrupt: 0 passed, 1 failed"
  exit 1
fi
