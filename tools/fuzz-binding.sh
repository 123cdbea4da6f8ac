#!/usr/bin/env bash
# Bounded coverage-guided run of fuzz/fuzz_binding.py, the hostile caller of
# the bindings (hullvex's NavCalc and hullvex_voyage's low-level sail),
# against the sanitizer build (tools/asan-env.sh).
#
#   tools/fuzz-binding.sh [PYTHON] [SECONDS]     defaults python3.12, 60
#
# The driver is atheris (libFuzzer for Python), installed into the
# sanitizer's virtual environment; where it cannot be installed for this
# Python, hypothesis drives the same generator for about the same time. A
# failing input is written to build/fuzz-binding/; the run then fails.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

python=${1:-python3.12}
seconds=${2:-60}
source tools/system-packages.sh
source tools/asan-env.sh "$python"

out=build/fuzz-binding
mkdir -p "$out/corpus"
# The stop reports on stderr are the module's normal output for the stops
# the harness provokes, a few per call; everything else is kept.
filter() { grep -v '^hullvex: thread [0-9]* stopped at ' >&2 || true; }

# atheris reports the Python side's coverage to libFuzzer's callbacks, which
# the sanitizer runtime defines too, as empty stubs that win when it comes
# first. So libFuzzer itself (clang's, made a shared library here) is
# preloaded ahead of the sanitizer, and atheris, finding it there, uses it.
fuzzer_library() {
    install_system_packages clang-16 libclang-rt-16-dev || return 1
    clang++-16 -shared -o "$out/libfuzzer.so" -Wl,--whole-archive \
        "$(clang++-16 -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a)" \
        -Wl,--no-whole-archive -lpthread
}

# The sanitizer's environment for the fuzzed interpreter: options $1 added
# to its ASAN_OPTIONS, and library $2 (if any) preloaded ahead of its runtime.
fuzz_environment() {
    local setting
    for setting in "${asan_environment[@]}"; do
        case $setting in
            ASAN_OPTIONS=*) echo "$setting:$1" ;;
            LD_PRELOAD=*) echo "LD_PRELOAD=${2:+$2 }${setting#LD_PRELOAD=}" ;;
            *) echo "$setting" ;;
        esac
    done
}

if fuzzer_library &&
   pip_install "$venv/bin/python" atheris >/dev/null 2>&1; then
    # LeakSanitizer stays off: the interpreter's memory is not ours to judge
    # here, and the leak loops check the module's references.
    mapfile -t environment < <(fuzz_environment "detect_leaks=0:verify_asan_link_order=0" \
                                                "$PWD/$out/libfuzzer.so")
    env "${environment[@]}" \
        "$venv/bin/python" fuzz/fuzz_binding.py -max_total_time="$seconds" -max_len=128 \
        -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" \
        2> >(filter)
else
    echo "fuzz-binding: atheris is not available for $("$python" --version); using hypothesis" >&2
    # About 2,000 examples take 60 s under the sanitizer.
    mapfile -t environment < <(fuzz_environment "detect_leaks=0" "")
    env "${environment[@]}" \
        "$venv/bin/python" fuzz/fuzz_binding.py --hypothesis $((seconds * 30)) 2> >(filter)
fi
echo "fuzz-binding: no failure in ${seconds}s on $("$python" --version)"
