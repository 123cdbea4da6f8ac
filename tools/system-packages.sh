# Sourced by .ci/run, ./run and the tools: the one place that installs the
# system packages the checks need.
#
#   source tools/system-packages.sh
#   install_system_packages [PACKAGE...]    default: every package below
#
# Each package is known by a file that it installs; a package whose file is
# there is taken as installed and nothing is asked of apt. .ci/run installs
# them all once, at its start, so that the tools it then runs find nothing
# left to install; a tool run on its own installs what it needs itself.
#
# apt runs without any sanitizer preload (a gpgv that apt starts deadlocks
# under one), behind apt's lock for at most five minutes when another
# install holds it, and `apt-get update` runs at most once per process tree
# (HULLVEX_APT_UPDATED is passed down to the tools that .ci/run starts).

declare -gA system_package_file=(
    [libgtest-dev]=/usr/include/gtest/gtest.h
    [clang-16]=/usr/bin/clang++-16
    [libclang-rt-16-dev]=/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a
    [valgrind]=/usr/bin/valgrind
)

# The same order every time, so that a log reads the same on every machine.
system_packages_in_order=(libgtest-dev clang-16 libclang-rt-16-dev valgrind)

# Sets missing_packages to those of the named packages that are not
# installed; fails on a name this file does not know.
find_missing_packages() {
    local package
    missing_packages=()
    for package in "$@"; do
        if [ -z "${system_package_file[$package]:-}" ]; then
            echo "system packages: $package is not one of ${system_packages_in_order[*]}" >&2
            return 1
        fi
        [ -e "${system_package_file[$package]}" ] || missing_packages+=("$package")
    done
}

# apt-get with the given arguments; its (long) output is shown only when it
# fails.
apt_without_preload() {
    local log status=0
    log=$(mktemp)
    env -u LD_PRELOAD DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=300 -qq "$@" >"$log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || { cat "$log" >&2; echo "system packages: apt-get $1 failed (exit $status)" >&2; }
    rm -f "$log"
    return "$status"
}

install_system_packages() {
    local wanted=("$@")
    [ "${#wanted[@]}" -gt 0 ] || wanted=("${system_packages_in_order[@]}")
    find_missing_packages "${wanted[@]}" || return 1
    [ "${#missing_packages[@]}" -gt 0 ] || return 0
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        echo "system packages: install ${missing_packages[*]} (as root, with apt-get or your system's packages)" >&2
        return 1
    fi
    echo "system packages: installing ${missing_packages[*]}" >&2
    if [ -z "${HULLVEX_APT_UPDATED:-}" ]; then
        apt_without_preload update || return 1
        export HULLVEX_APT_UPDATED=1
    fi
    apt_without_preload install -y "${missing_packages[@]}" || return 1
    find_missing_packages "${missing_packages[@]}" || return 1
    if [ "${#missing_packages[@]}" -gt 0 ]; then
        echo "system packages: ${missing_packages[*]} still missing after apt-get" >&2
        return 1
    fi
}
