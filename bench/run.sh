#!/usr/bin/env bash
# Builds the benchmarks when needed and runs them: the codec's conversions
# beside the least work, with the ratio table, first in RAM and then on disk,
# and the peak memory of a 16 MiB conversion.
#
#   bench/run.sh [build-dir] [benchmark flags...]
#
# QUORVANE_BENCH_DIR       RAM-backed scratch directory (default /dev/shm, else TMPDIR, else /tmp)
# QUORVANE_BENCH_DISK_DIR  scratch directory on a real disk (default the build directory;
#                          "none" skips the disk run)
# QUORVANE_BENCH_REPS, QUORVANE_BENCH_MIN_TIME  repetitions (default 9) and seconds per repetition (0.2)
# Raw results are kept as JSON in <build-dir>/bench/results-{ram,disk}.json.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
[ $# -gt 0 ] && shift
build=$(mkdir -p "$build" && cd "$build" && pwd)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_WINDOW=OFF \
    -DQUORVANE_BUILD_CLI=OFF -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j 8 --target quorvane_bench_codec quorvane_bench_peak >/dev/null

flags=(--benchmark_repetitions="${QUORVANE_BENCH_REPS:-9}"
       --benchmark_min_time="${QUORVANE_BENCH_MIN_TIME:-0.2}"
       --benchmark_enable_random_interleaving=true
       --benchmark_report_aggregates_only=true)

run() {  # run <label> <scratch-dir or empty> [flags]
  local label=$1 dir=$2
  shift 2
  echo "== $label"
  QUORVANE_BENCH_DIR=$dir "$build/bench/quorvane_bench_codec" "${flags[@]}" \
    --benchmark_out="$build/bench/results-$label.json" --benchmark_out_format=json "$@"
}

run ram "${QUORVANE_BENCH_DIR:-}" "$@"
disk=${QUORVANE_BENCH_DISK_DIR:-$build/bench}
if [ "$disk" != none ]; then
  run disk "$disk" "$@"
fi
echo "== peak memory"
QUORVANE_BENCH_DIR=${QUORVANE_BENCH_DIR:-} "$build/bench/quorvane_bench_peak"
