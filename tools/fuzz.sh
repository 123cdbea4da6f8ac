#!/usr/bin/env bash
# Bounded libFuzzer run on the speed-loss model (fuzz/fuzz_vessel.cpp).
#
#   tools/fuzz.sh [SECONDS]     default 120; FUZZ_JOBS=N runs N workers
#
# Builds the target with clang-16 (AddressSanitizer, UndefinedBehaviorSanitizer
# without recovery, coverage instrumentation) under build/fuzz and fuzzes for
# the given wall time. The corpus stays in build/fuzz/corpus, so local runs
# pick up where the last one stopped; crash inputs land in build/fuzz/crashes.
# On a Debian-like machine where it runs as root it installs clang-16 and
# its runtime libraries itself.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

seconds=${1:-120}
jobs=${FUZZ_JOBS:-1}
build=build/fuzz

if ! command -v clang++-16 >/dev/null 2>&1 ||
   [ ! -e "$(clang++-16 -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "fuzz: installing clang-16 and libclang-rt-16-dev" >&2
        apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev >&2
    else
        echo "fuzz: needs clang-16 with libFuzzer: install clang-16 and libclang-rt-16-dev" >&2
        exit 1
    fi
fi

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
    -artifact_prefix="$build/crashes/" "${parallel[@]}" "$build/corpus" 2>&1 | tee "$log" | grep -E '^(#[0-9]+ +(INITED|DONE|pulse)|Done|stat::|==|SUMMARY|fuzz_vessel:)' 
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
    echo "fuzz: the fuzzer failed (exit $status); see $log and $build/crashes/" >&2
    exit 1
fi
echo "fuzz: $(grep -h -E '^stat::number_of_executed_units' "$log" | awk '{s+=$2} END {print s}') executions in ${seconds}s, no crash and no sanitizer report"
