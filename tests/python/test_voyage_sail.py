"""hullvex_voyage.Forecast and sail: the Python layer's checks, conversions and broadcasting.

sail's results are compared bit for bit with the plain-Python reference,
voyage by voyage, on forecasts given as users give them (datetime64 times of
different units, coordinate arrays, a Pacific grid written across the
antimeridian, members broadcasting with departures). The reference is fed
from the test's own numbers (seconds, axes), not from what the package made
of them, so a wrong conversion shows. Where the compiled core is not built,
a stand-in over the reference takes its place (_fake_voyage_core.py): the
layer's conversions and its call are checked all the same.
"""

from __future__ import annotations

import dataclasses
import datetime
import math
import pickle
import struct
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import _voyage_reference as ref

try:
    import hullvex_voyage._core  # noqa: F401
except ModuleNotFoundError:
    import _fake_voyage_core

    sys.modules["hullvex_voyage._core"] = _fake_voyage_core

import hullvex_voyage as hv  # noqa: E402
from hullvex_voyage import Forecast, Status, sail  # noqa: E402

HOUR = 3600.0
SHIP = (50000.0, 200.0, 32.0, 12.0)
EPOCH = np.datetime64("2026-03-01T00", "h")


def bits(value: float) -> bytes:
    return struct.pack("<d", value)


def same(got: float, want: float) -> bool:
    return (math.isnan(got) and math.isnan(want)) or bits(got) == bits(want)


# ------------------------------------------------------------ forecasts as users give them

# name: (latitudes, longitudes as given, the axes the method reads from them)
GRIDS = {
    "global": (np.linspace(90.0, -90.0, 73), np.arange(72) * 5.0,
               ref.Axis(90.0, -2.5, 73), ref.Axis(0.0, 5.0, 72, True)),
    "global_centred": (np.arange(72) * 2.5 - 88.75, np.arange(48) * 7.5 - 180.0,
                       ref.Axis(-88.75, 2.5, 72), ref.Axis(-180.0, 7.5, 48, True)),
    "atlantic": (np.arange(21) * 2.0 + 20.0, np.arange(41) * 2.5 - 80.0,
                 ref.Axis(20.0, 2.0, 21), ref.Axis(-80.0, 2.5, 41)),
    # 150 .. 180, then -178 .. -150 as a product writes it.
    "pacific": (np.arange(21) * 3.0 - 30.0, (np.arange(31) * 2.0 + 150.0 + 180.0) % 360.0 - 180.0,
                ref.Axis(-30.0, 3.0, 21), ref.Axis(150.0, 2.0, 31)),
    "westward": (np.arange(16) * 4.0 + 10.0, np.arange(24) * -4.0,
                 ref.Axis(10.0, 4.0, 16), ref.Axis(0.0, -4.0, 24)),
}


def fields(rng, shape, kind, dtype, land=False):
    if kind == "wind":
        a, b = rng.normal(0.0, 9.0, shape), rng.normal(0.0, 9.0, shape)
    elif kind == "waves":
        a, b = rng.gamma(2.0, 1.2, shape), rng.uniform(0.0, 360.0, shape)
    else:
        a, b = rng.normal(0.0, 0.5, shape), rng.normal(0.0, 0.5, shape)
    if land:
        # Islands (single NaN points, which the interpolation leaves out)
        # and a block of land, which stops a voyage that enters it.
        coast = rng.random(shape[-2:]) < 0.15
        rows, columns = shape[-2:]
        coast[rows // 3:rows // 2 + 1, columns // 6:columns // 2] = True
        a[..., coast] = np.nan
        b[..., coast] = np.nan
    return a.astype(dtype), b.astype(dtype)


class Case:
    """A forecast as arrays, the arguments of a sail call, and the reference's view of both."""

    def __init__(self, seed, grids, units, members, routes, departures, speeds, dtype=np.float64, current=False,
                 laden=True, step_minutes=60, vessel=SHIP):
        rng = np.random.default_rng(seed)
        self.groups = []
        self.reference_groups = []
        hours = {"wind": [0.0, 6.0, 24.0, 72.0, 240.0], "waves": [-3.0, 12.0, 48.0, 240.0],
                 "current": [0.0, 1.0, 240.0]}
        for kind, grid, unit, member in zip(("wind", "waves", "current"), grids, units, members):
            if kind == "current" and not current:
                break
            lat, lon, lat_axis, lon_axis = GRIDS[grid]
            times = EPOCH + np.array([int(h * 60) for h in hours[kind]], dtype="timedelta64[m]")
            times = times.astype(f"datetime64[{unit}]")
            shape = member + (len(times), lat.size, lon.size)
            first, second = fields(rng, shape, kind, dtype, land=kind != "wind" and seed % 2 == 1)
            self.groups.append((times, lat, lon, first, second))
            self.reference_groups.append(([h * HOUR for h in hours[kind]], lat_axis, lon_axis, first, second))
        self.routes = np.asarray(routes, dtype=np.float64)
        self.departure_hours = np.asarray(departures, dtype=np.float64)
        self.departures = EPOCH.astype("datetime64[s]") + (self.departure_hours * HOUR).astype("timedelta64[s]")
        self.speeds = np.asarray(speeds, dtype=np.float64)
        self.laden = np.asarray(laden)
        self.step_minutes = step_minutes
        self.vessel = vessel

    def forecast(self) -> Forecast:
        return Forecast.from_groups(*self.groups)

    def sail(self, forecast=None, **options):
        return sail(forecast or self.forecast(), self.vessel, self.routes, self.departures, self.speeds,
                    laden=self.laden, step=np.timedelta64(self.step_minutes, "m"), **options)

    def batch(self) -> tuple[int, ...]:
        members = [g[3].shape[:-3] for g in self.groups]
        return np.broadcast_shapes(self.routes.shape[:-2], self.departure_hours.shape, self.speeds.shape,
                                   self.laden.shape, *members, *(np.shape(v) for v in self.vessel))

    def reference(self, index) -> ref.Result:
        made = []
        for times, lat, lon, first, second in self.reference_groups:
            a = np.broadcast_to(first, self.batch() + first.shape[-3:])[index]
            b = np.broadcast_to(second, self.batch() + second.shape[-3:])[index]
            made.append(ref.Group(times, lat, lon, (a, b)))

        def pick(array):
            return np.broadcast_to(array, self.batch())[index]

        routes = np.broadcast_to(self.routes, self.batch() + self.routes.shape[-2:])[index]
        vessel = tuple(float(pick(np.asarray(v, dtype=float))) for v in self.vessel)
        return ref.sail(ref.Forecast(*made), vessel, routes.tolist(), float(pick(self.departure_hours)) * HOUR,
                        float(pick(self.speeds)), laden=bool(pick(self.laden)), step=self.step_minutes * 60.0)


SAMPLE_FIELDS = [f.name for f in dataclasses.fields(hv.Samples)][:-1]  # the rows' fields, without count


def nanoseconds(seconds: float) -> int:
    """The epoch plus seconds, in nanoseconds, rounded to the nearest."""
    return int(EPOCH.astype("datetime64[ns]").view(np.int64)) + round(Fraction(seconds) * 10**9)


ATLANTIC = [(40.0, -70.0), (41.0, -40.0), (41.0, -40.0), (50.0, -25.0)]
GLOBAL = [(50.0, -30.0), (60.0, 20.0), (65.0, 40.0)]
PACIFIC = [(-10.0, 155.0), (10.0, 179.9), (20.0, -170.0), (0.0, -155.0)]

CASES = {
    # One grid for all, departures across a forecast time, before the first and between.
    "global": lambda: Case(1, ("global", "global"), ("h", "h"), ((), ()), [GLOBAL], [[0.0], [-1.0], [5.5]],
                           [10.0, 16.0], step_minutes=180),
    # Separate grids and times per group, float32 fields, current, units from hours to nanoseconds.
    "separate_float32": lambda: Case(2, ("atlantic", "global_centred", "atlantic"), ("h", "s", "ns"),
                                     ((), (), ()), [ATLANTIC + [(math.nan, math.nan)], ATLANTIC[:0:-1] + [(math.nan, math.nan)] * 2],
                                     [[2.0], [30.0]], [[12.0, 18.0]], dtype=np.float32, current=True,
                                     laden=[[True, False]]),
    # A Pacific grid written across the antimeridian, NaN areas, routes padded with NaN rows.
    "pacific": lambda: Case(3, ("pacific", "pacific"), ("m", "h"), ((), ()),
                            [PACIFIC, PACIFIC[:2] + [(math.nan, math.nan)] * 2], [0.0, 3.0], 14.0,
                            step_minutes=90),
    # Ensemble members of the wind broadcasting with departures (3, 1) x members (2,).
    "members": lambda: Case(4, ("atlantic", "atlantic"), ("h", "h"), ((2,), ()), [ATLANTIC[:2]],
                            [[0.0], [6.0], [13.25]], 12.0, step_minutes=120),
    # Members on both groups, a fleet of two draughts, a westward grid.
    "fleet": lambda: Case(5, ("westward", "westward"), ("h", "s"), ((2, 1), (3,)), [[(20.0, -20.0), (40.0, -50.0)]],
                          0.0, 11.0, step_minutes=240, vessel=(50000.0, 200.0, 32.0, np.array([[12.0], [0.0]]))),
}


@pytest.fixture(scope="module", params=sorted(CASES))
def case_and_result(request):
    case = CASES[request.param]()
    return case, case.sail(samples=True)


def test_results_are_the_references_bits(case_and_result):
    case, result = case_and_result
    batch = case.batch()
    assert result.status.shape == batch and result.status.dtype == np.int8
    assert result.arrival.dtype == result.waypoint_arrival.dtype == np.dtype("datetime64[ns]")
    samples = result.samples
    for index in np.ndindex(*batch):
        assert_voyage_is_the_references(result, index, case.reference(index))
    assert samples.time.shape == batch + (int(samples.count.max()),)


def assert_voyage_is_the_references(result, index, want: ref.Result):
    """Voyage `index` of a sail(..., samples=True) result against the reference's, bit for bit."""
    samples = result.samples
    assert result.status[index] == want.status, index
    assert result.max_wind_scale[index] == want.max_wind_scale, index
    for name in ("hours", "distance_nm", "mean_change", "max_wave_height"):
        assert same(float(getattr(result, name)[index]), getattr(want, name)), (index, name)
    if want.status == Status.ARRIVED:
        assert int(result.arrival[index].view(np.int64)) == nanoseconds(want.arrival), index
    else:
        assert np.isnat(result.arrival[index]) and math.isnan(result.hours[index]), index
    at_waypoints = result.waypoint_arrival[index]
    assert at_waypoints.shape == (len(want.waypoint_arrival),)
    for row, value in enumerate(want.waypoint_arrival):
        if math.isnan(value):
            assert np.isnat(at_waypoints[row]), (index, row)
        else:
            assert int(at_waypoints[row].view(np.int64)) == nanoseconds(value), (index, row)
    count = len(want.samples)
    assert samples.count[index] == count, index
    for row, sample in enumerate(want.samples):
        for name in SAMPLE_FIELDS:
            got = getattr(samples, name)[index + (row,)]
            value = getattr(sample, name)
            if name == "time":
                assert int(got.view(np.int64)) == nanoseconds(value), (index, row)
            elif name == "wind_scale":
                assert got == value, (index, row, name)
            else:
                assert same(float(got), value), (index, row, name)
    # Padding after the voyage's own rows.
    assert np.isnat(samples.time[index][count:]).all()
    assert (samples.wind_scale[index][count:] == -1).all()
    assert np.isnan(samples.speed_over_ground[index][count:]).all()


def test_the_cases_meet_arrivals_and_stops():
    # The cases are worth their cost only if they arrive and stop in the ways
    # the layer's conversions decide: the times (before and past the
    # forecast) and the fields (no data).
    statuses = set()
    for make in CASES.values():
        statuses |= set(make().sail().status.ravel().tolist())
    assert statuses >= {Status.ARRIVED, Status.BEFORE_FORECAST, Status.PAST_FORECAST, Status.NO_DATA}, statuses


def test_samples_do_not_change_the_summary(case_and_result):
    case, result = case_and_result
    plain = case.sail()
    assert plain.samples is None
    for name in hv.Voyages._fields[:-1]:
        assert getattr(plain, name).tobytes() == getattr(result, name).tobytes(), name


def test_workers_do_not_change_the_bits(case_and_result):
    case, result = case_and_result
    for workers in (1, 3):
        again = case.sail(workers=workers)
        assert all(getattr(again, n).tobytes() == getattr(result, n).tobytes() for n in hv.Voyages._fields[:-1])


def test_a_pickled_forecast_gives_the_same_bits(case_and_result):
    case, result = case_and_result
    forecast = pickle.loads(pickle.dumps(case.forecast()))
    again = case.sail(forecast)
    assert all(getattr(again, n).tobytes() == getattr(result, n).tobytes() for n in hv.Voyages._fields[:-1])
    group = forecast._groups[0]
    assert not (group.time.flags.writeable or group.latitude.flags.writeable or group.longitude.flags.writeable)


# ------------------------------------------------------------ references, copies, what is left alone

def small_forecast(**changes):
    times = np.array(["2026-03-01T00", "2026-03-02T00", "2026-03-04T00"], dtype="datetime64[h]")
    lat, lon = np.arange(-5.0, 5.5, 1.0), np.arange(-10.0, 10.5, 1.0)
    shape = (3, lat.size, lon.size)
    arguments = dict(time=times, latitude=lat, longitude=lon, wind_u=np.full(shape, 4.0), wind_v=np.zeros(shape),
                     wave_height=np.full(shape, 1.5), wave_direction=np.full(shape, 45.0))
    arguments.update(changes)
    return arguments


ROUTE = [(0.0, -5.0), (2.0, 5.0)]


def test_fields_are_kept_by_reference_and_coordinates_copied():
    arguments = small_forecast()
    forecast = Forecast(**arguments)
    assert forecast._groups[0].first is arguments["wind_u"]
    before = sail(forecast, SHIP, ROUTE, np.datetime64("2026-03-01T00"), 12.0)
    assert before.status == Status.ARRIVED
    # The coordinates were checked as given: later edits cannot move the grid.
    arguments["latitude"][:] = 0.0
    arguments["time"][:] = np.datetime64("2000-01-01", "h")
    assert sail(forecast, SHIP, ROUTE, np.datetime64("2026-03-01T00"), 12.0).hours.tobytes() == before.hours.tobytes()
    # The fields are read where they are: what they hold now is what counts.
    arguments["wave_height"][1:] = np.nan
    assert sail(forecast, SHIP, ROUTE, np.datetime64("2026-03-01T00"), 12.0).status == Status.NO_DATA


def test_nothing_the_caller_passes_is_modified():
    case = CASES["separate_float32"]()
    arrays = [a for g in case.groups for a in g] + [case.routes, case.departures, case.speeds, case.laden]
    before = [a.copy() for a in arrays]
    case.sail(samples=True)
    for now, then in zip(arrays, before):
        assert now.tobytes() == then.tobytes()


def test_broadcast_fields_are_not_copied():
    # A field broadcast over its members (strides of 0) goes to the core as it is:
    # a copy of it would be the members times larger.
    arguments = small_forecast()
    arguments["wind_u"] = np.broadcast_to(arguments["wind_u"], (200,) + arguments["wind_u"].shape)
    forecast = Forecast(**arguments)
    result = sail(forecast, SHIP, ROUTE, np.datetime64("2026-03-01T00"), 12.0, step=np.timedelta64(6, "h"))
    assert result.status.shape == (200,) and (result.status == Status.ARRIVED).all()
    assert len(set(result.hours.tolist())) == 1


def test_empty_batches_and_the_route_that_goes_nowhere():
    forecast = Forecast(**small_forecast())
    empty = sail(forecast, SHIP, ROUTE, np.array([], dtype="datetime64[s]"), 12.0, samples=True)
    assert empty.status.shape == (0,) and empty.samples.time.shape == (0, 0)
    # Two equal waypoints: no leg, the ship arrives at its departure after 0 hours, with no sample.
    still = sail(forecast, SHIP, [(1.0, 1.0), (1.0, 1.0)], np.datetime64("2026-03-01T05"), 12.0, samples=True)
    assert still.status == Status.ARRIVED and still.hours == 0.0 and still.samples.count == 0
    assert still.arrival == np.datetime64("2026-03-01T05", "ns")


def test_status_values_are_the_cores():
    assert [(s.name, int(s)) for s in Status] == [(s.name, int(s)) for s in ref.Status]


def test_datetime_arguments_of_the_standard_library():
    import datetime

    forecast = Forecast(**small_forecast())
    naive = sail(forecast, SHIP, ROUTE, datetime.datetime(2026, 3, 1, 6), 12.0, step=datetime.timedelta(minutes=30))
    zoned = datetime.datetime(2026, 3, 1, 7, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))
    aware = sail(forecast, SHIP, ROUTE, zoned, 12.0, step=np.timedelta64(30, "m"))
    assert naive.arrival == aware.arrival and naive.status == Status.ARRIVED


# ------------------------------------------------------------ the caller's errors

def forecast_error(**changes):
    return lambda: Forecast(**small_forecast(**changes))


LAT, LON = np.arange(-5.0, 5.5, 1.0), np.arange(-10.0, 10.5, 1.0)
TIMES = np.array(["2026-03-01T00", "2026-03-02T00", "2026-03-04T00"], dtype="datetime64[h]")
SHAPE = (3, LAT.size, LON.size)


def with_value(array, index, value):
    array = np.array(array)
    array[index] = value
    return array


FORECAST_ERRORS = [
    (dict(time=TIMES.astype(float)), TypeError, r"^time: numpy.datetime64"),
    (dict(time=TIMES[:1]), ValueError, r"^time: at least two times"),
    (dict(time=with_value(TIMES, 2, np.datetime64("NaT", "h"))), ValueError, r"^time\[2\] is NaT"),
    (dict(time=TIMES[[0, 2, 1]]), ValueError, r"^time\[2\] = .* is not after time\[1\]"),
    (dict(time=TIMES[[0, 1, 1]]), ValueError, r"^time\[2\]"),
    (dict(time=np.stack([TIMES, TIMES])), ValueError, r"^time: a 1-d array"),
    (dict(latitude=LAT[:1]), ValueError, r"^latitude: at least two"),
    (dict(latitude=LAT.reshape(1, -1)), ValueError, r"^latitude: a 1-d axis"),
    (dict(latitude=with_value(LAT, 4, np.nan)), ValueError, r"^latitude\[4\] is nan"),
    (dict(latitude=with_value(LAT, 3, -0.5)), ValueError, r"^latitude\[4\] = -1.0 after latitude\[3\] = -0.5: not monotonic"),
    (dict(latitude=with_value(LAT, 3, -2.1)), ValueError, r"^latitude\[3\] = -2.1 is not evenly spaced"),
    (dict(latitude=LAT * 20.0), ValueError, r"^latitude\[0\] = -100.0 is not a latitude within -90..90"),
    (dict(latitude=LAT.astype(str)), TypeError, r"^latitude: real numbers"),
    (dict(longitude=with_value(LON, 7, np.inf)), ValueError, r"^longitude\[7\] is inf"),
    (dict(longitude=with_value(LON, 7, -2.5)), ValueError, r"^longitude\[7\] = -2.5 is not evenly spaced"),
    (dict(longitude=with_value(LON, 1, -10.0)), ValueError, r"^longitude\[1\] = -10.0 after longitude\[0\]"),
    (dict(wind_u=np.zeros(SHAPE, dtype=np.int64)), TypeError, r"^wind_u: float32 or float64"),
    (dict(wind_v=np.zeros(SHAPE, dtype=">f8")), TypeError, r"^wind_v: float32 or float64 values in native byte order"),
    (dict(wave_height=np.ma.masked_invalid(np.zeros(SHAPE))), TypeError, r"^wave_height: a masked array"),
    (dict(wave_direction=np.zeros(SHAPE[1:])), ValueError, r"^wave_direction: shape \(11, 21\) does not end in \(3, 11, 21\)"),
    (dict(wave_direction=np.zeros((3, 21, 11))), ValueError, r"^wave_direction: shape"),
    (dict(wind_u=np.zeros((2,) + SHAPE), wind_v=np.zeros((3,) + SHAPE)), ValueError,
     r"^wind_v: its leading \(member\) dimensions \(3,\) do not broadcast"),
    (dict(current_u=np.zeros(SHAPE)), TypeError, r"current_v is missing"),
]


@pytest.mark.parametrize(("changes", "error", "message"), FORECAST_ERRORS)
def test_forecast_errors_name_the_argument_and_index(changes, error, message):
    with pytest.raises(error, match=message):
        Forecast(**small_forecast(**changes))


def test_from_groups_errors_name_the_group():
    wind = (TIMES, LAT, LON, np.zeros(SHAPE), np.zeros(SHAPE))
    with pytest.raises(TypeError, match=r"^waves: a tuple \(time, latitude, longitude, height, direction\)"):
        Forecast.from_groups(wind, wind[:4])
    with pytest.raises(ValueError, match=r"^waves latitude\[4\] = -1.0 after waves latitude\[3\] = 0.5: not monotonic"):
        Forecast.from_groups(wind, (TIMES, with_value(LAT, 3, 0.5), LON, np.zeros(SHAPE), np.zeros(SHAPE)))
    with pytest.raises(ValueError, match=r"^current time\[1\] = .* is not after"):
        Forecast.from_groups(wind, wind, (TIMES[[0, 0, 1]], LAT, LON, np.zeros(SHAPE), np.zeros(SHAPE)))


@pytest.mark.parametrize(("longitudes", "first", "step", "wraps"), [
    (np.arange(72) * 5.0, 0.0, 5.0, True),                       # global, wraps
    (np.arange(73) * 5.0 - 180.0, -180.0, 5.0, False),           # -180 .. 180, the seam twice
    ((np.arange(31) * 2.0 + 330.0) % 360.0 - 180.0, 150.0, 2.0, False),  # across the antimeridian
    (np.arange(20) * -2.0 + 190.0 - 360.0 * (np.arange(20) * -2.0 + 190.0 > 180.0), -170.0, -2.0, False),
    (np.array([-100.0, 100.0]), -100.0, 200.0, False),           # monotonic as given: no unwrapping
    (np.arange(3600) * 0.1, 0.0, 0.1, True),                     # 0.1 degrees, not exact in binary
    (np.array([0.0, 180.0]), 0.0, 180.0, True),
    (np.array([355.0, 0.0, 5.0, 10.0]), 355.0, 5.0, False),     # the first step across 0
    (np.array([179.0, -180.0, -179.0]), 179.0, 1.0, False),      # the first step across the antimeridian
])
def test_longitude_axes(longitudes, first, step, wraps):
    lat = np.array([0.0, 1.0])
    shape = (2, 2, longitudes.size)
    forecast = Forecast(TIMES[:2], lat, longitudes, wind_u=np.zeros(shape), wind_v=np.zeros(shape),
                        wave_height=np.zeros(shape), wave_direction=np.zeros(shape))
    axis = forecast._groups[0].longitude_axis
    assert (axis.first, axis.size, axis.wraps) == (first, longitudes.size, wraps)
    assert axis.step == pytest.approx(step, rel=1e-12)


def test_times_of_every_unit_become_the_methods_seconds():
    # Seconds from the first wind time, counted in the finer unit of the two.
    wind_times = np.array(["2026-03-01T00:00", "2026-03-01T00:10"], dtype="datetime64[m]")
    lat, lon = np.array([0.0, 1.0]), np.array([0.0, 1.0])
    field = np.zeros((2, 2, 2))
    for times, want in [
        (np.array(["2026-02-28T23", "2026-03-02T01"], dtype="datetime64[h]"), [-3600.0, 90000.0]),
        (np.array(["2026-03", "2026-04"], dtype="datetime64[M]"), [0.0, 31 * 86400.0]),
        (np.datetime64("2026-03-01", "ms") + np.array([0, 1500], dtype="timedelta64[ms]"), [0.0, 1.5]),
        (np.datetime64("2026-03-01", "ns") + np.array([1, 3], dtype="timedelta64[ns]"), [1e-9, 3e-9]),
        (np.array(["2026-03-01T00:00", "2026-03-01T00:20"], dtype="datetime64[10m]"), [0.0, 1200.0]),
    ]:
        forecast = Forecast.from_groups((wind_times, lat, lon, field, field), (times, lat, lon, field, field))
        assert forecast._groups[1].seconds.tolist() == want
        assert forecast._groups[0].seconds.tolist() == [0.0, 600.0]


def test_times_too_far_to_count_are_refused():
    lat, lon, field = np.array([0.0, 1.0]), np.array([0.0, 1.0]), np.zeros((2, 2, 2))
    wind = (np.array(["2026-03-01", "2026-03-02"], dtype="datetime64[ns]"), lat, lon, field, field)
    far = np.array(["2026-03-01", "9999-01-01"], dtype="datetime64[D]")
    with pytest.raises(ValueError, match=r"^waves time\[1\] is too far"):
        Forecast.from_groups(wind, (far, lat, lon, field, field))


LIMIT_US = 2**62 // 1000   # the microseconds within 2**62 ns


@pytest.mark.parametrize(("first", "accepted"), [
    (LIMIT_US, True), (LIMIT_US + 1, False), (-LIMIT_US, True), (-LIMIT_US - 1, False),
])
def test_the_first_wind_time_lies_within_2_62_nanoseconds_of_1970(first, accepted):
    # 1823-11-12T00:06:21.572612096 to 2116-02-20T23:53:38.427387904, as the
    # manual says; the later times, in microseconds, may lie beyond.
    lat, lon, field = np.array([0.0, 1.0]), np.array([0.0, 1.0]), np.zeros((2, 2, 2))
    wind = (np.array([first, first + 3_600_000_000]).view("datetime64[us]"), lat, lon, field, field)
    if accepted:
        Forecast.from_groups(wind, wind)
    else:
        with pytest.raises(ValueError, match=r"^wind time\[0\] is too far from 1970 to count in ns"):
            Forecast.from_groups(wind, wind)


@pytest.mark.parametrize(("departure", "given"), [("2261-07-15T11:00", True), ("2261-07-15T11:34", False)])
def test_result_times_end_at_9_2e9_seconds_from_1970(departure, given):
    # The times the results give stop at 2261-07-15T11:33:20, some 270 days
    # short of datetime64[ns]'s end: a time after it is NaT, its hours kept.
    lat, lon, field = np.array([0.0, 1.0]), np.array([0.0, 1.0]), np.zeros((2, 2, 2))
    times = np.array(["2100-01-01", "2262-04-01"], dtype="datetime64[h]")
    forecast = Forecast(times, lat, lon, wind_u=field, wind_v=field, wave_height=field, wave_direction=field)
    result = sail(forecast, SHIP, [(0.5, 0.5), (0.5, 0.51)], np.datetime64(departure), 12.0, samples=True)
    assert result.status == Status.ARRIVED and np.isfinite(result.hours)
    assert bool(np.isnat(result.samples.time[0])) is not given
    if given:
        assert result.samples.time[0] == np.datetime64(departure)


def call(**changes):
    forecast = Forecast(**small_forecast())
    arguments = dict(forecast=forecast, vessel=SHIP, waypoints=[ROUTE, ROUTE], departure=np.datetime64("2026-03-01T00"),
                     speed_kts=12.0)
    arguments.update(changes)
    positional = [arguments.pop(n) for n in ("forecast", "vessel", "waypoints", "departure", "speed_kts")]
    return lambda: sail(*positional, **arguments)


NAN = math.nan
# Waypoints a rounding away from antipodal in degrees whose unit vectors, as
# the core computes them, are exact negatives: no leg the core can sail.
ROUNDING_ANTIPODES = [(0.057028917899359044, -131.09293037260645), (-0.05702891789935905, 48.907069627393554)]
SAIL_ERRORS = [
    (dict(forecast=small_forecast()), TypeError, r"^forecast: a hullvex_voyage.Forecast"),
    (dict(vessel=SHIP[:3]), TypeError, r"^vessel: a tuple \(displacement, length, breadth, draught\)"),
    (dict(vessel=50000.0), TypeError, r"^vessel: a tuple"),
    (dict(vessel=(50000.0, 200.0, 32.0, "12")), TypeError, r"^vessel\[3\] \(draught\): real numbers"),
    (dict(waypoints=[(0.0, 1.0, 2.0)]), ValueError, r"^waypoints: an array \(\.\.\., n, 2\)"),
    (dict(waypoints=[ROUTE, [(0.0, -5.0), (NAN, 3.0)]]), ValueError, r"^waypoints\[1, 1, 0\] is nan"),
    (dict(waypoints=[ROUTE, [(0.0, -5.0), (1.0, math.inf)]]), ValueError, r"^waypoints\[1, 1, 1\] is inf"),
    (dict(waypoints=[ROUTE, [(0.0, -5.0), (NAN, NAN)]]), ValueError,
     r"^waypoints\[1\]: a route of 1 waypoint; a route needs at least two"),
    (dict(waypoints=[ROUTE, [(95.0, -5.0), (1.0, 1.0)]]), ValueError, r"^waypoints\[1, 0, 0\] = 95.0 is not a latitude"),
    (dict(waypoints=[(0.0, -5.0), (0.0, 1.0), (0.0, -179.0)]), ValueError,
     r"^waypoints\[1\] and waypoints\[2\] are antipodal"),
    (dict(waypoints=[(90.0, 0.0), (-90.0, 10.0)]), ValueError, r"^waypoints\[0\] and waypoints\[1\] are antipodal"),
    (dict(waypoints=[(10.0, 20.0), (-10.0, -160.0)]), ValueError, r"antipodal"),
    (dict(departure=np.array(["2026-03-01", "NaT"], dtype="datetime64[s]")), ValueError, r"^departure\[1\] is NaT"),
    (dict(departure=0.0), TypeError, r"^departure: numpy.datetime64"),
    # A rounding away from antipodal in degrees, exact negatives as the core's unit vectors.
    (dict(waypoints=[(0.0, -5.0), *ROUNDING_ANTIPODES]), ValueError,
     r"^waypoints\[1\] and waypoints\[2\] are antipodal: no one great circle joins them"),
    (dict(departure="tomorrow"), ValueError, r"^departure: 'tomorrow' is not an ISO 8601 time \(such as"),
    # numpy's own parser reads these as the year 20260301 and as the date of the call.
    (dict(departure="20260301"), ValueError, r"^departure: '20260301' is not an ISO 8601 time"),
    (dict(departure="today"), ValueError, r"^departure: 'today' is not an ISO 8601 time"),
    (dict(departure="NaT"), ValueError, r"^departure: 'NaT' is not an ISO 8601 time"),
    (dict(departure="2026-02-30T06"), ValueError, r"^departure: '2026-02-30T06' is not a time: Day out of range"),
    (dict(departure="2026-03-01T06:00+24:00"), ValueError, r"^departure: .* has no time zone \+24:00"),
    # numpy would wrap a 2026 in femtoseconds round to 1970 without a word.
    (dict(departure="2026-03-01T06:00:00.1234567890123"), ValueError,
     r"^departure: .* is too far from 1970 to hold in datetime64\[fs\]"),
    (dict(departure=["2026-03-01T06", "06:00"]), ValueError, r"^departure\[1\]: '06:00' is not an ISO 8601 time"),
    (dict(departure=[["2026-03-01T06"], [6.0]]), TypeError,
     r"^departure\[1, 0\]: a numpy.datetime64, datetime.datetime or ISO 8601 string, not float"),
    (dict(departure=np.array([datetime.datetime(2026, 3, 1), None])), TypeError,
     r"^departure\[1\]: .* not NoneType"),
    (dict(departure=np.array([np.datetime64("2026-03-01T06", "h"), np.datetime64("NaT", "h")], dtype=object)),
     ValueError, r"^departure\[1\] is NaT"),
    (dict(departure=b"2026-03-01"), TypeError, r"^departure: numpy.datetime64 values, not bytes \(datetime"),
    # numpy's own list of these wraps the year 9000 in nanoseconds round to 1985.
    (dict(departure=[np.datetime64("9000-01-01"), np.datetime64("2026-03-01T00:00:00.000000001")]), ValueError,
     r"^departure\[0\] is too far from 1970 to count in ns, the unit of the finest time beside it"),
    (dict(departure=[datetime.datetime(9000, 1, 1), "2026-03-01T00:00:00.000000001"]), ValueError,
     r"^departure\[0\] is too far from 1970 to count in ns"),
    (dict(speed_kts=[12.0, -1.0]), ValueError, r"^speed_kts\[1\] = -1.0 is not a positive finite speed"),
    (dict(speed_kts=[[12.0], [NAN]]), ValueError, r"^speed_kts\[1, 0\] = nan"),
    (dict(speed_kts=math.inf), ValueError, r"^speed_kts = inf"),
    (dict(speed_kts=True), TypeError, r"^speed_kts: real numbers"),
    (dict(speed_kts=[1.0, 2.0, 3.0]), ValueError, r"^speed_kts: shape \(3,\) does not broadcast with waypoints \(2,\)"),
    (dict(laden=1), TypeError, r"^laden: a bool"),
    (dict(laden=np.array([1, 0])), TypeError, r"^laden: a bool"),
    (dict(step=600.0), TypeError, r"^step: a numpy.timedelta64"),
    (dict(step=np.timedelta64(0, "s")), ValueError, r"^step: a positive duration"),
    (dict(step=np.timedelta64(-5, "m")), ValueError, r"^step: a positive duration"),
    (dict(step=np.timedelta64("NaT", "m")), ValueError, r"^step is NaT"),
    (dict(step=np.timedelta64(1, "M")), ValueError, r"^step: a duration of fixed length"),
    (dict(step=np.timedelta64(10, "ms")), ValueError, r"^step: .* more than 10000000 steps"),
    (dict(samples=1), TypeError, r"^samples: True or False"),
    (dict(workers=0), ValueError, r"^workers: a positive int"),
    (dict(workers=2.0), TypeError, r"^workers: a positive int"),
    (dict(workers=True), TypeError, r"^workers: a positive int"),
]


@pytest.mark.parametrize(("changes", "error", "message"), SAIL_ERRORS)
def test_sail_errors_name_the_argument_and_index(changes, error, message):
    with pytest.raises(error, match=message):
        call(**changes)()


def test_routes_end_at_their_first_nan_row():
    # What follows a route's end is not part of it, whatever it holds.
    padded = [ROUTE + [(NAN, NAN), (7.0, math.inf)], ROUTE + [(NAN, NAN), (NAN, NAN)]]
    result = call(waypoints=padded)()
    alone = call(waypoints=ROUTE)()
    assert result.hours.tobytes() == np.repeat(alone.hours, 2).tobytes()


@pytest.mark.parametrize(("route", "wind_beta"), [
    ([(1.0, 0.0), (0.0, 0.0)], 0.0),     # south: along = (-0) x c_e + (-0) x (-1) = +0
    ([(0.0, 1.0), (0.0, 0.0)], 0.0),     # west: (-0) x (-1) is +0
    ([(0.0, 0.0), (1.0, 1.0)], 180.0),   # north-east: -0 + -0 = -0
])
def test_a_calm_gives_the_formulas_wind_beta(route, wind_beta):
    # atan2(0, +0) is 0 and atan2(0, -0) is 180: in a calm the sign of the
    # zero along the course decides, as the method's formula has it.
    calm = small_forecast(wind_u=np.zeros((3, 11, 21)))
    result = sail(Forecast(**calm), SHIP, route, np.datetime64("2026-03-01T00"), 12.0, samples=True)
    assert result.status == Status.ARRIVED
    count = int(result.samples.count)
    assert (result.samples.wind_scale[:count] == 0).all()
    assert result.samples.wind_beta[:count].tolist() == [wind_beta] * count


def test_members_broadcast_with_the_voyages():
    arguments = small_forecast()
    arguments["wind_u"] = np.stack([arguments["wind_u"], -arguments["wind_u"], 3.0 * arguments["wind_u"]])
    forecast = Forecast(**arguments)
    assert forecast.members == (3,)
    departures = np.datetime64("2026-03-01T00") + np.array([0, 5], dtype="timedelta64[h]")
    result = sail(forecast, SHIP, ROUTE, departures[:, None], 12.0)
    assert result.status.shape == (2, 3)
    with pytest.raises(ValueError, match=r"^the forecast's members: shape \(3,\) does not broadcast"):
        sail(forecast, SHIP, ROUTE, departures, 12.0)


def test_the_xarray_and_speed_change_layers_are_reached_on_use(monkeypatch):
    # Their modules are imported only when used (xarray is optional); what
    # they are handed is the agreed interface. sail reads no more of the
    # forecast's labels than its member dimensions and their coordinates
    # (kept for to_dataset), and calls nothing of the layer.
    import types

    calls = []
    layer = types.ModuleType("hullvex_voyage._xarray")
    labels = types.SimpleNamespace(member_dims=(), member_coords={})

    def forecast_from_xarray(cls, dataset, *, wind, waves, current, names):
        calls.append(("from", cls, dataset, wind, waves, current, names))
        forecast = cls.from_groups(*[(TIMES, LAT, LON, np.zeros(SHAPE), np.zeros(SHAPE))] * 2)
        forecast._xarray = labels
        return forecast

    layer.forecast_from_xarray = forecast_from_xarray
    speed = types.ModuleType("hullvex_voyage._speed_change")
    speed.forecast_speed_change = lambda *args, **options: calls.append(("speed", args, options)) or "changes"
    monkeypatch.setitem(sys.modules, "hullvex_voyage._xarray", layer)
    monkeypatch.setitem(sys.modules, "hullvex_voyage._speed_change", speed)
    forecast = Forecast.from_xarray("dataset", wind="w", swh="height")
    assert calls.pop() == ("from", Forecast, "dataset", "w", None, None, {"swh": "height"})
    result = sail(forecast, SHIP, ROUTE, np.datetime64("2026-03-01T00"), 12.0, samples=True)
    assert type(result) is hv.Voyages and type(result.samples) is hv.Samples and calls == []
    assert pickle.loads(pickle.dumps(forecast))._xarray == labels
    assert forecast.speed_change(SHIP, 12.0, 90.0, laden=False) == "changes"
    assert calls.pop() == ("speed", (forecast, SHIP, 12.0, 90.0), {"laden": False})


# ------------------------------------------------------------ laden as the array that makes the batch

@pytest.mark.parametrize(("laden", "speeds"), [([True, False], 12.0), ([[True], [False]], [10.0, 12.0, 14.0])],
                         ids=["laden alone", "laden against three speeds"])
def test_laden_alone_gives_each_voyage_its_own_bits(laden, speeds):
    forecast = Forecast(**small_forecast(wind_u=np.full(SHAPE, 14.0)))
    departure = np.datetime64("2026-03-01T02")
    batch = np.broadcast_shapes(np.shape(laden), np.shape(speeds))
    result = sail(forecast, SHIP, ROUTE, departure, speeds, laden=laden, samples=True)
    assert result.status.shape == batch
    for index in np.ndindex(*batch):
        one = sail(forecast, SHIP, ROUTE, departure, float(np.broadcast_to(speeds, batch)[index]),
                   laden=bool(np.broadcast_to(laden, batch)[index]), samples=True)
        for name in hv.Voyages._fields[:-1]:
            assert getattr(result, name)[index].tobytes() == getattr(one, name).tobytes(), (index, name)
        count = int(one.samples.count)
        assert result.samples.count[index] == count
        for name in SAMPLE_FIELDS:
            assert getattr(result.samples, name)[index][:count].tobytes() == getattr(one.samples, name).tobytes()
    # Worth its name only where the loading changes the voyage.
    assert result.hours[(0,) * len(batch)] != result.hours[(1,) + (0,) * (len(batch) - 1)]


# ------------------------------------------------------------ the grid's edges and the last forecast time

EDGE_FIELDS = (("wind", "wind_u", "wind_v"), ("waves", "wave_height", "wave_direction"),
               ("current", "current_u", "current_v"))


def edge_forecast(latitudes, longitudes, latitude_axis, longitude_axis, hours, padded=False, seed=11):
    """Random wind, waves and current on one grid, as a Forecast and as the reference's forecast.

    padded: each field is a view into an array one larger along time,
    latitude and longitude whose extra elements hold other values, so that
    a read past the last time, row or column that is given any weight
    changes the bits. Otherwise each field is exactly as big as its grid,
    and a read past it, even one of weight 0 (which changes no bit), leaves
    its memory: the sanitizer run fails there.
    """
    rng = np.random.default_rng(seed)
    shape = (len(hours), len(latitudes), len(longitudes))
    arrays = {}
    groups = []
    for kind, first_name, second_name in EDGE_FIELDS:
        first, second = fields(rng, tuple(n + padded for n in shape), kind, np.float64)
        if padded:
            first, second = first[:shape[0], :shape[1], :shape[2]], second[:shape[0], :shape[1], :shape[2]]
        arrays |= {first_name: first, second_name: second}
        groups.append(ref.Group([h * HOUR for h in hours], latitude_axis, longitude_axis, (first, second)))
    times = EPOCH + (np.asarray(hours) * 60).astype("timedelta64[m]")
    return Forecast(times, np.asarray(latitudes), np.asarray(longitudes), **arrays), ref.Forecast(*groups)


def sail_both(forecast, reference, route, departure_hours, step_hours=1.0):
    """sail's voyage and the reference's, departing `departure_hours` after the epoch."""
    departure = EPOCH.astype("datetime64[s]") + np.timedelta64(int(departure_hours * HOUR), "s")
    result = sail(forecast, SHIP, route, departure, 12.0, step=np.timedelta64(int(step_hours * 60), "m"),
                  samples=True)
    want = ref.sail(reference, SHIP, route, departure_hours * HOUR, 12.0, step=step_hours * HOUR)
    assert_voyage_is_the_references(result, (), want)
    return result


# Two forecast times (0 and 6 hours): (departure hours, route) and the
# samples the voyage takes, the last of them at exactly the last time.
LAST_TIME_VOYAGES = {
    "departing at the last time": (6.0, [(0.3, -0.4), (0.3, -0.3)], 1),
    "a later sample at the last time": (5.0, [(0.3, -0.4), (0.3, -0.15)], 2),
}


@pytest.mark.parametrize("padded", [False, True], ids=["fields of their size", "fields inside larger arrays"])
@pytest.mark.parametrize("voyage", sorted(LAST_TIME_VOYAGES))
def test_a_sample_at_the_last_forecast_time_reads_the_last_times(voyage, padded):
    departure_hours, route, count = LAST_TIME_VOYAGES[voyage]
    grid = np.arange(-2.0, 2.5, 1.0)
    forecast, reference = edge_forecast(grid, grid, ref.Axis(-2.0, 1.0, 5), ref.Axis(-2.0, 1.0, 5), [0.0, 6.0],
                                        padded)
    result = sail_both(forecast, reference, route, departure_hours)
    assert result.status == Status.ARRIVED and result.samples.count == count
    assert result.samples.time[count - 1] == EPOCH + np.timedelta64(6, "h")


# Grids whose last row is the equator and whose last column is the prime
# meridian, and a route from that corner along the equator: every sample on
# the last row, the first at the last column too.
LAST_ROW_GRIDS = {
    "ascending": (np.arange(-4.0, 0.5, 1.0), ref.Axis(-4.0, 1.0, 5), [(0.0, 0.0), (0.0, -3.0)]),
    "descending": (np.arange(4.0, -0.5, -1.0), ref.Axis(4.0, -1.0, 5), [(0.0, 0.0), (0.0, 3.0)]),
}


@pytest.mark.parametrize("padded", [False, True], ids=["fields of their size", "fields inside larger arrays"])
@pytest.mark.parametrize("grid", sorted(LAST_ROW_GRIDS))
def test_samples_on_the_last_row_and_column(grid, padded):
    coordinates, axis, route = LAST_ROW_GRIDS[grid]
    forecast, reference = edge_forecast(coordinates, coordinates, axis, axis, [0.0, 48.0], padded)
    result = sail_both(forecast, reference, route, 0.0, step_hours=3.0)
    assert result.status == Status.ARRIVED and result.samples.count > 3
    assert (result.samples.latitude == 0.0).all() and result.samples.longitude[0] == 0.0


# Longitudes whose first step crosses 0 or the antimeridian, as written: the
# axes they are, sailed through.
FIRST_STEP_ACROSS = {
    "5 degrees from 355": (np.array([355.0, 0.0, 5.0, 10.0]), ref.Axis(355.0, 5.0, 4),
                           [(0.5, 356.0), (1.5, 9.0)]),
    "1 degree from 179": (np.array([179.0, -180.0, -179.0]), ref.Axis(179.0, 1.0, 3),
                          [(0.5, 179.2), (1.5, -179.3)]),
}


@pytest.mark.parametrize("grid", sorted(FIRST_STEP_ACROSS))
def test_longitudes_whose_first_step_crosses_the_seam(grid):
    longitudes, axis, route = FIRST_STEP_ACROSS[grid]
    forecast, reference = edge_forecast(np.array([0.0, 1.0, 2.0]), longitudes, ref.Axis(0.0, 1.0, 3), axis,
                                        [0.0, 24.0, 96.0])
    for group in forecast._groups:
        assert (group.longitude_axis.first, group.longitude_axis.step, group.longitude_axis.size,
                group.longitude_axis.wraps) == (axis.first, axis.step, axis.count, False)
    result = sail_both(forecast, reference, route, 1.0, step_hours=2.0)
    assert result.status == Status.ARRIVED and result.samples.count > 3


# ------------------------------------------------------------ the order of the statuses at one sample

EQUATOR_EAST = [(0.0, 0.0), (0.0, 5.0)]
OUTSIDE = [(30.0, 30.0), (31.0, 31.0)]


def stopping_current(forecast_arguments):
    """An eastward current (m/s) that takes away exactly the speed through the water of the
    first sample of EQUATOR_EAST, departing at the first forecast time: the speed over
    ground (12 + change) + (u * 3600) / 1852 is then 0 to the bit."""
    calm = sail(Forecast(**forecast_arguments), SHIP, EQUATOR_EAST, TIMES[0], 12.0, samples=True)
    through_water = 12.0 + float(calm.samples.speed_change[0])
    u = -(through_water * 1852.0) / 3600.0
    for _ in range(16):
        knots = (u * 3600.0) / 1852.0
        if knots == -through_water:
            return u
        u = math.nextafter(u, -math.inf if knots > -through_water else math.inf)
    raise AssertionError(f"no current gives -{through_water!r} knots")


def with_current(u, v):
    arguments = small_forecast()
    return arguments | dict(current_u=np.full(SHAPE, u), current_v=np.full(SHAPE, v))


NO_VESSEL = (0.0,) + SHIP[1:]

# name: (forecast arguments, vessel, route, departure, status, speed over ground of the stopping sample)
STATUS_ORDER = {
    "past the forecast outside the grid": (small_forecast, SHIP, OUTSIDE, "2026-03-04T01", Status.PAST_FORECAST,
                                           NAN),
    "before the forecast outside the grid": (small_forecast, SHIP, OUTSIDE, "2026-02-28T23",
                                             Status.BEFORE_FORECAST, NAN),
    "exactly no speed over ground": (lambda: with_current(stopping_current(with_current(0.0, 0.0)), 0.0), SHIP,
                                     EQUATOR_EAST, "2026-03-01T00", Status.NO_HEADWAY, 0.0),
    # The along-course part of (inf, inf) eastward is inf + inf * 0: NaN.
    "NaN speed over ground from infinite currents": (lambda: with_current(math.inf, math.inf), SHIP, EQUATOR_EAST,
                                                     "2026-03-01T00", Status.NO_HEADWAY, NAN),
    "a refused vessel before no headway": (lambda: with_current(math.inf, math.inf), NO_VESSEL, EQUATOR_EAST,
                                           "2026-03-01T00", Status.VESSEL_REFUSED, NAN),
}


@pytest.mark.parametrize("case", list(STATUS_ORDER))
def test_the_first_check_that_fails_at_a_sample_decides(case):
    arguments, vessel, route, departure, status, speed_over_ground = STATUS_ORDER[case]
    result = sail(Forecast(**arguments()), vessel, route, np.datetime64(departure), 12.0, samples=True)
    assert result.status == status
    assert result.samples.count == 1 and np.isnat(result.arrival)
    assert bits(float(result.samples.speed_over_ground[0])) == bits(speed_over_ground) or (
        math.isnan(speed_over_ground) and math.isnan(result.samples.speed_over_ground[0]))


# ------------------------------------------------------------ antipodal waypoints, as the core has them

def global_forecast():
    lat, lon, _, _ = GRIDS["global"]
    shape = (TIMES.size, lat.size, lon.size)
    return Forecast(TIMES, lat, lon, wind_u=np.full(shape, 4.0), wind_v=np.zeros(shape),
                    wave_height=np.full(shape, 1.5), wave_direction=np.full(shape, 45.0))


GLOBAL_FORECAST = global_forecast()


@settings(max_examples=300, deadline=None)
@given(latitude=st.floats(-89.9, 89.9), longitude=st.floats(-180.0, 180.0), ulps=st.tuples(
    st.integers(-3, 3), st.integers(-3, 3)))
@example(latitude=ROUNDING_ANTIPODES[0][0], longitude=ROUNDING_ANTIPODES[0][1], ulps=(1, 0))
def test_a_near_antipodal_leg_is_refused_or_sailed(latitude, longitude, ulps):
    # The antipode moved a few ulps: either refused before any work, or
    # sailed with positions all the way (a global grid that no position can
    # leave: a leg the core could not join would end LEFT_AREA at 0 nm).
    far = np.array([-latitude, longitude - 180.0 if longitude > 0.0 else longitude + 180.0])
    far = far + np.array(ulps) * np.spacing(far)
    try:
        result = sail(GLOBAL_FORECAST, SHIP, [(latitude, longitude), tuple(far)], np.datetime64("2026-03-01T06"),
                      12.0, step=np.timedelta64(6, "h"), samples=True)
    except ValueError as error:
        assert "waypoints[0] and waypoints[1] are antipodal: no one great circle joins them" in str(error)
        return
    assert result.status == Status.PAST_FORECAST and result.distance_nm > 0.0
    rows = int(result.samples.count)
    assert rows > 0 and np.isfinite(result.samples.latitude[:rows]).all()
    assert np.isfinite(result.samples.longitude[:rows]).all()


# ------------------------------------------------------------ arguments as callers hold them

def swapped(value):
    """The same values in the other byte order."""
    array = np.asarray(value)
    return array.astype(array.dtype.newbyteorder())


def assert_same_voyages(got, want):
    for name in hv.Voyages._fields[:-1]:
        assert getattr(got, name).dtype == getattr(want, name).dtype, name
        assert getattr(got, name).tobytes() == getattr(want, name).tobytes(), name
    for name in (f.name for f in dataclasses.fields(hv.Samples)):
        assert getattr(got.samples, name).tobytes() == getattr(want.samples, name).tobytes(), name


DEPARTURES = np.datetime64("2026-03-01T06", "m") + np.array([0, 95, 1441], dtype="timedelta64[m]")
ROUTES = np.array([ROUTE, ROUTE[::-1], [(-3.0, -8.0), (4.0, 9.0)]])

# name: (the argument given in the other byte order, its values). The
# departures' counts in every unit read as their own bits would wrap to
# another time (or be too far from 1970 to count).
BYTE_ORDERS = {
    "departures in minutes": ("departure", DEPARTURES),
    "departures in nanoseconds": ("departure", DEPARTURES.astype("datetime64[ns]")),
    "departures in months": ("departure", np.array(["2026-03", "2026-02", "2026-03"], dtype="datetime64[M]")),
    "one departure": ("departure", np.array(DEPARTURES[1])),
    "forecast times in seconds": ("time", TIMES.astype("datetime64[s]")),
    "the waves' times": ("waves time", TIMES.astype("datetime64[m]") - np.timedelta64(90, "m")),
    "waypoints": ("waypoints", ROUTES),
    "speeds": ("speed_kts", np.array([9.0, 12.0, 15.5])),
    "the vessel": ("vessel", tuple(np.array(v) for v in SHIP)),
}


def voyages_with(name, value):
    arguments = dict(vessel=SHIP, waypoints=ROUTES, departure=DEPARTURES, speed_kts=12.0)
    forecast = Forecast(**small_forecast())
    if name == "time":
        forecast = Forecast(**small_forecast(time=value))
    elif name == "waves time":
        wind = (TIMES, LAT, LON, np.full(SHAPE, 4.0), np.zeros(SHAPE))
        forecast = Forecast.from_groups(wind, (value, LAT, LON, np.full(SHAPE, 1.5), np.full(SHAPE, 45.0)))
    else:
        arguments[name] = value
    return sail(forecast, *arguments.values(), step=np.timedelta64(30, "m"), samples=True)


@pytest.mark.parametrize("case", sorted(BYTE_ORDERS))
def test_the_other_byte_order_gives_the_same_bits(case):
    name, value = BYTE_ORDERS[case]
    other = tuple(swapped(v) for v in value) if name == "vessel" else swapped(value)
    assert not (other[0] if name == "vessel" else other).dtype.isnative
    want = voyages_with(name, value)
    assert (want.status == Status.ARRIVED).any()
    assert_same_voyages(voyages_with(name, other), want)


def pandas():
    return pytest.importorskip("pandas")


T6 = np.datetime64("2026-03-01T06", "h")
ZONE = datetime.timezone(datetime.timedelta(hours=3))

# name: (a function giving the departure as a caller holds it, the same times as datetime64).
TIME_FORMS = {
    "an ISO string": (lambda: "2026-03-01T06", T6),
    "with a space and seconds": (lambda: "2026-03-01 06:00:00", T6),
    "in UTC, padded": (lambda: " 2026-03-01T06:00Z ", T6),
    "an hour and a half east": (lambda: "2026-03-01T07:30+01:30", T6),
    "five hours west": (lambda: "2026-03-01T01-0500", T6),
    "to the nanosecond": (lambda: "2026-03-01T06:00:00.000000001", T6 + np.timedelta64(1, "ns")),
    "half a second, zoned": (lambda: "2026-03-01T08:00:00.5+02", T6 + np.timedelta64(500, "ms")),
    "a date": (lambda: "2026-03-01", np.datetime64("2026-03-01")),
    "a list of strings": (lambda: ["2026-03-01T06", "2026-03-01T09:15"], T6 + np.array([0, 195], "timedelta64[m]")),
    "a 2-d array of strings": (lambda: np.array([["2026-03-01T06"], ["2026-03-01T07"]]),
                               T6 + np.array([[0], [1]], "timedelta64[h]")),
    "a list of datetimes": (lambda: [datetime.datetime(2026, 3, 1, 6), datetime.datetime(2026, 3, 1, 12, tzinfo=ZONE)],
                            T6 + np.array([0, 3], "timedelta64[h]")),
    "an object array of them all": (lambda: np.array([["2026-03-01T06"], [datetime.datetime(2026, 3, 1, 7)],
                                                      [np.datetime64("2026-03-01T08:00:00.25")]], dtype=object),
                                    T6 + np.array([[0], [3600_000], [7200_250]], "timedelta64[ms]")),
    "a Timestamp to the nanosecond": (lambda: pandas().Timestamp("2026-03-01T06:00:00.000000001"),
                                      T6 + np.timedelta64(1, "ns")),
    "an aware Timestamp": (lambda: pandas().Timestamp("2026-03-01T07:00+01:00"), T6),
    "an aware DatetimeIndex": (lambda: pandas().date_range("2026-03-01T07:00", periods=3, freq="2h",
                                                           tz="Europe/Paris"),
                               T6 + np.array([0, 2, 4], "timedelta64[h]")),
    "a Series of times": (lambda: pandas().Series(pandas().date_range("2026-03-01T06", periods=2, freq="h")),
                          T6 + np.array([0, 1], "timedelta64[h]")),
}


@pytest.mark.parametrize("case", sorted(TIME_FORMS))
def test_departures_as_callers_hold_them_are_their_datetime64_bits(case):
    given, want = TIME_FORMS[case]
    forecast = Forecast(**small_forecast())
    expected = sail(forecast, SHIP, ROUTE, want, 12.0, samples=True)
    assert (expected.status == Status.ARRIVED).all()
    assert_same_voyages(sail(forecast, SHIP, ROUTE, given(), 12.0, samples=True), expected)


# name: (the columns, as a caller may have them)
ROUTE_FRAMES = {
    "lat, lon": {"lat": [0.0, 2.0], "lon": [-5.0, 5.0]},
    "lon, lat": {"lon": [-5.0, 5.0], "lat": [0.0, 2.0]},
    "Longitude, LATITUDE and a name": {"Longitude": [-5.0, 5.0], "name": ["a", "b"], "LATITUDE": [0.0, 2.0]},
    "latitude, lon as ints": {"latitude": [0, 2], "lon": [-5, 5]},
}


@pytest.mark.parametrize("case", sorted(ROUTE_FRAMES))
def test_a_dataframe_of_waypoints_is_read_by_its_column_names(case):
    frame = pandas().DataFrame(ROUTE_FRAMES[case])
    forecast = Forecast(**small_forecast())
    expected = sail(forecast, SHIP, ROUTE, DEPARTURES, 12.0, samples=True)
    assert_same_voyages(sail(forecast, SHIP, frame, DEPARTURES, 12.0, samples=True), expected)


@pytest.mark.parametrize("columns", [{"x": [0.0, 2.0], "y": [-5.0, 5.0]},
                                     {"lat": [0.0, 2.0], "Latitude": [0.0, 2.0], "lon": [-5.0, 5.0]},
                                     {0: [0.0, 2.0], 1: [-5.0, 5.0]}])
def test_a_dataframe_without_one_latitude_and_one_longitude_column_is_refused(columns):
    frame = pandas().DataFrame(columns)
    forecast = Forecast(**small_forecast())
    with pytest.raises(ValueError, match=r"^waypoints: a DataFrame's waypoints are read from one latitude column "
                                         r"\(lat or latitude, in any case\) and one longitude column \(lon or "
                                         r"longitude\), not from the columns \["):
        sail(forecast, SHIP, frame, DEPARTURES, 12.0)


def test_pandas_is_not_imported_with_the_package():
    code = "import sys, hullvex_voyage; print('pandas' in sys.modules)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "False"

