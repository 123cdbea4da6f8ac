"""NavCalc.compute as Python sees it: results to the last bit, conversions of
its four arguments and the order in which their failures are reported.

The module's results are checked against the worked examples and against an
independent pure-Python model (``ref_compute``) on a grid and on random
inputs.  Python floats are IEEE doubles and every step below is a single
rounded operation, so the model reproduces the native arithmetic exactly as
long as the grouping is kept.
"""

import math
import operator
import random
import re

import pytest

import hullvex
from conftest import bits

BEAUFORT_MESSAGE = "蒲福风级必须在 0~12"
NAN = float("nan")
INF = float("inf")

# The worked-example vessel as construction leaves it.
DEFAULT_DISPLACEMENT = 50000.0
DEFAULT_SPEED_MS = 5.144444444444445
DEFAULT_AF = 2.0147104


# ---------------------------------------------------------------------------
# Independent model
# ---------------------------------------------------------------------------

def c_round(x):
    """C's round(): nearest integer, halves away from zero, sign of a zero
    result kept, NaN and infinities unchanged.

    Python's round() rounds halves to even and returns +0.0 for -0.4, so it
    cannot be used.  x - floor(x) is exact for every double, which makes the
    comparison with 0.5 exact as well.
    """
    if math.isnan(x) or math.isinf(x):
        return x
    if x >= 0.0:
        f = float(math.floor(x))
        return f + 1.0 if x - f >= 0.5 else f
    c = float(math.ceil(x))
    r = c - 1.0 if c - x >= 0.5 else c
    return math.copysign(r, x)


def round_to(x, scale):
    return c_round(x * scale) / scale


def ref_intermediates(displacement, speed_ms, af, laden,
                      wind_beta, bn, wave_height, wave_beta):
    """Every named quantity of one compute (dv_mix before the soft limit),
    or None for a Beaufort stop."""
    if bn < 0 or bn > 12:
        return None
    b = float(bn)

    if wind_beta <= 30:
        c = 2.0
    elif wind_beta <= 60:
        d = b - 4.0
        c = 1.7 - (d * d) * 0.03
    elif wind_beta <= 150:
        d = b - 6.0
        c = 0.9 - (d * d) * 0.06
    else:
        d = b - 8.0
        c = 0.4 - (d * d) * 0.03
    if c < 0:
        c = 0.0
    c_beta = round_to(c * 0.5, 100000.0)

    bn_eff = b if bn <= 6 else b - float(bn - 6) * 0.9
    p = math.pow(bn_eff, 6.5)
    q = math.pow(displacement, 2.0 / 3.0) * 2.7
    k = 0.5 if laden else 0.7
    c_form = p / q + k * bn_eff
    dv_wind = ((((c_beta * af) * c_form) / 100.0) * speed_ms) * -1.943844

    h = 0.7 * wave_height if wave_height < 3 else wave_height
    h = h if h > 0.2 else 0.2
    if h > 6:
        h = h - (h - 6.0) * 0.9
    h = h if h < 9 else 9.0
    h_eff = h

    low = h_eff < 3
    if wave_beta <= 30:
        c_wave = -0.7
    elif wave_beta <= 60:
        c_wave = -0.6
    elif wave_beta <= 90:
        c_wave = -0.4
    elif wave_beta <= 120:
        c_wave = 0.4 if low else -0.3
    elif wave_beta <= 150:
        c_wave = 0.6 if low else -0.5
    elif wave_beta <= 180:
        c_wave = 0.7 if low else -0.6
    else:
        c_wave = -0.7
    dv_wave = round_to(((h_eff * 0.178) + ((h_eff * h_eff) * 0.102)) * c_wave,
                       10000.0)

    dv_mix = (dv_wave * 0.7) + (dv_wind * 0.3)
    soft = dv_mix
    if abs(soft) > 2:
        s = 1.0 if soft > 0 else -1.0
        soft = s * (((abs(soft) - 2.0) * 0.1) + 2.0)
    result = round_to(soft, 100.0)
    return dict(c_beta=c_beta, bn_eff=bn_eff, dv_wind=dv_wind, h_eff=h_eff,
                c_wave=c_wave, dv_wave=dv_wave, dv_mix=dv_mix, result=result)


def ref_compute(record, wind_beta, bn, wave_height, wave_beta):
    """record is (displacement, speed_ms, af, laden)."""
    out = ref_intermediates(*record, wind_beta, bn, wave_height, wave_beta)
    return None if out is None else out["result"]


DEFAULT_LADEN = (DEFAULT_DISPLACEMENT, DEFAULT_SPEED_MS, DEFAULT_AF, True)
DEFAULT_BALLAST = (DEFAULT_DISPLACEMENT, DEFAULT_SPEED_MS, DEFAULT_AF, False)

# Values that sit on or next to every border of the two direction tables and
# the height rules, plus the non-finite ones.
WIND_BETAS = [-10.0, 0.0, 29.999999999999996, 30.0, 30.000000000000004, 45.0,
              60.0, 60.00000000000001, 90.0, 120.0, 150.0, 150.00000000000003,
              170.0, 180.0, 200.0, NAN, INF, -INF]
WAVE_HEIGHTS = [-5.0, 0.0, 0.2, 0.28, 0.4, 1.0, 2.0, 2.5, 2.9,
                2.9999999999999996, 3.0, 4.0, 5.5, 6.0, 6.000000000000001,
                7.0, 10.0, 20.0, 36.0, 40.0, 1e308, INF, -INF, NAN]
WAVE_BETAS = [-10.0, 0.0, 30.0, 45.0, 60.0, 90.0, 100.0, 120.0, 135.0, 150.0,
              170.0, 180.0, 180.00000000000003, 200.0, NAN, -INF]


def random_inputs(rng, count):
    """Random argument tuples: mostly ordinary weather, with a share of
    border and non-finite values drawn from the lists above."""
    def angle():
        r = rng.random()
        if r < 0.25:
            return rng.choice(WIND_BETAS + WAVE_BETAS)
        if r < 0.3:
            return rng.uniform(-1e6, 1e6)
        return rng.uniform(-30.0, 220.0)

    def height():
        r = rng.random()
        if r < 0.2:
            return rng.choice(WAVE_HEIGHTS)
        if r < 0.25:
            return rng.uniform(-1e3, 1e6)
        return rng.uniform(-1.0, 45.0)

    return [(angle(), rng.randrange(13), height(), angle())
            for _ in range(count)]


# ---------------------------------------------------------------------------
# Worked examples
# ---------------------------------------------------------------------------

# wind_beta, wind_scale, wave_height, wave_beta, laden,
# c_beta, bn_eff, dv_wind (6 decimals), h_eff, c_wave, dv_wave,
# dv_mix (6 decimals), result
WORKED = [
    (0, 0, 0, 0, True, 1, 0, 0, 0.2, -0.7, -0.0278, -0.019460, -0.02),
    (0, 6, 2, 0, True, 1, 6, -6.887676, 1.4, -0.7, -0.3144, -2.286383, -2.03),
    (0, 6, 2, 0, False, 1, 6, -7.129441, 1.4, -0.7, -0.3144, -2.358912, -2.04),
    (0, 12, 2, 0, True, 1, 6.6, -12.339337, 1.4, -0.7, -0.3144, -3.921881,
     -2.19),
    (45, 5, 2.5, 45, True, 0.835, 5, -2.024531, 1.75, -0.6, -0.3743,
     -0.869369, -0.87),
    (90, 7, 4, 100, True, 0.42, 6.1, -3.196379, 4, -0.3, -0.7032, -1.451154,
     -1.45),
    (120, 8, 5, 135, True, 0.33, 6.2, -2.772136, 5, -0.5, -1.72, -2.035641,
     -2.0),
    (170, 3, 1, 170, True, 0, 3, 0, 0.7, 0.7, 0.1222, 0.085540, 0.09),
    (180, 12, 10, 180, True, 0, 6.6, 0, 6.4, -0.6, -3.1903, -2.233210, -2.02),
    (0, 12, 40, 0, True, 1, 6.6, -12.339337, 9, -0.7, -6.9048, -8.535161,
     -2.65),
    (30, 12, 3, 120, True, 1, 6.6, -12.339337, 3, -0.3, -0.4356, -4.006721,
     -2.2),
    (30.000000000000004, 4, 2.9, 150, True, 0.85, 4, -0.725335, 2.03, 0.6,
     0.469, 0.110699, 0.11),
    (200, 9, 7, 200, True, 0.185, 6.3, -1.713608, 6.1, -0.7, -3.4169,
     -2.905912, -2.09),
    (100, 10, 6, 60, False, 0, 6.4, 0, 6, -0.6, -2.844, -1.990800, -1.99),
    (NAN, 6, NAN, NAN, True, 0.14, 6, -0.964275, 0.2, -0.7, -0.0278,
     -0.308742, -0.31),
    (-10, 10, INF, -10, True, 1, 6.4, -10.202815, 9, -0.7, -6.9048,
     -7.894204, -2.59),
    (0, 1, 0.4, 170, True, 1, 1, -0.100790, 0.27999999999999997, 0.7, 0.0405,
     -0.001887, -0.0),
]


def worked_id(row):
    load = "laden" if row[4] else "ballast"
    return f"{row[0]}-{row[1]}-{row[2]}-{row[3]}-{load}"


@pytest.mark.parametrize("row", WORKED, ids=[worked_id(r) for r in WORKED])
def test_worked_example_result_is_exact(vessel, row):
    wind_beta, bn, height, wave_beta, laden = row[:5]
    if not laden:
        vessel.setup(10, False)
    got = vessel.compute(wind_beta, bn, height, wave_beta)
    assert type(got) is float
    assert bits(got) == bits(float(row[-1]))


def test_slightly_negative_mix_gives_negative_zero(vessel):
    got = vessel.compute(0, 1, 0.4, 170)
    assert got == 0.0 and math.copysign(1.0, got) == -1.0


@pytest.mark.parametrize("row", WORKED, ids=[worked_id(r) for r in WORKED])
def test_reference_model_reproduces_worked_example(row):
    # The comparisons below are only as good as the reference; pin it to
    # every published intermediate first.
    wind_beta, bn, height, wave_beta, laden = row[:5]
    c_beta, bn_eff, dv_wind, h_eff, c_wave, dv_wave, dv_mix, result = row[5:]
    record = DEFAULT_LADEN if laden else DEFAULT_BALLAST
    out = ref_intermediates(*record, float(wind_beta), bn, float(height),
                            float(wave_beta))
    for name, want in [("c_beta", c_beta), ("bn_eff", bn_eff),
                       ("h_eff", h_eff), ("c_wave", c_wave),
                       ("dv_wave", dv_wave), ("result", result)]:
        assert bits(out[name]) == bits(float(want)), name
    assert abs(out["dv_wind"] - dv_wind) <= 5e-7
    assert abs(out["dv_mix"] - dv_mix) <= 5e-7


# ---------------------------------------------------------------------------
# Against the reference model
# ---------------------------------------------------------------------------

def test_matches_reference_on_border_grid(vessel):
    mismatches = []
    for wind_beta in WIND_BETAS:
        for bn in range(13):
            for height in WAVE_HEIGHTS:
                for wave_beta in WAVE_BETAS:
                    want = ref_compute(DEFAULT_LADEN, wind_beta, bn, height,
                                       wave_beta)
                    got = vessel.compute(wind_beta, bn, height, wave_beta)
                    if bits(got) != bits(want):
                        mismatches.append(
                            ((wind_beta, bn, height, wave_beta), got, want))
    assert mismatches[:10] == []


@pytest.mark.parametrize("laden", [True, False], ids=["laden", "ballast"])
def test_matches_reference_on_random_inputs(vessel, laden):
    vessel.setup(10, laden)
    record = DEFAULT_LADEN if laden else DEFAULT_BALLAST
    rng = random.Random(20240611 + laden)
    mismatches = []
    for args in random_inputs(rng, 20000):
        want = ref_compute(record, *args)
        got = vessel.compute(*args)
        if bits(got) != bits(want):
            mismatches.append((args, got, want))
    assert mismatches[:10] == []


def test_results_are_finite_for_any_float_input(vessel):
    rng = random.Random(7)
    specials = [NAN, INF, -INF, 0.0, -0.0, 1e308, -1e308, 5e-324]
    for _ in range(5000):
        args = (rng.choice(specials), rng.randrange(13),
                rng.choice(specials), rng.choice(specials))
        assert math.isfinite(vessel.compute(*args)), args


# ---------------------------------------------------------------------------
# wind_scale: 32-bit integer conversion and the Beaufort check
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("bn", [13, -1, 2147483647, -2147483648, 100])
def test_beaufort_outside_0_to_12_stops(vessel, stop_type, bn):
    with pytest.raises(stop_type) as info:
        vessel.compute(0, bn, 1, 0)
    assert type(info.value) is stop_type
    assert info.value.args == (BEAUFORT_MESSAGE,)
    assert str(info.value) == BEAUFORT_MESSAGE


def test_beaufort_stop_reports_one_line_on_stderr(vessel, stop_type, capfd):
    capfd.readouterr()
    with pytest.raises(stop_type):
        vessel.compute(0, 13, 1, 0)
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 1
    assert re.fullmatch(
        r"hullvex: thread \d+ stopped at \S+:\d+ in .+: "
        + re.escape(BEAUFORT_MESSAGE), lines[0]), lines


@pytest.mark.parametrize("bn", [2147483648, -2147483649, 2**40])
def test_wind_scale_outside_32_bits_is_overflow(vessel, capfd, bn):
    capfd.readouterr()
    with pytest.raises(OverflowError) as info:
        vessel.compute(0, bn, 1, 0)
    assert type(info.value) is OverflowError
    assert str(info.value) == "out of range integral type conversion attempted"
    # A binding error is not a stop: nothing is written to stderr.
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("bn", [2**63, -(2**63) - 1, 10**30])
def test_wind_scale_outside_64_bits_is_interpreters_overflow(vessel, bn):
    with pytest.raises(OverflowError) as info:
        vessel.compute(0, bn, 1, 0)
    message = str(info.value)
    assert message != "out of range integral type conversion attempted"
    assert not message.startswith("argument ")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("given, same_as", [
    (True, 1),
    (False, 0),
    (Index(5), 5),
    (Index(12), 12),
], ids=["True", "False", "__index__5", "__index__12"])
def test_wind_scale_accepts_integer_like_values(vessel, given, same_as):
    assert bits(vessel.compute(45, given, 2.5, 45)) == \
        bits(vessel.compute(45, same_as, 2.5, 45))


def test_wind_scale_index_out_of_range_still_reaches_beaufort_check(
        vessel, stop_type):
    with pytest.raises(stop_type) as info:
        vessel.compute(0, Index(-1), 1, 0)
    assert str(info.value) == BEAUFORT_MESSAGE


@pytest.mark.parametrize("bad", [3.0, "3", None, 2.5])
def test_wind_scale_refuses_non_integers(vessel, bad):
    with pytest.raises(TypeError) as plain:
        operator.index(bad)
    with pytest.raises(TypeError) as info:
        vessel.compute(0, bad, 1, 0)
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument 'wind_scale': {plain.value}"
    assert info.value.__cause__ is None


# ---------------------------------------------------------------------------
# Float arguments
# ---------------------------------------------------------------------------

class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class StoredFloat(float):
    """A float subclass whose own conversion lies: the stored value wins."""

    def __float__(self):
        return 1e9


@pytest.mark.parametrize("given, same_as", [
    (45, 45.0),
    (True, 1.0),
    (Floaty(45.0), 45.0),
    (Floaty(-1.0), -1.0),
    (Index(45), 45.0),
    (StoredFloat(45.0), 45.0),
], ids=["int", "bool", "__float__", "__float__-1", "__index__", "subclass"])
@pytest.mark.parametrize("position", [0, 2, 3],
                         ids=["wind_beta", "wave_height", "wave_beta"])
def test_float_arguments_accept_what_float_accepts(vessel, position, given,
                                                   same_as):
    base = [45.0, 5, 2.5, 45.0]
    plain = list(base)
    plain[position] = same_as
    args = list(base)
    args[position] = given
    assert bits(vessel.compute(*args)) == bits(vessel.compute(*plain))


@pytest.mark.parametrize("position, name", [
    (0, "wind_beta"), (2, "wave_height"), (3, "wave_beta")])
def test_float_argument_type_error_names_the_parameter(vessel, position,
                                                       name):
    args = [0, 1, 1, 0]
    args[position] = "x"
    with pytest.raises(TypeError) as info:
        vessel.compute(*args)
    assert type(info.value) is TypeError
    assert str(info.value).startswith(f"argument '{name}': ")
    assert "str" in str(info.value)


def test_float_argument_overflow_is_unwrapped(vessel):
    with pytest.raises(OverflowError) as info:
        vessel.compute(0, 1, 10**400, 0)
    assert not str(info.value).startswith("argument ")


class Spy:
    """Records whether anything tried to convert it."""

    def __init__(self):
        self.touched = False

    def __float__(self):
        self.touched = True
        return 0.0

    def __index__(self):
        self.touched = True
        return 0


@pytest.mark.parametrize("args, error, prefix", [
    # the first failing argument wins, whatever fails after it
    (("a", 3.0, "b", "c"), TypeError, "argument 'wind_beta': "),
    ((0, 1.5, "x", 0), TypeError, "argument 'wind_scale': "),
    ((0, 1, "x", "y"), TypeError, "argument 'wave_height': "),
    ((0, 2**31, "x", 0), OverflowError,
     "out of range integral type conversion attempted"),
    # every conversion runs before the Beaufort check
    ((0, 13, 1, "x"), TypeError, "argument 'wave_beta': "),
    ((0, -1, "x", 0), TypeError, "argument 'wave_height': "),
    ((0, 2147483647, 1, None), TypeError, "argument 'wave_beta': "),
])
def test_first_failing_conversion_is_reported(vessel, args, error, prefix):
    with pytest.raises(error) as info:
        vessel.compute(*args)
    assert type(info.value) is error
    assert str(info.value).startswith(prefix)


@pytest.mark.parametrize("failing", [0, 1, 2])
def test_arguments_after_a_failure_are_not_converted(vessel, failing):
    args = [Spy(), Spy(), Spy(), Spy()]
    args[failing] = "bad"
    with pytest.raises(TypeError):
        vessel.compute(*args)
    assert [a.touched for a in args[:failing]] == [True] * failing
    assert [a.touched for a in args[failing + 1:]] == [False] * (3 - failing)


def test_beaufort_stop_comes_after_all_conversions(vessel, stop_type):
    args = [Spy(), 13, Spy(), Spy()]
    with pytest.raises(stop_type):
        vessel.compute(*args)
    assert [args[i].touched for i in (0, 2, 3)] == [True, True, True]


@pytest.mark.parametrize("failing_call", [
    lambda v: v.compute(0, 13, 1, 0),
    lambda v: v.compute(0, 2**31, 1, 0),
    lambda v: v.compute("x", 1, 1, 0),
    lambda v: v.compute(0, 1, 1),
    lambda v: v.compute(0, 1, 1, 0, wind=1),
], ids=["beaufort", "overflow", "type", "missing", "keyword"])
def test_object_is_unchanged_and_free_after_a_failed_compute(
        vessel, failing_call):
    vessel.setup(14, False)
    before = vessel.compute(45, 5, 2.5, 45)
    with pytest.raises(BaseException):
        failing_call(vessel)
    assert bits(vessel.compute(45, 5, 2.5, 45)) == bits(before)
    # setup needs the exclusive borrow, so it works only if the failed call
    # gave its shared borrow back.
    assert vessel.setup(10, True) is None
