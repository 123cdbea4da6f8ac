"""The receiver check and the borrow flag, seen from Python.

compute holds a shared borrow and setup an exclusive one from before the
first argument is converted until the call returns.  The only way to meet a
held borrow from Python is re-entry: an argument's __float__, __index__ or
__bool__ calling back into the same object while the outer call converts
it.  The flag itself is not visible, so "back at rest" is shown by setup
(which needs the flag at 0) succeeding afterwards.
"""

import sys
import threading

import pytest

import hullvex
from conftest import bits

ALREADY_BORROWED = "Already borrowed"
ALREADY_MUTABLY_BORROWED = "Already mutably borrowed"


class OnFloat:
    """Runs action while being converted to a float."""

    def __init__(self, action, value=2.5):
        self.action = action
        self.value = value

    def __float__(self):
        self.action()
        return self.value


class Floaty:
    """A plain float conversion, to count references to."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class OnIndex:
    """Runs action while being converted to an integer."""

    def __init__(self, action, value=5):
        self.action = action
        self.value = value

    def __index__(self):
        self.action()
        return self.value


def numpy_like_bool(action, value=True):
    """A laden argument that passes the numpy-boolean check and runs action
    from its truth-value slot."""
    def __bool__(self):
        action()
        return value
    return type("bool_", (), {"__module__": "numpy", "__bool__": __bool__})()


class Recorder:
    """Calls fn, remembering its result or the exception it let out."""

    def __init__(self, fn):
        self.fn = fn
        self.results = []
        self.errors = []

    def __call__(self):
        try:
            self.results.append(self.fn())
        except BaseException as e:
            self.errors.append(e)
            raise


class Swallow(Recorder):
    """Like Recorder, but the outer call carries on after a refusal."""

    def __call__(self):
        try:
            super().__call__()
        except RuntimeError:
            pass


@pytest.fixture
def assert_at_rest():
    """Checks that an object's borrow flag is back at 0 and its record is
    the construction state."""
    fresh = hullvex.NavCalc(50000, 200, 32, 12)
    probes = [(45, 5, 2.5, 45), (0, 6, 2, 0), (170, 3, 1, 170)]
    want = [bits(fresh.compute(*p)) for p in probes]

    def check(v):
        assert [bits(v.compute(*p)) for p in probes] == want
        assert v.setup(10, True) is None
        assert [bits(v.compute(*p)) for p in probes] == want
    return check


def compute_with(v, position, hook):
    """v.compute(45, 5, 2.5, 45) with the argument at position replaced by
    hook (which converts to the same value)."""
    args = [45.0, 5, 2.5, 45.0]
    if position == 1:
        args[1] = OnIndex(hook, 5)
    else:
        args[position] = OnFloat(hook, args[position])
    return v.compute(*args)


POSITIONS = pytest.mark.parametrize(
    "position", [0, 1, 2, 3],
    ids=["wind_beta", "wind_scale", "wave_height", "wave_beta"])


# ---------------------------------------------------------------------------
# Shared borrows stack
# ---------------------------------------------------------------------------

@POSITIONS
def test_compute_inside_compute_succeeds(vessel, position, assert_at_rest):
    inner = Recorder(lambda: vessel.compute(0, 6, 2, 0))
    got = compute_with(vessel, position, inner)
    assert bits(got) == bits(-0.87)
    assert inner.results == [-2.03] and inner.errors == []
    assert_at_rest(vessel)


def test_compute_three_deep(vessel, assert_at_rest):
    innermost = Recorder(lambda: vessel.compute(0, 12, 40, 0))
    middle = Recorder(
        lambda: vessel.compute(0, 6, OnFloat(innermost, 2.0), 0))
    assert bits(vessel.compute(45, 5, OnFloat(middle, 2.5), 45)) == bits(-0.87)
    assert middle.results == [-2.03]
    assert innermost.results == [-2.65]
    assert_at_rest(vessel)


def test_inner_compute_release_keeps_outer_borrow(vessel, assert_at_rest):
    # After a nested compute has released its own borrow, the outer compute
    # still holds one: a setup in a later argument must still be refused.
    nested = Recorder(lambda: vessel.compute(0, 6, 2, 0))
    refused = Recorder(lambda: vessel.setup(25, False))
    with pytest.raises(RuntimeError) as info:
        vessel.compute(45, 5, OnFloat(nested, 2.5), OnFloat(refused, 45.0))
    assert nested.results == [-2.03]
    assert str(info.value) == ALREADY_BORROWED
    assert_at_rest(vessel)


# ---------------------------------------------------------------------------
# Exclusive borrows are refused while anything is borrowed
# ---------------------------------------------------------------------------

@POSITIONS
def test_setup_inside_compute_is_refused(vessel, position, assert_at_rest):
    inner = Recorder(lambda: vessel.setup(12, True))
    with pytest.raises(RuntimeError) as info:
        compute_with(vessel, position, inner)
    # Not a TypeError, so it comes out of the conversion unchanged: the very
    # object the inner call raised, without an argument name.
    assert info.value is inner.errors[0]
    assert type(info.value) is RuntimeError
    assert str(info.value) == ALREADY_BORROWED
    assert_at_rest(vessel)


@pytest.mark.parametrize("make_arg", [
    lambda hook: OnFloat(hook, 14.0),
    lambda hook: numpy_like_bool(hook),
], ids=["speed_kts", "laden"])
@pytest.mark.parametrize("inner_call, message", [
    (lambda v: v.compute(45, 5, 2.5, 45), ALREADY_MUTABLY_BORROWED),
    (lambda v: v.setup(12, True), ALREADY_BORROWED),
], ids=["compute", "setup"])
def test_any_call_inside_setup_is_refused(vessel, make_arg, inner_call,
                                          message, assert_at_rest):
    inner = Recorder(lambda: inner_call(vessel))
    arg = make_arg(inner)
    with pytest.raises(RuntimeError) as info:
        if isinstance(arg, OnFloat):
            vessel.setup(arg, False)
        else:
            vessel.setup(14, arg)
    assert info.value is inner.errors[0]
    assert type(info.value) is RuntimeError
    assert str(info.value) == message
    assert_at_rest(vessel)


def test_refused_inner_setup_changes_nothing(vessel, assert_at_rest):
    inner = Swallow(lambda: vessel.setup(25, False))
    assert bits(compute_with(vessel, 2, inner)) == bits(-0.87)
    assert len(inner.errors) == 1
    assert str(inner.errors[0]) == ALREADY_BORROWED
    assert_at_rest(vessel)


def test_swallowed_refusal_inside_setup_lets_setup_finish(vessel):
    inner = Swallow(lambda: vessel.compute(45, 5, 2.5, 45))
    assert vessel.setup(OnFloat(inner, 14.0), False) is None
    assert str(inner.errors[0]) == ALREADY_MUTABLY_BORROWED
    other = hullvex.NavCalc(50000, 200, 32, 12)
    other.setup(14, False)
    assert bits(vessel.compute(0, 6, 2, 0)) == bits(other.compute(0, 6, 2, 0))


def test_refused_borrows_leave_the_flag_as_it_was(vessel, assert_at_rest):
    # A refusal must not touch the flag: a second attempt in the same outer
    # call is refused the same way, and the outer call's release still
    # brings the flag back to rest.
    first = Swallow(lambda: vessel.setup(25, False))
    second = Swallow(lambda: vessel.setup(25, False))
    vessel.compute(OnFloat(first, 45.0), 5, OnFloat(second, 2.5), 45)
    assert [str(e) for e in first.errors + second.errors] == \
        [ALREADY_BORROWED] * 2

    first = Swallow(lambda: vessel.compute(0, 6, 2, 0))
    second = Swallow(lambda: vessel.compute(0, 6, 2, 0))
    vessel.setup(OnFloat(first, 10.0), numpy_like_bool(second))
    assert [str(e) for e in first.errors + second.errors] == \
        [ALREADY_MUTABLY_BORROWED] * 2
    assert_at_rest(vessel)


@pytest.mark.parametrize("inner_call, error, message", [
    # the borrow comes before any conversion ...
    (lambda v: v.compute("bad", 1, 1, 0), RuntimeError,
     ALREADY_MUTABLY_BORROWED),
    (lambda v: v.setup("bad", 1), RuntimeError, ALREADY_BORROWED),
    # ... and after binding
    (lambda v: v.compute(0, 1, 1), TypeError,
     "NavCalc.compute() missing 1 required positional argument: "
     "'wave_beta'"),
    (lambda v: v.setup(), TypeError,
     "NavCalc.setup() missing 2 required positional arguments: "
     "'speed_kts' and 'laden'"),
], ids=["compute-bad-arg", "setup-bad-args", "compute-missing",
        "setup-missing"])
def test_borrow_is_checked_between_binding_and_conversion(
        vessel, inner_call, error, message, assert_at_rest):
    inner = Swallow(lambda: inner_call(vessel))
    try:
        vessel.setup(OnFloat(inner, 10.0), True)
    except TypeError:
        pass
    assert len(inner.errors) == 1
    assert type(inner.errors[0]) is error
    assert str(inner.errors[0]) == message
    assert_at_rest(vessel)


def test_borrows_belong_to_one_object(vessel, assert_at_rest):
    other = hullvex.NavCalc(60000, 200, 32, 12)

    def use_other():
        other.setup(14, False)
        return other.compute(0, 6, 2, 0)

    inner = Recorder(use_other)
    assert vessel.setup(OnFloat(inner, 10.0), True) is None
    assert inner.errors == [] and len(inner.results) == 1
    assert_at_rest(vessel)


# ---------------------------------------------------------------------------
# Another thread meets the borrow at once instead of waiting
# ---------------------------------------------------------------------------

def run_in_thread(fn):
    out = {}

    def body():
        try:
            out["result"] = fn()
        except BaseException as e:
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    # A waiting borrow would block the thread forever; the bound only keeps
    # a broken module from hanging the whole run.
    t.join(60)
    assert not t.is_alive(), "the other thread is blocked on the borrow"
    return out


def test_other_thread_is_refused_setup_while_compute_runs(vessel,
                                                           assert_at_rest):
    seen = []
    hook = lambda: seen.append(run_in_thread(lambda: vessel.setup(25, True)))
    assert bits(compute_with(vessel, 2, hook)) == bits(-0.87)
    assert type(seen[0]["error"]) is RuntimeError
    assert str(seen[0]["error"]) == ALREADY_BORROWED
    assert_at_rest(vessel)


def test_other_thread_may_compute_while_compute_runs(vessel, assert_at_rest):
    seen = []
    hook = lambda: seen.append(
        run_in_thread(lambda: vessel.compute(0, 6, 2, 0)))
    assert bits(compute_with(vessel, 2, hook)) == bits(-0.87)
    assert seen[0] == {"result": -2.03}
    assert_at_rest(vessel)


def test_other_thread_is_refused_compute_while_setup_runs(vessel,
                                                           assert_at_rest):
    seen = []
    hook = lambda: seen.append(
        run_in_thread(lambda: vessel.compute(0, 6, 2, 0)))
    assert vessel.setup(OnFloat(hook, 10.0), True) is None
    assert type(seen[0]["error"]) is RuntimeError
    assert str(seen[0]["error"]) == ALREADY_MUTABLY_BORROWED
    assert_at_rest(vessel)


# ---------------------------------------------------------------------------
# The flag is back at rest after every kind of failure
# ---------------------------------------------------------------------------

class Boom(Exception):
    pass


def _boom():
    raise Boom()


@pytest.mark.parametrize("failing_call", [
    lambda v: v.compute(0, 13, 1, 0),
    lambda v: v.compute(0, 1, 1, "x"),
    lambda v: v.compute(0, 2**31, 1, 0),
    lambda v: v.compute(0, 1, OnFloat(_boom), 0),
    lambda v: v.compute(0, OnIndex(_boom), 1, 0),
    lambda v: v.setup(OnFloat(_boom), True),
    lambda v: v.setup(10, numpy_like_bool(_boom)),
    lambda v: v.setup(10, 1),
    lambda v: v.setup(10, "x", 3),
], ids=["beaufort-stop", "wave_beta-type", "wind_scale-overflow",
        "float-raises", "index-raises", "speed-raises", "bool-raises",
        "laden-int", "too-many"])
def test_flag_at_rest_after_failure(vessel, failing_call, assert_at_rest):
    for _ in range(3):
        with pytest.raises(BaseException):
            failing_call(vessel)
        assert_at_rest(vessel)


# ---------------------------------------------------------------------------
# A borrow holds a reference to its object and gives it back
# ---------------------------------------------------------------------------

def _nested(v):
    return v.compute(45, 5, OnFloat(lambda: v.compute(0, 6, 2, 0)), 45)


def _refused(v):
    return v.compute(45, 5, OnFloat(lambda: v.setup(1, True)), 45)


@pytest.mark.parametrize("call", [
    lambda v, a: v.compute(a, 5, a, a),
    lambda v, a: v.setup(a, True),
    lambda v, a: _nested(v),
    lambda v, a: _refused(v),
    lambda v, a: v.compute(a, 13, a, a),
    lambda v, a: v.compute(a, 5, a, "x"),
    lambda v, a: v.setup(a, 1),
], ids=["compute", "setup", "nested", "refused", "stop", "type-error",
        "laden-refused"])
def test_calls_leave_reference_counts_as_they_were(vessel, call):
    arg = Floaty(45.0)
    for _ in range(3):
        try:
            call(vessel, arg)
        except BaseException:
            pass
    v_before, a_before = sys.getrefcount(vessel), sys.getrefcount(arg)
    for _ in range(200):
        try:
            call(vessel, arg)
        except BaseException:
            pass
    assert sys.getrefcount(vessel) == v_before
    assert sys.getrefcount(arg) == a_before


# ---------------------------------------------------------------------------
# Receiver
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("call, method", [
    (lambda: hullvex.NavCalc.compute(5, 0, 1, 2, 3), "compute"),
    (lambda: hullvex.NavCalc.compute(None, 0, 1, 2, 3), "compute"),
    (lambda: hullvex.NavCalc.compute(2.5, "x"), "compute"),
    (lambda: hullvex.NavCalc.setup(5, 10, True), "setup"),
    (lambda: hullvex.NavCalc.setup("v", 10, True), "setup"),
    (lambda: hullvex.NavCalc.setup(hullvex.NavCalc, 10, True), "setup"),
], ids=["compute-int", "compute-None", "compute-bad-args", "setup-int",
        "setup-str", "setup-type"])
def test_wrong_receiver_is_refused_by_the_descriptor(call, method):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert method in str(info.value)
    assert "NavCalc" in str(info.value)


def test_descriptor_with_a_navcalc_receiver_works(vessel, assert_at_rest):
    assert bits(hullvex.NavCalc.compute(vessel, 45, 5, 2.5, 45)) == \
        bits(-0.87)
    assert hullvex.NavCalc.setup(vessel, 14, False) is None
    assert hullvex.NavCalc.setup(vessel, 10, True) is None
    assert_at_rest(vessel)
