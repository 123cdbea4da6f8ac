"""Many threads on NavCalc objects at once.

The module never releases the interpreter lock itself, but an argument's
conversion runs Python code, and while it runs the interpreter switches
threads: another thread may then call into an object whose borrow is held.
Such a call must be refused at once with the borrow RuntimeError, never
wait, and never see or leave a half-written record.

Every thread starts at the same moment (a Barrier) and mixes plain calls,
setup, stops, and conversions that call back into an object and yield the
interpreter while a borrow is held.  The switch interval is made tiny so
that switches happen inside those windows.  Each call either returns the
value computed beforehand on one thread, or raises the borrow error that
belongs to its kind of call; afterwards every object works as new.

HULLVEX_THREAD_ROUNDS sets the rounds per thread (default 300; CI's thread
stress step uses 3,000).  On the shared object a round is one call
(two with a nested one); on an object of its own, six.
"""

import collections
import os
import struct
import sys
import threading
import time

import pytest

import hullvex

THREADS = 8
ROUNDS = int(os.environ.get("HULLVEX_THREAD_ROUNDS", "300"))

ALREADY_BORROWED = "Already borrowed"
ALREADY_MUTABLY_BORROWED = "Already mutably borrowed"

PARTICULARS = (60000.0, 200.0, 32.0, 12.0)
# Speeds and loading conditions the threads switch between; the laden and
# ballast rows differ for this hull (cb 0.8), so each state computes
# differently.
STATES = ((10.0, True), (14.0, False), (25.0, True), (0.0, False))
WEATHER = ((45.0, 5, 2.5, 45.0), (0.0, 12, 40.0, 0.0), (170.0, 3, 1.0, 170.0),
           (90.0, 7, 4.0, 100.0), (0.0, 1, 0.4, 170.0))


def bits(x):
    return struct.pack("<d", x)


def expected_table():
    """state -> weather -> result bits, made on one thread before any other
    thread starts."""
    v = hullvex.NavCalc(*PARTICULARS)
    table = {}
    for state in STATES:
        v.setup(*state)
        table[state] = {w: bits(v.compute(*w)) for w in WEATHER}
    return table


EXPECTED = expected_table()
ANY_STATE = {w: {EXPECTED[s][w] for s in STATES} for w in WEATHER}


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


class Yielding:
    """A float argument whose conversion lets other threads run, then runs
    action, while the outer call holds its borrow."""

    def __init__(self, value, action=None):
        self.value = value
        self.action = action

    def __float__(self):
        time.sleep(0)
        if self.action is not None:
            self.action()
        return self.value


class Checks:
    """One thread's outcome counts and failed checks, kept without locking."""

    def __init__(self):
        self.counter = collections.Counter()
        self.failures = []

    def check(self, what, ok):
        self.counter[what] += 1
        if not ok:
            self.failures.append(what)


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.outcomes = collections.Counter()
        self.failures = []

    def add(self, checks):
        with self.lock:
            self.outcomes.update(checks.counter)
            self.failures.extend(checks.failures)


def run_together(workers):
    """Starts every worker at once; returns the exceptions they let out."""
    barrier = threading.Barrier(len(workers))
    escaped = []

    def start(worker):
        try:
            barrier.wait(timeout=60)
            worker()
        except BaseException as e:  # noqa: B902 - reported below
            escaped.append(e)

    threads = [threading.Thread(target=start, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    assert not any(t.is_alive() for t in threads), "a thread never finished"
    return escaped


def refused(error, message):
    return type(error) is RuntimeError and str(error) == message


# What a thread on the shared object does in a round: 0 plain compute,
# 1 plain setup, 2 compute with a nested compute, 3 setup with a nested
# compute that it swallows, 4 setup that lets the nested refusal out, 5 a
# Beaufort stop.  Kinds 2 to 4 yield while they hold a borrow.  The threads
# start each round together (a Barrier) with kinds shifted by thread, so
# every round pits different kinds against each other from a common start;
# left to run freely, the threads settle into a rhythm in which one kind of
# borrow is nearly always held and the other outcomes hardly occur.
KINDS = 6


def shared_worker(v, seed, tally, stop_type, rounds):
    """One thread's calls on the object every thread shares."""
    def work():
        checks = Checks()
        check = checks.check

        for round_ in range(ROUNDS):
            w = WEATHER[(seed + round_) % len(WEATHER)]
            state = STATES[(seed * 3 + round_) % len(STATES)]
            rounds.wait(timeout=60)
            kind = (seed + round_) % KINDS

            if kind == 0:
                # A plain compute runs without a switch: some state's result.
                try:
                    check("compute", bits(v.compute(*w)) in ANY_STATE[w])
                except RuntimeError as e:
                    check("compute refused", refused(e, ALREADY_MUTABLY_BORROWED))

            elif kind == 1:
                try:
                    check("setup", v.setup(*state) is None)
                except RuntimeError as e:
                    check("setup refused", refused(e, ALREADY_BORROWED))

            elif kind == 2:
                # While this compute converts wave_height it holds a shared
                # borrow: the nested compute sees the same state as the
                # outer one, and no setup gets in between.
                inner = []
                nested = Yielding(w[2], lambda: inner.append(bits(v.compute(*w))))
                try:
                    outer = bits(v.compute(w[0], w[1], nested, w[3]))
                    check("compute with nested compute",
                          outer in ANY_STATE[w] and inner == [outer])
                except RuntimeError as e:
                    check("compute with nested compute refused",
                          refused(e, ALREADY_MUTABLY_BORROWED) and inner == [])

            elif kind == 3:
                # setup holds the exclusive borrow while converting its
                # speed: a compute from inside it is refused; one that
                # swallows the refusal lets setup finish.
                inner_errors = []

                def try_compute():
                    try:
                        v.compute(*w)
                    except RuntimeError as e:
                        inner_errors.append(e)

                try:
                    v.setup(Yielding(state[0], try_compute), state[1])
                    check("setup with nested compute",
                          len(inner_errors) == 1
                          and refused(inner_errors[0], ALREADY_MUTABLY_BORROWED))
                except RuntimeError as e:
                    check("setup with nested compute refused",
                          refused(e, ALREADY_BORROWED) and inner_errors == [])

            elif kind == 4:
                # The nested refusal let out: setup passes it on unchanged.
                ran = []

                def nested_compute():
                    ran.append(True)
                    v.compute(*w)

                try:
                    v.setup(Yielding(state[0], nested_compute), state[1])
                    check("setup letting the nested refusal out", False)
                except RuntimeError as e:
                    if ran:
                        check("setup letting the nested refusal out",
                              refused(e, ALREADY_MUTABLY_BORROWED))
                    else:
                        check("setup letting the nested refusal out refused",
                              refused(e, ALREADY_BORROWED))

            else:
                # A stop: the borrow is released on the way out.
                try:
                    v.compute(w[0], 13, w[2], w[3])
                    check("Beaufort stop", False)
                except RuntimeError as e:
                    check("Beaufort stop refused", refused(e, ALREADY_MUTABLY_BORROWED))
                except BaseException as e:
                    check("Beaufort stop", type(e) is stop_type)

        tally.add(checks)
    return work


def own_worker(seed, tally):
    """One thread's calls on an object of its own: every outcome is known."""
    def work():
        v = hullvex.NavCalc(*PARTICULARS)
        checks = Checks()
        check = checks.check

        for round_ in range(ROUNDS):
            state = STATES[(seed + round_) % len(STATES)]
            w = WEATHER[(seed * 5 + round_) % len(WEATHER)]
            check("setup", v.setup(Yielding(state[0]), state[1]) is None)
            check("compute", bits(v.compute(*w)) == EXPECTED[state][w])

            inner = []
            nested = Yielding(w[2], lambda: inner.append(bits(v.compute(*w))))
            outer = bits(v.compute(w[0], w[1], nested, w[3]))
            check("compute with nested compute", inner == [outer] == [EXPECTED[state][w]])

            try:
                v.compute(w[0], w[1], Yielding(w[2], lambda: v.setup(10.0, True)), w[3])
                check("compute with nested setup", False)
            except RuntimeError as e:
                check("compute with nested setup", refused(e, ALREADY_BORROWED))
            # The refused setup changed nothing.
            check("compute after refusal", bits(v.compute(*w)) == EXPECTED[state][w])

        v.setup(10.0, True)
        check("back to construction", all(bits(v.compute(*w)) == EXPECTED[(10.0, True)][w]
                                          for w in WEATHER))
        tally.add(checks)
    return work


def report(request, title, tally):
    """Writes the outcome counts past the output capture, so that a run
    shows how often each path (the refusals above all) was taken."""
    plugins = request.config.pluginmanager
    reporter = plugins.get_plugin("terminalreporter")
    capture = plugins.get_plugin("capturemanager")
    calls = sum(tally.outcomes.values())
    with capture.global_and_fixture_disabled():
        reporter.write_line(f"\n{title}: {THREADS} threads x {ROUNDS} rounds, {calls} checked calls")
        for what, count in sorted(tally.outcomes.items()):
            reporter.write_line(f"    {count:8d}  {what}")


def works_as_new(v):
    assert v.setup(10.0, True) is None
    assert {w: bits(v.compute(*w)) for w in WEATHER} == EXPECTED[(10.0, True)]


def test_one_shared_object(fast_switching, stop_type, capfd, request):
    v = hullvex.NavCalc(*PARTICULARS)
    tally = Tally()
    rounds = threading.Barrier(THREADS)
    escaped = run_together([shared_worker(v, seed, tally, stop_type, rounds)
                            for seed in range(THREADS)])
    capfd.readouterr()
    assert escaped == []
    assert tally.failures == []
    works_as_new(v)
    report(request, "shared object", tally)


def test_an_object_per_thread(fast_switching, request):
    tally = Tally()
    escaped = run_together([own_worker(seed, tally) for seed in range(THREADS)])
    assert escaped == []
    assert tally.failures == []
    report(request, "object per thread", tally)


def test_objects_made_and_dropped_while_others_compute(fast_switching):
    # Construction and deallocation on some threads while others compute
    # on a shared object and yield inside their conversions.
    shared = hullvex.NavCalc(*PARTICULARS)
    w = WEATHER[0]
    results = collections.Counter()

    def maker():
        for _ in range(ROUNDS * 4):
            made = [hullvex.NavCalc(*PARTICULARS) for _ in range(8)]
            assert all(bits(m.compute(*w)) == EXPECTED[(10.0, True)][w] for m in made)
            del made

    def user():
        for _ in range(ROUNDS * 4):
            results[bits(shared.compute(w[0], w[1], Yielding(w[2]), w[3]))] += 1

    escaped = run_together([maker, user] * (THREADS // 2))
    assert escaped == []
    assert set(results) == {EXPECTED[(10.0, True)][w]}
    works_as_new(shared)
