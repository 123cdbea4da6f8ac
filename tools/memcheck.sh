#!/usr/bin/env bash
# A representative subset of the pytest suite under valgrind's memcheck.
#
#   tools/memcheck.sh [PYTHON]        PYTHON defaults to python3.12
#
# The subset: every path of the leak loops (each entry point's success and
# failure paths, stops, borrow conflicts, re-entry and re-import), the thread
# stress and the property tests, each with small counts, against the normal
# (not sanitized) build in .venv/X.Y as ./run test makes it.
#
# PYTHONMALLOC=malloc makes every object a malloc block, so memcheck sees
# each object's bounds and lifetime. The bar: no memcheck error at all, and
# no definitely lost block whose allocation stack passes through the module
# (tools/memcheck_report.py reads the XML report). Definitely lost blocks
# whose stacks lie wholly in the interpreter and its libraries are what
# CPython leaves unfreed at exit on purpose; they are counted, not failed.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

python=${1:-python3.12}
source tools/system-packages.sh
install_system_packages valgrind
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=".venv/$version"
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
source tools/install-checkout.sh
install_checkout "$venv/bin/python" ".[test]" -Ccmake.define.HULLVEX_WERROR=ON

# Valgrind runs a process's threads one at a time, on one core; the subset
# runs as two processes side by side, each with its report, to use two.
groups=("tests/python/test_leaks.py" "tests/python/test_threads.py tests/python/test_properties.py")
mkdir -p build
memcheck_group() {
    local report=$1
    shift
    HULLVEX_LEAK_CALLS=20 HULLVEX_THREAD_ROUNDS=20 HULLVEX_PROPERTY_EXAMPLES=20 \
    PYTHONMALLOC=malloc \
        valgrind --tool=memcheck --error-exitcode=97 --leak-check=full \
            --show-leak-kinds=definite --errors-for-leak-kinds=none \
            --num-callers=40 --xml=yes --xml-file="$report" \
            --suppressions=tools/memcheck.supp \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider -p no:faulthandler "$@"
}
pids=()
for index in "${!groups[@]}"; do
    rm -f "build/memcheck-$version-$index.xml" "build/memcheck-$version-$index.log"
    # shellcheck disable=SC2086  # a group is a list of files
    memcheck_group "build/memcheck-$version-$index.xml" ${groups[$index]} >"build/memcheck-$version-$index.log" 2>&1 &
    pids+=($!)
done
status=0
for index in "${!groups[@]}"; do
    wait "${pids[$index]}" || status=$?
    echo "memcheck: ${groups[$index]}"
    cat "build/memcheck-$version-$index.log"
    "$venv/bin/python" tools/memcheck_report.py "build/memcheck-$version-$index.xml" || status=1
done
exit "$status"
