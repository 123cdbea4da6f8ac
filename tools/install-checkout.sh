# Sourced by ./run and the tools: installs this checkout into a virtual
# environment, unless that environment holds the same install of the same
# commit already.
#
#   install_checkout VENV_PYTHON PIP_ARGUMENTS...
#
# Every install builds the whole package (pip builds it in a fresh isolated
# environment, so no build folder is reused), and CI's steps install the
# same checkout into the same environments several times: the sanitizer run
# and the binding fuzzer, the test run and memcheck. A clean checkout (no
# change to a tracked file, no untracked file outside .gitignore) is known
# by its commit, so the install is skipped where the environment's stamp
# names that commit and the same arguments. A checkout with changes, or one
# outside git, is installed every time, so that no edit goes untested.

install_checkout() {
    local python=$1 stamp commit wanted
    shift
    stamp="$(dirname "$(dirname "$python")")/hullvex-installed-from"
    commit=$(git rev-parse --verify --quiet HEAD 2>/dev/null) || commit=""
    if [ -n "$commit" ] && [ -n "$(git status --porcelain 2>/dev/null)" ]; then
        commit=""
    fi
    wanted="$commit $*"
    if [ -n "$commit" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
        echo "install: $(dirname "$(dirname "$python")") holds this commit's install already" >&2
        return 0
    fi
    rm -f "$stamp"
    "$python" -m pip install --quiet --disable-pip-version-check "$@" || return 1
    if [ -n "$commit" ]; then
        printf '%s\n' "$wanted" >"$stamp"
    fi
}
