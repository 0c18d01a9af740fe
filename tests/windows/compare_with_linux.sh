#!/usr/bin/env bash
# Runs the Linux build and the Windows build (under wine) on the same inputs
# and compares everything they leave: the files, byte for byte, standard
# output, standard error and the exit status.
# Usage: compare_with_linux.sh LINUX_QUORVANE_CLI WINDOWS_QUORVANE_CLI_EXE
set -euo pipefail

linux=$(realpath "$1")
windows=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
export WINEPREFIX=${WINEPREFIX:-$(dirname "$windows")/../wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# The inputs, made once; each case gets a fresh copy of them.
inputs=$work/inputs
mkdir -p "$inputs/saves/snes" "$inputs/folder"
head -c 1 /dev/urandom > "$inputs/one.srm"
head -c 5000 /dev/urandom > "$inputs/random.srm"
printf 'line one\nline two\r\nline three\n\032after a ^Z\n' > "$inputs/text.srm"
{ head -c 200000 /dev/zero; head -c 300000 /dev/urandom; head -c 2500000 /dev/zero; } > "$inputs/large.srm"
: > "$inputs/empty.srm"
printf 'RTN5garbagegarbagegarbage!!' > "$inputs/odd-version.srm"
head -c 777 /dev/urandom > "$inputs/ゼルダの伝説.srm"
deep=$(printf 'd%.0s' {1..60})
deep="$deep/$deep/$deep/$deep/$deep"
mkdir -p "$inputs/$deep"
head -c 3000 /dev/urandom > "$inputs/$deep/Zelda.srm"
for i in 1 2 3 4 5; do head -c $((i * 997)) /dev/urandom > "$inputs/saves/s$i.srm"; done
head -c 4096 /dev/urandom > "$inputs/saves/snes/Mario.srm"
# Containers made by the Linux build, to be read by both.
for f in random large text; do
  cp "$inputs/$f.srm" "$inputs/$f.rtn"
  (cd "$inputs" && "$linux" write "$f.rtn")
done
cp "$inputs/random.srm" "$inputs/stored.rtn" && (cd "$inputs" && "$linux" write --stored stored.rtn)
cp "$inputs/random.rtn" "$inputs/damaged.rtn"
printf '\377' | dd of="$inputs/damaged.rtn" bs=1 seek=100 conv=notrunc status=none

# Each case: the arguments, as a person types them on either system.
cases=(
  "write one.srm random.srm text.srm large.srm"
  "write --stored one.srm random.srm text.srm large.srm"
  "write ゼルダの伝説.srm"
  "write $deep/Zelda.srm"
  "write -r saves"
  "write random.rtn"
  "write --force random.rtn"
  "read random.rtn random.out"
  "read large.rtn -"
  "read text.rtn -"
  "read stored.rtn stored.rtn"
  "read -o out random.rtn large.rtn text.rtn stored.rtn"
  "read -o out --ext .srm random.rtn"
  "info random.rtn large.rtn stored.rtn damaged.rtn"
  "info --json random.rtn stored.rtn"
  "info random.rtn random.rtn"
  "write empty.srm"
  "write folder"
  "read folder out"
  "write missing.srm"
  "read missing.srm out"
  "read damaged.rtn out"
  "read odd-version.srm out"
  "write ゼルダ.srm"
  "write $(printf 'x%.0s' {1..300})"
  "write $deep/missing.srm"
  "read random.rtn"
  "frobnicate"
)

passed=0
failed=0
for args in "${cases[@]}"; do
  rm -rf "$work/linux" "$work/windows"
  cp -a "$inputs" "$work/linux"
  cp -a "$inputs" "$work/windows"
  read -r -a argv <<<"$args"
  set +e
  (cd "$work/linux" && "$linux" "${argv[@]}" >../linux.out 2>../linux.err)
  echo $? >"$work/linux.status"
  (cd "$work/windows" && wine "$windows" "${argv[@]}" >../windows.out 2>../windows.err)
  echo $? >"$work/windows.status"
  set -e
  problems=()
  cmp -s "$work/linux.status" "$work/windows.status" ||
    problems+=("exit status $(cat "$work/linux.status") on Linux, $(cat "$work/windows.status") on Windows")
  cmp -s "$work/linux.out" "$work/windows.out" || problems+=("standard output differs")
  cmp -s "$work/linux.err" "$work/windows.err" || problems+=("standard error differs")
  diff -r -q "$work/linux" "$work/windows" >"$work/tree.diff" 2>&1 || problems+=("files differ: $(head -c 300 "$work/tree.diff")")
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "DIFFERENT: quorvane-cli ${args:0:100}"
    for p in "${problems[@]}"; do echo "  $p"; done
    if ! cmp -s "$work/linux.err" "$work/windows.err"; then
      diff "$work/linux.err" "$work/windows.err" | head -n 10 | sed 's/^/    /'
    fi
  fi
done
echo "linux-windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
