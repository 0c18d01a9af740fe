#!/usr/bin/env bash
# quorvane-cli on a library of save-like files in a folder on a real file
# system, where syncs cost: `read -r -o` and `write -r` with -j 1 and with
# every core, each beside the least work that is as durable (benchwork
# durable): for a read, every output then one syncfs; for a write, every work
# file, one syncfs, every rename, one syncfs. Each round runs every
# measurement beside its reference on fresh, synced copies; best of 3.
#
#   bench/cli/disk.sh BUILD_DIR [DIR] [COUNT]
#
# DIR defaults to $BENCH_DIR, else /var/tmp; COUNT to 2000.
# Needs a C++ compiler and zlib's headers (for the reference).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: bench/cli/disk.sh BUILD_DIR [DIR] [COUNT]}
base=${2:-${BENCH_DIR:-/var/tmp}}
count=${3:-2000}
cli=$(cd "$build" && pwd)/cli/quorvane-cli
[ -x "$cli" ] || { echo "disk.sh: $cli not found; build the project first" >&2; exit 1; }
cores=$(nproc)
rounds=3

work=$(mktemp -d "$base/quorvane-cli-disk.XXXXXX")
trap 'rm -rf "$work"' EXIT
# stat -f names ext4 "ext2/ext3" (one magic for all three); findmnt tells them
# apart. Of mounts stacked on one point, the last listed is the one in use.
fstype=$(findmnt -n -o FSTYPE --target "$work" 2>/dev/null | tail -n 1)
[ -n "$fstype" ] || fstype=$(stat -f -c %T "$work")
source=$(findmnt -n -o SOURCE --target "$work" 2>/dev/null | tail -n 1)
case "$fstype" in
  tmpfs|ramfs) echo "disk.sh: $work is on $fstype, where a sync costs nothing; give a folder on a disk" >&2 ;;
esac

"${CXX:-c++}" -O2 -std=c++17 -pthread -o "$work/benchwork" "$here/benchwork.cpp" -lz -ldeflate
"$work/benchwork" gen "$work/plain" "$count" 42
bytes=$(du -sb "$work/plain" | cut -f1)
# The reads' input: the reference's containers, made once, whatever the CLI writes.
cp -a "$work/plain" "$work/packed"
"$work/benchwork" durable write "$work/packed" "$cores" >/dev/null
sync
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

now() { date +%s%N; }
best() { # best so far, new time in ns
  if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi
}
# A fresh copy of the plain library, its own pages on disk before any clock
# starts; whatever an earlier step left to remove goes the same way.
fresh() { rm -rf "$work/$1"; cp -a "$work/plain" "$work/$1"; sync; }
gone() { rm -rf "$work/$1"; sync; }

declare -A t worst phase
timed() { # key, command...: best and worst time of the key, the phases of its best
  local key=$1 t0 t1 out
  shift
  t0=$(now); out=$("$@"); t1=$(now)
  if [ -z "${worst[$key]:-}" ] || [ $((t1 - t0)) -gt "${worst[$key]}" ]; then
    worst[$key]=$((t1 - t0))
  fi
  if [ -z "${t[$key]:-}" ] || [ $((t1 - t0)) -lt "${t[$key]}" ]; then
    t[$key]=$((t1 - t0)); phase[$key]=$out
  fi
}

for _ in $(seq "$rounds"); do
  for jobs in 1 "$cores"; do
    fresh "lw$jobs"
    timed "lw$jobs" "$work/benchwork" durable write "$work/lw$jobs" "$jobs"
    fresh "cw$jobs"
    timed "cw$jobs" "$cli" write -j "$jobs" -r "$work/cw$jobs"
    gone "lr$jobs"
    timed "lr$jobs" "$work/benchwork" durable read "$work/packed" "$work/lr$jobs" "$jobs"
    gone "cr$jobs"
    timed "cr$jobs" "$cli" read -j "$jobs" -r -o "$work/cr$jobs" "$work/packed"
  done
done

# The last round's results must be right, or the times mean nothing.
checks=""
for jobs in 1 "$cores"; do
  if diff -rq "$work/cw$jobs" "$work/lw$jobs" >/dev/null; then
    checks+="write -j $jobs: containers byte-identical to the reference's"$'\n'
  else
    checks+="write -j $jobs: containers DIFFER from the reference's ($(diff -rq "$work/cw$jobs" "$work/lw$jobs" | wc -l) files)"$'\n'
  fi
  for who in cr lr; do
    bad=0
    for f in "$work"/plain/*/*; do
      cmp -s "$f" "$work/$who$jobs/${f##*/}" || bad=$((bad + 1))
    done
    [ "$(find "$work/$who$jobs" -type f | wc -l)" = "$count" ] || bad=$((bad + 1))
    name=$([ "$who" = cr ] && echo "cli" || echo "reference")
    if [ "$bad" = 0 ]; then
      checks+="read -j $jobs ($name): every output equals its plain input"$'\n'
    else
      checks+="read -j $jobs ($name): $bad outputs WRONG or missing"$'\n'
    fi
  done
done

printf 'quorvane-cli on %d save-like files, %.1f MiB, on %s (%s, %s); %d cores; best of %d\n' \
  "$count" "$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')" "$fstype" "$source" "$base" "$cores" "$rounds"
printf 'load average %s before, %s after (other work on the machine slows the figures)\n\n' \
  "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-13s %11s %11s %9s %6s   %s\n' "" "cli" "least" "cli/least" "goal" "worst/best round: cli, least"
for dir in read write; do
  for jobs in 1 "$cores"; do
    k=${dir:0:1}$jobs
    awk -v name="$dir -j $jobs" -v c="${t[c$k]}" -v l="${t[l$k]}" -v cw="${worst[c$k]}" -v lw="${worst[l$k]}" 'BEGIN {
      r = c / l
      printf "%-13s %9.3f s %9.3f s %8.2fx %6s   %.2fx, %.2fx\n", name, c / 1e9, l / 1e9, r,
             r <= 1.3 ? "ok" : "> 1.3", cw / c, lw / l
    }'
  done
done
printf '\nthe least work'"'"'s phases in its best round, seconds:\n'
for dir in read write; do
  for jobs in 1 "$cores"; do
    printf '  %-13s %s\n' "$dir -j $jobs" "${phase[l${dir:0:1}$jobs]}"
  done
done
printf '\n%s' "$checks"
