#!/usr/bin/env bash
# The whole pytest suite against the extension built with AddressSanitizer
# and UndefinedBehaviorSanitizer (no recovery), on a stock CPython.
#
#   tools/asan-pytest.sh [PYTHON] [pytest arguments...]
#
# PYTHON defaults to python3.12. The sanitized build gets its own virtual
# environment (.venv/asan-X.Y) and build folder (build/asan-X.Y).
#
# The interpreter is not built with the sanitizer, so its runtime is
# preloaded. libstdc++ is preloaded with it: the sanitizer hooks
# __cxa_throw when it starts, and a plain C interpreter has no C++ runtime
# loaded yet at that point, which makes the first exception the module
# throws fail inside the sanitizer. PYTHONMALLOC=malloc sends every object
# allocation through malloc, so the sanitizer sees the interpreter's objects
# (and their bounds) instead of pymalloc's arenas.
#
# Leaks: see tools/lsan_plugin.py. The check runs once in the live
# interpreter after the suite, not at exit, where CPython leaves its own
# memory on purpose. Suppressions, each with its reason: tools/lsan.supp.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

python=${1:-python3.12}
shift || true
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=".venv/asan-$version"
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check ".[test]" \
    -Ccmake.define.HULLVEX_SANITIZE=ON -Ccmake.define.HULLVEX_WERROR=ON -Cbuild-dir="build/asan-$version"

runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
for library in $runtime; do
    [ -e "$library" ] || { echo "asan: $library not found" >&2; exit 1; }
done

LD_PRELOAD="$runtime" \
PYTHONMALLOC=malloc \
ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:strict_init_order=1:detect_stack_use_after_return=1" \
LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
PYTHONPATH=tools \
    "$venv/bin/python" -m pytest -p no:cacheprovider -p lsan_plugin tests/python "$@"
