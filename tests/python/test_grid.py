"""hullvex_grid.speed_change: the model as a numpy ufunc.

Every element must carry exactly the bits of NavCalc(...), setup(...) and
compute(...) on that element's ten values; where that sequence stops, the
element is NaN and numpy's "invalid" flag is raised.  The reference here is
the scalar module itself, called element by element.
"""

import gc
import importlib.metadata
import itertools
import math
import os
import pickle
import re
import shutil
import struct
import subprocess
import sys
import textwrap
import threading
import tracemalloc
import warnings

import pytest

np = pytest.importorskip("numpy", reason="the grid module needs numpy (it comes with the test extra)")
import hullvex  # noqa: E402
import hullvex_grid  # noqa: E402

speed_change = hullvex_grid.speed_change

NAN = float("nan")
NEGATIVE_NAN = math.copysign(NAN, -1.0)
INF = float("inf")
INT32 = range(-2**31, 2**31)


def quietly(*inputs, **options):
    """speed_change with the flag of stopped elements ignored: for the tests
    of values, not of the flag."""
    with np.errstate(invalid="ignore"):
        return speed_change(*inputs, **options)


def above(x):
    return math.nextafter(x, INF)


# Vessel inputs: valid hulls of several block coefficients (midpoints and the
# collapsed-distance hull included), then hulls on which construction stops.
VALID_HULLS = [
    (50000.0, 200.0, 32.0, 12.0),
    (60000.0, 200.0, 32.0, 12.0),
    (44160.0, 200.0, 32.0, 12.0),
    (63360.0, 200.0, 32.0, 12.0),
    (574.9999996, 10.0, 10.0, 10.0),
    (1e20, 1.0, 1.0, 1.0),
    (1000.0, INF, 10.0, 10.0),
    (2500.0, 10.0, 10.0, 10.0),
]
STOPPING_HULLS = [
    (0.0, 1.0, 1.0, 1.0),
    (-0.0, 1.0, 1.0, 1.0),
    (1.0, -5.0, 1.0, 1.0),
    (NAN, 1.0, 1.0, 1.0),
    (1.0, NAN, 1.0, 1.0),
    (INF, 1.0, 1.0, 1.0),
    (1e300, 1e-10, 1e-10, 1e-10),
]
SPEEDS = [10.0, 14.0, 25.0, 0.0, -3.0, 1e6, INF, -INF, NAN, NEGATIVE_NAN, -0.0]

# Weather inputs: sector borders and the doubles just past them, the height
# thresholds of h_eff, and the values that the scalar path absorbs.
WIND_BETAS = [0.0, -0.0, 30.0, above(30.0), 45.0, 60.0, above(60.0), 150.0, above(150.0),
              180.0, 200.0, -10.0, NAN, NEGATIVE_NAN, INF, -INF]
WAVE_BETAS = [0.0, 30.0, above(30.0), 60.0, 90.0, above(90.0), 100.0, 120.0, above(120.0),
              150.0, 180.0, above(180.0), -10.0, NAN, NEGATIVE_NAN, INF, -INF]
WAVE_HEIGHTS = [0.0, -0.0, -5.0, 0.2, 0.28, 0.4, 1.0, 2.9, 2.9999999999999996, 3.0, 6.0, 7.0,
                9.0, 10.0, 40.0, 1e308, INF, -INF, NAN, NEGATIVE_NAN]
BEAUFORTS = list(range(-1, 14)) + [2**31 - 1, -2**31]


def scalar_change(stop_type, vessels, displacement, length, breadth, draught, speed_kts, laden,
                  wind_beta, wind_scale, wave_height, wave_beta):
    """The scalar module's result, or None where it refuses the inputs."""
    key = struct.pack("<5d?", displacement, length, breadth, draught, speed_kts, laden)
    if key not in vessels:
        try:
            vessel = hullvex.NavCalc(displacement, length, breadth, draught)
            vessel.setup(speed_kts, laden)
        except stop_type:
            vessel = None
        vessels[key] = vessel
    vessel = vessels[key]
    if vessel is None or wind_scale not in INT32:
        return None  # beyond int32 the scalar binding refuses what the grid makes NaN
    try:
        return vessel.compute(wind_beta, wind_scale, wave_height, wave_beta)
    except stop_type:
        return None


def expect_scalar_bits(result, stop_type, *inputs):
    """result holds, element by element, the scalar module's bits, and NaN
    exactly where the scalar module stops."""
    columns = [np.asarray(a).ravel().tolist() for a in np.broadcast_arrays(*inputs)]
    got = np.asarray(result).ravel()
    assert got.dtype == np.float64 and got.size == len(columns[0])
    vessels = {}
    for index, row in enumerate(zip(*columns)):
        expected = scalar_change(stop_type, vessels, *row)
        value = float(got[index])
        if expected is None:
            assert math.isnan(value), (row, value)
        else:
            assert struct.pack("<d", value) == struct.pack("<d", expected), (row, value, expected)


def weather_grid():
    """Every combination of the weather edge values, as four flat arrays."""
    rows = list(itertools.product(WIND_BETAS, BEAUFORTS, WAVE_HEIGHTS, WAVE_BETAS))
    wind_beta, wind_scale, wave_height, wave_beta = zip(*rows)
    return (np.array(wind_beta), np.array(wind_scale, dtype=np.int64), np.array(wave_height),
            np.array(wave_beta))


def random_inputs(rng, n):
    """n elements with every input drawn on its own, mostly valid values."""
    displacement = rng.uniform(500.0, 200000.0, n)
    length = rng.uniform(20.0, 400.0, n)
    breadth = length / rng.uniform(4.0, 9.0, n)
    draught = displacement / (length * breadth * rng.uniform(0.45, 0.95, n))
    return (displacement, length, breadth, draught, rng.uniform(-5.0, 40.0, n),
            rng.random(n) < 0.5, rng.uniform(-30.0, 220.0, n),
            rng.integers(-2, 15, n), rng.uniform(-1.0, 15.0, n), rng.uniform(-30.0, 220.0, n))


class TestBitIdentity:
    @pytest.mark.parametrize("hull", VALID_HULLS[:3] + STOPPING_HULLS[:1])
    @pytest.mark.parametrize("speed_kts, laden", [(10.0, True), (14.0, False)])
    def test_weather_edges_with_a_broadcast_vessel(self, stop_type, hull, speed_kts, laden):
        weather = weather_grid()
        result = quietly(*hull, speed_kts, laden, *weather)
        expect_scalar_bits(result, stop_type, *hull, speed_kts, laden, *weather)

    def test_vessel_edges_varying_per_element(self, stop_type):
        hulls = VALID_HULLS + STOPPING_HULLS
        rows = list(itertools.product(hulls, SPEEDS, [True, False],
                                      [(0.0, 6, 2.0, 0.0), (45.0, 5, 2.5, 45.0),
                                       (NAN, 12, INF, 170.0), (170.0, 0, 0.0, 120.0)]))
        columns = [np.array(c) for c in zip(*[(*h, s, la, *w) for h, s, la, w in rows])]
        columns[5] = columns[5].astype(np.bool_)
        result = quietly(*columns)
        expect_scalar_bits(result, stop_type, *columns)

    def test_random_inputs_all_varying(self, stop_type):
        inputs = random_inputs(np.random.default_rng(20261218), 20000)
        expect_scalar_bits(quietly(*inputs), stop_type, *inputs)

    def test_random_weather_for_a_broadcast_vessel(self, stop_type):
        rng = np.random.default_rng(7)
        n = 20000
        weather = (rng.uniform(-400.0, 400.0, n), rng.integers(0, 13, n),
                   rng.uniform(-2.0, 40.0, n), rng.uniform(-400.0, 400.0, n))
        for hull in VALID_HULLS:
            expect_scalar_bits(quietly(*hull, 14.0, False, *weather), stop_type,
                               *hull, 14.0, False, *weather)

    def test_runs_of_equal_vessels_are_not_confused(self, stop_type):
        # Vessels that differ in one input only, in runs, alternating: a
        # derived value kept one element too long shows here.
        base = [50000.0, 200.0, 32.0, 12.0, 10.0, True]
        changes = [(0, 60000.0), (1, 180.0), (2, 30.0), (3, 13.0), (4, 14.0), (5, False),
                   (0, 0.0), (4, -0.0), (4, 0.0), (0, above(50000.0))]
        rows = []
        for position, value in changes:
            varied = list(base)
            varied[position] = value
            rows += [base] * 3 + [varied] * 2
        columns = [np.array(c) for c in zip(*rows)]
        columns[5] = columns[5].astype(np.bool_)
        weather = (0.0, 6, 2.0, 0.0)
        expect_scalar_bits(quietly(*columns, *weather), stop_type, *columns, *weather)

    def test_laden_bytes_other_than_one_are_true(self, stop_type):
        # A view of arbitrary bytes as bool is true wherever the byte is not
        # zero, as for numpy itself and for the scalar call given np.bool_.
        laden = np.array([0, 1, 2, 255], dtype=np.uint8).view(np.bool_)
        result = quietly(60000.0, 200.0, 32.0, 12.0, 14.0, laden, 0.0, 6, 2.0, 0.0)
        expect_scalar_bits(result, stop_type, 60000.0, 200.0, 32.0, 12.0, 14.0,
                           np.array([False, True, True, True]), 0.0, 6, 2.0, 0.0)


class TestArrayHandling:
    @pytest.mark.parametrize("layout", ["reversed", "every_third", "transposed", "outer"])
    def test_strided_and_broadcast_layouts(self, stop_type, layout):
        rng = np.random.default_rng(3)
        inputs = list(random_inputs(rng, 600))
        if layout == "reversed":
            inputs = [a[::-1] for a in inputs]
        elif layout == "every_third":
            inputs = [a[::3] for a in inputs]
        elif layout == "transposed":
            inputs = [a.reshape(20, 30).T for a in inputs]
        else:  # vessels down, weather across
            inputs = [a[:20, None] for a in inputs[:6]] + [a[None, :30] for a in inputs[6:]]
        result = quietly(*inputs)
        assert result.shape == np.broadcast_shapes(*(a.shape for a in inputs))
        expect_scalar_bits(result, stop_type, *inputs)

    def test_out_and_where(self, stop_type):
        inputs = random_inputs(np.random.default_rng(5), 1000)
        where = np.random.default_rng(6).random(1000) < 0.5
        out = np.full(1000, 12345.0)
        returned = quietly(*inputs, out=out, where=where)
        assert returned is out
        assert np.all(out[~where] == 12345.0)
        expect_scalar_bits(out[where], stop_type, *(a[where] for a in inputs))

    @pytest.mark.parametrize("step", [2, -1])
    def test_a_broadcast_vessel_over_strided_weather(self, stop_type, step):
        weather = [np.repeat(a, 2)[::step] for a in weather_grid()]
        result = quietly(*VALID_HULLS[1], 10.0, False, *weather)
        expect_scalar_bits(result, stop_type, *VALID_HULLS[1], 10.0, False, *weather)

    @pytest.mark.parametrize("operand", [0, 2, 3])
    def test_out_may_be_a_weather_input(self, stop_type, operand):
        # In place: each result overwrites the input it was computed from.
        weather = list(weather_grid())
        given = [a.copy() for a in weather]
        returned = quietly(*VALID_HULLS[0], 14.0, True, *weather, out=weather[operand])
        assert returned is weather[operand]
        expect_scalar_bits(returned, stop_type, *VALID_HULLS[0], 14.0, True, *given)

    def test_float32_and_integer_inputs_cast_exactly(self, stop_type):
        rng = np.random.default_rng(11)
        inputs = list(random_inputs(rng, 2000))
        for position in (4, 6, 8, 9):
            inputs[position] = inputs[position].astype(np.float32)
        inputs[0] = np.rint(inputs[0]).astype(np.int32)
        result = quietly(*inputs)
        expect_scalar_bits(result, stop_type, *inputs)

    @pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, np.uint8,
                                       np.uint16, np.uint32, np.uint64, np.bool_])
    def test_every_integer_width_for_wind_scale(self, stop_type, dtype):
        scales = np.array([0, 1, 5, 12], dtype=dtype) if dtype is not np.bool_ else \
            np.array([False, True])
        result = quietly(50000.0, 200.0, 32.0, 12.0, 10.0, True, 45.0, scales, 2.5, 45.0)
        expect_scalar_bits(result, stop_type, 50000.0, 200.0, 32.0, 12.0, 10.0, True, 45.0,
                           scales.astype(np.int64), 2.5, 45.0)

    @pytest.mark.parametrize("scales", [
        np.array([2**63, 2**64 - 1, 2**63 + 5, 2**32 + 5, 5], dtype=np.uint64),
        np.array([-2**63, 2**32 + 5, -2**32 + 5, 2**31, -1, 13, 5], dtype=np.int64),
    ], ids=["uint64", "int64"])
    def test_wide_beaufort_numbers_are_out_of_range_not_truncated(self, scales):
        result = quietly(50000.0, 200.0, 32.0, 12.0, 10.0, True, 45.0, scales, 2.5, 45.0)
        assert np.isnan(result[:-1]).all() and result[-1] == -0.87

    def test_python_scalars_give_a_float64_scalar(self):
        result = quietly(50000, 200, 32, 12, 10, True, 45, 5, 2.5, 45)
        assert type(result) is np.float64 and result == -0.87

    @pytest.mark.parametrize("position, value", [
        (7, np.array([5.0])),                  # a float Beaufort number
        (7, 5.0),
        (7, np.array([5], dtype=np.float32)),
        (7, np.array([5 + 0j])),
        (5, np.array([1], dtype=np.int64)),    # an integer loading condition
        (5, np.array([1], dtype=np.uint8)),
        (5, 1),
        (5, np.array([1.0])),
        (0, np.array([50000.0], dtype=np.longdouble)),
        (0, np.array([50000 + 0j])),
        (6, np.array(["45"])),
        (8, np.array([2.5], dtype=object)),
    ])
    def test_refused_dtypes(self, position, value):
        arguments = [50000.0, 200.0, 32.0, 12.0, 10.0, True, 45.0, 5, 2.5, 45.0]
        arguments[position] = value
        with pytest.raises(TypeError):
            quietly(*arguments)

    # numpy's rule, as for every ufunc: the loop is chosen by safe casts of
    # the inputs, whatever `casting=` says; `casting` governs only the casts
    # into a loop that the caller names with `signature=`. So a float
    # Beaufort number or an integer loading condition (D is the int64 loop,
    # "ddddd?dldd->d"):
    #
    #   given as                 no signature     signature=D       signature=D,
    #                            (any casting)                      casting="unsafe"
    #   a float or int array     TypeError        TypeError         converted
    #   a Python float or int    TypeError        converted (numpy  converted
    #                                             2; TypeError on 1)
    #
    # "Converted" is numpy's own cast (astype): the Beaufort number truncated
    # toward zero (5.7 is 5, -0.5 is 0, 13.9 is 13 and so out of range), any
    # nonzero laden True; a NaN or a float beyond int64 becomes what the
    # platform's conversion makes of it. The model then gives for each
    # element what compute gives for the converted values.
    ESCAPE_HATCH = {
        "float Beaufort": (7, np.array([5.7, -0.5, 12.9, 13.9, 0.99, -1.5])),
        "float32 Beaufort": (7, np.array([5.7, -0.5, 12.9], dtype=np.float32)),
        "integer laden": (5, np.array([2, 0, -1, 1])),
        "float laden": (5, np.array([0.5, 0.0, -0.0, NAN])),
    }
    INT64_LOOP = "ddddd?dldd->d"

    @pytest.mark.parametrize("casting", ["no", "equiv", "safe", "same_kind", "unsafe"])
    @pytest.mark.parametrize("position, value", [*ESCAPE_HATCH.values(), (7, 5.7), (5, 2)],
                             ids=[*ESCAPE_HATCH, "Python float Beaufort", "Python int laden"])
    def test_unsafe_casting_is_refused_too(self, position, value, casting):
        arguments = [50000.0, 200.0, 32.0, 12.0, 10.0, True, 45.0, 5, 2.5, 45.0]
        arguments[position] = value
        with pytest.raises(TypeError):
            speed_change(*arguments, casting=casting)

    @pytest.mark.parametrize("position, value", ESCAPE_HATCH.values(), ids=ESCAPE_HATCH.keys())
    def test_a_named_loop_refuses_arrays_but_under_unsafe_casting(self, stop_type, position,
                                                                 value):
        arguments = [50000.0, 200.0, 32.0, 12.0, 10.0, True, 45.0, 5, 2.5, 45.0]
        arguments[position] = value
        with pytest.raises(TypeError):
            speed_change(*arguments, signature=self.INT64_LOOP)
        result = quietly(*arguments, signature=self.INT64_LOOP, casting="unsafe")
        with np.errstate(invalid="ignore"):
            arguments[position] = value.astype(np.int64 if position == 7 else np.bool_)
        expect_scalar_bits(result, stop_type, *arguments)

    @pytest.mark.parametrize("position, value, converted", [
        (7, 5.7, 5), (7, -0.5, 0), (7, 13.9, 13), (5, 2, True), (5, 0, False)])
    def test_a_named_loop_takes_python_numbers_as_numpy_2_converts_them(
            self, stop_type, position, value, converted):
        arguments = [50000.0, 200.0, 32.0, 12.0, 10.0, True, 45.0, 5, 2.5, 45.0]
        arguments[position] = value
        expected = list(arguments)
        expected[position] = converted
        if np.lib.NumpyVersion(np.__version__) < "2.0.0":
            with pytest.raises(TypeError):
                speed_change(*arguments, signature=self.INT64_LOOP)
        else:
            expect_scalar_bits(quietly(*arguments, signature=self.INT64_LOOP), stop_type,
                               *expected)
        expect_scalar_bits(quietly(*arguments, signature=self.INT64_LOOP, casting="unsafe"),
                           stop_type, *expected)

    @pytest.mark.parametrize("scale", [2**63, -(2**63) - 1, 10**30])
    def test_python_ints_beyond_int64_overflow(self, scale):
        with pytest.raises(OverflowError):
            speed_change(50000.0, 200.0, 32.0, 12.0, 10.0, True, 45.0, scale, 2.5, 45.0)

    def test_no_temporaries_proportional_to_the_points(self):
        n = 1_000_000
        weather = (np.full(n, 45.0), np.full(n, 5, dtype=np.int64), np.full(n, 2.5),
                   np.full(n, 45.0))
        narrow = weather[0].astype(np.float32)  # cast by numpy in buffers
        out = np.empty(n)
        tracemalloc.start()
        try:
            quietly(50000.0, 200.0, 32.0, 12.0, 10.0, True, *weather, out=out)
            quietly(50000.0, 200.0, 32.0, 12.0, 10.0, True, narrow, *weather[1:], out=out)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        # One input array is 8 MB; numpy's cast buffers are a few hundred kB.
        assert peak < 1_000_000, peak
        assert np.all(out == -0.87)


class TestInvalidFlag:
    STOPPING_ELEMENTS = [
        (0.0, 1.0, 1.0, 1.0, 10.0, True, 0.0, 6, 2.0, 0.0),
        (NAN, 200.0, 32.0, 12.0, 10.0, True, 0.0, 6, 2.0, 0.0),
        (50000.0, 200.0, 32.0, 12.0, 10.0, True, 0.0, 13, 2.0, 0.0),
        (50000.0, 200.0, 32.0, 12.0, 10.0, True, 0.0, -1, 2.0, 0.0),
    ]
    # Values the scalar path accepts whose arithmetic sets the processor's
    # invalid flag by itself (NaN comparisons, inf - inf in h_eff).
    ACCEPTED_ELEMENTS = [
        (50000.0, 200.0, 32.0, 12.0, NAN, True, 0.0, 6, 2.0, 0.0),
        (50000.0, 200.0, 32.0, 12.0, INF, False, 0.0, 0, 2.0, 0.0),
        (50000.0, 200.0, 32.0, 12.0, 10.0, True, NAN, 6, NAN, NAN),
        (50000.0, 200.0, 32.0, 12.0, 10.0, True, INF, 6, INF, -INF),
        (50000.0, INF, 32.0, 12.0, -INF, True, -INF, 6, -INF, INF),
    ]

    @pytest.mark.parametrize("element", STOPPING_ELEMENTS)
    def test_a_stop_warns_by_default_and_raises_under_errstate(self, element, capfd):
        mixed = [np.array([value, accepted]) for value, accepted in
                 zip(element, self.ACCEPTED_ELEMENTS[2])]
        with np.errstate(invalid="warn"):
            with pytest.warns(RuntimeWarning, match="invalid value"):
                result = speed_change(*mixed)
        assert math.isnan(result[0]) and result[1] == speed_change(*self.ACCEPTED_ELEMENTS[2])
        with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
            speed_change(*mixed)
        with np.errstate(invalid="ignore"), warnings.catch_warnings():
            warnings.simplefilter("error")
            speed_change(*mixed)
        assert capfd.readouterr() == ("", "")

    @pytest.mark.parametrize("element", ACCEPTED_ELEMENTS)
    def test_values_the_scalar_path_accepts_raise_nothing(self, element, capfd):
        arrays = [np.full(50, value) for value in element]
        arrays[5] = arrays[5].astype(np.bool_)
        arrays[7] = arrays[7].astype(np.int64)
        with np.errstate(all="raise"), warnings.catch_warnings():
            warnings.simplefilter("error")
            speed_change(*arrays)
            speed_change(*element)
        assert capfd.readouterr() == ("", "")


class TestObject:
    def test_is_a_ufunc_with_the_scalar_parameter_order(self):
        assert isinstance(speed_change, np.ufunc)
        assert (speed_change.__name__, speed_change.nin, speed_change.nout) == \
            ("speed_change", 10, 1)
        # The wide loops first (numpy's own resolution takes one of them),
        # then one per narrower weather type: float32 angles and heights,
        # small integer Beaufort numbers.
        wide = ["ddddd?dldd->d", "ddddd?dLdd->d"]
        narrow = [f"ddddd?{real}{beaufort}{real}{real}->d"
                  for real in "fd" for beaufort in "lLbhiBHI"]
        assert speed_change.types[:2] == wide
        assert sorted(speed_change.types[2:]) == sorted(set(narrow) - set(wide))

    def test_the_doc_names_the_ten_inputs_in_order_with_their_units(self):
        # numpy's signature line calls them x1 ... x10; the doc says which is
        # which, in the order of the scalar calls' own parameters.
        names = [name.strip() for signature in (hullvex.NavCalc.__text_signature__,
                                                hullvex.NavCalc.setup.__text_signature__,
                                                hullvex.NavCalc.compute.__text_signature__)
                 for name in signature.strip("()").split(",") if name.strip() != "$self"]
        units = {"displacement": "m³", "length": "metres", "breadth": "metres", "draught": "metres",
                 "speed_kts": "knots", "laden": "bool", "wind_beta": "degrees", "wind_scale": "Beaufort",
                 "wave_height": "metres", "wave_beta": "degrees"}
        assert list(units) == names
        doc = speed_change.__doc__
        assert doc.startswith("speed_change(x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, /")
        rows = [line.split(None, 2) for line in doc.splitlines() if re.match(r"^ +x\d+ ", line)]
        assert [(x, name) for x, name, _ in rows] == [(f"x{i}", name) for i, name in enumerate(names, 1)]
        for _, name, text in rows:
            assert units[name] in text, (name, text)

    def test_version_is_the_distributions(self):
        assert type(hullvex_grid.__version__) is str
        assert hullvex_grid.__version__ == importlib.metadata.version("hullvex")

    @pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
    def test_pickles_by_reference(self, protocol):
        data = pickle.dumps(speed_change, protocol)
        assert b"hullvex_grid" in data and len(data) < 100
        assert pickle.loads(data) is speed_change

    def test_a_repeated_import_keeps_the_one_ufunc(self):
        del sys.modules["hullvex_grid"]
        try:
            import hullvex_grid as again
            assert again.speed_change is speed_change
        finally:
            sys.modules["hullvex_grid"] = hullvex_grid

    def test_hullvex_imports_without_numpy(self):
        code = ("import sys; sys.modules['numpy'] = None\n"
                "import hullvex\n"
                "print(hullvex.NavCalc(50000, 200, 32, 12).compute(45, 5, 2.5, 45))\n"
                "try:\n    import hullvex_grid\nexcept ImportError:\n    print('refused')\n")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "-0.87\nrefused\n", "")


# The child imports hullvex_grid after making numpy fail in its own way, and
# says what reached it. Nothing may stand in for the interpreter's own error:
# not numpy's header's "_multiarray_umath failed to import", nor anything
# else an `except ImportError` fallback would catch.
IMPORT_CHILD = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    {prepare}
    try:
        import hullvex_grid
    except BaseException as error:
        raised = error
    else:
        sys.exit("imported")

    def describe(error):
        return f"{{type(error).__name__}}: {{error}} (name={{getattr(error, 'name', None)!r}})"

    print(describe(raised))
    print("the one raised:", raised is getattr(sys, "raised_by_numpy", None))
    print("cause:", raised.__cause__ and describe(raised.__cause__))
    print("context is the cause:", raised.__context__ is raised.__cause__)
""")

# How numpy's import fails: (the child's preparation, given a folder first
# on sys.path; a fake numpy/__init__.py to put there, or None; the child's
# first line of output)
NUMPY_IMPORT_FAILURES = {
    # Ctrl-C while the import system looks for numpy.
    "KeyboardInterrupt from an import hook": (textwrap.dedent("""
        class Interrupts:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy":
                    sys.raised_by_numpy = KeyboardInterrupt()
                    raise sys.raised_by_numpy
        sys.meta_path.insert(0, Interrupts())
    """), None, "KeyboardInterrupt:  (name=None)"),
    "a numpy that raises": ("", textwrap.dedent("""
        import sys
        sys.raised_by_numpy = RuntimeError("this numpy is broken")
        raise sys.raised_by_numpy
    """), "RuntimeError: this numpy is broken (name=None)"),
    # One of numpy's own modules missing is a broken numpy, not a missing one.
    "a numpy missing a part": ("", textwrap.dedent("""
        import sys
        try:
            import numpy._core_part
        except ModuleNotFoundError as error:
            sys.raised_by_numpy = error
            raise
    """), "ModuleNotFoundError: No module named 'numpy._core_part' (name='numpy._core_part')"),
}


class TestImportFailures:
    @pytest.mark.parametrize(("prepare", "fake_numpy", "first_line"),
                             NUMPY_IMPORT_FAILURES.values(), ids=NUMPY_IMPORT_FAILURES.keys())
    def test_the_failure_of_numpy_is_passed_on_unchanged(self, tmp_path, prepare, fake_numpy,
                                                          first_line):
        if fake_numpy is not None:
            (tmp_path / "numpy").mkdir()
            (tmp_path / "numpy" / "__init__.py").write_text(fake_numpy)
        done = subprocess.run(
            [sys.executable, "-c", IMPORT_CHILD.format(prepare=prepare), str(tmp_path)],
            capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout.splitlines() == [
            first_line, "the one raised: True", "cause: None", "context is the cause: True"]

    def test_a_missing_numpy_is_named_with_the_extra_to_install(self, tmp_path):
        # As a wheel user without the grid extra has it: the module alone,
        # with no site-packages (-S) and so no numpy to be found.
        shutil.copy(hullvex_grid.__file__, tmp_path)
        prepare = "import importlib.util\nassert importlib.util.find_spec('numpy') is None"
        done = subprocess.run(
            [sys.executable, "-I", "-S", "-c", IMPORT_CHILD.format(prepare=prepare),
             str(tmp_path)],
            capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout.splitlines() == [
            "ModuleNotFoundError: hullvex_grid needs numpy, which is not installed; install it"
            " with the grid extra: pip install \"hullvex[grid]\" (name='numpy')",
            "the one raised: False",
            "cause: ModuleNotFoundError: No module named 'numpy' (name='numpy')",
            "context is the cause: True"]


@pytest.mark.parametrize("wind_scale", [5, 13], ids=["computed", "stopped"])
def test_calls_leak_nothing(wind_scale):
    # As the scalar leak loops: after a warm-up, many calls change no
    # reference count of what the call touches and leave the interpreter's
    # block count where it was (within its own bookkeeping).
    calls = int(os.environ.get("HULLVEX_LEAK_CALLS", "2000"))
    inputs = [np.full(7, 45.0), np.full(7, wind_scale), np.full(7, 2.5), np.full(7, 45.0)]
    out = np.empty(7)
    watched = [*inputs, out, speed_change]

    def run(n):
        for _ in range(n):
            quietly(50000.0, 200.0, 32.0, 12.0, 10.0, True, *inputs, out=out)

    run(200)
    gc.collect()
    counts, blocks = [sys.getrefcount(o) for o in watched], sys.getallocatedblocks()
    run(calls)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == counts
    assert sys.getallocatedblocks() - blocks < max(256, calls // 10)


def test_threads_on_shared_inputs_give_the_same_bits():
    inputs = random_inputs(np.random.default_rng(13), 200_000)
    expected = quietly(*inputs)
    results = [None] * 8
    start = threading.Barrier(len(results))

    def work(slot):
        start.wait()
        results[slot] = [quietly(*inputs) for _ in range(3)]

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(len(results))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for per_thread in results:
        for result in per_thread:
            assert np.array_equal(result.view(np.uint64), expected.view(np.uint64))


def test_a_thread_rewriting_the_beaufort_numbers_meanwhile_gets_only_their_values():
    # The ufunc runs without the GIL, so another thread may rewrite its input
    # during the call. Every element must then be computed from one of the
    # values it held: the Beaufort-5 result or NaN, never a table entry read
    # for one value and checked for another. A stress test: whether a given
    # run meets the moment between two reads is up to the scheduler.
    scales = np.full(65_536, 5, dtype=np.int64)
    ship = (50000.0, 200.0, 32.0, 12.0, 10.0, True)
    allowed = quietly(*ship, 45.0, np.array([5, 2**40]), 2.5, 45.0).view(np.uint64)
    done = threading.Event()

    def rewrite():
        while not done.is_set():
            scales[1::2] = 2**40
            scales[::3] = 2**40
            scales[:] = 5

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        for _ in range(200):
            got = quietly(*ship, 45.0, scales, 2.5, 45.0).view(np.uint64)
            assert np.isin(got, allowed).all()
    finally:
        done.set()
        writer.join()
