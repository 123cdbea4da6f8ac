"""hullvex_grid.speed_change on its fast paths: one vessel broadcast over
contiguous weather, which runs the vessel's passes in blocks of 256 points
(AVX2), in each weather type that has a loop of its own.

Each test aims at one fault a pass can have and the scalar path cannot: a
refusal lost between blocks, a block written past the end of `out`, an
operand read as contiguous when it is not, a flag of an intermediate step
left for numpy to report, a loop chosen for a type that changes the values,
and a rounding that follows the caller's rounding mode.  The reference is
always NavCalc(...).setup(...).compute(...) on the element's values (as
doubles), compared bit for bit.
"""

import ctypes
import ctypes.util
import math
import struct

import pytest

np = pytest.importorskip("numpy", reason="the grid module needs numpy (it comes with the test extra)")
import hullvex  # noqa: E402
import hullvex_grid  # noqa: E402

speed_change = hullvex_grid.speed_change

SHIP = (60000.0, 200.0, 32.0, 12.0, 14.0, True)
BLOCK = 256
# Lengths around the block edges: a short call, one block less, exactly and
# one more, several blocks with and without a tail.
LENGTHS = [1, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK, 3 * BLOCK + 77]
# The weather types with loops of their own, and numpy's wide default.
FAST_TYPES = [(np.float64, np.int64), (np.float64, np.int8), (np.float32, np.int8),
              (np.float32, np.int64), (np.float32, np.uint16), (np.float64, np.uint64)]
FAST_IDS = [f"{np.dtype(r).name}-{np.dtype(b).name}" for r, b in FAST_TYPES]


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def compute_each(stop_type, ship, wind_beta, wind_scale, wave_height, wave_beta):
    """compute on every element's values as doubles; NaN where it stops."""
    vessel = hullvex.NavCalc(*ship[:4])
    vessel.setup(*ship[4:])
    results = []
    columns = np.broadcast_arrays(wind_beta, wind_scale, wave_height, wave_beta)
    for row in zip(*(column.ravel() for column in columns)):
        try:
            results.append(vessel.compute(float(row[0]), int(row[1]), float(row[2]),
                                          float(row[3])))
        except stop_type:
            results.append(math.nan)
    return np.array(results)


def forecast(n, real=np.float64, beaufort=np.int64, seed=0):
    """n points of every wind and wave sector, height regime and Beaufort
    number, in the given types."""
    rng = np.random.default_rng(seed)
    return (rng.uniform(-20.0, 200.0, n).astype(real), rng.integers(0, 13, n).astype(beaufort),
            rng.gamma(2.0, 1.2, n).astype(real), rng.uniform(-20.0, 200.0, n).astype(real))


def expect_compute_bits(stop_type, result, *weather, ship=SHIP):
    expected = compute_each(stop_type, ship, *weather)
    assert result.dtype == np.float64
    got = bits(result).ravel()
    assert np.array_equal(got, bits(expected)), np.flatnonzero(got != bits(expected))[:10]


class TestStops:
    @pytest.mark.parametrize("real, beaufort", FAST_TYPES, ids=FAST_IDS)
    @pytest.mark.parametrize("n", LENGTHS[1:])
    @pytest.mark.parametrize("where", ["first", "middle", "last"])
    def test_a_single_stop_anywhere_raises_invalid(self, stop_type, real, beaufort, n, where):
        # The refusal of one point must survive every later point of its
        # block and every later block of the call.
        weather = forecast(n, real, beaufort)
        position = {"first": 0, "middle": n // 2, "last": n - 1}[where]
        weather[1][position] = 13
        with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
            speed_change(*SHIP, *weather)
        with np.errstate(invalid="ignore"):
            result = speed_change(*SHIP, *weather)
        assert np.flatnonzero(np.isnan(result)).tolist() == [position]
        expect_compute_bits(stop_type, result, *weather)

    @pytest.mark.parametrize("real, beaufort", FAST_TYPES, ids=FAST_IDS)
    def test_no_stop_raises_nothing(self, real, beaufort):
        with np.errstate(all="raise"):
            speed_change(*SHIP, *forecast(3 * BLOCK + 77, real, beaufort))


@pytest.mark.parametrize("real, beaufort", FAST_TYPES, ids=FAST_IDS)
@pytest.mark.parametrize("n", LENGTHS)
def test_out_is_written_up_to_its_end_and_no_further(stop_type, real, beaufort, n):
    weather = forecast(n, real, beaufort)
    guard = 12345.0
    buffer = np.full(n + 1, guard)
    returned = speed_change(*SHIP, *weather, out=buffer[:n])
    assert returned.base is buffer
    assert struct.pack("<d", buffer[n]) == struct.pack("<d", guard)
    expect_compute_bits(stop_type, buffer[:n], *weather)


@pytest.mark.parametrize("real, beaufort", FAST_TYPES, ids=FAST_IDS)
@pytest.mark.parametrize("operand", range(4), ids=["wind_beta", "wind_scale", "wave_height",
                                                   "wave_beta"])
def test_each_weather_operand_strided_alone(stop_type, real, beaufort, operand):
    # One operand a stride-2 view of its own type, the others contiguous: a
    # contiguity check that skips that operand would read it as contiguous.
    n = 2 * BLOCK + 9
    weather = list(forecast(n, real, beaufort))
    spread = np.repeat(weather[operand], 2)
    spread[1::2] = spread[1::2][::-1]  # the skipped elements differ from the read ones
    weather[operand] = spread[::2]
    assert not weather[operand].flags.contiguous
    expect_compute_bits(stop_type, speed_change(*SHIP, *weather), *weather)


@pytest.mark.parametrize("ship, point, real", [
    ((60000.0, 200.0, 32.0, 12.0, 1e306, True), (45.0, 5, 2.5, 45.0), np.float64),
    ((60000.0, 200.0, 32.0, 12.0, 1e306, True), (45.0, 5, 2.5, 45.0), np.float32),
    (SHIP, (45.0, 5, 5e-324, 45.0), np.float64),
], ids=["speed 1e306", "speed 1e306, float32", "wave height 5e-324"])
def test_extreme_inputs_the_scalar_accepts_raise_no_flag(stop_type, ship, point, real):
    # An intermediate step overflows (the wind estimate) or underflows (0.7 x
    # the height) where the scalar call gives a number without complaint.
    n = 2 * BLOCK + 3
    weather = tuple(np.full(n, value, dtype=real if column != 1 else np.int64)
                    for column, value in enumerate(point))
    with np.errstate(all="raise"):
        result = speed_change(*ship, *weather)
    expect_compute_bits(stop_type, result, *weather, ship=ship)


class TestWeatherTypes:
    F4, F8, I1 = np.dtype(np.float32), np.dtype(np.float64), np.dtype(np.int8)

    @pytest.mark.parametrize("weather, loop", [
        ((F4, I1, F4, F4), "fbff"),
        ((F4, np.dtype(np.int16), F4, F4), "fhff"),
        ((F4, np.dtype(np.uint32), F4, F4), "fIff"),
        ((F4, np.dtype(np.int64), F4, F4), "flff"),
        ((F4, np.dtype(np.uint64), F4, F4), "fLff"),
        ((F8, I1, F8, F8), "dbdd"),
        ((F8, np.dtype(np.int64), F8, F8), "dldd"),
        ((F8, np.dtype(np.uint64), F8, F8), "dLdd"),
        ((F4, np.dtype(np.bool_), F4, F4), "flff"),       # bool counts as int64, as before
        ((np.dtype(">f4"), I1, F4, F4), "fbff"),          # swapped bytes: cast, then fast
        ((F4, I1, F8, F4), "dbdd"),                       # mixed reals: all float64
        ((np.dtype(np.float16), I1, np.dtype(np.float16), np.dtype(np.float16)), "dbdd"),
        ((float, I1, F4, F4), "dbdd"),                    # a Python float stays a double
        ((F4, I1, F4, float), "dbdd"),
        ((F4, int, F4, F4), "flff"),                      # a Python int stays an int64
        ((F8, int, F8, F8), "dldd"),
        ((float, int, float, float), "dldd"),
    ])
    def test_loop_chosen(self, weather, loop):
        vessel = (self.F8,) * 5 + (np.dtype(np.bool_),)
        chosen = speed_change.resolve_dtypes(vessel + weather + (None,))
        assert "".join(d.char for d in chosen[6:10]) == loop
        assert chosen[10] == self.F8

    @pytest.mark.parametrize("beaufort", [np.int8, np.int16, np.int32, np.int64, np.uint8,
                                          np.uint16, np.uint32, np.uint64])
    @pytest.mark.parametrize("n", LENGTHS)
    def test_float32_forecasts_give_the_bits_of_their_values_as_doubles(self, stop_type,
                                                                        beaufort, n):
        weather = forecast(n, np.float32, beaufort, seed=n)
        weather[1][1::7] = 13
        with np.errstate(invalid="ignore"):
            result = speed_change(*SHIP, *weather)
        expect_compute_bits(stop_type, result, *weather)

    @pytest.mark.parametrize("step", [2, -1])
    def test_strided_float32(self, stop_type, step):
        weather = [np.repeat(a, 2)[::step] for a in forecast(BLOCK + 5, np.float32, np.int8)]
        expect_compute_bits(stop_type, speed_change(*SHIP, *weather), *weather)

    def test_mixed_reals_and_python_scalars(self, stop_type):
        wind_beta, wind_scale, wave_height, wave_beta = forecast(BLOCK + 5, np.float32, np.int8)
        for weather in [(wind_beta, wind_scale, wave_height.astype(np.float64), wave_beta),
                        (45.1, wind_scale, wave_height, wave_beta),
                        (wind_beta, 5, wave_height, 100.3),
                        (wind_beta[:, None], wind_scale[:3], wave_height[:3], wave_beta[:3])]:
            expect_compute_bits(stop_type, speed_change(*SHIP, *weather), *weather)

    def test_a_python_int_beyond_a_small_type_is_out_of_range_not_an_overflow(self):
        weather = forecast(10, np.float32, np.int8)
        for scale in (200, -129, 2**40):
            with np.errstate(invalid="ignore"):
                assert np.isnan(speed_change(*SHIP, weather[0], scale, *weather[2:])).all()

    def test_out_may_be_a_float32_weather_input(self, stop_type):
        weather = list(forecast(BLOCK + 5, np.float32, np.int8))
        given = [a.copy() for a in weather]
        speed_change(*SHIP, *weather, out=weather[2])
        expected = compute_each(stop_type, SHIP, *given).astype(np.float32)
        assert np.array_equal(weather[2].view(np.uint32), expected.view(np.uint32))


# ------------------------------------------------------------ rounding modes

FE_MODES = {"to nearest": 0x000, "downward": 0x400, "upward": 0x800, "toward zero": 0xC00}


def _libm():
    name = ctypes.util.find_library("m")
    return ctypes.CDLL(name) if name else ctypes.CDLL(None)


@pytest.fixture(params=list(FE_MODES), ids=list(FE_MODES))
def rounding_mode(request):
    """The caller's rounding mode set through fesetround for the test, and
    restored whatever the test does."""
    libm = _libm()
    if libm.fegetround() not in FE_MODES.values():
        pytest.skip("the x86 rounding-mode constants are not this machine's")
    before = libm.fegetround()
    assert libm.fesetround(FE_MODES[request.param]) == 0
    try:
        yield request.param
    finally:
        libm.fesetround(before)


# Speeds (knots, as hex: exact) at which the blend of a laden 50000 m3,
# 200 x 32 x 12 m vessel is an exact half of a hundredth before its
# rounding, in each mode, since the steps before it round in the mode too:
# 0.045 in weather (10, 1, 1.2, 100) and -0.175 in weather (45, 4, 1.5, 10).
PARTICULARS = (50000.0, 200.0, 32.0, 12.0)
TIE_WEATHER = {"positive": (10.0, 1, 1.2, 100.0), "negative": (45.0, 4, 1.5, 10.0)}
TIE_SPEEDS = {
    "to nearest": {"positive": "0x1.34015f31c023bp+2", "negative": "0x1.19a0ad356a1cbp+0"},
    "downward": {"positive": "0x1.34015f31c023cp+2", "negative": "0x1.19a0ad356a1bcp+0"},
    "upward": {"positive": "0x1.34015f31c023fp+2", "negative": "0x1.19a0ad356a1c9p+0"},
    "toward zero": {"positive": "0x1.34015f31c023dp+2", "negative": "0x1.19a0ad356a1dp+0"},
}


@pytest.mark.parametrize("sign", list(TIE_WEATHER))
@pytest.mark.parametrize("layout", ["contiguous", "strided"])
def test_exact_halves_round_as_compute_does_in_every_mode(stop_type, rounding_mode, sign,
                                                          layout):
    ship = (*PARTICULARS, float.fromhex(TIE_SPEEDS[rounding_mode][sign]), True)
    tie = TIE_WEATHER[sign]
    n = 2 * BLOCK + 3
    weather = list(forecast(n, seed=5))
    for column, value in enumerate(tie):
        weather[column][::3] = value  # in every block, between points that are not ties
    if layout == "strided":
        weather = [np.repeat(a, 2)[::2] for a in weather]
    result = speed_change(*ship, *weather)
    expect_compute_bits(stop_type, result, *weather, ship=ship)
    vessel = hullvex.NavCalc(*PARTICULARS)
    vessel.setup(*ship[4:])
    assert struct.pack("<d", result[0]) == struct.pack("<d", vessel.compute(*tie))
