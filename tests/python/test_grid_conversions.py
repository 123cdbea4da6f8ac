"""hullvex_grid's conversions of forecast fields: beaufort_number,
relative_direction, wind_from_direction and wind_speed.

The reference is written here from the manual's formulas with `math`, whose
functions are the C library's, so every element must match it bit for bit,
for float64 and float32 inputs on every layout numpy hands the loops.
"""

import math
import pickle
import struct
import threading
import warnings

import pytest

np = pytest.importorskip("numpy", reason="the grid module needs numpy (it comes with the test extra)")
import hullvex  # noqa: E402
import hullvex_grid  # noqa: E402

NAN = float("nan")
INF = float("inf")

BOUNDS = (0.3, 1.6, 3.4, 5.5, 8.0, 10.8, 13.9, 17.2, 20.8, 24.5, 28.5, 32.7)


def reference_beaufort_number(speed):
    if not speed >= 0.0:
        return -1
    return sum(speed >= bound for bound in BOUNDS)


def reference_relative_direction(course, from_direction):
    if not (math.isfinite(course) and math.isfinite(from_direction)):
        return NAN
    difference = math.fmod(course, 360.0) - math.fmod(from_direction, 360.0)
    apart = abs(math.fmod(difference, 360.0))
    return 360.0 - apart if apart > 180.0 else apart


def reference_wind_from_direction(u, v):
    if u == 0.0 and v == 0.0:
        return 0.0
    degrees = math.atan2(-u, -v) * (180.0 / math.pi)
    turned = degrees + 360.0 if degrees < 0.0 else abs(degrees)
    return 0.0 if turned == 360.0 else turned


def reference_wind_speed(u, v):
    return math.sqrt(u * u + v * v)


CONVERSIONS = {
    "beaufort_number": reference_beaufort_number,
    "relative_direction": reference_relative_direction,
    "wind_from_direction": reference_wind_from_direction,
    "wind_speed": reference_wind_speed,
}


def bits(value):
    return struct.pack("<d", value)


def same(got, expected):
    """Bit for bit; which NaN comes out is not defined, only that it is NaN."""
    if isinstance(expected, int):
        return int(got) == expected
    if math.isnan(expected):
        return math.isnan(got)
    return bits(float(got)) == bits(expected)


def quietly(ufunc, *inputs, **options):
    with np.errstate(all="ignore"):
        return ufunc(*inputs, **options)


def below(x):
    return float(np.nextafter(x, -INF))


BEAUFORT_CASES = [
    *[(bound, number) for number, bound in enumerate(BOUNDS, 1)],
    *[(below(bound), number) for number, bound in enumerate(BOUNDS)],
    (0.0, 0), (-0.0, 0), (5e-324, 0), (-5e-324, -1), (-1.0, -1), (-INF, -1),
    (NAN, -1), (-NAN, -1), (40.0, 12), (1e308, 12), (INF, 12),
]

RELATIVE_CASES = [
    (0.0, 0.0, 0.0), (0.0, 90.0, 90.0), (0.0, 180.0, 180.0), (0.0, 270.0, 90.0), (0.0, 360.0, 0.0),
    (0.0, -90.0, 90.0), (0.0, 720.0, 0.0), (90.0, 0.0, 90.0), (270.0, 0.0, 90.0), (-90.0, 0.0, 90.0),
    (720.0, 0.0, 0.0), (350.0, 10.0, 20.0), (10.0, 350.0, 20.0), (180.0, 0.0, 180.0), (-180.0, 180.0, 0.0),
    (-0.0, 0.0, 0.0), (0.0, -0.0, 0.0), (-360.0, 0.0, 0.0), (359.5, -359.5, 1.0), (45.25, 225.5, 179.75),
    # Huge angles keep their degrees: each is reduced before the difference.
    (360.0 * 2.0**40 + 30.0, 0.0, 30.0), (1e300, 1e300, 0.0), (-1.7e308, 1.7e308, 56.0),
    (0.1, 0.0, 0.1), (0.0, 180.1, 179.9),
    (INF, 0.0, NAN), (0.0, -INF, NAN), (INF, INF, NAN), (NAN, 0.0, NAN), (0.0, NAN, NAN),
]

FROM_CASES = [
    # Components blow towards: a wind blowing south comes from the north.
    (0.0, -5.0, 0.0), (-5.0, 0.0, 90.0), (0.0, 5.0, 180.0), (5.0, 0.0, 270.0),
    (-0.0, -5.0, 0.0), (-5.0, -0.0, 90.0), (-0.0, 5.0, 180.0), (5.0, -0.0, 270.0),
    (-1.0, -1.0, 45.0), (1.0, 1.0, 225.0), (1.0, -1.0, 315.0), (-1.0, 1.0, 135.0),
    # A calm, whatever the signs of its zeros.
    (0.0, 0.0, 0.0), (-0.0, -0.0, 0.0), (0.0, -0.0, 0.0), (-0.0, 0.0, 0.0),
    # Just west of north: 360 - 6.6e-17 rounds to 360, which is north.
    (2.0**-60, -1.0, 0.0), (-(2.0**-60), -1.0, 2.0**-60 * (180.0 / math.pi)),
    (-INF, -INF, 45.0), (INF, 1.0, 270.0), (1.0, -INF, 0.0),
    (NAN, 1.0, NAN), (1.0, NAN, NAN), (NAN, 0.0, NAN),
]

SPEED_CASES = [
    (3.0, 4.0, 5.0), (-3.0, -4.0, 5.0), (0.0, 0.0, 0.0), (-0.0, -0.0, 0.0), (1e-200, 0.0, 0.0),
    (INF, 1.0, INF), (-INF, NAN, NAN), (NAN, 0.0, NAN), (1e200, 0.0, INF),
]


class TestExactCases:
    @pytest.mark.parametrize("speed, number", BEAUFORT_CASES)
    def test_beaufort_number(self, speed, number):
        assert reference_beaufort_number(speed) == number
        for dtype in (np.float64, np.float32):
            with np.errstate(over="ignore"):
                value = np.float32(speed) if dtype is np.float32 else speed
            if dtype is np.float32 and float(value) != speed:
                number = reference_beaufort_number(float(value))
            got = hullvex_grid.beaufort_number(np.array([value], dtype=dtype))
            assert got.dtype == np.int8 and int(got[0]) == number, (speed, dtype)

    @pytest.mark.parametrize("ufunc, cases", [
        ("relative_direction", RELATIVE_CASES),
        ("wind_from_direction", FROM_CASES),
        ("wind_speed", SPEED_CASES),
    ])
    def test_pairs(self, ufunc, cases):
        first, second, expected = (np.array(column) for column in zip(*cases))
        got = quietly(getattr(hullvex_grid, ufunc), first, second)
        assert got.dtype == np.float64
        for row, value in zip(cases, got.tolist()):
            assert same(value, row[2]) and same(value, CONVERSIONS[ufunc](*row[:2])), (row, value)

    def test_results_are_never_negative_zero(self):
        zeros = np.array([0.0, -0.0, 360.0, -360.0, -720.0])
        for ufunc in (hullvex_grid.relative_direction, hullvex_grid.wind_from_direction, hullvex_grid.wind_speed):
            got = ufunc(zeros[:, None], zeros)
            assert not np.signbit(got).any(), ufunc.__name__

    def test_a_threshold_of_float32_is_that_float_exactly(self):
        # float32(13.9) lies below 13.9: still 6; the next float32 is 7.
        speed = np.array([13.9, np.nextafter(np.float32(13.9), np.float32(14))], dtype=np.float32)
        assert hullvex_grid.beaufort_number(speed).tolist() == [6, 7]


def special_values(rng, size, scale):
    """Mostly ordinary values, with huge, tiny, infinite, NaN and signed zeros among them."""
    values = rng.uniform(-scale, scale, size)
    specials = np.array([0.0, -0.0, NAN, INF, -INF, 1e300, -1e300, 5e-324, 1e-200, 360.0, -180.0, 1e20])
    chosen = rng.random(size) < 0.1
    values[chosen] = rng.choice(specials, chosen.sum())
    return values


def expected_column(name, *columns):
    return [CONVERSIONS[name](*(float(c) for c in row)) for row in zip(*(np.asarray(c).tolist() for c in columns))]


LAYOUTS = ["contiguous", "strided", "reversed", "broadcast", "unaligned"]


def laid_out(values, layout, dtype):
    """values (1-d) as an array of dtype in the given layout, and the values as the loop reads them."""
    with np.errstate(over="ignore"):  # huge values are infinities in float32
        values = values.astype(dtype)
    if layout == "contiguous":
        return values, values
    if layout == "strided":
        spread = np.zeros(values.size * 3, dtype=dtype)
        spread[::3] = values
        return spread[::3], values
    if layout == "reversed":
        return values[::-1].copy()[::-1], values
    if layout == "broadcast":
        return np.broadcast_to(values[:1], values.shape), np.broadcast_to(values[:1], values.shape)
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    unaligned = raw[1:].view(dtype)
    unaligned[:] = values
    return unaligned, values


class TestReference:
    @pytest.mark.parametrize("layout", LAYOUTS)
    @pytest.mark.parametrize("dtype", [np.float64, np.float32])
    def test_beaufort_number(self, dtype, layout):
        rng = np.random.default_rng(19)
        speeds = np.concatenate([special_values(rng, 3000, 40.0), np.abs(rng.normal(10.0, 8.0, 3000))])
        given, read = laid_out(speeds, layout, dtype)
        got = hullvex_grid.beaufort_number(given)
        assert got.dtype == np.int8
        assert got.tolist() == expected_column("beaufort_number", read)

    @pytest.mark.parametrize("layout", LAYOUTS)
    @pytest.mark.parametrize("dtype", [np.float64, np.float32])
    @pytest.mark.parametrize("name", ["relative_direction", "wind_from_direction", "wind_speed"])
    def test_pairs(self, name, dtype, layout):
        rng = np.random.default_rng(20)
        scale = 720.0 if name == "relative_direction" else 40.0
        first = special_values(rng, 4000, scale)
        second = special_values(rng, 4000, scale)
        given, read = laid_out(first, layout, dtype)
        with np.errstate(over="ignore"):
            second = second.astype(dtype)
        got = quietly(getattr(hullvex_grid, name), given, second[::-1])
        assert got.dtype == np.float64
        expected = expected_column(name, read, second[::-1])
        wrong = [(a, b, g, e) for a, b, g, e in zip(np.asarray(read).tolist(), second[::-1].tolist(), got.tolist(),
                                                     expected) if not same(g, e)]
        assert not wrong, wrong[:5]

    @pytest.mark.parametrize("name", sorted(CONVERSIONS))
    def test_float32_gives_the_bits_of_its_value_as_float64(self, name):
        rng = np.random.default_rng(21)
        ufunc = getattr(hullvex_grid, name)
        with np.errstate(over="ignore"):
            values = [special_values(rng, 2000, 400.0).astype(np.float32) for _ in range(ufunc.nin)]
        narrow = quietly(ufunc, *values)
        wide = quietly(ufunc, *(v.astype(np.float64) for v in values))
        assert narrow.dtype == wide.dtype
        assert np.array_equal(narrow.view(np.uint8), wide.view(np.uint8))

    def test_out_may_be_an_input(self):
        rng = np.random.default_rng(22)
        course, wind = rng.uniform(-720, 720, 500), rng.uniform(-720, 720, 500)
        expected = expected_column("relative_direction", course, wind)
        hullvex_grid.relative_direction(course, wind, out=course)
        assert [bits(v) for v in course.tolist()] == [bits(v) for v in expected]


class TestLoopsAndTypes:
    @pytest.mark.parametrize("name, result", [("beaufort_number", np.int8), ("relative_direction", np.float64),
                                              ("wind_from_direction", np.float64), ("wind_speed", np.float64)])
    def test_result_types(self, name, result):
        ufunc = getattr(hullvex_grid, name)
        scalars = [3.0] * ufunc.nin
        assert type(ufunc(*scalars)) is result
        for dtype in (np.float16, np.float32, np.float64, np.int16, np.int64, np.uint64, np.bool_):
            assert ufunc(*[np.ones(2, dtype=dtype)] * ufunc.nin).dtype == result, dtype
        assert ufunc.types == [t + "->" + np.dtype(result).char for t in ("f" * ufunc.nin, "d" * ufunc.nin)]

    @pytest.mark.parametrize("name", sorted(CONVERSIONS))
    def test_refuses_what_does_not_cast_safely(self, name):
        ufunc = getattr(hullvex_grid, name)
        for value in (np.array([1 + 2j]), np.array(["1"]), np.array([1.0], dtype=np.longdouble)):
            with pytest.raises(TypeError):
                ufunc(*[value] * ufunc.nin)

    @pytest.mark.parametrize("name", sorted(CONVERSIONS))
    def test_pickles_by_name(self, name):
        ufunc = getattr(hullvex_grid, name)
        assert pickle.loads(pickle.dumps(ufunc)) is ufunc
        assert ufunc.__name__ == name and ufunc.nout == 1 and ufunc.identity is None

    @pytest.mark.parametrize(("name", "inputs"), [
        ("relative_direction", ("x1 the course", "x2 the from_direction")),
        ("wind_from_direction", ("x1 = u", "x2 = v")),
        ("wind_speed", ("x1 = u", "x2 = v")),
    ])
    def test_the_doc_says_which_input_is_which(self, name, inputs):
        # numpy's signature line calls the inputs x1 and x2, and the two are
        # not interchangeable.
        doc = getattr(hullvex_grid, name).__doc__
        assert doc.startswith(f"{name}(x1, x2, /")
        assert all(" ".join(text.split()) in " ".join(doc.split()) for text in inputs), doc

    def test_xarray_and_dask_objects(self):
        xr = pytest.importorskip("xarray")
        dask_array = pytest.importorskip("dask.array")
        u = xr.DataArray(np.array([[3.0, -6.0], [0.0, np.nan]], dtype=np.float32), dims=("latitude", "longitude"))
        v = xr.DataArray(np.array([[4.0, -8.0], [0.0, 1.0]]), dims=("latitude", "longitude"))
        lazy = hullvex_grid.beaufort_number(hullvex_grid.wind_speed(u.chunk(1), v))
        assert isinstance(lazy, xr.DataArray) and isinstance(lazy.data, dask_array.Array)
        # Synchronous: Dask's thread pool would outlive the test in this
        # process, and idle threads in it crash the sanitizer run's leak
        # check after the suite; the grid's own thread tests cover threads.
        got = lazy.compute(scheduler="synchronous")
        assert got.dtype == np.int8 and got.dims == ("latitude", "longitude")
        assert got.values.tolist() == hullvex_grid.beaufort_number(hullvex_grid.wind_speed(u.values, v.values)).tolist()
        direction = hullvex_grid.wind_from_direction(u, v)
        assert isinstance(direction, xr.DataArray) and direction.dtype == np.float64

    def test_outer_gives_every_pair(self):
        courses, winds = np.array([0.0, 90.0]), np.array([0.0, 90.0, 270.0])
        got = hullvex_grid.relative_direction.outer(courses, winds)
        assert got.tolist() == [[0.0, 90.0, 90.0], [90.0, 0.0, 180.0]]


SPECIALS = np.array([0.0, -0.0, 1.0, -1.0, 1e-300, 5e-324, 1e300, NAN, -NAN])


class TestFloatingPointFlags:
    """Only what means something reaches numpy: "invalid" for an infinite
    angle, "overflow" for a speed beyond float64; NaN passes silently."""

    def test_silent_on_every_finite_or_nan_input(self):
        grid = SPECIALS[:, None], SPECIALS[None, :]
        with np.errstate(all="raise"):
            hullvex_grid.beaufort_number(np.append(SPECIALS, [INF, -INF]))
            hullvex_grid.relative_direction(*grid)
            hullvex_grid.wind_from_direction(np.append(SPECIALS, [INF, -INF])[:, None], np.append(SPECIALS, INF))
            hullvex_grid.wind_speed(np.array([3.0, NAN, INF, 1e-300, 5e-324]), np.array([4.0, 1.0, NAN, 0.0, 0.0]))

    @pytest.mark.parametrize("name, inputs, flag", [
        ("relative_direction", (np.array([0.0, INF]), 0.0), "invalid"),
        ("relative_direction", (10.0, np.array([NAN, -INF])), "invalid"),
        ("wind_speed", (np.array([3.0, 1e200]), 4.0), "overflow"),
        ("wind_speed", (np.array([-1e155, 0.0]), np.array([1e-10, 0.0])), "overflow"),
    ])
    def test_the_flags_raised(self, name, inputs, flag):
        ufunc = getattr(hullvex_grid, name)
        with np.errstate(all="ignore", **{{"overflow": "over"}.get(flag, flag): "raise"}):
            with pytest.raises(FloatingPointError, match=f"{flag} value encountered in {name}|{flag} encountered in {name}"):
                ufunc(*inputs)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            ufunc(*inputs)
        assert [str(w.message).split()[0] for w in caught] == [flag]

    def test_float32_speeds_never_overflow(self):
        big = np.array([np.finfo(np.float32).max], dtype=np.float32)
        with np.errstate(all="raise"):
            assert hullvex_grid.wind_speed(big, big)[0] == math.sqrt(2 * float(big[0]) ** 2)


class TestIntoSpeedChange:
    """Raw wind components through the conversions into speed_change: the
    same bits as NavCalc on the converted scalars, NaN with "invalid" where
    the Beaufort number is -1."""

    def test_round_trip(self):
        rng = np.random.default_rng(23)
        u = rng.normal(0.0, 9.0, 400).astype(np.float32)
        v = rng.normal(0.0, 9.0, 400).astype(np.float32)
        u[:3] = [NAN, 0.0, 1.0]
        v[:3] = [0.0, 0.0, NAN]
        wave_height = rng.uniform(0.0, 8.0, 400)
        wave_from = rng.uniform(0.0, 360.0, 400)
        course = 75.0
        speed = hullvex_grid.wind_speed(u, v)
        scale = hullvex_grid.beaufort_number(speed)
        wind_beta = hullvex_grid.relative_direction(course, hullvex_grid.wind_from_direction(u, v))
        wave_beta = hullvex_grid.relative_direction(course, wave_from)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            change = hullvex_grid.speed_change(50000.0, 200.0, 32.0, 12.0, 14.0, True, wind_beta, scale,
                                               wave_height, wave_beta)
        assert [str(w.message) for w in caught] == ["invalid value encountered in speed_change"]
        vessel = hullvex.NavCalc(50000.0, 200.0, 32.0, 12.0)
        vessel.setup(14.0, True)
        for i in range(400):
            uu, vv = float(u[i]), float(v[i])
            number = reference_beaufort_number(reference_wind_speed(uu, vv))
            if number < 0:
                assert math.isnan(change[i]) and scale[i] == -1, i
                continue
            beta = reference_relative_direction(course, reference_wind_from_direction(uu, vv))
            wave = reference_relative_direction(course, float(wave_from[i]))
            expected = vessel.compute(beta, number, float(wave_height[i]), wave)
            assert bits(float(change[i])) == bits(expected), i
        assert np.isnan(change[[0, 2]]).all() and not np.isnan(change[1])


def test_a_thread_rewriting_the_speeds_meanwhile_gets_only_their_numbers():
    # The loops run without the GIL, so another thread may rewrite a speed
    # between the loop's reads: each element is converted from the one value
    # it read, 5.0 (Beaufort 3) or NaN (-1), never a mixture of the two.
    speeds = np.full(65_536, 5.0)
    done = threading.Event()

    def rewrite():
        while not done.is_set():
            speeds[1::2] = NAN
            speeds[::3] = NAN
            speeds[:] = 5.0

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        for _ in range(100):
            assert np.isin(hullvex_grid.beaufort_number(speeds), [3, -1]).all()
    finally:
        done.set()
        writer.join()
