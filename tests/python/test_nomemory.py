"""Allocation failures injected into every call, one allocation at a time.

_testcapi.set_nomemory makes the interpreter's allocators fail from a
chosen allocation on: "once" makes only the k-th allocation after the call
starts fail, "from" makes the k-th and every later one fail.  For each path
below and each k, from 0 until the call no longer reaches the k-th
allocation, the call must end in one of the documented ways:

- its normal outcome (its result, or the exception the path raises anyway);
- MemoryError;
- the stop type ("Python API call failed" when the module cannot get an
  object it needs from the interpreter);
- an abort whose report on stderr starts with "hullvex: fatal: ": the module
  ends the process on purpose where the interpreter cannot even make the
  message of an error being raised;
- for paths that run Python code during the call, the interpreter's own
  SystemError for an exception it lost while unwinding (RUNS_PYTHON_CODE),
  and for the re-import the import system's own refusal (IMPORTS).

Nothing may crash otherwise, return without an exception, or leave a
SystemError about a missing exception.  Over each child's run of
injections the reference counts of the arguments, the receiver, the type
and the stop type must come back to where they were.

The injections run in child interpreters, restarted after each abort.  With
pytest -v the outcomes seen are printed per path (aborts with the module's
report among them); a run without -v shows only the tests' results.
"""

import collections
import json
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

try:
    import _testcapi
    HAVE_NOMEMORY = hasattr(_testcapi, "set_nomemory")
except ImportError:
    HAVE_NOMEMORY = False

pytestmark = pytest.mark.skipif(not HAVE_NOMEMORY,
                                reason="this interpreter has no _testcapi.set_nomemory")

FATAL_PREFIX = "hullvex: fatal: "
# The report line written before a stop is raised. Only the model's stops
# write one; the binding's own ("Python API call failed", a resumed stop)
# do not.
STOP_REPORT = re.compile(r"hullvex: thread \d+ stopped at (\S+):\d+ in .+")
# No path makes anywhere near this many interpreter allocations; reaching it
# means the end of the call was never detected.
LIMIT = 5000

CHILD = textwrap.dedent("""
    import gc
    import json
    import sys

    import _testcapi
    import hullvex

    try:
        hullvex.NavCalc(0, 1, 1, 1)
    except BaseException as e:
        stop_type = type(e)

    class Float:
        def __init__(self, value, action=None):
            self.value = value
            self.action = action
        def __float__(self):
            if self.action is not None:
                self.action()
            return self.value

    def reimport():
        # An import that failed under the injection left no entry behind.
        sys.modules.pop("hullvex", None)
        import hullvex as again
        assert again is hullvex

    v = hullvex.NavCalc(50000.0, 200.0, 32.0, 12.0)
    d, l, b, t = (float(x) for x in ("60000", "200", "32", "12"))
    speed, beta, height = float("14"), float("45"), float("2.5")
    text = "".join(["1", "0"])
    odd = "".join(["wi", "nd"])
    stopping = Float(1.0, lambda: hullvex.NavCalc(0, 1, 1, 1))
    nested_setup = Float(1.0, lambda: v.setup(10.0, True))
    nested_compute = Float(1.0, lambda: v.compute(0.0, 6, 2.0, 0.0))
    no_bool = type("bool_", (), {"__module__": "numpy"})()

    CASES = {
        "new": lambda: hullvex.NavCalc(d, l, b, t),
        "new-keywords": lambda: hullvex.NavCalc(d, l, breadth=b, draught=t),
        "new-missing": lambda: hullvex.NavCalc(d, l, b),
        "new-text-argument": lambda: hullvex.NavCalc(d, text, b, t),
        "new-stop": lambda: hullvex.NavCalc(d, l, b, -t),
        "new-resumed-stop": lambda: hullvex.NavCalc(d, stopping, b, t),
        "setup": lambda: v.setup(speed, False),
        "setup-int-laden": lambda: v.setup(speed, 1),
        "setup-numpy-like-without-bool": lambda: v.setup(speed, no_bool),
        "setup-unexpected-keyword": lambda: v.setup(speed, **{odd: True}),
        "compute": lambda: v.compute(beta, 5, height, beta),
        "compute-keywords": lambda: v.compute(beta, 5, wave_height=height, wave_beta=beta),
        "compute-beyond-32-bits": lambda: v.compute(beta, 2 ** 31, height, beta),
        "compute-stop": lambda: v.compute(beta, 13, height, beta),
        "compute-nested-compute": lambda: v.compute(beta, 5, nested_compute, beta),
        "compute-conflict": lambda: v.compute(beta, 5, nested_setup, beta),
        "compute-resumed-stop": lambda: v.compute(beta, 5, stopping, beta),
        "reimport": reimport,
    }

    name, mode, start, stop = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    call = CASES[name]
    watched = [v, d, l, b, t, speed, beta, height, text, odd, stopping, nested_setup,
               nested_compute, hullvex, hullvex.NavCalc, stop_type]

    LOST = ("error return without exception set", "returned NULL without setting an exception")

    def kind(outcome):
        if outcome is None:
            return "returned"
        if type(outcome) is stop_type:
            return "stop"
        if type(outcome) is SystemError and str(outcome).endswith(LOST):
            return "SystemError(lost)"
        if type(outcome) is RuntimeError and str(outcome) == "can't allocate lock":
            return "RuntimeError(import-lock)"
        return type(outcome).__name__

    for _ in range(3):
        try:
            call()
        except BaseException:
            pass
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]

    def failure_ahead():
        # Written out: a loop would make objects of its own (an iterator)
        # and meet the failure outside the try.
        try:
            object(); object(); object(); object(); object(); object(); object(); object()
            object(); object(); object(); object(); object(); object(); object(); object()
        except MemoryError:
            return True
        return False

    nomemory, restore = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    out = sys.stdout
    for k in range(start, stop):
        out.write("start %d\\n" % k)
        out.flush()
        outcome = None
        if mode == "once":
            nomemory(k, k + 1)
        else:
            nomemory(k)
        try:
            call()
        except BaseException as e:
            outcome = e
        # Did the call get as far as the k-th allocation?  If it did, in
        # "from" mode nothing can be made any more, while in "once" mode the
        # one failure is spent and the next objects are made; if it did not,
        # the failure is still ahead and one of the next few objects meets it.
        reached = (mode == "from") == failure_ahead()
        restore()
        out.write("done %d %s %s\\n" % (k, kind(outcome), reached))
        out.flush()
        del outcome
        if not reached:
            break

    gc.collect()
    after = [sys.getrefcount(o) for o in watched]
    out.write("refs %s\\n" % json.dumps([a - b for a, b in zip(after, before)]))
""")

# Paths that run Python code of their own during the call (an argument's
# conversion, the traceback print of a resumed stop).  When an allocation
# fails while the interpreter unwinds such a Python frame, the interpreter
# itself can lose the exception being propagated (making the frame object
# for the traceback fails and drops it) and then reports a SystemError
# saying that a call returned NULL without an exception.  The same happens
# with no extension involved at all (a __float__ whose helper raises, under
# the same injection), so for these paths that SystemError is an accepted
# outcome; for every other path it would be a fault of the module.
RUNS_PYTHON_CODE = {"new-resumed-stop", "compute-nested-compute", "compute-conflict",
                    "compute-resumed-stop", "reimport"}
# The import system refuses an import with RuntimeError "can't allocate
# lock" when it cannot make its per-module lock, before the module is
# asked for anything.
IMPORTS = {"reimport"}

# The outcome of each path with memory to spare.
NORMAL = {
    "new": "returned", "new-keywords": "returned", "new-missing": "TypeError",
    "new-text-argument": "TypeError", "new-stop": "stop", "new-resumed-stop": "stop",
    "setup": "returned", "setup-int-laden": "TypeError",
    "setup-numpy-like-without-bool": "TypeError", "setup-unexpected-keyword": "TypeError",
    "compute": "returned", "compute-keywords": "returned",
    "compute-beyond-32-bits": "OverflowError", "compute-stop": "stop",
    "compute-nested-compute": "returned", "compute-conflict": "RuntimeError",
    "compute-resumed-stop": "stop", "reimport": "returned",
}


def run_child(name, mode, start, stop):
    env = dict(os.environ)
    env.pop("PYTHONFAULTHANDLER", None)
    return subprocess.run([sys.executable, "-c", CHILD, name, mode, str(start), str(stop)],
                          capture_output=True, env=env, timeout=600)


def inject(name, mode, stop):
    """Runs injections k = 0 .. stop - 1 (in "from" mode until the call is
    no longer reached), restarting the child after each abort.  Returns the
    outcome counts and the k after the last one reached."""
    seen = collections.Counter()
    k = 0
    end = None
    while k < stop:
        proc = run_child(name, mode, k, stop)
        out = proc.stdout.decode().splitlines()
        err = proc.stderr.decode("utf-8", errors="replace")
        started = [int(line.split()[1]) for line in out if line.startswith("start ")]
        for line in err.splitlines():
            report = STOP_REPORT.fullmatch(line)
            assert report is None or report[1].startswith("src/model/"), (
                f"{name}, {mode}: a stop of the binding wrote a report: {line}")
        for line in out:
            if line.startswith("done "):
                _, at, outcome, reached = line.split()
                accepted = {NORMAL[name], "MemoryError", "stop"}
                if name in RUNS_PYTHON_CODE:
                    accepted.add("SystemError(lost)")
                if name in IMPORTS:
                    accepted.add("RuntimeError(import-lock)")
                assert outcome in accepted, (
                    f"{name}, {mode} k={at}: unexpected outcome {outcome}\n{err[-2000:]}")
                seen[outcome] += 1
                if reached == "False":
                    end = int(at)
        if proc.returncode == 0:
            refs = next(line for line in out if line.startswith("refs "))
            assert json.loads(refs[5:]) == [0] * len(json.loads(refs[5:])), (
                f"{name}, {mode}: reference counts moved over k={k}..: {refs}")
            break
        assert proc.returncode == -signal.SIGABRT, (
            f"{name}, {mode} k={started[-1] if started else k}: child ended with "
            f"{proc.returncode}\n{err[-3000:]}")
        last = err.rstrip("\n").rsplit("\n", 1)[-1]
        assert last.startswith(FATAL_PREFIX), (
            f"{name}, {mode} k={started[-1]}: abort without the fatal report\n{err[-3000:]}")
        seen["abort: " + last[len(FATAL_PREFIX):]] += 1
        k = started[-1] + 1
    assert end is not None, f"{name}: the call still allocated at k={LIMIT}"
    return seen, end


@pytest.fixture(scope="module")
def outcome_report(request):
    """Collects what each path did and prints it, with -v, once the module is done."""
    table = {}
    yield table
    if request.config.get_verbosity() < 1:
        return
    plugins = request.config.pluginmanager
    reporter = plugins.get_plugin("terminalreporter")
    with plugins.get_plugin("capturemanager").global_and_fixture_disabled():
        reporter.write_line("\nallocation-failure injection: outcomes per path "
                            "(k = interpreter allocations of the call)")
        for name, (allocations, rows) in sorted(table.items()):
            reporter.write_line(f"  {name} (k = {allocations}):")
            for mode, seen in rows:
                counts = ", ".join(f"{what} {n}" for what, n in sorted(seen.items()))
                reporter.write_line(f"      {mode:4s}  {counts}")


# With every allocation failing from some point on, the interpreter can
# retry forever: its printer of an exception and traceback (which the
# resume rule calls; in 3.13 it runs Python code of the traceback module),
# and the import system, which reports each failure it ignores through that
# same printer.  These paths get the one-allocation injection only.
PRINTS_TRACEBACK = {"new-resumed-stop", "compute-resumed-stop"}
ONCE_ONLY = PRINTS_TRACEBACK | IMPORTS


# CPython 3.13.0 itself crashes when an allocation fails while it displays
# an exception: printing one exception with sys.excepthook under the same
# one-allocation injection, with this module never imported, dies with
# SIGSEGV (a code object of the half-imported traceback module is freed
# and then run; memcheck shows it freed and read inside the interpreter's
# eval loop).  The resume rule displays the stop it resumes, so on 3.13 the
# two paths that resume a stop cannot be injected without tripping that;
# 3.12 displays exceptions in C and runs them.  The re-import crashes there
# too, after the import system has displayed errors it ignores ("Exception
# ignored in PySys_GetObject()") through the same printer.
INTERPRETER_CRASHES = sys.version_info[:2] == (3, 13)


@pytest.mark.parametrize("name", sorted(NORMAL))
def test_every_allocation_failure_ends_in_a_documented_way(name, outcome_report):
    if name in ONCE_ONLY and INTERPRETER_CRASHES:
        pytest.skip("the interpreter crashes displaying an exception under this injection")
    seen_once, end = inject(name, "once", LIMIT)
    rows = [("once", seen_once)]
    if name not in ONCE_ONLY:
        seen_from, _ = inject(name, "from", LIMIT)
        rows.append(("from", seen_from))
    outcome_report[name] = (end, rows)
