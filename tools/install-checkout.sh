# Sourced by ./run and the tools: installs this checkout into a virtual
# environment, unless that environment holds the same install of the same
# commit already.
#
#   install_checkout VENV_PYTHON REQUIREMENT [BUILD_SETTINGS...]
#
# REQUIREMENT is "." or ".[extra,...]"; BUILD_SETTINGS are pip's -C options
# (-Ccmake.define.HULLVEX_WERROR=ON, -Cbuild-dir=...).
#
# The package is built once per Python and build settings into a wheel under
# build/checkout-wheels/, which every environment of that Python then
# installs: ./run test's .venv/X.Y and the map's .venv/forecast-X.Y, memcheck
# and the manual. The wheel is kept for the checkout it was built from: its
# commit, and for a checkout with changes (to tracked files, or untracked
# files outside .gitignore) the changes too, so an edit always builds anew.
#
# CI's steps also install the same checkout into the same environments
# several times (the sanitizer run and the binding fuzzer, the test run and
# memcheck). A clean checkout is known by its commit, so the install is
# skipped where the environment's stamp names that commit and the same
# arguments. A checkout with changes, or one outside git, is installed every
# time, so that no edit goes untested.

# pip install into the environment of the Python given, quietly, then the
# byte-compiling of what it installed on every core: pip compiles each module
# it unpacks one after another (half of a test environment's install on two
# cores), and with PYTHONDONTWRITEBYTECODE set no import writes them later.
# As pip does, a module that does not compile (some packages ship templates
# and test data as .py files) is left as it is.
pip_install() {
    local python=$1
    shift
    "$python" -m pip install --quiet --disable-pip-version-check --no-compile "$@" || return 1
    "$python" -m compileall -qq -j 0 "$("$python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')" \
        >/dev/null 2>&1 || true
}

# The commit of a clean checkout; nothing for one with changes or outside git.
clean_commit() {
    local commit
    commit=$(git rev-parse --verify --quiet HEAD 2>/dev/null) || return 0
    [ -n "$(git status --porcelain 2>/dev/null)" ] || echo "$commit"
}

# What the checkout's build depends on, as one digest: the commit, the
# changes on it and every untracked file's name and content (outside git: a
# digest of its own, so that nothing is reused).
checkout_digest() {
    if ! git rev-parse --verify --quiet HEAD >/dev/null 2>&1; then
        echo "outside-git-$$-$RANDOM"
        return
    fi
    {
        git rev-parse HEAD
        git diff --binary HEAD
        git ls-files --others --exclude-standard -z | xargs -0 --no-run-if-empty sha256sum --
    } | sha256sum | cut -c1-16
}

# Builds this checkout's wheel for the Python with the build settings given
# (or finds the one built already) and prints its path.
# The folder that holds the checkout's wheel for the Python and build
# settings given: one per Python and settings, each holding the newest
# checkout's wheel in a folder named by its digest.
checkout_wheel_folder() {
    local python=$1 interpreter key
    shift
    interpreter=$("$python" -c 'import sys, sysconfig; print(sys.version, sysconfig.get_config_var("EXT_SUFFIX"))')
    key=$(printf '%s\n' "$interpreter" "$*" | sha256sum | cut -c1-16)
    echo "build/checkout-wheels/$key"
}

checkout_wheel() {
    local python=$1 folder wheel
    shift
    folder=$(checkout_wheel_folder "$python" "$@")
    wheel="$folder/$(checkout_digest)"
    if ! compgen -G "$wheel/hullvex-*.whl" >/dev/null; then
        # Only the newest checkout's wheel is kept for each Python and settings.
        rm -rf "$folder"
        mkdir -p "$folder"
        echo "install: building the package (compiling its extensions) for $("$python" --version)${*:+ with $*}" >&2
        "$python" -m pip wheel --quiet --disable-pip-version-check --no-deps \
            --wheel-dir "$wheel.partial" "$@" . >&2 || { rm -rf "$wheel.partial"; return 1; }
        mv "$wheel.partial" "$wheel"
    fi
    echo "$PWD/$(compgen -G "$wheel/hullvex-*.whl")"
}

# Takes WHEEL, built from this checkout's sdist with the build settings
# given, as the checkout's wheel for that Python, so that the environments
# install it in place of a build of their own: CI builds the release's wheels
# first and runs the suite on them.
adopt_checkout_wheel() {
    local python=$1 wheel=$2 folder
    shift 2
    folder=$(checkout_wheel_folder "$python" "$@")
    rm -rf "$folder"
    mkdir -p "$folder/$(checkout_digest)"
    cp "$wheel" "$folder/$(checkout_digest)/"
    echo "install: $(basename "$wheel"), built from the sdist, is the checkout's wheel for $("$python" --version)${*:+ with $*}" >&2
}

install_checkout() {
    local python=$1 requirement=$2 stamp commit wanted wheel extras
    shift 2
    stamp="$(dirname "$(dirname "$python")")/hullvex-installed-from"
    commit=$(clean_commit)
    wanted="$commit $requirement $*"
    if [ -n "$commit" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
        echo "install: $(dirname "$(dirname "$python")") holds this commit's install already" >&2
        return 0
    fi
    rm -f "$stamp"
    wheel=$(checkout_wheel "$python" "$@") || return 1
    extras=${requirement#.}
    echo "install: installing the package${extras:+ with $extras} into $(dirname "$(dirname "$python")")" >&2
    # pip keeps an installed distribution of the same version as a wheel
    # file, so the package itself is replaced first, then what the extras
    # need is added.
    pip_install "$python" --no-deps --force-reinstall "$wheel" && pip_install "$python" "$wheel$extras" || return 1
    if [ -n "$commit" ]; then
        printf '%s\n' "$wanted" >"$stamp"
    fi
}
