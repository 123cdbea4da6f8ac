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

missing_system_packages() {
    local package
    for package in "$@"; do
        [ -e "${system_package_file[$package]:?unknown system package $package}" ] || echo "$package"
    done
}

apt_without_preload() {
    env -u LD_PRELOAD DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=300 -qq "$@"
}

install_system_packages() {
    local wanted=("$@") missing
    [ "${#wanted[@]}" -gt 0 ] || wanted=("${system_packages_in_order[@]}")
    mapfile -t missing < <(missing_system_packages "${wanted[@]}")
    [ "${#missing[@]}" -gt 0 ] || return 0
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        echo "system packages: install ${missing[*]} (as root, with apt-get or your system's packages)" >&2
        return 1
    fi
    echo "system packages: installing ${missing[*]}" >&2
    if [ -z "${HULLVEX_APT_UPDATED:-}" ]; then
        apt_without_preload update >&2
        export HULLVEX_APT_UPDATED=1
    fi
    apt_without_preload install -y "${missing[@]}" >&2
}
