#!/usr/bin/env bash
# The pytest suite against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer (no recovery), on a stock CPython.
#
# Left out: the files whose subject is another program's work on our files
# (the type checkers' view of the stubs, the layout of src/, the release
# files, the manual's pictures and the forecast example's command line, the
# forecast files' readers, and a Dask cluster's transport of tasks between
# processes). They reach the extensions only through calls the other files
# make too, and under the preloaded runtime the type checkers alone took
# longer than every other file together, a cluster's start half a minute. Pytest arguments after PYTHON are added to these.
#
#   tools/asan-pytest.sh [PYTHON] [pytest arguments...]
#
# PYTHON defaults to python3.12. How the sanitized build is made and loaded:
# tools/asan-env.sh.
#
# Leaks: see tools/lsan_plugin.py. The check runs once in the live
# interpreter after the suite, not at exit.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

python=${1:-python3.12}
shift || true
source tools/asan-env.sh "$python"

not_native=(test_typing.py test_layout.py test_check_dist.py test_polar_diagram.py test_forecast_grid.py
            test_voyage_files.py test_grid_cluster.py test_voyage_cluster.py)
ignored=()
for name in "${not_native[@]}"; do ignored+=("--ignore=tests/python/$name"); done

# Two worker processes, as ./run test runs the suite (pytest -n 0 after
# PYTHON runs it in-process).
env "${asan_environment[@]}" PYTHONPATH=tools "$venv/bin/python" -m pytest -p no:cacheprovider -p lsan_plugin \
    -n 2 "${ignored[@]}" tests/python "$@"
