#!/usr/bin/env bash
# Runs every fuzz target and prints, per target, its executions, the coverage
# it reached, its findings, the time it took and the workers it had.
#   run.sh BUILD_DIR SECONDS       fuzz each target for SECONDS over its corpus
#   run.sh BUILD_DIR check         run each target once over its seeds and
#                                  regressions, then fuzz it for a few seconds
# FUZZ_WORKERS=N (timed runs) fuzzes on N cores: the targets run side by side,
# N shared among them (the slower targets take what does not divide evenly),
# each share as that many fuzzing processes over the target's one corpus; a
# process that stops at a finding starts again for the time left, so the run
# goes on past a finding. (libFuzzer's fork mode does too, but runs each job's
# seeds again at the job's start: the targets that record and save spent most
# of their time there.) The run is niced by FUZZ_NICE (10). Without it the
# targets run one after another on one core each. FUZZ_TARGETS="a b" picks
# targets (names without _fuzzer).
# Inputs that find a fault land in BUILD_DIR/fuzz/findings/<target>/; keep
# each, once fixed, in fuzz/regressions/<target>/.
set -uo pipefail
build=$1
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
corpus=$build/fuzz/corpus
# Slowest last: they take the workers left over.
all=(avi_reader ringbuffer cut upstream host_calls)
read -r -a targets <<<"${FUZZ_TARGETS:-${all[*]}}"
workers=${FUZZ_WORKERS:-0}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Scratch files in TMPDIR: memory-backed where there is one.
[ -d /dev/shm ] && export TMPDIR=${TMPDIR:-/dev/shm}

# worker BINARY LOG DEADLINE FINDINGS ARGS...: fuzzes until DEADLINE (seconds
# since the epoch), starting again after each finding; stops early when a run
# fails without leaving an input behind (nothing to go on past).
worker() {
  local bin=$1 log=$2 deadline=$3 findings=$4
  shift 4
  local left found before status
  while left=$((deadline - $(date +%s))) && [ "$left" -gt 0 ]; do
    before=$(find "$findings" -type f | wc -l)
    nice -n "${FUZZ_NICE:-10}" "$bin" "$@" -max_total_time="$left" >>"$log" 2>&1
    status=$?
    found=$(find "$findings" -type f | wc -l)
    if [ $status -eq 0 ] || [ "$found" -le "$before" ]; then
      return $status
    fi
  done
  return 0
}

# run_target NAME WORKERS: fuzzes one target, then writes its result line.
run_target() {
  local t=${1}_fuzzer share=$2
  local seeds=$corpus/seeds/$t work=$corpus/work/$t regressions=$here/regressions/$t
  local findings=$build/fuzz/findings/$t log=$build/fuzz/$t.log
  mkdir -p "$work" "$findings" "$seeds"
  local kept=("$seeds")
  [ -d "$regressions" ] && kept+=("$regressions")
  # Inputs stay small: what the targets build from them is bounded anyway, so
  # a single allocation of 512 MiB is a finding (a buffer sized from a
  # declared size rather than from the data).
  local common=(-max_len=81920 -timeout=25 -rss_limit_mb=3072 -malloc_limit_mb=512 -print_final_stats=1
    "-artifact_prefix=$findings/")
  local start end status execs cov
  start=$(date +%s%N)
  if [ "$mode" = check ]; then
    # Every kept input once (a regression must pass), then a short run.
    "$bin/$t" "${common[@]}" -runs=0 "${kept[@]}" >"$log" 2>&1
    status=$?
    if [ $status -eq 0 ]; then
      "$bin/$t" "${common[@]}" -max_total_time=4 "$work" "${kept[@]}" >>"$log" 2>&1
      status=$?
    fi
  elif [ "$share" -gt 0 ]; then
    local deadline=$(($(date +%s) + mode)) w pids=()
    rm -f "$log".*
    for ((w = 1; w <= share; w++)); do
      worker "$bin/$t" "$log.$w" "$deadline" "$findings" "${common[@]}" "$work" "${kept[@]}" &
      pids+=($!)
    done
    status=0
    for w in "${pids[@]}"; do
      wait "$w" || status=1
    done
    cat "$log".* >"$log"
  else
    "$bin/$t" "${common[@]}" -max_total_time="$mode" "$work" "${kept[@]}" >"$log" 2>&1
    status=$?
  fi
  end=$(date +%s%N)
  # Every run, finished or stopped at a finding, prints its executions.
  execs=$(grep -h 'stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')
  # The processes of one target share a corpus: the coverage is the most any reached.
  cov=$(grep -ao 'cov: [0-9]*' "$log" | awk '$2 > m {m = $2} END {print m + 0}')
  local found
  found=$(find "$findings" -type f | wc -l)
  printf '%-20s %12s %10s %9s %8.1f %8s\n' "$t" "${execs:-0}" "${cov:-0}" "$found" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN {print (b - a) / 1e9}')" "$((share > 0 ? share : 1))" \
    >"$build/fuzz/$t.result"
  if [ $status -ne 0 ] || [ "$found" -ne 0 ]; then
    {
      echo "  $t failed (status $status): see $log"
      grep -m3 -E 'ERROR|SUMMARY|runtime error' "$log" | sed 's/^/  /'
    } >>"$build/fuzz/$t.result"
    return 1
  fi
  return 0
}

mkdir -p "$build/fuzz"
printf '%-20s %12s %10s %9s %8s %8s\n' target executions coverage findings seconds workers
failed=0
if [ "$mode" != check ] && [ "$workers" -ge 2 ]; then
  n=${#targets[@]}
  running=0
  for i in "${!targets[@]}"; do
    # Fewer workers than targets: one each, as many targets at a time as
    # there are workers. Otherwise the last targets take the remainder.
    share=1
    if [ "$workers" -ge "$n" ]; then
      share=$((workers / n + (i >= n - workers % n ? 1 : 0)))
    elif [ "$running" -ge "$workers" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
    run_target "${targets[$i]}" "$share" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
else
  for t in "${targets[@]}"; do
    run_target "$t" 0 || failed=1
  done
fi
for t in "${targets[@]}"; do
  out=$build/fuzz/${t}_fuzzer.result
  # Failure lines go to stderr, the table to stdout.
  head -1 "$out"
  tail -n +2 "$out" >&2
done
exit $failed
