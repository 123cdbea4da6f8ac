#!/usr/bin/env bash
# The whole pytest suite against the extension built with AddressSanitizer
# and UndefinedBehaviorSanitizer (no recovery), on a stock CPython.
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

env "${asan_environment[@]}" PYTHONPATH=tools "$venv/bin/python" -m pytest -p no:cacheprovider -p lsan_plugin tests/python "$@"
