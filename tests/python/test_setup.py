"""NavCalc.setup as Python sees it: the new speed and loading condition show
up in every later compute, the laden argument takes only real booleans, and
a refused call leaves the record as it was.

The record is not readable from Python, so each state is checked through
compute against the independent model of test_compute.
"""

import math
import random

import pytest

import hullvex
from conftest import bits
from test_compute import (random_inputs, ref_compute, ref_intermediates,
                          round_to)

NAN = float("nan")
INF = float("inf")

# displacement, length, breadth, draught -> snapped block coefficient
VESSELS = {
    0.55: (300.0, 10.0, 10.0, 10.0),
    0.6: (48000.0, 200.0, 32.0, 12.0),
    0.65: (50000.0, 200.0, 32.0, 12.0),
    0.7: (53760.0, 200.0, 32.0, 12.0),
    0.75: (57600.0, 200.0, 32.0, 12.0),
    0.8: (60000.0, 200.0, 32.0, 12.0),
    0.85: (2500.0, 10.0, 10.0, 10.0),
}

# cb -> (laden a, b, c), (ballast a, b, c)
COEFFICIENTS = {
    0.55: ((1.7, -1.4, -7.4), (1.7, -1.4, -7.4)),
    0.6: ((2.2, -2.5, -9.7), (2.2, -2.5, -9.7)),
    0.65: ((2.6, -3.7, -11.6), (2.6, -3.7, -11.6)),
    0.7: ((3.1, -5.3, -12.4), (3.1, -5.3, -12.4)),
    0.75: ((2.4, -10.6, -9.5), (2.6, -12.5, -12.0)),
    0.8: ((2.6, -13.1, -15.1), (3.0, -16.3, -18.0)),
    0.85: ((3.1, -18.7, -25.0), (3.4, -20.9, -28.0)),
}


def ref_record(cb, speed_kts, laden):
    """(displacement, speed_ms, af, laden) as setup leaves the record."""
    displacement, length = VESSELS[cb][:2]
    speed_ms = (speed_kts * 1852.0) / 3600.0
    fr = round_to(speed_ms / math.sqrt(9.80665 * length), 1000.0)
    if fr < 0.05:
        fr = 0.05
    if fr > 0.35:
        fr = 0.35
    a, b, c = COEFFICIENTS[cb][0 if laden else 1]
    af = (a + b * fr) + (fr * fr) * c
    return (displacement, speed_ms, af, laden)


def same(a, b):
    """Bit equality, except that any NaN matches any NaN: the payload of a
    NaN made inside the module is not part of its contract."""
    if math.isnan(a) and math.isnan(b):
        return True
    return bits(a) == bits(b)


def mismatches_against(v, record, count=3000, seed=1):
    rng = random.Random(seed)
    bad = []
    for args in random_inputs(rng, count):
        want = ref_compute(record, *args)
        got = v.compute(*args)
        if not same(got, want):
            bad.append((args, got, want))
    return bad[:10]


# Inputs chosen so that af, speed_ms and the ballast factor all move the
# rounded result for the vessels used below.
PROBES = [(0, 6, 2, 0), (0, 12, 2, 0), (45, 5, 2.5, 45), (90, 7, 4, 100),
          (0, 3, 1, 170), (0, 9, 0.5, 170), (50, 4, 0.3, 130), (0, 2, 0, 100)]


def signature(v):
    return [bits(v.compute(*p)) for p in PROBES]


def make(cb):
    return hullvex.NavCalc(*VESSELS[cb])


# ---------------------------------------------------------------------------
# Effect on compute
# ---------------------------------------------------------------------------

# Each state as published: cb, speed_kts, laden -> speed_ms, af.
PUBLISHED = [
    (0.8, 14, True, 7.202222222222222, 0.06350810000000007),
    (0.8, 14, False, 7.202222222222222, -0.13514200000000032),
    (0.8, 25, True, 12.86111111111111, -2.4689099999999993),
    (0.8, 10, True, 5.144444444444445, 0.8772144),
    (0.8, 0, True, 0.0, 1.9072500000000001),
    (0.8, -3, False, -1.5433333333333332, 2.14),
    (0.8, 1e6, True, (1e6 * 1852.0) / 3600.0, -3.8347499999999997),
    (0.8, INF, False, INF, -4.91),
    (0.6, 14, True, 7.202222222222222, 1.5347807000000002),
    (0.6, 14, False, 7.202222222222222, 1.5347807000000002),
    (0.65, 10, False, 5.144444444444445, 2.0147104),
]


@pytest.mark.parametrize("cb, speed, laden, speed_ms, af", PUBLISHED)
def test_compute_follows_published_setup_states(cb, speed, laden, speed_ms,
                                                af):
    v = make(cb)
    assert v.setup(speed, laden) is None
    record = (VESSELS[cb][0], speed_ms, af, laden)
    assert mismatches_against(v, record) == []


SPEEDS = [-INF, -1e6, -3.0, -0.0, 0.0, 0.5, 5.0, 10.0, 12.3, 14.0, 17.3,
          25.0, 40.0, 1e6, INF]


@pytest.mark.parametrize("laden", [True, False], ids=["laden", "ballast"])
@pytest.mark.parametrize("cb", sorted(VESSELS))
def test_compute_follows_setup_for_every_row_and_speed(cb, laden):
    v = make(cb)
    bad = []
    for i, speed in enumerate(SPEEDS):
        v.setup(speed, laden)
        bad += mismatches_against(v, ref_record(cb, speed, laden),
                                  count=300, seed=i)
    assert bad[:10] == []


@pytest.mark.parametrize("cb", [0.75, 0.8, 0.85])
def test_ballast_differs_from_laden_where_rows_differ(cb):
    laden, ballast = make(cb), make(cb)
    laden.setup(14, True)
    ballast.setup(14, False)
    assert signature(laden) != signature(ballast)


def test_ballast_changes_only_the_form_factor_where_rows_agree():
    # cb 0.6 has equal rows, so af is the same and only k in c_form moves.
    v = make(0.6)
    v.setup(14, False)
    record = (VESSELS[0.6][0], 7.202222222222222, 1.5347807000000002, False)
    assert mismatches_against(v, record) == []
    assert signature(v) != signature(_set(make(0.6), 14, True))


def _set(v, speed, laden):
    v.setup(speed, laden)
    return v


@pytest.mark.parametrize("cb", sorted(VESSELS))
def test_setup_10_laden_restores_construction_state(cb):
    fresh = make(cb)
    rng = random.Random(99)
    inputs = random_inputs(rng, 2000)
    want = [bits(fresh.compute(*a)) for a in inputs]
    v = make(cb)
    for speed, laden in [(25, False), (NAN, True), (-INF, False), (0, True)]:
        v.setup(speed, laden)
    v.setup(10, True)
    assert [bits(v.compute(*a)) for a in inputs] == want


def test_last_setup_wins():
    v = make(0.8)
    v.setup(25, True)
    v.setup(3, False)
    v.setup(14, False)
    assert signature(v) == signature(_set(make(0.8), 14, False))


@pytest.mark.parametrize("laden", [True, False], ids=["laden", "ballast"])
def test_nan_speed_makes_every_result_nan(stop_type, laden):
    v = make(0.65)
    assert v.setup(NAN, laden) is None
    rng = random.Random(5)
    for args in random_inputs(rng, 2000):
        assert math.isnan(v.compute(*args)), args
    # The Beaufort check still comes first.
    with pytest.raises(stop_type):
        v.compute(0, 13, 1, 0)


@pytest.mark.parametrize("cb, speed, sign", [
    (0.65, INF, 1.0),    # af < 0 at fr 0.35: -af * inf is +inf
    (0.55, INF, -1.0),   # af > 0 at fr 0.35
    (0.65, -INF, 1.0),   # fr 0.05, af > 0, speed_ms -inf
])
def test_infinite_speed_gives_infinite_results(cb, speed, sign):
    v = make(cb)
    v.setup(speed, True)
    assert v.compute(0, 6, 2, 0) == sign * INF
    assert v.compute(45, 5, 40, 200) == sign * INF
    # c_form is 0 at Beaufort 0 and c_beta is 0 astern in light air: 0 * inf
    assert math.isnan(v.compute(0, 0, 2, 0))
    assert math.isnan(v.compute(170, 3, 1, 170))


@pytest.mark.parametrize("speed", [0, -0.0, -3, -1e300])
def test_zero_and_negative_speeds_are_accepted(speed):
    v = make(0.8)
    assert v.setup(speed, False) is None
    assert mismatches_against(v, ref_record(0.8, speed, False)) == []


# ---------------------------------------------------------------------------
# Exact halves: random inputs almost never meet one, so these speeds were
# picked for the cb 0.65 vessel, laden.  Rounding half to even instead of
# away from zero gives the neighbour towards zero at each of them.
# ---------------------------------------------------------------------------

def soft_mix_times_100(record, args):
    out = ref_intermediates(*record, *args)
    mix = out["dv_mix"]
    if abs(mix) > 2:
        mix = (1.0 if mix > 0 else -1.0) * (((abs(mix) - 2.0) * 0.1) + 2.0)
    return mix * 100.0


@pytest.mark.parametrize("speed, args, result", [
    (11.015096630608982, (45.0, 5, 2.5, 45.0), -0.91),
    (10.424197811738793, (45.0, 5, 2.5, 45.0), -0.89),
    (9.885081160024779, (0.0, 4, 1.0, 100.0), -0.21),
    (10.951310181203198, (90.0, 7, 4.0, 100.0), -1.51),
    (7.080440896598943, (0.0, 2, 1.0, 150.0), 0.03),
    (3.856958149160179, (0.0, 2, 1.0, 150.0), 0.05),
    (5.058587351484329, (0.0, 3, 0.0, 0.0), -0.09),
])
def test_result_rounding_takes_halves_away_from_zero(speed, args, result):
    record = ref_record(0.65, speed, True)
    scaled = soft_mix_times_100(record, args)
    if scaled - math.floor(scaled) != 0.5:
        pytest.skip("this math library's pow moves the case off the half")
    v = make(0.65)
    v.setup(speed, True)
    assert bits(v.compute(*args)) == bits(result)


@pytest.mark.parametrize("speed, args, result", [
    (5.552602300396959, (45.0, 6, 1.0, 170.0), -0.95),
    (5.724776015137949, (0.0, 6, 1.0, 170.0), -1.26),
    (6.0691234446199305, (0.0, 6, 1.0, 170.0), -1.33),
    (6.241297159360921, (0.0, 6, 2.0, 150.0), -1.26),
    (7.274339447806868, (45.0, 6, 1.0, 170.0), -1.21),
])
def test_froude_rounding_takes_halves_away_from_zero(speed, args, result):
    # speed_ms / sqrt(g * length) * 1000 is exactly k + 0.5 here, with k
    # even; fr = (k + 1) / 1000 moves af enough to show in the result.
    speed_ms = (speed * 1852.0) / 3600.0
    scaled = (speed_ms / math.sqrt(9.80665 * 200.0)) * 1000.0
    assert scaled - math.floor(scaled) == 0.5
    v = make(0.65)
    v.setup(speed, True)
    assert bits(v.compute(*args)) == bits(result)


@pytest.mark.parametrize("speed, args, result", [
    (5.095, (45.0, 5, 3.5, 135.0), -1.02),
    (5.15, (90.0, 5, 5.5, 135.0), -1.61),
])
def test_wave_rounding_takes_halves_away_from_zero(speed, args, result):
    # (0.178 h + 0.102 h**2) * c_wave * 10000 is exactly -(k + 0.5), k even,
    # for these two heights from 120 to 150 degrees (the only such heights
    # on a grid of 1/40000 m up to 50 m); the speed puts the blend where
    # the wave estimate's last digit decides the hundredths.
    out = ref_intermediates(*ref_record(0.65, speed, True), *args)
    h = out["h_eff"]
    scaled = (((h * 0.178) + ((h * h) * 0.102)) * out["c_wave"]) * 10000.0
    assert scaled - math.floor(scaled) == 0.5
    v = make(0.65)
    v.setup(speed, True)
    assert bits(v.compute(*args)) == bits(result)


# ---------------------------------------------------------------------------
# speed_kts conversion
# ---------------------------------------------------------------------------

class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    def __index__(self):
        return 14


class StoredFloat(float):
    def __float__(self):
        return 99.0


@pytest.mark.parametrize("given", [14, 14.0, Floaty(14.0), Index(),
                                   StoredFloat(14.0)],
                         ids=["int", "float", "__float__", "__index__",
                              "subclass"])
def test_speed_accepts_what_float_accepts(given):
    v = make(0.8)
    v.setup(given, True)
    assert signature(v) == signature(_set(make(0.8), 14.0, True))


def test_speed_type_error_names_the_parameter():
    v = make(0.8)
    with pytest.raises(TypeError) as info:
        v.setup("10", True)
    assert type(info.value) is TypeError
    assert str(info.value).startswith("argument 'speed_kts': ")


# ---------------------------------------------------------------------------
# laden conversion
# ---------------------------------------------------------------------------

def fake_type(name, module, **namespace):
    """A class posing as numpy's boolean; made with type() so that its
    qualified name is exactly name."""
    namespace["__module__"] = module
    return type(name, (), namespace)


class ModuleName(str):
    pass


class RaisingModule(type):
    @property
    def __module__(cls):
        raise RuntimeError("no module for you")


def _true(self):
    return True


def _false(self):
    return False


@pytest.mark.parametrize("make_laden, laden", [
    (lambda np: np.bool_(True), True),
    (lambda np: np.bool_(False), False),
    (lambda np: np.array([True, False])[1], False),
    (lambda np: np.True_, True),
], ids=["bool_(True)", "bool_(False)", "array-item", "True_"])
def test_laden_accepts_numpy_booleans(make_laden, laden):
    np = pytest.importorskip("numpy")
    value = make_laden(np)
    v = make(0.8)
    v.setup(14, value)
    assert signature(v) == signature(_set(make(0.8), 14, laden))


@pytest.mark.parametrize("cls, laden", [
    (fake_type("bool_", "numpy", __bool__=_true), True),
    (fake_type("bool_", "numpy", __bool__=_false), False),
    (fake_type("bool", "numpy", __bool__=_false), False),
    (fake_type("bool_", ModuleName("numpy"), __bool__=_false), False),
], ids=["bool_-true", "bool_-false", "bool-false", "str-subclass-module"])
def test_laden_accepts_any_type_that_passes_the_numpy_check(cls, laden):
    v = make(0.8)
    v.setup(14, cls())
    assert signature(v) == signature(_set(make(0.8), 14, laden))


def _numpy_int():
    np = pytest.importorskip("numpy")
    return np.int64(1)


def _numpy_array():
    np = pytest.importorskip("numpy")
    return np.array(True)


@pytest.mark.parametrize("make_laden, type_name", [
    (lambda: 1, "int"),
    (lambda: 0, "int"),
    (lambda: None, "NoneType"),
    (lambda: "yes", "str"),
    (lambda: 1.0, "float"),
    (_numpy_int, "int64"),
    (_numpy_array, "ndarray"),
    (lambda: fake_type("boolean", "numpy", __bool__=_true)(), "boolean"),
    (lambda: fake_type("Bool_", "numpy", __bool__=_true)(), "Bool_"),
    (lambda: fake_type("bool_", "numpy.core", __bool__=_true)(), "bool_"),
    (lambda: fake_type("bool_", "Numpy", __bool__=_true)(), "bool_"),
    (lambda: fake_type("bool_", "numpy ", __bool__=_true)(), "bool_"),
    (lambda: fake_type("bool_", b"numpy", __bool__=_true)(), "bool_"),
    (lambda: fake_type("bool_", 7, __bool__=_true)(), "bool_"),
    (lambda: RaisingModule("bool_", (), {"__bool__": _true})(), "bool_"),
], ids=["1", "0", "None", "yes", "1.0", "numpy-int64", "numpy-0d-array",
        "wrong-name", "wrong-case", "submodule", "module-case",
        "module-space", "bytes-module", "int-module", "module-raises"])
def test_laden_refuses_everything_else(make_laden, type_name):
    value = make_laden()
    v = make(0.8)
    with pytest.raises(TypeError) as info:
        v.setup(14, value)
    assert type(info.value) is TypeError
    assert str(info.value) == (f"argument 'laden': '{type_name}' object "
                               "cannot be converted to 'PyBool'")
    assert info.value.__cause__ is None


def test_numpy_like_type_without_bool_is_refused():
    cls = fake_type("bool_", "numpy")
    v = make(0.8)
    with pytest.raises(TypeError) as info:
        v.setup(14, cls())
    assert type(info.value) is TypeError
    assert str(info.value) == (
        "argument 'laden': object of type '<class 'numpy.bool_'>' "
        "does not define a '__bool__' conversion")


class TypeErrorChild(TypeError):
    pass


def _build_bad_vessel(self):
    # The stop that this raises comes back into setup as a resumed stop.
    hullvex.NavCalc(0, 1, 1, 1)


def _raiser(exc):
    def __bool__(self):
        raise exc
    return __bool__


def test_failing_bool_of_numpy_like_type_is_wrapped_when_type_error():
    cause = KeyError("k")
    err = TypeError("nope")
    err.__cause__ = cause
    cls = fake_type("bool_", "numpy", __bool__=_raiser(err))
    with pytest.raises(TypeError) as info:
        make(0.8).setup(14, cls())
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'laden': nope"
    assert info.value.__cause__ is cause


@pytest.mark.parametrize("exc", [ValueError("bad truth"),
                                 TypeErrorChild("child"),
                                 ZeroDivisionError("zero")],
                         ids=["ValueError", "TypeError-subclass",
                              "ZeroDivisionError"])
def test_failing_bool_of_numpy_like_type_is_passed_on_unchanged(exc):
    cls = fake_type("bool_", "numpy", __bool__=_raiser(exc))
    with pytest.raises(type(exc)) as info:
        make(0.8).setup(14, cls())
    assert info.value is exc


def test_bool_returning_non_bool_is_the_interpreters_type_error():
    cls = fake_type("bool_", "numpy", __bool__=lambda self: 2)
    with pytest.raises(TypeError) as info:
        make(0.8).setup(14, cls())
    assert type(info.value) is TypeError
    assert str(info.value).startswith("argument 'laden': ")
    assert "__bool__" in str(info.value)


# ---------------------------------------------------------------------------
# A refused setup changes nothing
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("bad_call", [
    lambda v: v.setup(25, 1),
    lambda v: v.setup(25, None),
    lambda v: v.setup(25, fake_type("bool_", "numpy")()),
    lambda v: v.setup(25, fake_type("bool_", "numpy",
                                    __bool__=_raiser(ValueError()))()),
    lambda v: v.setup("25", True),
    lambda v: v.setup(25),
    lambda v: v.setup(25, True, 1),
    lambda v: v.setup(25, lade=True),
    lambda v: v.setup(25, fake_type("bool_", "numpy",
                                    __bool__=_build_bad_vessel)()),
], ids=["laden-int", "laden-None", "laden-no-bool", "laden-raises",
        "speed-str", "missing", "too-many", "keyword", "laden-stop"])
def test_refused_setup_leaves_record_and_borrow_as_they_were(bad_call):
    v = make(0.8)
    v.setup(14, False)
    before = signature(v)
    with pytest.raises(BaseException) as info:
        bad_call(v)
    assert isinstance(info.value, (TypeError, ValueError)) or \
        str(info.value) == "参数必须大于0"
    # In particular a speed that converted before laden failed is not kept.
    assert signature(v) == before
    # The exclusive borrow was given back.
    v.setup(25, True)
    assert signature(v) == signature(_set(make(0.8), 25, True))
