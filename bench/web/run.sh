#!/usr/bin/env bash
# The page against the native command line on the same library of save-like
# files (8 to 128 KiB) in a RAM-backed folder: `write -r` and `read -r -o`
# with -j 1, and the page writing the folder and reading the containers back,
# from the button to its download. Each round runs both, interleaved; best
# of 3. Also how soon after opening the page a conversion can start, the
# page's size, and the longest task on the page's main thread while it
# writes and reads a 64 MB and a 500 MB save (goal: 200 ms or less).
#
#   bench/web/run.sh BUILD_DIR [PAGE] [COUNT]
#
# BUILD_DIR holds the native build (cli/quorvane-cli); PAGE defaults to
# build-web/quorvane.html, COUNT to 2000. Needs the page's npm packages
# (scripts/build-web.sh installs them) and Debian's chromium.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${1:?usage: bench/web/run.sh BUILD_DIR [PAGE] [COUNT]}
page=$(realpath "${2:-$src/build-web/quorvane.html}")
count=${3:-2000}
cli=$(cd "$build" && pwd)/cli/quorvane-cli
[ -x "$cli" ] || { echo "run.sh: $cli not found; build the project first" >&2; exit 1; }
[ -f "$page" ] || { echo "run.sh: $page not found; run scripts/build-web.sh first" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-/dev/shm}/quorvane-web-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"${CXX:-c++}" -O2 -std=c++17 -pthread -o "$work/benchwork" "$src/bench/cli/benchwork.cpp" -lz -ldeflate
"$work/benchwork" gen "$work/plain" "$count" 42
cp -a "$work/plain" "$work/packed"
"$cli" write -r "$work/packed"

now() { date +%s%N; }
fmin() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
nw="" nr="" pw="" pr="" ready=""
for _ in 1 2 3; do
  rm -rf "$work/w" "$work/out"
  cp -a "$work/plain" "$work/w"
  t0=$(now); "$cli" write -j 1 -r "$work/w"; t1=$(now)
  nw=$(fmin "$nw" "$(awk -v d=$((t1 - t0)) 'BEGIN { print d / 1e9 }')")
  t0=$(now); "$cli" read -j 1 -r -o "$work/out" "$work/packed"; t1=$(now)
  nr=$(fmin "$nr" "$(awk -v d=$((t1 - t0)) 'BEGIN { print d / 1e9 }')")
  json=$(node "$here/page.mjs" "$page" "$work/plain" "$work/packed")
  pw=$(fmin "$pw" "$(node -pe "JSON.parse(process.argv[1]).write" "$json")")
  pr=$(fmin "$pr" "$(node -pe "JSON.parse(process.argv[1]).read" "$json")")
  ready=$(fmin "$ready" "$(node -pe "JSON.parse(process.argv[1]).readyAfter" "$json")")
done

awk -v n="$count" -v nw="$nw" -v nr="$nr" -v pw="$pw" -v pr="$pr" -v ready="$ready" \
    -v size="$(stat -c %s "$page")" -v mib="$(du -sb "$work/plain" | cut -f1)" 'BEGIN {
  printf "the page against quorvane-cli -j 1 on %d save-like files, %.1f MiB, RAM-backed; best of 3\n\n", n, mib / 1048576
  printf "%-6s %10s %10s %8s   goal\n", "", "cli -j 1", "page", "ratio"
  printf "%-6s %8.3f s %8.3f s %7.2fx   <= 2x\n", "write", nw, pw, pw / nw
  printf "%-6s %8.3f s %8.3f s %7.2fx   <= 3x\n\n", "read", nr, pr, pr / nr
  printf "a conversion can start %.0f ms after the page opens (goal <= 500 ms)\n", ready * 1000
  printf "the page is %.0f KB (goal <= 300 KB)\n", size / 1000
}'

# The page's main thread while one large save converts.
for mb in 64 500; do
  "$work/benchwork" bigsave "$work/big.srm" $((mb * 1000 * 1000)) 7
  cp "$work/big.srm" "$work/big.rtn"
  "$cli" write "$work/big.rtn"
  json=$(node "$here/longtask.mjs" "$page" "$work/big.srm" "$work/big.rtn")
  node -e '
    const r = JSON.parse(process.argv[1]);
    console.log(`${process.argv[2]} MB save: longest main-thread task ${Math.round(r.writeLongestTaskMs)} ms writing ` +
      `(${r.write.toFixed(2)} s), ${Math.round(r.readLongestTaskMs)} ms reading (${r.read.toFixed(2)} s); goal <= 200 ms`);
  ' "$json" "$mb"
  rm -f "$work/big.srm" "$work/big.rtn"
done
