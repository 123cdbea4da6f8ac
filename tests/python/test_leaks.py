"""Reference and memory leaks, path by path.

The module runs inside long-lived processes: one reference too many per call
is a leak that grows without bound there, one too few frees an object the
caller still holds.  Each case below is one way through an entry point - its
success path, every binding message, every conversion failure, every stop,
borrow conflicts and re-entry - and is called CALLS times after a warm-up.
Across those calls nothing may change in

- sys.getrefcount of every argument, of the keyword-name strings, of the
  keyword-name tuple the interpreter passes (a constant of the calling code)
  or of the keyword dictionary and argument tuple the constructor receives,
  of the receiver, of NavCalc, of the stop type and of the exception type
  the case raises;
- sys.getallocatedblocks(), the interpreter's count of live memory blocks
  (0 throughout when PYTHONMALLOC=malloc, as in the sanitizer run, where
  the sanitizer's own leak check stands in for it).

Only deltas are compared.  Immortal objects (small ints, True, None,
interned literals) have a fixed count, so the arguments that are watched
are made at run time.

HULLVEX_LEAK_CALLS sets the calls per path (default 2,000; CI's leak-loop
step uses 20,000).
"""

import gc
import importlib
import os
import sys

import pytest

import hullvex

CALLS = int(os.environ.get("HULLVEX_LEAK_CALLS", "2000"))
WARMUP = min(200, CALLS)
# Room for the interpreter's own bookkeeping between the two readings: its
# free lists, caches and the traceback machinery that a resumed stop runs
# move the count by up to a couple of hundred blocks, up and down, however
# many calls are made.  A leak of one object per call shows up as CALLS
# blocks or more.
BLOCK_SLACK = max(256, CALLS // 10)

POSITIVE = "参数必须大于0"
INVALID_CB = "无效的方形系数"
BEAUFORT = "蒲福风级必须在 0~12"
STOP = "stop"          # stands for the stop type, known only at run time


def runtime_float(text):
    """A float object of its own (not a shared constant)."""
    return float(text)


def runtime_str(*parts):
    """A str object of its own, not interned."""
    return "".join(parts)


class Float:
    """An argument that converts through __float__."""

    def __init__(self, value=2.5, action=None):
        self.value = value
        self.action = action

    def __float__(self):
        if self.action is not None:
            self.action()
        return self.value


class Index:
    """An argument that converts through __index__ only."""

    def __init__(self, value=5, action=None):
        self.value = value
        self.action = action

    def __index__(self):
        if self.action is not None:
            self.action()
        return self.value


class Raises:
    """An argument whose float and index conversions raise make()."""

    def __init__(self, make):
        self.make = make

    def __float__(self):
        raise self.make()

    def __index__(self):
        raise self.make()


class TypeErrorSubclass(TypeError):
    pass


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


class UnprintableName(str):
    """A keyword name whose str() fails."""

    def __str__(self):
        raise ValueError("no text")


def typeerror_with_cause():
    try:
        raise ValueError("the cause")
    except ValueError as cause:
        error = TypeError("no float here")
        error.__cause__ = cause
        return error


def numpy_like(**namespace):
    """An object whose type claims to be numpy's boolean."""
    return type("bool_", (), {"__module__": "numpy", **namespace})()


class ModuleLookupFails(type):
    @property
    def __module__(cls):
        raise RuntimeError("no module")


def swallow(call):
    def run():
        try:
            call()
        except RuntimeError:
            pass
    return run


def raise_stop(stop_type, *args):
    def run():
        raise stop_type(*args)
    return run


def cases(v, stop_type):
    """name -> (call, expected, watched objects).

    expected is None for success, else (exception type or STOP, message or
    None, prefix or None).  Arguments are made here, at run time, so that
    their reference counts can move.
    """
    d, l, b, t = (runtime_float(x) for x in ("60000.0", "200.0", "32.0", "12.0"))
    speed = runtime_float("14.0")
    nan = runtime_float("nan")
    beta, height = runtime_float("45.0"), runtime_float("2.5")
    big_name = runtime_str("le", "ngth")
    new_kw = {runtime_str("displace", "ment"): d, runtime_str("len", "gth"): l,
              runtime_str("bre", "adth"): b, runtime_str("dra", "ught"): t}
    new_args = (d, l, b, t)
    five_args = (d, l, b, t, speed)
    setup_kw = {runtime_str("speed", "_kts"): speed, runtime_str("la", "den"): True}
    compute_kw = {runtime_str("wind", "_beta"): beta, runtime_str("wind", "_scale"): 5,
                  runtime_str("wave", "_height"): height, runtime_str("wave", "_beta"): beta}
    odd_name = runtime_str("wi", "nd")
    surrogate_name = runtime_str("\udc80", "x")
    unprintable_name = UnprintableName("x")
    text = runtime_str("1", "0")
    huge = 10 ** 400
    over32 = 2 ** 31
    over64 = 2 ** 63
    minus_one = runtime_float("-1.0")
    subclass_float = type("Knots", (float,), {})(14.0)
    np_like_raises = numpy_like(__bool__=lambda self: (_ for _ in ()).throw(ValueError("no")))
    np_like_two = numpy_like(__bool__=lambda self: 2)
    np_like_plain = numpy_like()
    module_not_str = type("bool_", (), {"__module__": 5})()
    module_fails = ModuleLookupFails("bool_", (), {})()
    receiver = runtime_float("3.5")
    stopping = Float(action=lambda: hullvex.NavCalc(0, 1, 1, 1))
    stopping_index = Index(action=lambda: hullvex.NavCalc(0, 1, 1, 1))
    unreadable_stop = Float(action=raise_stop(stop_type, Unprintable()))
    nested_compute = Float(action=lambda: v.compute(0.0, 6, 2.0, 0.0))
    nested_setup = Float(action=lambda: v.setup(10.0, True))
    swallowed_compute = Float(12.0, action=swallow(lambda: v.compute(0.0, 6, 2.0, 0.0)))

    wrong_type = (TypeError, None, "argument ")
    table = {
        # Constructor: tuple and dictionary binding.
        "new": (lambda: hullvex.NavCalc(d, l, b, t), None, [d, l, b, t]),
        "new-args-tuple": (lambda: hullvex.NavCalc(*new_args), None, [new_args, d]),
        "new-keywords": (lambda: hullvex.NavCalc(**new_kw), None,
                         [new_kw, *new_kw, *new_kw.values()]),
        "new-float-subclass": (lambda: hullvex.NavCalc(d, l, b, subclass_float), None,
                               [subclass_float]),
        "new-index-argument": (lambda: hullvex.NavCalc(d, Index(200), b, t), None, [d]),
        "new-too-many": (lambda: hullvex.NavCalc(*five_args),
                         (TypeError, "NavCalc.__new__() takes 4 positional arguments but 5 were given",
                          None), [five_args, speed]),
        "new-multiple-values": (lambda: hullvex.NavCalc(d, l, b, **{big_name: l}),
                                (TypeError, "NavCalc.__new__() got multiple values for argument 'length'",
                                 None), [big_name, l]),
        "new-unexpected-keyword": (lambda: hullvex.NavCalc(d, l, b, t, **{odd_name: speed}),
                                   (TypeError, "NavCalc.__new__() got an unexpected keyword argument 'wind'",
                                    None), [odd_name, speed]),
        "new-surrogate-keyword": (lambda: hullvex.NavCalc(d, l, b, t, **{surrogate_name: speed}),
                                  (TypeError, None, "NavCalc.__new__() got an unexpected keyword"),
                                  [surrogate_name, speed]),
        "new-unprintable-keyword": (
            lambda: hullvex.NavCalc(d, l, b, t, **{unprintable_name: speed}),
            (TypeError, "NavCalc.__new__() got an unexpected keyword argument "
                        "'<unprintable UnprintableName object>'", None),
            [unprintable_name, speed]),
        "new-missing-one": (lambda: hullvex.NavCalc(d, l, b),
                            (TypeError, "NavCalc.__new__() missing 1 required positional argument: "
                                        "'draught'", None), [d, l, b]),
        "new-missing-all": (lambda: hullvex.NavCalc(),
                            (TypeError, None, "NavCalc.__new__() missing 4 required"), []),
        "new-text-argument": (lambda: hullvex.NavCalc(d, text, b, t),
                              (TypeError, None, "argument 'length': "), [text, d]),
        "new-huge-int": (lambda: hullvex.NavCalc(huge, l, b, t), (OverflowError, None, None), [huge]),
        "new-conversion-valueerror": (lambda: hullvex.NavCalc(d, Raises(lambda: ValueError("v")), b, t),
                                      (ValueError, "v", None), [d]),
        "new-conversion-typeerror-subclass": (
            lambda: hullvex.NavCalc(d, Raises(lambda: TypeErrorSubclass("s")), b, t),
            (TypeErrorSubclass, "s", None), [d]),
        "new-conversion-typeerror-with-cause": (
            lambda: hullvex.NavCalc(d, Raises(typeerror_with_cause), b, t),
            (TypeError, "argument 'length': no float here", None), [d]),
        "new-conversion-unprintable-typeerror": (
            lambda: hullvex.NavCalc(d, Raises(lambda: TypeError(Unprintable())), b, t),
            (TypeError, "argument 'length': <unprintable TypeError object>", None), [d]),
        "new-minus-one-then-stop": (lambda: hullvex.NavCalc(minus_one, l, b, t),
                                    (STOP, POSITIVE, None), [minus_one]),
        "new-float-returning-minus-one": (lambda: hullvex.NavCalc(Float(-1.0), l, b, t),
                                          (STOP, POSITIVE, None), [l]),
        "new-stop-not-positive": (lambda: hullvex.NavCalc(d, l, b, -t), (STOP, POSITIVE, None), [d]),
        "new-stop-block-coefficient": (lambda: hullvex.NavCalc(nan, l, b, t),
                                       (STOP, INVALID_CB, None), [nan, l]),
        "new-resumed-stop": (lambda: hullvex.NavCalc(d, stopping, b, t),
                             (STOP, POSITIVE, None), [d, stopping]),
        "new-resumed-stop-unreadable": (lambda: hullvex.NavCalc(d, unreadable_stop, b, t),
                                        (STOP, None, None), [d, unreadable_stop]),

        # setup: vector binding, exclusive borrow, float and boolean conversion.
        "setup": (lambda: v.setup(speed, True), None, [speed]),
        "setup-keywords": (lambda: v.setup(laden=False, speed_kts=speed), None, [speed]),
        "setup-keyword-dict": (lambda: v.setup(**setup_kw), None, [setup_kw, *setup_kw, speed]),
        "setup-nan-speed": (lambda: v.setup(nan, True), None, [nan]),
        "setup-numpy-bool": (lambda: v.setup(speed, numpy_true()), None, [speed]),
        "setup-missing-all": (lambda: v.setup(),
                              (TypeError, "NavCalc.setup() missing 2 required positional arguments: "
                                          "'speed_kts' and 'laden'", None), []),
        "setup-missing-one": (lambda: v.setup(speed),
                              (TypeError, "NavCalc.setup() missing 1 required positional argument: "
                                          "'laden'", None), [speed]),
        "setup-too-many": (lambda: v.setup(speed, True, speed),
                           (TypeError, "NavCalc.setup() takes 2 positional arguments but 3 were given",
                            None), [speed]),
        "setup-multiple-values": (lambda: v.setup(speed, True, speed_kts=speed),
                                  (TypeError, "NavCalc.setup() got multiple values for argument "
                                              "'speed_kts'", None), [speed]),
        "setup-unexpected-keyword": (lambda: v.setup(speed, Laden=True),
                                     (TypeError, "NavCalc.setup() got an unexpected keyword argument "
                                                 "'Laden'", None), [speed]),
        # The interpreter's method descriptor refuses a foreign receiver
        # before the module is called; the case stays so that the refusal
        # is covered whoever makes it.
        "setup-wrong-receiver": (lambda: hullvex.NavCalc.setup(receiver, speed, True),
                                 (TypeError, None, None), [receiver, speed]),
        "setup-text-speed": (lambda: v.setup(text, True), (TypeError, None, "argument 'speed_kts': "),
                             [text]),
        "setup-int-laden": (lambda: v.setup(speed, 1),
                            (TypeError, "argument 'laden': 'int' object cannot be converted to 'PyBool'",
                             None), [speed]),
        "setup-none-laden": (lambda: v.setup(speed, None), wrong_type, [speed]),
        "setup-numpy-like-without-bool": (lambda: v.setup(speed, np_like_plain),
                                          (TypeError, None, "argument 'laden': object of type '"),
                                          [speed, np_like_plain, type(np_like_plain)]),
        "setup-numpy-like-bool-raises": (lambda: v.setup(speed, np_like_raises),
                                         (ValueError, "no", None), [speed, np_like_raises]),
        "setup-numpy-like-bool-not-bool": (lambda: v.setup(speed, np_like_two),
                                           (TypeError, None, "argument 'laden': "),
                                           [speed, np_like_two]),
        "setup-module-not-text": (lambda: v.setup(speed, module_not_str), wrong_type,
                                  [speed, module_not_str]),
        "setup-module-lookup-fails": (lambda: v.setup(speed, module_fails), wrong_type,
                                      [speed, module_fails, type(module_fails)]),
        "setup-conflict-inner-compute": (
            lambda: v.setup(Float(action=lambda: v.compute(beta, 5, height, beta)), True),
            (RuntimeError, "Already mutably borrowed", None), [beta, height]),
        "setup-conflict-inner-setup": (lambda: v.setup(nested_setup, True),
                                       (RuntimeError, "Already borrowed", None), [nested_setup]),
        "setup-conflict-swallowed": (lambda: v.setup(swallowed_compute, True), None,
                                     [swallowed_compute]),
        "setup-resumed-stop": (lambda: v.setup(stopping, False), (STOP, POSITIVE, None), [stopping]),

        # compute: vector binding, shared borrow, float and 32-bit conversion.
        "compute": (lambda: v.compute(beta, 5, height, beta), None, [beta, height]),
        "compute-keywords": (lambda: v.compute(wave_beta=beta, wave_height=height, wind_scale=5,
                                               wind_beta=beta), None, [beta, height]),
        "compute-keyword-dict": (lambda: v.compute(**compute_kw), None,
                                 [compute_kw, *compute_kw, beta, height]),
        "compute-nan-inputs": (lambda: v.compute(nan, 6, nan, nan), None, [nan]),
        "compute-negative-zero": (lambda: v.compute(0.0, 1, 0.4, 170.0), None, []),
        "compute-index-scale": (lambda: v.compute(beta, Index(7), height, beta), None, [beta]),
        "compute-missing-all": (lambda: v.compute(),
                                (TypeError, None, "NavCalc.compute() missing 4 required"), []),
        "compute-missing-two": (lambda: v.compute(beta, wave_beta=beta),
                                (TypeError, "NavCalc.compute() missing 2 required positional arguments: "
                                            "'wind_scale' and 'wave_height'", None), [beta]),
        "compute-too-many": (lambda: v.compute(beta, 5, height, beta, beta),
                             (TypeError, "NavCalc.compute() takes 4 positional arguments but 5 were "
                                         "given", None), [beta, height]),
        "compute-multiple-values": (lambda: v.compute(beta, 5, height, beta, wind_beta=beta),
                                    (TypeError, "NavCalc.compute() got multiple values for argument "
                                                "'wind_beta'", None), [beta]),
        "compute-unexpected-keyword": (lambda: v.compute(beta, 5, height, **{odd_name: beta}),
                                       (TypeError, "NavCalc.compute() got an unexpected keyword "
                                                   "argument 'wind'", None), [beta, odd_name]),
        "compute-wrong-receiver": (lambda: hullvex.NavCalc.compute(receiver, beta, 5, height, beta),
                                   (TypeError, None, None), [receiver, beta]),
        "compute-text-angle": (lambda: v.compute(text, 5, height, beta),
                               (TypeError, None, "argument 'wind_beta': "), [text, height]),
        "compute-float-scale": (lambda: v.compute(beta, height, height, beta),
                                (TypeError, None, "argument 'wind_scale': "), [beta, height]),
        "compute-scale-beyond-32-bits": (lambda: v.compute(beta, over32, height, beta),
                                         (OverflowError, "out of range integral type conversion "
                                                         "attempted", None), [over32, beta]),
        "compute-scale-beyond-64-bits": (lambda: v.compute(beta, over64, height, beta),
                                         (OverflowError, None, None), [over64, beta]),
        "compute-scale-index-raises": (lambda: v.compute(beta, Raises(lambda: ValueError("i")), height, beta),
                                       (ValueError, "i", None), [beta]),
        "compute-huge-height": (lambda: v.compute(beta, 5, huge, beta), (OverflowError, None, None),
                                [huge, beta]),
        "compute-stop-beaufort": (lambda: v.compute(beta, 13, height, beta), (STOP, BEAUFORT, None),
                                  [beta, height]),
        "compute-stop-minus-one": (lambda: v.compute(beta, -1, height, beta), (STOP, BEAUFORT, None),
                                   [beta]),
        "compute-nested-compute": (lambda: v.compute(beta, 5, nested_compute, beta), None,
                                   [beta, nested_compute]),
        "compute-conflict-inner-setup": (lambda: v.compute(beta, 5, nested_setup, beta),
                                         (RuntimeError, "Already borrowed", None), [nested_setup]),
        "compute-resumed-stop": (lambda: v.compute(beta, 5, stopping, beta), (STOP, POSITIVE, None),
                                 [stopping, beta]),
        "compute-resumed-stop-in-index": (lambda: v.compute(beta, stopping_index, height, beta),
                                          (STOP, POSITIVE, None), [stopping_index, beta]),

        # Module initialisation, run again for a fresh import.
        "reimport": (reimport, None, [hullvex]),
    }
    return table


def numpy_true():
    numpy = pytest.importorskip("numpy")
    return numpy.True_


def reimport():
    del sys.modules["hullvex"]
    module = importlib.import_module("hullvex")
    assert module is hullvex


# The names are fixed; the objects are made per test, after the vessel.
CASE_NAMES = list(cases(None, None))


def call_once(call, stop_type, expected):
    if expected is None:
        call()
        return
    kind = stop_type if expected[0] == STOP else expected[0]
    try:
        call()
    except BaseException as e:
        if type(e) is not kind:
            raise
    else:
        pytest.fail("the call did not fail")


def check_first_outcome(call, stop_type, expected):
    if expected is None:
        call()
        return
    kind, message, prefix = expected
    kind = stop_type if kind == STOP else kind
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is kind
    text = str(info.value)
    if message is not None:
        assert text == message
    if prefix is not None:
        assert text.startswith(prefix), text


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


@pytest.fixture
def quiet_unraisable(monkeypatch):
    """Object-text failures go to the unraisable hook; count them instead of
    letting the test runner keep every report (and its object)."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(None))
    return seen


@pytest.mark.parametrize("name", CASE_NAMES)
def test_repeated_calls_leak_nothing(name, stop_type, capfd, quiet_unraisable):
    v = hullvex.NavCalc(50000, 200, 32, 12)
    call, expected, watched = cases(v, stop_type)[name]
    # The keyword-name tuple of a call written with keywords is a constant
    # of the calling code, handed to the module as it is.
    keyword_tuples = [c for c in call.__code__.co_consts if isinstance(c, tuple) and c]
    exception_type = [] if expected is None or expected[0] == STOP else [expected[0]]
    watched = [*watched, *keyword_tuples, *exception_type, v, hullvex.NavCalc, stop_type]

    check_first_outcome(call, stop_type, expected)
    for _ in range(WARMUP):
        call_once(call, stop_type, expected)
    gc.collect()
    refs_before = counts(watched)
    blocks_before = sys.getallocatedblocks()

    for _ in range(CALLS):
        call_once(call, stop_type, expected)

    gc.collect()
    blocks_after = sys.getallocatedblocks()
    refs_after = counts(watched)
    capfd.readouterr()

    moved = {repr(o)[:60]: after - before
             for o, before, after in zip(watched, refs_before, refs_after) if after != before}
    assert moved == {}, f"reference counts moved over {CALLS} calls"
    assert blocks_after - blocks_before <= BLOCK_SLACK, (
        f"{blocks_after - blocks_before} more memory blocks after {CALLS} calls")
    # The receiver is free again: an exclusive borrow succeeds.
    v.setup(10, True)


def test_objects_that_die_release_the_type():
    # Each object holds a reference to its heap type from allocation until
    # its deallocator runs; many at once, then none.
    # (Counts are read into locals: an assert statement's rewritten form
    # keeps references of its own while it runs.)
    navcalc = hullvex.NavCalc
    gc.collect()
    before = sys.getrefcount(navcalc)
    vessels = [navcalc(50000, 200, 32, 12) for _ in range(CALLS)]
    alive = sys.getrefcount(navcalc)
    del vessels
    after = sys.getrefcount(navcalc)
    assert (alive - before, after - before) == (CALLS, 0)
