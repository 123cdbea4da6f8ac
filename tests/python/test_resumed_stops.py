"""A stop that went out to Python code and comes back into the module.

When an argument's conversion runs Python code that calls into the module
and lets the stop exception escape, the outer call does not treat it as a
conversion error: it prints the banner and the Python trace to stderr and
ends as a stop with the same message, so the outermost caller still sees
the stop type.  Ordinary exceptions are passed on as any conversion error.
"""

import gc
import re

import pytest

import hullvex
from conftest import bits

POSITIVE = "参数必须大于0"
INVALID_CB = "无效的方形系数"
BEAUFORT = "蒲福风级必须在 0~12"
BANNER = "hullvex: resuming a native stop that came back from Python code"
TRACE_HEADER = "Python stack trace below:"
STOP_REPORT = re.compile(r"hullvex: thread \d+ stopped at \S+:\d+ in .+: (.*)")


class Converts:
    """Runs action from every conversion the module may ask for."""

    def __init__(self, action):
        self.action = action
        self.raised = []

    def _run(self):
        try:
            self.action()
        except BaseException as e:
            self.raised.append(e)
            raise
        return 1

    def __float__(self):
        return float(self._run())

    def __index__(self):
        return self._run()


def build_bad_vessel():
    hullvex.NavCalc(0, 1, 1, 1)


def numpy_like_bool(action):
    def __bool__(self):
        action()
        return True
    return type("bool_", (), {"__module__": "numpy", "__bool__": __bool__})()


@pytest.fixture
def at_rest():
    def check(v):
        assert v.setup(10, True) is None
        assert bits(v.compute(45, 5, 2.5, 45)) == bits(-0.87)
    return check


def stderr_after_banner(err):
    """The lines from the banner on; fails if the banner is missing."""
    lines = err.splitlines()
    assert BANNER in lines, err
    return lines[lines.index(BANNER):]


CALLS = [
    ("setup-speed_kts", lambda v, arg: v.setup(arg, True)),
    ("compute-wind_beta", lambda v, arg: v.compute(arg, 5, 2.5, 45)),
    ("compute-wind_scale", lambda v, arg: v.compute(45, arg, 2.5, 45)),
    ("compute-wave_height", lambda v, arg: v.compute(45, 5, arg, 45)),
    ("compute-wave_beta", lambda v, arg: v.compute(45, 5, 2.5, arg)),
    ("constructor", lambda v, arg: hullvex.NavCalc(50000, arg, 32, 12)),
]


@pytest.mark.parametrize("call", [c[1] for c in CALLS],
                         ids=[c[0] for c in CALLS])
def test_stop_from_a_conversion_resumes_as_a_stop(vessel, stop_type, capfd,
                                                  at_rest, call):
    arg = Converts(build_bad_vessel)
    capfd.readouterr()
    with pytest.raises(stop_type) as info:
        call(vessel, arg)
    err = capfd.readouterr().err

    outer = info.value
    assert type(outer) is stop_type
    # Exactly the inner message: a resumed stop is not an argument error,
    # so no "argument '...': " prefix.
    assert outer.args == (POSITIVE,)
    assert str(outer) == POSITIVE
    # A new exception of the stop type, not the one that came back.
    assert len(arg.raised) == 1
    assert outer is not arg.raised[0]

    lines = err.splitlines()
    reports = [i for i, l in enumerate(lines) if STOP_REPORT.fullmatch(l)]
    banner = lines.index(BANNER)
    # The inner stop was reported before it was raised, so before the banner;
    # resuming it writes no second report.
    assert len(reports) == 1 and reports[0] < banner
    assert STOP_REPORT.fullmatch(lines[reports[0]]).group(1) == POSITIVE
    # Then the header line and the trace of the exception that came back.
    assert lines[banner + 1] == TRACE_HEADER
    trace = lines[banner + 2:]
    assert trace[0] == "Traceback (most recent call last):"
    assert any("build_bad_vessel" in l for l in trace)
    assert any("_run" in l for l in trace)
    assert "hullvex.NativeStop: " + POSITIVE in trace
    at_rest(vessel)


def test_resumed_stops_leave_no_exception_behind(vessel, stop_type, capfd,
                                                 at_rest):
    def live_stops():
        gc.collect()
        return sum(1 for o in gc.get_objects() if type(o) is stop_type)

    def once():
        try:
            vessel.compute(45, 5, Converts(build_bad_vessel), 45)
        except stop_type:
            pass

    once()
    before = live_stops()
    for _ in range(50):
        once()
    # Neither the stop that came back nor the new one is kept anywhere.
    assert live_stops() == before
    at_rest(vessel)


def test_stop_from_numpy_like_bool_resumes_as_a_stop(vessel, stop_type,
                                                     capfd, at_rest):
    capfd.readouterr()
    with pytest.raises(stop_type) as info:
        vessel.setup(10, numpy_like_bool(build_bad_vessel))
    assert str(info.value) == POSITIVE
    tail = stderr_after_banner(capfd.readouterr().err)
    assert tail[1] == TRACE_HEADER
    at_rest(vessel)


@pytest.mark.parametrize("inner, message", [
    (lambda: hullvex.NavCalc(0, 1, 1, 1), POSITIVE),
    (lambda: hullvex.NavCalc(1, float("nan"), 1, 1), INVALID_CB),
    (lambda: hullvex.NavCalc(50000, 200, 32, 12).compute(0, 13, 1, 0),
     BEAUFORT),
], ids=["positive", "block-coefficient", "beaufort"])
def test_resumed_stop_keeps_the_inner_message(vessel, stop_type, capfd,
                                              at_rest, inner, message):
    with pytest.raises(stop_type) as info:
        vessel.compute(45, 5, Converts(inner), 45)
    assert info.value.args == (message,)
    tail = stderr_after_banner(capfd.readouterr().err)
    assert "hullvex.NativeStop: " + message in tail
    at_rest(vessel)


def test_stop_resumed_twice_reaches_the_outermost_caller(vessel, stop_type,
                                                         capfd, at_rest):
    other = hullvex.NavCalc(50000, 200, 32, 12)
    # innermost stop -> resumed in other.compute -> resumed in vessel.setup
    middle = lambda: other.compute(45, 5, Converts(build_bad_vessel), 45)
    with pytest.raises(stop_type) as info:
        vessel.setup(Converts(middle), True)
    assert str(info.value) == POSITIVE
    err = capfd.readouterr().err
    assert err.splitlines().count(BANNER) == 2
    at_rest(vessel)
    at_rest(other)


def test_stop_raised_by_python_code_is_resumed_too(vessel, stop_type, capfd,
                                                   at_rest):
    def raise_own():
        raise stop_type("made in Python")

    with pytest.raises(stop_type) as info:
        vessel.compute(45, 5, Converts(raise_own), 45)
    assert info.value.args == ("made in Python",)
    tail = stderr_after_banner(capfd.readouterr().err)
    assert tail[1] == TRACE_HEADER
    assert any("raise_own" in l for l in tail)
    at_rest(vessel)


class BadStr:
    def __str__(self):
        raise ValueError("no text")


def test_stop_whose_text_fails_still_resumes_as_a_stop(vessel, stop_type,
                                                       capfd, at_rest):
    def raise_unprintable():
        raise stop_type(BadStr())

    with pytest.raises(stop_type) as info:
        vessel.compute(45, 5, Converts(raise_unprintable), 45)
    # The fixed message of a stop whose text cannot be had; its wording is
    # the module's own, but it is a plain one-argument stop and the error
    # of str() is gone.
    assert len(info.value.args) == 1
    assert isinstance(info.value.args[0], str) and info.value.args[0]
    assert info.value.__context__ is None
    assert BANNER in capfd.readouterr().err.splitlines()
    at_rest(vessel)


def test_subclass_of_the_stop_type_is_not_resumed(vessel, stop_type, capfd,
                                                  at_rest):
    # The resume rule compares types by identity: a subclass is an ordinary
    # exception and is handed on unchanged.
    class Derived(stop_type):
        pass

    raised = Derived("derived")

    def raise_derived():
        raise raised

    capfd.readouterr()
    with pytest.raises(Derived) as info:
        vessel.compute(45, 5, Converts(raise_derived), 45)
    assert info.value is raised
    assert BANNER not in capfd.readouterr().err
    at_rest(vessel)


class TypeErrorChild(TypeError):
    pass


@pytest.mark.parametrize("exc", [
    TypeErrorChild("child of TypeError"),
    ValueError("bad value"),
    KeyboardInterrupt(),
    SystemExit(3),
], ids=["TypeError-subclass", "ValueError", "KeyboardInterrupt",
        "SystemExit"])
@pytest.mark.parametrize("call", [
    lambda v, arg: v.setup(arg, True),
    lambda v, arg: v.compute(45, 5, arg, 45),
    lambda v, arg: v.compute(45, arg, 2.5, 45),
], ids=["setup-speed_kts", "compute-wave_height", "compute-wind_scale"])
def test_ordinary_exceptions_are_not_resumed(vessel, capfd, at_rest, exc,
                                             call):
    def raise_it():
        raise exc

    capfd.readouterr()
    with pytest.raises(type(exc)) as info:
        call(vessel, Converts(raise_it))
    assert info.value is exc
    assert info.value.args == exc.args
    assert capfd.readouterr().err == ""
    at_rest(vessel)


def test_plain_type_error_is_wrapped_not_resumed(vessel, capfd, at_rest):
    def raise_it():
        raise TypeError("plain")

    capfd.readouterr()
    with pytest.raises(TypeError) as info:
        vessel.compute(45, 5, Converts(raise_it), 45)
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'wave_height': plain"
    assert capfd.readouterr().err == ""
    at_rest(vessel)
