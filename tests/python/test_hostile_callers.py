"""Callers that run Python code at the worst moment, each in a child process
because the faults they look for crash or abort the process.

At interpreter exit: a daemon thread still inside a call (its argument's
conversion waiting in Python code) is ended by the interpreter when it asks
for the GIL back, with the C library's forced unwind through the module's
frames.  The program must exit normally, without a report and without any
release into the interpreter from a thread that no longer holds it.

A thread ended by its own conversion, from a foreign call that released the
GIL: the same unwind, while the program goes on.  Nothing may be released
from that thread, and the rest of the program must run on and exit normally.

Arguments that Python code frees: values of a keyword dictionary belong to
nothing but the dictionary, and a conversion that can reach the dictionary
can empty it.  The call must give the right value or a clean exception,
also under the interpreter's debug allocator, which poisons freed memory.
"""

import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import gc, sys, threading, time
    import hullvex

    v = hullvex.NavCalc(50000, 200, 32, 12)
    ready = threading.Event()

    def wait_forever():
        ready.set()
        while True:
            time.sleep(0.001)

    class Wait:
        def __float__(self):
            wait_forever()

        def __index__(self):
            wait_forever()

    class WaitingBool:
        __module__ = "numpy"
        def __bool__(self):
            wait_forever()
    WaitingBool.__name__ = "bool_"

    class WaitingName(str):
        def __str__(self):
            wait_forever()

    class WaitsWhenFreed:
        def __del__(self):
            wait_forever()

    class TypeErrorHoldingWaiter:
        # The TypeError's traceback keeps this frame, and so the waiter,
        # alive until the module releases the exception.
        def __float__(self):
            waiter = WaitsWhenFreed()
            raise TypeError("no number here")

    def bad_vessel():
        hullvex.NavCalc(0, 1, 1, 1)

    class ResumesStop:
        def __float__(self):
            bad_vessel()

    def in_daemon(call):
        threading.Thread(target=call, daemon=True).start()
""")

# What the daemon thread is doing when the main thread ends the program.
# The resumed stop's case writes what a resumed stop writes before its
# trace; every other child writes nothing.
RESUMED_STOP_LINES = (
    "hullvex: thread ",
    "hullvex: resuming a native stop that came back from Python code",
    "Python stack trace below:",
)
AT_EXIT = {
    "compute, in __float__": "in_daemon(lambda: v.compute(45, 5, Wait(), 45))",
    "compute, in __index__": "in_daemon(lambda: v.compute(45, Wait(), 2.5, 45))",
    "compute by keyword": "in_daemon(lambda: v.compute(45, 5, 2.5, wave_beta=Wait()))",
    "setup, in __float__": "in_daemon(lambda: v.setup(Wait(), True))",
    "setup, in a numpy-like __bool__": "in_daemon(lambda: v.setup(12, WaitingBool()))",
    "constructor": "in_daemon(lambda: hullvex.NavCalc(50000, Wait(), 32, 12))",
    "constructor, keyword dict": (
        "in_daemon(lambda: hullvex.NavCalc(**{'displacement': 50000, 'length': Wait(),"
        " 'breadth': 32, 'draught': 12}))"),
    "constructor, str() of an unknown keyword": (
        "in_daemon(lambda: hullvex.NavCalc(1, 2, 3, **{WaitingName('size'): 4}))"),
    # The forced unwind starts inside the release of the conversion's
    # exception, in a destructor of the module's.
    "release of a conversion error": (
        "in_daemon(lambda: v.compute(45, 5, TypeErrorHoldingWaiter(), 45))"),
    # The resumed stop prints the exception that came back through
    # sys.excepthook, which waits there.
    "printing a resumed stop": textwrap.dedent("""
        sys.excepthook = lambda *exc_info: wait_forever()
        in_daemon(lambda: v.compute(45, 5, ResumesStop(), 45))
    """),
}

# A daemon thread that keeps producing resumed stops writes to stderr all
# the time, and is ended wherever it happens to be: a different place in
# each run.
RESUMING_LOOP = textwrap.dedent("""
    def resume_forever():
        ready.set()
        while True:
            try:
                v.compute(45, 5, ResumesStop(), 45)
            except BaseException:
                pass
    in_daemon(resume_forever)
""")
RESUMING_RUNS = 8


def run_child(body, **environment):
    script = PRELUDE + textwrap.dedent(body)
    return subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True, encoding="utf-8", errors="replace", timeout=120,
        env={**os.environ, "PYTHONUTF8": "1", **environment})


@pytest.mark.parametrize("start", AT_EXIT.values(), ids=AT_EXIT.keys())
def test_exit_with_a_daemon_thread_inside_a_call(start):
    done = run_child(start + "\nready.wait()\n")
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    if "ResumesStop" in start:
        assert len(lines) == len(RESUMED_STOP_LINES), done.stderr
        assert all(l.startswith(p) for l, p in zip(lines, RESUMED_STOP_LINES)), done.stderr
    else:
        assert lines == []


def test_exit_while_a_daemon_thread_resumes_stops():
    # The loop's own reports, banners and traces are expected; an abort's
    # report or a terminate is not.
    body = RESUMING_LOOP + "ready.wait()\ntime.sleep(0.02)\n"
    for _ in range(RESUMING_RUNS):
        done = run_child(body)
        assert done.returncode == 0, done.stderr[-3000:]
        assert "hullvex: fatal" not in done.stderr and "terminate" not in done.stderr


# --- a thread ended by a foreign call, the program going on -----------------

# A conversion that ends its thread through ctypes: the foreign call releases
# the GIL, so the C library's forced unwind passes the module's frames in a
# thread that does not hold it, while the main thread goes on using the
# interpreter. What the call held stays held: its references leak and its
# borrow stays taken, so the object keeps what it was borrowed for and
# refuses the rest, as under any borrow.
FOREIGN_EXIT = textwrap.dedent("""
    import ctypes, os, weakref

    libc = ctypes.CDLL(None)
    libc.pthread_exit.argtypes = [ctypes.c_void_p]

    def exit_thread():
        libc.pthread_exit(None)

    class Exits:
        def __float__(self):
            exit_thread()

        def __index__(self):
            exit_thread()

    class ExitingBool:
        __module__ = "numpy"
        def __bool__(self):
            exit_thread()
    ExitingBool.__name__ = "bool_"

    class ExitsWhenFreed:
        def __del__(self):
            exit_thread()

    class TypeErrorHoldingExiter:
        def __float__(self):
            exiter = ExitsWhenFreed()
            raise TypeError("no number here")

    # Each one made is watched: one the call alone holds must outlive it.
    watched = []
    class Watched(float):
        def __new__(cls, value):
            made = super().__new__(cls, value)
            watched.append(weakref.ref(made))
            return made

    class ClearsAndExits:
        # Leaves the keyword values to the call's own references.
        def __float__(self):
            for d in gc.get_referrers(self):
                if isinstance(d, dict):
                    d.clear()
            exit_thread()

    def run_until_ended(call):
        thread = threading.Thread(target=call, daemon=True)
        thread.start()
        # The thread never tells threading that it ended; the kernel does.
        while os.path.exists(f"/proc/self/task/{thread.native_id}"):
            time.sleep(0.001)

    def outcome(call):
        try:
            return repr(call())
        except Exception as e:
            return f"{type(e).__name__}: {e}"
""")
AFTER_FOREIGN_EXIT = textwrap.dedent("""
    gc.collect()
    print(outcome(lambda: v.compute(45, 5, 2.5, 45)))
    print(outcome(lambda: v.setup(10, True)))
    print([ref() is not None for ref in watched])
""")

SHARED_LEFT = ["-0.87", "RuntimeError: Already borrowed", "[]"]
EXCLUSIVE_LEFT = ["RuntimeError: Already mutably borrowed", "RuntimeError: Already borrowed", "[]"]
# (the call the thread is ended in, what the main thread then sees)
FOREIGN_EXITS = {
    "compute, in __float__": ("v.compute(45, 5, Exits(), 45)", SHARED_LEFT),
    "compute, in __index__": ("v.compute(45, Exits(), 2.5, 45)", SHARED_LEFT),
    "setup, in __float__": ("v.setup(Exits(), True)", EXCLUSIVE_LEFT),
    "setup, in a numpy-like __bool__": ("v.setup(12, ExitingBool())", EXCLUSIVE_LEFT),
    # The unwind starts inside the release of the conversion's exception.
    "release of a conversion error": ("v.compute(45, 5, TypeErrorHoldingExiter(), 45)",
                                      SHARED_LEFT),
    "constructor, keyword values the call alone holds": (
        "hullvex.NavCalc(**{'displacement': Watched(50000.0), 'length': ClearsAndExits(),"
        " 'breadth': 32, 'draught': 12})", ["-0.87", "None", "[True]"]),
}


@pytest.mark.parametrize(("call", "expected"), FOREIGN_EXITS.values(), ids=FOREIGN_EXITS.keys())
def test_a_thread_ended_in_a_foreign_call_leaves_the_program_running(call, expected):
    done = run_child(FOREIGN_EXIT + f"run_until_ended(lambda: {call})\n" + AFTER_FOREIGN_EXIT)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == expected


# --- arguments freed by Python code ------------------------------------------

FREEING = textwrap.dedent("""
    def referring_dicts(obj):
        return [d for d in gc.get_referrers(obj) if isinstance(d, dict)]

    def churn():
        # Reuses freed memory, so that a read through a dangling pointer
        # sees something else.
        return [float(i) + 0.5 for i in range(1000)]

    class Clears:
        def __init__(self, value):
            self.value = value
        def __float__(self):
            for d in referring_dicts(self):
                d.clear()
            churn()
            return self.value

    class Replaces:
        # Puts fresh objects under every key, freeing the values there.
        def __init__(self, value):
            self.value = value
        def __float__(self):
            for d in referring_dicts(self):
                for key in list(d):
                    if d[key] is not self:
                        d[key] = float(str(d[key]))
            churn()
            return self.value

    class ClearingName(str):
        # The module still needs the name after a failed str(): for the
        # unraisable report and for the type's name in the message.
        def __str__(self):
            for d in referring_dicts(self):
                d.clear()
            churn()
            raise RuntimeError("no text")

    sys.unraisablehook = lambda report: None

    def outcome(make):
        try:
            result = make()
        except BaseException as e:
            return f"{type(e).__name__}: {e}"
        return repr(result.compute(45, 5, 2.5, 45))
""")

# (code making the vessel, what it must give)
FREED_ARGUMENTS = {
    "first value clears the dict": (
        "hullvex.NavCalc(**{'displacement': Clears(50000.0), 'length': float('200'),"
        " 'breadth': float('32'), 'draught': float('12')})", "-0.87"),
    "keywords after positionals": (
        "hullvex.NavCalc(float('50000'), float('200'), **{'breadth': Clears(32.0),"
        " 'draught': float('12')})", "-0.87"),
    "values replaced under their keys": (
        "hullvex.NavCalc(**{'displacement': Replaces(50000.0), 'length': float('200'),"
        " 'breadth': float('32'), 'draught': float('12')})", "-0.87"),
    "str() of an unknown keyword clears the dict": (
        "hullvex.NavCalc(1, 2, 3, **{ClearingName('sz'): float('4')})",
        "TypeError: NavCalc.__new__() got an unexpected keyword argument"
        " '<unprintable ClearingName object>'"),
}


@pytest.mark.parametrize("allocator", ["pymalloc", "debug"])
@pytest.mark.parametrize(("make", "expected"), FREED_ARGUMENTS.values(),
                         ids=FREED_ARGUMENTS.keys())
def test_arguments_freed_during_the_call(make, expected, allocator):
    done = run_child(FREEING + f"print(outcome(lambda: {make}))\n",
                     PYTHONMALLOC=allocator)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == expected + "\n"
    assert done.stderr == ""
