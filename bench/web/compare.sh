#!/usr/bin/env bash
# Two builds of the page against each other and the native command line, on
# the library of run.sh: each round runs `quorvane-cli write/read -j 1`, then
# each page's write and read, so that a machine busy with other work weighs
# on all of them alike. Prints every round, then the best of each.
#
#   bench/web/compare.sh BUILD_DIR OLD.html NEW.html [COUNT] [ROUNDS]
#
# COUNT defaults to 2000, ROUNDS to 4.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${1:?usage: bench/web/compare.sh BUILD_DIR OLD.html NEW.html [COUNT] [ROUNDS]}
old=$(realpath "${2:?usage: bench/web/compare.sh BUILD_DIR OLD.html NEW.html [COUNT] [ROUNDS]}")
new=$(realpath "${3:?usage: bench/web/compare.sh BUILD_DIR OLD.html NEW.html [COUNT] [ROUNDS]}")
count=${4:-2000}
rounds=${5:-4}
cli=$(cd "$build" && pwd)/cli/quorvane-cli
[ -x "$cli" ] || { echo "compare.sh: $cli not found; build the project first" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-/dev/shm}/quorvane-web-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
"${CXX:-c++}" -O2 -std=c++17 -pthread -o "$work/benchwork" "$src/bench/cli/benchwork.cpp" -lz -ldeflate
"$work/benchwork" gen "$work/plain" "$count" 42
cp -a "$work/plain" "$work/packed"
"$cli" write -r "$work/packed"

now() { date +%s%N; }
secs() { awk -v d=$(($2 - $1)) 'BEGIN { printf "%.3f", d / 1e9 }'; }
field() { node -pe "JSON.parse(process.argv[1]).$2.toFixed(3)" "$1"; }
printf '%-6s %9s %9s %9s %9s %9s %9s\n' round "cli write" "old write" "new write" "cli read" "old read" "new read"
rows=()
for r in $(seq "$rounds"); do
  rm -rf "$work/w" "$work/out"
  cp -a "$work/plain" "$work/w"
  t0=$(now); "$cli" write -j 1 -r "$work/w"; t1=$(now)
  cw=$(secs "$t0" "$t1")
  t0=$(now); "$cli" read -j 1 -r -o "$work/out" "$work/packed"; t1=$(now)
  cr=$(secs "$t0" "$t1")
  o=$(node "$here/page.mjs" "$old" "$work/plain" "$work/packed")
  n=$(node "$here/page.mjs" "$new" "$work/plain" "$work/packed")
  row="$cw $(field "$o" write) $(field "$n" write) $cr $(field "$o" read) $(field "$n" read)"
  rows+=("$row")
  # shellcheck disable=SC2086
  printf '%-6s %9s %9s %9s %9s %9s %9s\n' "$r" $row
done
printf '%s\n' "${rows[@]}" | awk '
  { for (i = 1; i <= 6; i++) if (NR == 1 || $i < best[i]) best[i] = $i }
  END {
    printf "%-6s %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f\n", "best", best[1], best[2], best[3], best[4], best[5], best[6]
    printf "\nbest against cli -j 1: write old %.2fx, new %.2fx; read old %.2fx, new %.2fx\n",
      best[2] / best[1], best[3] / best[1], best[5] / best[4], best[6] / best[4]
  }'
