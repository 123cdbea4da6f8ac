# Sourced by the sanitizer tools: builds the extension with AddressSanitizer
# and UndefinedBehaviorSanitizer (no recovery) into a virtual environment of
# its own and says how to load it into a stock CPython.
#
#   source tools/asan-env.sh PYTHON     sets $venv and $asan_environment
#   env "${asan_environment[@]}" "$venv/bin/python" ...
#
# Nothing is exported: the preload and the sanitizer options go on the one
# command that starts the interpreter under test, never into the shell, so
# that the other programs a tool runs (apt and the gpgv it starts, compilers,
# pip) run without the sanitizer runtime. Tests that start a program other
# than the interpreter pass it an environment without the preload.
#
# The sanitized build gets its own virtual environment (.venv/asan-X.Y) and
# build folder (build/asan-X.Y). That environment holds the sanitized package
# alone: the test tools and the packages the suite imports come from ./run
# test's environment of the same Python (.venv/X.Y, made or brought up to
# date here as ./run test would), added to its path by a .pth file after its
# own site-packages, so that its hullvex is the one imported. A second
# install of the test extra would unpack the same 900 MB again.
#
# The interpreter is not built with the sanitizer, so its runtime is
# preloaded. libstdc++ is preloaded with it: the sanitizer hooks
# __cxa_throw when it starts, and a plain C interpreter has no C++ runtime
# loaded yet at that point, which makes the first exception the module
# throws fail inside the sanitizer. PYTHONMALLOC=malloc sends every object
# allocation through malloc, so the sanitizer sees the interpreter's objects
# (and their bounds) instead of pymalloc's arenas.
#
# Leaks are checked in the live interpreter, never at exit, where CPython
# leaves its own memory on purpose (tools/lsan_plugin.py); suppressions, each
# with its reason: tools/lsan.supp.

asan_python=$1
asan_version=$("$asan_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=".venv/asan-$asan_version"
tested_venv=".venv/$asan_version"
source tools/install-checkout.sh
for environment in "$venv" "$tested_venv"; do
    [ -x "$environment/bin/python" ] || "$asan_python" -m venv "$environment"
done
install_checkout "$tested_venv/bin/python" ".[test]" -Ccmake.define.HULLVEX_WERROR=ON
install_checkout "$venv/bin/python" "." -Ccmake.define.HULLVEX_SANITIZE=ON -Ccmake.define.HULLVEX_WERROR=ON \
    -Cbuild-dir="build/asan-$asan_version"
site_packages() {
    "$1" -c 'import sysconfig; print(sysconfig.get_path("purelib"))'
}
"$tested_venv/bin/python" -c 'import sysconfig; print(f"import site; site.addsitedir({sysconfig.get_path("purelib")!r})")' \
    >"$(site_packages "$venv/bin/python")/hullvex-test-environment.pth"

asan_runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
for library in $asan_runtime; do
    [ -e "$library" ] || { echo "asan: $library not found" >&2; exit 1; }
done

asan_options="detect_leaks=1:leak_check_at_exit=0:strict_init_order=1:detect_stack_use_after_return=1"
asan_environment=(
    "LD_PRELOAD=$asan_runtime"
    PYTHONMALLOC=malloc
    "ASAN_OPTIONS=$asan_options"
    "LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp:print_suppressions=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
)
