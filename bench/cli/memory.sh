#!/usr/bin/env bash
# Peak resident memory of quorvane-cli (GNU time's %M, one process per case):
# read -j 4 and info -j 4 of four 256 MiB save-like containers, write of one
# 256 MiB plain file, and read of a container of zeros that inflates to
# 2^31 - 1 bytes beside read of a small one, and read -j 4 of four containers
# small enough to be inflated whole. Checks every result.
#
#   bench/cli/memory.sh BUILD_DIR [DIR]
#
# DIR defaults to $BENCH_DIR, else /dev/shm (RAM-backed, so quick); it needs
# about 4.5 GiB free: the 2 GiB output is made there, and removed at once.
# Needs a C++ compiler, zlib's headers and /usr/bin/time (Debian's `time`).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: bench/cli/memory.sh BUILD_DIR [DIR]}
base=${2:-${BENCH_DIR:-/dev/shm}}
cli=$(cd "$build" && pwd)/cli/quorvane-cli
[ -x "$cli" ] || { echo "memory.sh: $cli not found; build the project first" >&2; exit 1; }
timer=/usr/bin/time
if [ ! -x "$timer" ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y -qq time >/dev/null
  else
    echo "memory.sh: needs /usr/bin/time: apt-get install time (as root)" >&2
    exit 1
  fi
fi
goal_mib=96
big=$((256 << 20))
huge=$(((1 << 31) - 1))

work=$(mktemp -d "$base/quorvane-cli-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Of mounts stacked on one point, the last listed is the one in use.
fstype=$(findmnt -n -o FSTYPE --target "$work" 2>/dev/null | tail -n 1)
[ -n "$fstype" ] || fstype=$(stat -f -c %T "$work")

"${CXX:-c++}" -O2 -std=c++17 -pthread -o "$work/benchwork" "$here/benchwork.cpp" -lz -ldeflate
bw=$work/benchwork
mkdir "$work/plain" "$work/packed"
# The inputs, made in chunks and side by side: deflating 1 GiB takes a while.
pids=()
for i in 1 2 3 4; do
  ( "$bw" bigsave "$work/plain/save$i.srm" "$big" "$i" &&
    "$bw" pack "$work/plain/save$i.srm" "$work/packed/save$i.srm" ) &
  pids+=($!)
done
( "$bw" bigsave "$work/small.srm" $((64 << 10)) 9 && "$bw" pack "$work/small.srm" "$work/small.rtn" ) &
pids+=($!)
"$bw" zeros "$work/zeros.rtn" "$huge" &
pids+=($!)
# Saves that fit the codec's cap for a whole read (packed and plain 16 MiB at most).
mkdir "$work/fits"
for i in 1 2 3 4; do
  "$bw" zeros "$work/fits/blank$i.srm" $((15 << 20)) &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || { echo "memory.sh: could not make the inputs" >&2; exit 1; }
done

rows=()
peak() { # label, check, command...: one row with the peak in MiB
  local label=$1 check=$2 kib status
  shift 2
  status=0
  "$timer" -f %M -o "$work/peak" "$@" >"$work/out" 2>"$work/err" || status=$?
  kib=$(tail -n 1 "$work/peak")
  if [ "$status" != 0 ]; then
    check="FAILED (exit $status: $(head -c 200 "$work/err" | tr '\n' ' '))"
  elif ! eval "$check"; then
    check="WRONG RESULT"
  else
    check="result checked"
  fi
  rows+=("$(awk -v l="$label" -v k="$kib" -v g="$goal_mib" -v c="$check" 'BEGIN {
    m = k / 1024
    printf "%-52s %9.1f MiB %7d MiB %-6s %s", l, m, g, m <= g ? "ok" : "over", c
  }')")
}

same_plain() { # output folder: every output equals its plain file
  local f
  for f in "$work"/plain/*; do cmp -s "$f" "$1/${f##*/}" || return 1; done
}

peak "read -j 4 -o OUT, 4 x 256 MiB containers" 'same_plain "$work/out4"' \
  "$cli" read -j 4 -o "$work/out4" "$work"/packed/save{1,2,3,4}.srm
rm -rf "$work/out4"
peak "info -j 4, the same 4 containers" \
  '[ "$(grep -c "decodes, crc matches" "$work/out")" = 4 ]' \
  "$cli" info -j 4 "$work"/packed/save{1,2,3,4}.srm
blanks_read() { # every output of the four 15 MiB containers: 15 MiB of zeros
  local i
  for i in 1 2 3 4; do
    [ "$(stat -c %s "$work/outf/blank$i.srm")" = $((15 << 20)) ] &&
      cmp -s -n $((15 << 20)) "$work/outf/blank$i.srm" /dev/zero || return 1
  done
}
peak "read -j 4 -o OUT, 4 x 15 MiB inflated whole" blanks_read \
  "$cli" read -j 4 -o "$work/outf" "$work"/fits/blank{1,2,3,4}.srm
rm -rf "$work/outf"
cp "$work/plain/save1.srm" "$work/w.srm"
# The codec deflates at the default level as the reference does: the same bytes.
peak "write, one 256 MiB plain file" 'cmp -s "$work/w.srm" "$work/packed/save1.srm"' \
  "$cli" write "$work/w.srm"
rm -f "$work/w.srm"
peak "read -o OUT, a 64 KiB container" 'cmp -s "$work/small.srm" "$work/outs/small.rtn"' \
  "$cli" read -o "$work/outs" "$work/small.rtn"
peak "read -o OUT, $(($(stat -c %s "$work/zeros.rtn") >> 10)) KiB inflating to 2^31 - 1 bytes" \
  '[ "$(stat -c %s "$work/outz/zeros.rtn")" = "$huge" ] && cmp -s -n "$huge" "$work/outz/zeros.rtn" /dev/zero' \
  "$cli" read -o "$work/outz" "$work/zeros.rtn"
rm -rf "$work/outz"

printf 'quorvane-cli peak resident memory (GNU time %%M), files on %s (%s); %d cores\n' "$fstype" "$base" "$(nproc)"
printf 'the 256 MiB saves pack to %s MiB\n\n' \
  "$(stat -c %s "$work"/packed/save{1,2,3,4}.srm | awk '{ printf "%s%.1f", (NR > 1 ? ", " : ""), $1 / 1048576 }')"
printf '%-52s %13s %11s\n' "" "peak" "goal"
printf '%s\n' "${rows[@]}"
