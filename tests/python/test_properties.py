"""Invariants that hold for every input, checked with hypothesis.

- A result is always a float with at most two decimals: round(x * 100) / 100
  is x, bit for bit (rounding halves away from zero, as the model does), for
  every x small enough for a double to hold hundredths.
- A vessel at a finite speed gives a finite result for any angles and wave
  heights, NaN and the infinities included, and any Beaufort number 0..12.
- Results stay within what the soft limit leaves of the largest possible
  wind and wave estimates.
- setup(10, True) brings any vessel back to its construction results,
  whatever was set before.
- A failed call of any kind (binding, conversion, stop, borrow conflict,
  resumed stop) changes no later result.

HULLVEX_PROPERTY_EXAMPLES sets the examples per property (default 200;
CI's property step uses 2,000).
"""

import math
import os
import struct

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import hullvex

EXAMPLES = int(os.environ.get("HULLVEX_PROPERTY_EXAMPLES", "200"))
property_settings = settings(max_examples=EXAMPLES, deadline=None,
                             suppress_health_check=[HealthCheck.function_scoped_fixture])

# Any double at all, for angles and wave heights.
any_double = st.floats(allow_nan=True, allow_infinity=True)
beaufort = st.integers(min_value=0, max_value=12)
weather = st.tuples(any_double, beaufort, any_double, any_double)
# Speeds a ship can be given; the model takes any double, but beyond
# ~1e300 knots the wind estimate itself overflows.
finite_speed = st.floats(min_value=-1e6, max_value=1e6)
any_speed = any_double
laden = st.booleans()

positive = st.floats(min_value=5e-324, allow_infinity=False, allow_nan=False)
dimension = st.floats(min_value=5e-324, allow_infinity=True, allow_nan=False)
# Ordinary hulls as well as the whole double range.
realistic = st.tuples(st.floats(100.0, 500000.0), st.floats(20.0, 400.0),
                      st.floats(5.0, 70.0), st.floats(2.0, 25.0))
particulars = st.one_of(realistic, st.tuples(positive, dimension, dimension, dimension))

WEATHER = ((0.0, 0, 0.0, 0.0), (45.0, 5, 2.5, 45.0), (0.0, 12, 40.0, 0.0),
           (170.0, 3, 1.0, 170.0), (90.0, 7, 4.0, 100.0), (0.0, 1, 0.4, 170.0),
           (200.0, 9, 7.0, 200.0), (float("nan"), 6, float("nan"), float("nan")))

# The soft limit: beyond 2 knots only a tenth of the excess remains.
# Largest wave estimate: h_eff 9, |c_wave| 0.7.
WAVE_MAX = (9 * 0.178 + 81 * 0.102) * 0.7
# |af| = |a + b fr + c fr^2| for fr in 0.05 ... 0.35 is at most
# |a| + |b| 0.35 + |c| 0.35^2, and no row of the coefficient table has a
# larger a, b or c in magnitude than 3.4, -20.9 and -28.
AF_MAX = 3.4 + 20.9 * 0.35 + 28.0 * 0.35 ** 2


def bits(x):
    return struct.pack("<d", x)


def round_half_away(y):
    """The model's rounding: halves away from zero, the sign of a zero kept
    (Python's round() goes to even and loses the sign of -0.0)."""
    a = abs(y)
    r = math.floor(a)
    if a - r >= 0.5:
        r += 1
    return math.copysign(r, y)


# Beyond this magnitude x * 100 is no longer exact enough to recover the
# hundredths of a double (its error reaches half a unit), so "two decimals"
# has no meaning there.
HUNDREDTHS_LIMIT = 1e13


def soft_limit(magnitude):
    return magnitude if magnitude <= 2 else (magnitude - 2) * 0.1 + 2


def result_bound(displacement, speed_kts):
    """The largest |result| the soft limit allows for this vessel and speed:
    c_beta at most 1, bn_eff at most 6.6, k at most 0.7."""
    form = 6.6 ** 6.5 / (displacement ** (2 / 3) * 2.7) + 0.7 * 6.6
    wind = AF_MAX * form / 100 * abs(speed_kts * 1852 / 3600) * 1.943844
    return soft_limit(0.7 * WAVE_MAX + 0.3 * wind) * (1 + 1e-9) + 0.005


def build(p):
    """The vessel, or a rejected example when the particulars make no
    block coefficient (their quotient is not finite)."""
    try:
        return hullvex.NavCalc(*p)
    except BaseException as e:
        if type(e).__base__ is not BaseException:
            raise
        assume(False)


@property_settings
@given(p=particulars, speed=any_speed, is_laden=laden, w=weather)
def test_result_is_a_float_in_hundredths(p, speed, is_laden, w):
    v = build(p)
    v.setup(speed, is_laden)
    x = v.compute(*w)
    assert type(x) is float
    if abs(x) < HUNDREDTHS_LIMIT:
        assert bits(round_half_away(x * 100) / 100) == bits(x)


@property_settings
@given(p=particulars, speed=finite_speed, is_laden=laden, w=weather)
def test_finite_vessel_gives_finite_result_within_the_soft_limit(p, speed, is_laden, w):
    v = build(p)
    v.setup(speed, is_laden)
    x = v.compute(*w)
    assert math.isfinite(x)
    assert abs(x) <= result_bound(p[0], speed)


@property_settings
@given(p=particulars, speed=finite_speed, is_laden=laden,
       wind_beta=any_double, wave_height=any_double, wave_beta=any_double)
def test_without_wind_force_only_the_softened_wave_estimate_remains(
        p, speed, is_laden, wind_beta, wave_height, wave_beta):
    # Beaufort 0 has no wind term at all, so the result is what the soft
    # limit leaves of the wave estimate alone: at most 2.28 knots either way.
    v = build(p)
    v.setup(speed, is_laden)
    assert abs(v.compute(wind_beta, 0, wave_height, wave_beta)) <= 2.28


@property_settings
@given(p=particulars, settings_before=st.lists(st.tuples(any_speed, laden), max_size=4))
def test_setup_10_laden_restores_the_construction_results(p, settings_before):
    v = build(p)
    fresh = [bits(v.compute(*w)) for w in WEATHER]
    for speed, is_laden in settings_before:
        v.setup(speed, is_laden)
    v.setup(10, True)
    assert [bits(v.compute(*w)) for w in WEATHER] == fresh


class Float:
    def __init__(self, value, action):
        self.value = value
        self.action = action

    def __float__(self):
        self.action()
        return self.value


def make_stop():
    hullvex.NavCalc(0, 1, 1, 1)


# Calls that fail, each given the vessel and a state it would set if it got
# that far.  Every one must leave the vessel as it was.
FAILING_CALLS = {
    "setup missing arguments": lambda v, s, l: v.setup(),
    "setup missing laden": lambda v, s, l: v.setup(s),
    "setup too many": lambda v, s, l: v.setup(s, l, s),
    "setup unexpected keyword": lambda v, s, l: v.setup(s, lade=l),
    "setup twice the speed": lambda v, s, l: v.setup(s, l, speed_kts=s),
    "setup speed not a number": lambda v, s, l: v.setup(str(s), l),
    "setup laden an int": lambda v, s, l: v.setup(s, int(l)),
    "setup laden None": lambda v, s, l: v.setup(s, None),
    "setup resumed stop": lambda v, s, l: v.setup(Float(s, make_stop), l),
    "setup nested compute refused": lambda v, s, l: v.setup(
        Float(s, lambda: v.compute(0, 5, 1, 0)), l),
    "compute missing": lambda v, s, l: v.compute(s),
    "compute too many": lambda v, s, l: v.compute(0, 5, 1, 0, s),
    "compute angle not a number": lambda v, s, l: v.compute("x", 5, 1, 0),
    "compute float Beaufort": lambda v, s, l: v.compute(0, 5.0, 1, 0),
    "compute Beaufort beyond 32 bits": lambda v, s, l: v.compute(0, 2 ** 31, 1, 0),
    "compute Beaufort 13": lambda v, s, l: v.compute(0, 13, 1, 0),
    "compute Beaufort -1": lambda v, s, l: v.compute(0, -1, 1, 0),
    "compute Beaufort 13 with a bad angle": lambda v, s, l: v.compute(0, 13, 1, "x"),
    "compute nested setup refused": lambda v, s, l: v.compute(
        0, 5, Float(1.0, lambda: v.setup(s, l)), 0),
    "compute resumed stop": lambda v, s, l: v.compute(0, 5, Float(1.0, make_stop), 0),
    "construction stop elsewhere": lambda v, s, l: hullvex.NavCalc(0, 1, 1, 1),
}

operations = st.lists(
    st.one_of(st.tuples(st.just("setup"), finite_speed, laden),
              st.tuples(st.sampled_from(sorted(FAILING_CALLS)), any_speed, laden)),
    min_size=1, max_size=8)


@pytest.fixture
def quiet(capfd):
    """Stops and resumed stops report on stderr; nothing to look at here."""
    yield
    capfd.readouterr()


@property_settings
@given(p=particulars, ops=operations)
def test_failed_calls_change_no_later_result(quiet, p, ops):
    # A twin receives only the calls that succeed; the two must compute
    # alike after every step.
    v = build(p)
    twin = hullvex.NavCalc(*p)
    for name, speed, is_laden in ops:
        if name == "setup":
            v.setup(speed, is_laden)
            twin.setup(speed, is_laden)
        else:
            with pytest.raises(BaseException) as info:
                FAILING_CALLS[name](v, speed, is_laden)
            assert type(info.value) is not AssertionError
        assert [bits(v.compute(*w)) for w in WEATHER] == [bits(twin.compute(*w)) for w in WEATHER]
