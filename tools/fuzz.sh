#!/usr/bin/env bash
# Bounded libFuzzer run on the speed-loss model (fuzz/fuzz_vessel.cpp).
#
#   tools/fuzz.sh [SECONDS]     default 120; FUZZ_JOBS=N runs N workers
#
# Builds the target with clang-16 (AddressSanitizer, UndefinedBehaviorSanitizer
# without recovery, coverage instrumentation) under build/fuzz and fuzzes for
# the given wall time. The corpus stays in build/fuzz/corpus, so local runs
# pick up where the last one stopped; crash inputs land in build/fuzz/crashes.
# It installs clang-16 and its runtime libraries where they are missing
# (tools/system-packages.sh).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

seconds=${1:-120}
jobs=${FUZZ_JOBS:-1}
build=build/fuzz

source tools/system-packages.sh
install_system_packages clang-16 libclang-rt-16-dev

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" --parallel
mkdir -p "$build/corpus" "$build/crashes"

# The model keeps nothing between inputs, so leaks would be ours; keep
# LeakSanitizer on. Inputs are small sequences of operations: 512 bytes hold
# a few dozen of them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log="$build/fuzz.log"
set +e
parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-fork="$jobs"); fi
"$build/fuzz_vessel" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/" "${parallel[@]}" "$build/corpus" 2>&1 | tee "$log" | grep -E '^(#[0-9]+( +(INITED|DONE|pulse)|: )|Done|stat::|==|SUMMARY|fuzz_vessel:)'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
    echo "fuzz: the fuzzer failed (exit $status); see $log and $build/crashes/" >&2
    exit 1
fi
# One worker prints its final count; with several (fork mode) the last
# progress line holds the total.
executions=$(grep -h -E '^stat::number_of_executed_units' "$log" | awk '{s+=$2} END {print s}' || true)
[ -n "$executions" ] || executions=$(grep -oE '^#[0-9]+:' "$log" | tail -1 | tr -d '#:')
echo "fuzz: $executions executions in ${seconds}s on $jobs worker(s), no crash and no sanitizer report"
