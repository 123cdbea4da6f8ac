"""Failures that cannot become Python exceptions end the process.

Each case runs in a fresh child interpreter.  _testcapi.set_nomemory makes
every interpreter allocation fail from a chosen point on, which is the one
way to reach these paths from outside without patching anything: the
module's own memory is untouched, only the objects it asks the interpreter
for cannot be made.  The child then has to abort with a report on stderr
rather than unwind into the interpreter or return with nothing set.
"""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

FATAL_PREFIX = "hullvex: fatal: "

try:
    import _testcapi
    HAVE_NOMEMORY = hasattr(_testcapi, "set_nomemory")
except ImportError:
    HAVE_NOMEMORY = False

needs_nomemory = pytest.mark.skipif(
    not HAVE_NOMEMORY, reason="this interpreter has no _testcapi.set_nomemory")

# Everything the failing call needs is made before allocations start to
# fail; f(*args) with an exact tuple passes that tuple straight through, so
# the first allocation after set_nomemory(0) is the module's own request.
CHILD = textwrap.dedent("""
    import sys
    import _testcapi
    import hullvex

    def make_stop_type():
        # The stop exception type is made on first need; one caught stop
        # makes it.
        try:
            hullvex.NavCalc(0, 1, 1, 1)
        except BaseException:
            pass

    def main(starve):
        vessel = hullvex.NavCalc(50000, 200, 32, 12)
        make_stop_type()
        call = {callable}
        args = {args!r}
        nomemory = _testcapi.set_nomemory
        if starve:
            nomemory(0)
        try:
            call(*args)
        except BaseException as e:
            _testcapi.remove_mem_hooks()
            print("raised", type(e).__name__, flush=True)
        else:
            print("returned", flush=True)

    main(sys.argv[1] == "starve")
""")

# Calls made once the stop exception type exists: what cannot be made is the
# message string or argument tuple of the error being raised.  The wording
# of the abort report for these is the module's own.
CASES = {
    "construction-stop": dict(
        callable="hullvex.NavCalc", args=(0, 1, 1, 1),
        normal="raised NativeStop"),
    "beaufort-stop": dict(
        callable="vessel.compute", args=(0, 13, 1, 0),
        normal="raised NativeStop"),
    "binding-error": dict(
        callable="vessel.compute", args=(0, 2**31, 1, 0),
        normal="raised OverflowError"),
}


def run_child(case, starve):
    script = CHILD.format(callable=case["callable"], args=case["args"])
    return run_script(script, "starve" if starve else "normal")


def run_script(script, argument):
    env = dict(os.environ)
    env.pop("PYTHONFAULTHANDLER", None)
    return subprocess.run(
        [sys.executable, "-c", script, argument],
        capture_output=True, env=env, timeout=120,
        cwd=os.path.dirname(os.path.abspath(__file__)))


@needs_nomemory
@pytest.mark.parametrize("name", sorted(CASES))
def test_child_without_starvation_raises_normally(name):
    # The same script with memory available: shows that the child reaches
    # the module and that the abort below comes from the starved request.
    case = CASES[name]
    proc = run_child(case, starve=False)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert proc.stdout.decode().splitlines() == [case["normal"]]


@needs_nomemory
@pytest.mark.parametrize("name", sorted(CASES))
def test_starved_child_aborts_with_a_report(name):
    case = CASES[name]
    proc = run_child(case, starve=True)
    err = proc.stderr.decode("utf-8", errors="replace")
    assert proc.returncode == -signal.SIGABRT, (proc.returncode, err)
    # Nothing came back into Python code.
    assert proc.stdout == b""
    fatal = [l for l in err.splitlines() if l.startswith(FATAL_PREFIX)]
    assert len(fatal) == 1, err


# The stop exception type is made on the module's first need, which comes
# during import: the lookup of a fresh module's __all__ fails, and taking
# that error compares it with the stop type.  So the type can only be
# starved during initialisation.  The child loads the extension with every
# interpreter allocation failing from the start-th on; for small start the
# import machinery itself runs dry before the module is entered and the
# child sees a MemoryError.  The first start that reaches the module finds
# it unable to make the stop type for the error it has to take.
IMPORT_CHILD = textwrap.dedent("""
    import sys
    import importlib.util
    import _testcapi

    spec = importlib.util.find_spec("hullvex")
    create = spec.loader.create_module
    start = int(sys.argv[1])
    _testcapi.set_nomemory(start)
    try:
        create(spec)
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        print("raised", type(e).__name__, flush=True)
    else:
        _testcapi.remove_mem_hooks()
        print("imported", flush=True)
""")


@needs_nomemory
def test_stop_type_that_cannot_be_made_aborts_the_import():
    for start in range(500):
        proc = run_script(IMPORT_CHILD, str(start))
        if proc.returncode == 0 and proc.stdout == b"raised MemoryError\n":
            continue
        break
    else:
        pytest.fail("the import never reached the module")
    err = proc.stderr.decode("utf-8", errors="replace")
    assert proc.returncode == -signal.SIGABRT, (start, proc.returncode,
                                                proc.stdout, err)
    assert proc.stdout == b""
    fatal = [l for l in err.splitlines() if l.startswith(FATAL_PREFIX)]
    assert fatal == [FATAL_PREFIX + "Failed to initialize new exception type."]
