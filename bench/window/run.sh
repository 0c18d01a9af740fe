#!/usr/bin/env bash
# The window's first paint, offscreen, with its pickers made on first use
# and, for reference, built up front; interleaved repetitions in one run.
#
#   bench/window/run.sh [build-dir]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
cmake --build "$build" -j "$(nproc)" --target quorvane_bench_first_paint >/dev/null
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$runtime
bench=$build/bench/quorvane_bench_first_paint

# The first window of a fresh process, both ways in turn, 15 rounds.
now=() before=()
for _ in $(seq 15); do
  now+=("$("$bench" --once)")
  before+=("$("$bench" --once pickers-first)")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
m_now=$(median "${now[@]}") m_before=$(median "${before[@]}")
echo "first window of a process, median of 15: pickers on first use ${m_now} ms," \
  "built up front ${m_before} ms ($(awk -v a="$m_now" -v b="$m_before" 'BEGIN { printf "%.2f", a / b }') of it)"

# Windows built again and again in one process.
"$bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true
