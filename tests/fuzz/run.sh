#!/usr/bin/env bash
# Fuzzes each target for SECONDS (default 60), side by side, starting from
# the generated seed corpus. A crash, leak, timeout or memory blow-up keeps
# its input in tests/fuzz/regressions/ (replayed by the fuzz.*.regressions
# tests) and fails the run.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS]
# BUILD_DIR is a build configured with CC=clang CXX=clang++.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-60}
bin=$build/tests/fuzz
targets="stream file layout decoders"

for t in $targets; do
  if [ ! -x "$bin/fuzz_$t" ]; then
    echo "no $bin/fuzz_$t: build $build with Clang first" >&2
    exit 2
  fi
done
"$bin/fuzz_seeds" "$bin/seeds" >/dev/null
mkdir -p "$bin/seeds/layout"  # it starts from nothing: short inputs describe its buffers

# Memory and time stay bounded whatever a header announces: a header may
# claim up to 2 GiB, the limits allow a small fraction of that. (Inputs of
# 16 KiB inflate to 17 MiB at most.) A smaller quarantine keeps what
# AddressSanitizer holds back for itself well inside the RSS limit.
limits="-rss_limit_mb=512 -malloc_limit_mb=128 -timeout=5 -max_len=16384"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=64"

declare -A pid log start seeds
# The decoders are compared starting from the containers of the stream target.
seeds=([stream]=stream [file]=file [layout]=layout [decoders]=stream)
for t in $targets; do
  corpus=$build/fuzz-corpus/$t
  mkdir -p "$corpus"
  log[$t]=$build/fuzz-$t.log
  start[$t]=$(date +%s%N)
  # shellcheck disable=SC2086
  "$bin/fuzz_$t" $limits -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$here/regressions/$t-" "$corpus" "$bin/seeds/${seeds[$t]}" >"${log[$t]}" 2>&1 &
  pid[$t]=$!
done

failed=0
for t in $targets; do
  rc=0
  wait "${pid[$t]}" || rc=$?
  ms=$(( ($(date +%s%N) - ${start[$t]}) / 1000000 ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${log[$t]}" | tail -1)
  printf 'fuzz_%s: %s executions in %d.%d seconds\n' "$t" "${runs:-?}" $((ms / 1000)) $((ms % 1000 / 100))
  if [ "$rc" -ne 0 ]; then
    failed=1
    echo "fuzz_$t failed (exit $rc); log: ${log[$t]}"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|oracle:|artifact_prefix)' "${log[$t]}" | head -5 || true
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "inputs kept in $here/regressions/:"
  ls "$here/regressions"
fi
exit "$failed"
