#!/usr/bin/env bash
# Runs every fuzz target and prints, per target, its executions, the coverage
# it reached, its findings and the time it took.
#   run.sh BUILD_DIR SECONDS       fuzz each target for SECONDS over its corpus
#   run.sh BUILD_DIR check         run each target once over its seeds and
#                                  regressions, then fuzz it for a few seconds
# Inputs that find a fault land in BUILD_DIR/fuzz/findings/<target>/; keep
# each, once fixed, in fuzz/regressions/<target>/.
set -uo pipefail
build=$1
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
corpus=$build/fuzz/corpus
targets=(avi_reader_fuzzer ringbuffer_fuzzer cut_fuzzer upstream_fuzzer host_calls_fuzzer)
failed=0
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
printf '%-20s %12s %10s %9s %8s\n' target executions coverage findings seconds
for t in "${targets[@]}"; do
  seeds=$corpus/seeds/$t
  work=$corpus/work/$t
  regressions=$here/regressions/$t
  findings=$build/fuzz/findings/$t
  mkdir -p "$work" "$findings" "$seeds"
  kept=("$seeds")
  [ -d "$regressions" ] && kept+=("$regressions")
  dirs=("$work" "${kept[@]}")
  log=$build/fuzz/$t.log
  # Inputs stay small: what the targets build from them is bounded anyway.
  common=(-max_len=81920 -timeout=25 -rss_limit_mb=3072 -malloc_limit_mb=2300 -print_final_stats=1 "-artifact_prefix=$findings/")
  start=$(date +%s%N)
  if [ "$mode" = check ]; then
    # Every kept input once (a regression must pass), then a short run.
    "$bin/$t" "${common[@]}" -runs=0 "${kept[@]}" >"$log" 2>&1
    status=$?
    if [ $status -eq 0 ]; then
      "$bin/$t" "${common[@]}" -max_total_time=4 "${dirs[@]}" >>"$log" 2>&1
      status=$?
    fi
  else
    "$bin/$t" "${common[@]}" -max_total_time="$mode" "${dirs[@]}" >"$log" 2>&1
    status=$?
  fi
  end=$(date +%s%N)
  execs=$(grep -h 'stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  found=$(find "$findings" -type f | wc -l)
  printf '%-20s %12s %10s %9s %8.1f\n' "$t" "$execs" "${cov:-0}" "$found" "$(awk -v a="$start" -v b="$end" 'BEGIN {print (b - a) / 1e9}')"
  if [ $status -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    echo "  $t failed (status $status): see $log" >&2
    grep -m3 -E 'ERROR|SUMMARY|runtime error' "$log" | sed 's/^/  /' >&2
  fi
done
exit $failed
