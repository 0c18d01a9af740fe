#!/usr/bin/env bash
# quorvane-cli on a library of save-like files (8 to 128 KiB) in a RAM-backed
# folder: `write -r` and `read -r -o` with -j 1 and with every core, beside the
# bare zlib work for the same bytes in memory, the same with libdeflate, a
# plain file loop (read, zlib, write) on 1 thread and on every core, and the
# reference Python script run once per file. Each round runs the references
# beside the measurements. Prints the best time of each and the ratios the
# goals are set in.
#
#   bench/cli/run.sh BUILD_DIR [COUNT]     (COUNT defaults to 2000)
#
# Needs a C++ compiler, zlib's and libdeflate's headers (for the baselines), and python3.
# On a disk, where syncs cost, see disk.sh; for peak memory, memory.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: bench/cli/run.sh BUILD_DIR [COUNT]}
count=${2:-2000}
cli=$(cd "$build" && pwd)/cli/quorvane-cli
[ -x "$cli" ] || { echo "run.sh: $cli not found; build the project first" >&2; exit 1; }
cores=$(nproc)
rounds=3
# The distribution's interpreter: a version manager's shim would add its own start-up.
python=${PYTHON:-$(if [ -x /usr/bin/python3 ]; then echo /usr/bin/python3; else command -v python3; fi)}

work=$(mktemp -d "${BENCH_DIR:-/dev/shm}/quorvane-cli-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"${CXX:-c++}" -O2 -std=c++17 -pthread -o "$work/benchwork" "$here/benchwork.cpp" -lz -ldeflate
"$work/benchwork" gen "$work/plain" "$count" 42
bytes=$(du -sb "$work/plain" | cut -f1)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

now() { date +%s%N; }
best() { # best so far, new time in ns
  if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi
}
fresh() { rm -rf "$work/$1"; cp -a "$work/$2" "$work/$1"; }

# One container library, made once, is the input of every read.
fresh packed plain
"$cli" write -r "$work/packed"

w1="" wn="" r1="" rn=""
zw="" zr="" zwn="" zrn="" dw="" dr="" lw="" lr="" lwn="" lrn=""
fmin() { # smaller of two times in seconds; the first may be empty
  awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'
}
for _ in $(seq "$rounds"); do
  # Every round runs each measurement beside its references, so that a burst
  # of load elsewhere falls on both and the ratios hold.
  read -r a b < <("$work/benchwork" zlib "$work/plain" 1)
  zw=$(fmin "$zw" "$a") zr=$(fmin "$zr" "$b")
  read -r a b < <("$work/benchwork" libdeflate "$work/plain" 1)
  dw=$(fmin "$dw" "$a") dr=$(fmin "$dr" "$b")
  # The same zlib work on every core: what this machine, as loaded now, allows.
  read -r a b < <("$work/benchwork" zlib "$work/plain" 1 "$cores")
  zwn=$(fmin "$zwn" "$a") zrn=$(fmin "$zrn" "$b")
  # One plain read and one plain write around it, no work file, no sync: a
  # simple converter loop to hold the file-system cost against.
  rm -rf "$work/least"
  read -r a b < <("$work/benchwork" least "$work/plain" "$work/least" 1)
  lw=$(fmin "$lw" "$a") lr=$(fmin "$lr" "$b")
  rm -rf "$work/least"
  read -r a b < <("$work/benchwork" least "$work/plain" "$work/least" 1 "$cores")
  lwn=$(fmin "$lwn" "$a") lrn=$(fmin "$lrn" "$b")
  for jobs in 1 "$cores"; do
    fresh w plain
    t0=$(now); "$cli" write -j "$jobs" -r "$work/w"; t1=$(now)
    if [ "$jobs" = 1 ]; then w1=$(best "$w1" $((t1 - t0))); else wn=$(best "$wn" $((t1 - t0))); fi
    rm -rf "$work/out"
    t0=$(now); "$cli" read -j "$jobs" -r -o "$work/out" "$work/packed"; t1=$(now)
    if [ "$jobs" = 1 ]; then r1=$(best "$r1" $((t1 - t0))); else rn=$(best "$rn" $((t1 - t0))); fi
  done
done

# The last round's results must be right, or the times mean nothing.
cmp -s <(cd "$work/w" && find . -type f -print0 | sort -z | xargs -0 cat) \
       <(cd "$work/packed" && find . -type f -print0 | sort -z | xargs -0 cat) ||
  { echo "run.sh: write -j $cores differs from write -j 1" >&2; exit 1; }
for f in "$work"/plain/*/*; do
  cmp -s "$f" "$work/out/${f##*/}" || { echo "run.sh: ${f##*/} did not read back" >&2; exit 1; }
done


fresh py plain
t0=$(now)
for f in "$work"/py/*/*; do "$python" "$here/retron5_ref.py" write "$f"; done
t1=$(now)
pw=$((t1 - t0))
same=$(cmp -s <(cd "$work/py" && find . -type f -print0 | sort -z | xargs -0 cat) \
              <(cd "$work/packed" && find . -type f -print0 | sort -z | xargs -0 cat) &&
       echo "byte-identical to" || echo "DIFFERENT from")
mkdir "$work/pyout"
t0=$(now)
for f in "$work"/packed/*/*; do "$python" "$here/retron5_ref.py" read "$f" "$work/pyout/${f##*/}"; done
t1=$(now)
pr=$((t1 - t0))

awk -v n="$count" -v mib="$bytes" -v cores="$cores" -v rounds="$rounds" \
    -v zw="$zw" -v zr="$zr" -v zwn="$zwn" -v zrn="$zrn" -v dw="$dw" -v dr="$dr" \
    -v lw="$lw" -v lr="$lr" -v lwn="$lwn" -v lrn="$lrn" \
    -v w1="$w1" -v wn="$wn" -v r1="$r1" -v rn="$rn" -v pw="$pw" -v pr="$pr" -v same="$same" \
    -v lb="$load_before" -v la="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "quorvane-cli on %d save-like files, %.1f MiB, RAM-backed; %d cores; best of %d\n",
         n, mib / 1048576, cores, rounds
  printf "load average %s before, %s after (other work on the machine slows the figures)\n\n", lb, la
  printf "%-6s %10s %10s %10s %10s %10s %10s %10s %11s\n", "", "bare zlib", "libdeflate", "zlib -j " cores,
         "loop -j 1", "loop -j " cores, "cli -j 1", "cli -j " cores, "python/file"
  printf "%-6s %8.3f s %8.3f s %8.3f s %8.3f s %8.3f s %8.3f s %8.3f s %9.2f s\n", "write",
         zw, dw, zwn, lw, lwn, w1 / 1e9, wn / 1e9, pw / 1e9
  printf "%-6s %8.3f s %8.3f s %8.3f s %8.3f s %8.3f s %8.3f s %8.3f s %9.2f s\n\n", "read",
         zr, dr, zrn, lr, lrn, r1 / 1e9, rn / 1e9, pr / 1e9
  printf "(bare zlib and libdeflate: in memory; libdeflate writes still compress with zlib)\n\n"
  split("write read", dir, " ")
  for (k = 1; k <= 2; k++) {
    z = k == 1 ? zw : zr; zn = k == 1 ? zwn : zrn; least = k == 1 ? lw : lr; leastn = k == 1 ? lwn : lrn
    one = (k == 1 ? w1 : r1) / 1e9; all = (k == 1 ? wn : rn) / 1e9; py = (k == 1 ? pw : pr) / 1e9
    printf "%s\n", dir[k]
    printf "  -j 1 / bare zlib in memory:     %5.2fx%s\n", one / z, k == 2 ? "  (goal <= 1.0x)" : ""
    printf "  -j 1 / plain loop -j 1:         %5.2fx%s\n", one / least, k == 1 ? "  (goal <= 1.03x)" : ""
    printf "  speed-up at -j %d: cli %.2fx, plain loop %.2fx, ratio %.2f  (goal >= 0.95; bare zlib %.1fx)\n",
           cores, one / all, least / leastn, (one / all) / (least / leastn), z / zn
    printf "  Python     per-file runs / -j 1: %.0fx, / -j %d: %.0fx\n", py / one, cores, py / all
  }
  printf "\nThe Python containers are %s quorvane-cli'"'"'s.\n", same
}'
