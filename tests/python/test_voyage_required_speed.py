"""hullvex_voyage.required_speed: the lowest candidate speed that keeps an arrival time.

The answer must be what a brute-force scan of the candidates finds. The
scan is sail itself, over all the candidates at once, and the plain-Python
reference's scan; the search's bound (distance over the time left, less
the most the model and the current add) must never pass over a candidate
that arrives, so the deadlines here include every candidate's own arrival,
to the nanosecond, in a forecast whose current and waves speed the ship up.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import dataclasses
import datetime
import math
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import _voyage_reference as ref
from _interrupts import pressing_ctrl_c
import hullvex_voyage as hv
from hullvex_voyage import Forecast, SpeedStatus, Status, required_speed, sail
from hullvex_voyage._required_speed import candidate_count

HOUR = 3600.0
SHIP = (50000.0, 200.0, 32.0, 12.0)
EPOCH = np.datetime64("2026-03-01T00", "h")
HOURS = np.array([0.0, 12.0, 36.0, 96.0, 200.0])
LAT, LON = np.arange(-6.0, 6.5, 1.5), np.arange(-12.0, 12.5, 1.5)
EAST = np.array([(0.0, -8.0), (1.0, 0.0), (0.5, 8.0)])


def make_groups(seed, *, current=True, land=False, hours=HOURS):
    """Wind, waves from astern low enough to add speed, and a following current of up to 3 knots."""
    rng = np.random.default_rng(seed)
    shape = (hours.size, LAT.size, LON.size)
    times = EPOCH + (hours * 60).astype("timedelta64[m]")
    wind_u, wind_v = rng.normal(-2.0, 4.0, shape), rng.normal(0.0, 4.0, shape)
    height, direction = rng.uniform(0.3, 2.5, shape), rng.uniform(240.0, 300.0, shape)
    if land:
        height[:, :, LON.size // 2:] = np.nan
    groups = [(times, LAT, LON, wind_u, wind_v), (times, LAT, LON, height, direction)]
    if current:
        groups.append((times, LAT, LON, rng.uniform(0.5, 1.5, shape), rng.normal(0.0, 0.3, shape)))
    return groups


def reference_forecast(groups, hours=HOURS):
    return ref.Forecast(*[ref.Group(list(hours * HOUR), ref.Axis(LAT[0], 1.5, LAT.size),
                                    ref.Axis(LON[0], 1.5, LON.size), (a, b)) for _, _, _, a, b in groups])


def departure_at(hours):
    return EPOCH.astype("datetime64[s]") + np.asarray(np.asarray(hours) * HOUR, dtype="timedelta64[s]")


def ladder(low, high, resolution):
    return np.array(ref.candidates(low, high, resolution))


def brute_force(forecast, arrive_by, departure, speeds, **options):
    """The answer by sailing every candidate: lowest arrival at or before arrive_by, index and arrival."""
    voyages = sail(forecast, SHIP, EAST, departure, speeds, **options)
    on_time = (voyages.status == Status.ARRIVED) & (voyages.arrival <= arrive_by)
    return (int(np.argmax(on_time)) if on_time.any() else None), voyages.arrival


@pytest.mark.parametrize("seed", [1, 2])
def test_every_arrival_as_the_deadline_finds_the_scans_answer(seed):
    forecast = Forecast.from_groups(*make_groups(seed))
    speeds = ladder(6.0, 12.0, 0.05)
    departure = departure_at(2.0)
    _, arrivals = brute_force(forecast, EPOCH, departure, speeds)
    assert not np.isnat(arrivals).any()
    one = np.timedelta64(1, "ns")
    deadlines = np.concatenate([arrivals[::7], arrivals[::7] - one, arrivals[::7] + one,
                                [arrivals.min() - one, arrivals.max() + np.timedelta64(9, "h")]])
    answer = required_speed(forecast, SHIP, EAST, departure, deadlines, speed_range=(6.0, 12.0), resolution=0.05)
    for i, deadline in enumerate(deadlines):
        k, _ = brute_force(forecast, deadline, departure, speeds)
        if k is None:
            assert answer.status[i] == SpeedStatus.NONE_IN_RANGE, i
            assert math.isnan(answer.speed_kts[i]) and np.isnat(answer.arrival[i]), i
        else:
            assert answer.status[i] == (SpeedStatus.LOW_END if k == 0 else SpeedStatus.FOUND), i
            assert answer.speed_kts[i].tobytes() == speeds[k].tobytes(), i
            assert answer.arrival[i] == arrivals[k], i


def test_the_search_is_the_references_scan():
    groups = make_groups(3)
    forecast, reference = Forecast.from_groups(*groups), reference_forecast(groups)
    speed_range, resolution = (7.0, 11.0), 0.25
    # From a generous deadline (the lowest candidate) through tight ones to
    # one that no candidate keeps.
    arrive_hours = np.array([110.0, 95.0, 88.0, 80.0, 70.0])
    answer = required_speed(forecast, SHIP, EAST, departure_at(1.0), departure_at(arrive_hours),
                            speed_range=speed_range, resolution=resolution, step=np.timedelta64(30, "m"))
    statuses = set()
    for i, hours in enumerate(arrive_hours):
        speed, arrival, status = ref.required_speed(reference, SHIP, EAST.tolist(), 1.0 * HOUR, int(hours * HOUR) * 10**9,
                                                    step=1800.0, speed_range=speed_range, resolution=resolution)
        statuses.add(status)
        assert answer.status[i] == status, i
        assert answer.speed_kts[i].tobytes() == np.float64(speed).tobytes(), i
        if math.isnan(arrival):
            assert np.isnat(answer.arrival[i])
        else:
            assert answer.arrival[i] == EPOCH + np.timedelta64(ref.nanoseconds(arrival), "ns"), i
    assert statuses == {SpeedStatus.LOW_END, SpeedStatus.FOUND, SpeedStatus.NONE_IN_RANGE}


COMMON_STOPS = {
    # Every candidate departs before the forecast.
    "before_forecast": dict(departure=-1.0, status=SpeedStatus.BEFORE_FORECAST),
    # Every candidate sails into the land of the waves' field before the deadline.
    "no_data": dict(departure=1.0, land=True, status=SpeedStatus.NO_DATA),
    # The particulars make no vessel at any speed.
    "vessel_refused": dict(departure=1.0, vessel=(50000.0, 200.0, 32.0, -1.0), status=SpeedStatus.VESSEL_REFUSED),
}


@pytest.mark.parametrize("name", sorted(COMMON_STOPS))
def test_a_stop_that_ends_every_candidate_is_the_answer(name):
    case = COMMON_STOPS[name]
    groups = make_groups(4, land=case.get("land", False))
    vessel = case.get("vessel", SHIP)
    answer = required_speed(Forecast.from_groups(*groups), vessel, EAST, departure_at(case["departure"]),
                            departure_at(95.0), speed_range=(8.0, 10.0), resolution=0.5)
    assert answer.status == case["status"]
    assert math.isnan(answer.speed_kts) and np.isnat(answer.arrival)
    _, _, status = ref.required_speed(reference_forecast(groups), vessel, EAST.tolist(), case["departure"] * HOUR,
                                      95 * 3600 * 10**9, speed_range=(8.0, 10.0), resolution=0.5)
    assert status == case["status"]
    assert SpeedStatus(int(answer.status)).name == Status(int(answer.status)).name


def test_some_late_some_stopped_is_none_in_range():
    # Into land: the slow candidates are late before they reach it, the fast ones reach it.
    groups = make_groups(5, land=True)
    forecast = Forecast.from_groups(*groups)
    arrive_by = departure_at(10.0)
    answer = required_speed(forecast, SHIP, EAST, departure_at(1.0), arrive_by, speed_range=(2.0, 20.0),
                            resolution=2.0)
    _, _, status = ref.required_speed(reference_forecast(groups), SHIP, EAST.tolist(), 1.0 * HOUR, 10 * 3600 * 10**9,
                                      speed_range=(2.0, 20.0), resolution=2.0)
    assert status == SpeedStatus.NONE_IN_RANGE
    assert answer.status == SpeedStatus.NONE_IN_RANGE


# A forecast that ends at 03-07T00, with a ladder whose slowest candidates
# outlast it, a few minutes past its end, and whose faster ones arrive
# within it (the lowest of them at 03-06T23:47).
SHORT_HOURS = np.array([0.0, 12.0, 36.0, 96.0, 144.0])
FORECAST_END = EPOCH + np.timedelta64(144, "h")


@pytest.fixture(scope="module")
def short_forecast():
    groups = make_groups(11, hours=SHORT_HOURS)
    speeds = ladder(4.0, 7.0, 0.05)
    voyages = sail(Forecast.from_groups(*groups), SHIP, EAST, departure_at(2.0), speeds, samples=True)
    assert (voyages.status == Status.PAST_FORECAST).any() and (voyages.status == Status.ARRIVED).any()
    return groups, speeds, voyages


def plain_scan(voyages, arrive_by):
    """sail's answer over every candidate: (index or None, status) of the lowest arrival by arrive_by,
    FORECAST_ENDS where a lower one stops PAST_FORECAST at a sample no later than arrive_by."""
    on_time = (voyages.status == Status.ARRIVED) & (voyages.arrival <= arrive_by)
    if not on_time.any():
        return None, None
    k = int(np.argmax(on_time))
    if k == 0:
        return k, SpeedStatus.LOW_END
    last = voyages.samples.time[np.arange(k), voyages.samples.count[:k] - 1]
    ends = (voyages.status[:k] == Status.PAST_FORECAST) & (last <= arrive_by)
    return k, SpeedStatus.FORECAST_ENDS if ends.any() else SpeedStatus.FOUND


def test_a_speed_that_the_forecasts_end_sets_is_forecast_ends(short_forecast):
    groups, speeds, voyages = short_forecast
    past = voyages.status == Status.PAST_FORECAST
    stops = voyages.samples.time[np.arange(speeds.size), voyages.samples.count - 1]
    first_stop, last_stop = stops[past].min(), stops[past].max()
    one = np.timedelta64(1, "ns")
    deadlines = np.array([
        "2026-03-20", "2026-04-30",  # long after the forecast's end
        FORECAST_END,  # at it: the slower candidates' clocks pass it before they stop
        first_stop - one, first_stop, last_stop,  # before and at the lower candidates' stops
        "2026-03-06T12",  # within the forecast
    ], dtype="datetime64[ns]")
    answer = required_speed(Forecast.from_groups(*groups), SHIP, EAST, departure_at(2.0), deadlines,
                            speed_range=(4.0, 7.0), resolution=0.05, workers=1)
    statuses = []
    for i, deadline in enumerate(deadlines):
        k, status = plain_scan(voyages, deadline)
        statuses.append(status)
        assert answer.status[i] == status, i
        assert answer.speed_kts[i].tobytes() == speeds[k].tobytes(), i
        assert answer.arrival[i] == voyages.arrival[k], i
    assert statuses == [SpeedStatus.FORECAST_ENDS] * 2 + [SpeedStatus.FOUND] * 2 + [SpeedStatus.FORECAST_ENDS] * 2 + [
        SpeedStatus.FOUND]


def test_forecast_ends_is_the_references_scan():
    groups = make_groups(11, hours=SHORT_HOURS)
    reference = reference_forecast(groups, SHORT_HOURS)
    speed_range, resolution = (4.0, 7.0), 0.25
    deadlines = np.array(["2026-03-20", "2026-04-30", FORECAST_END], dtype="datetime64[ns]")
    answer = required_speed(Forecast.from_groups(*groups), SHIP, EAST, departure_at(2.0), deadlines,
                            speed_range=speed_range, resolution=resolution, step=np.timedelta64(30, "m"))
    statuses = []
    for i, deadline in enumerate(deadlines):
        nanoseconds = int((deadline - EPOCH).astype("timedelta64[ns]").astype(np.int64))
        speed, arrival, status = ref.required_speed(reference, SHIP, EAST.tolist(), 2.0 * HOUR, nanoseconds,
                                                    step=1800.0, speed_range=speed_range, resolution=resolution)
        statuses.append(status)
        assert answer.status[i] == status, i
        assert answer.speed_kts[i].tobytes() == np.float64(speed).tobytes(), i
        assert answer.arrival[i] == EPOCH + np.timedelta64(ref.nanoseconds(arrival), "ns"), i
    assert statuses == [SpeedStatus.FORECAST_ENDS, SpeedStatus.FORECAST_ENDS, SpeedStatus.FOUND]


def test_a_diagonal_current_bounds_by_its_speed():
    # A current of 2.5 m/s both north and east, along a route to the
    # north-east: along the course it adds about its speed (6.9 kn), more
    # than its larger component (4.9 kn) and the most the model adds
    # together. A bound from the component would call late the candidates
    # that arrive at their deadlines.
    groups = make_groups(12)
    shape = groups[2][3].shape
    groups[2] = groups[2][:3] + (np.full(shape, 2.5), np.full(shape, 2.5))
    forecast = Forecast.from_groups(*groups)
    route = np.array([(-5.0, -11.0), (5.0, -1.0)])
    speeds = ladder(6.0, 9.0, 0.25)
    departure = departure_at(2.0)
    arrivals = sail(forecast, SHIP, route, departure, speeds).arrival
    assert not np.isnat(arrivals).any() and (np.diff(arrivals) < np.timedelta64(0, "ns")).all()
    answer = required_speed(forecast, SHIP, route, departure, arrivals, speed_range=(6.0, 9.0), resolution=0.25)
    assert answer.speed_kts.tobytes() == speeds.tobytes()
    assert (answer.arrival == arrivals).all()
    assert answer.status.tolist() == [SpeedStatus.LOW_END] + [SpeedStatus.FOUND] * (speeds.size - 1)


def test_some_past_the_forecast_some_on_land_is_none_in_range():
    # The forecast ends at 96 h, the land begins some 390 nm east: the slow
    # candidates outlast the forecast before they reach it, the fast ones
    # reach it first; the deadline lies past the forecast's end, so that no
    # clock passes it.
    hours = HOURS[:-1]
    groups = make_groups(13, land=True, hours=hours)
    speed_range, resolution = (2.0, 8.0), 1.0
    forecast = Forecast.from_groups(*groups)
    stops = sail(forecast, SHIP, EAST, departure_at(1.0), ladder(*speed_range, resolution)).status
    assert {Status.PAST_FORECAST, Status.NO_DATA} == set(stops.tolist())
    answer = required_speed(forecast, SHIP, EAST, departure_at(1.0), departure_at(150.0), speed_range=speed_range,
                            resolution=resolution)
    _, _, status = ref.required_speed(reference_forecast(groups, hours), SHIP, EAST.tolist(), 1.0 * HOUR,
                                      150 * 3600 * 10**9, speed_range=speed_range, resolution=resolution)
    assert status == SpeedStatus.NONE_IN_RANGE
    assert answer.status == SpeedStatus.NONE_IN_RANGE
    assert math.isnan(answer.speed_kts) and np.isnat(answer.arrival)


FE_MODES = {"to nearest": 0x000, "downward": 0x400, "upward": 0x800, "toward zero": 0xC00}


def libm():
    name = ctypes.util.find_library("m")
    library = ctypes.CDLL(name) if name else ctypes.CDLL(None)
    if library.fegetround() not in FE_MODES.values():
        pytest.skip("the x86 rounding-mode constants are not this machine's")
    return library


class CoreCalls:
    """hullvex_voyage's compiled part as the Python layer sees it, keeping the arguments of
    each required_speed call."""

    def __init__(self, core):
        self.core, self.calls = core, []

    def __getattr__(self, name):
        return getattr(self.core, name)

    def required_speed(self, *args):
        self.calls.append(args)
        return self.core.required_speed(*args)


def rounding_case():
    """25 voyages departing at odd nanoseconds (seconds that no double holds), each with one
    candidate's own arrival as the deadline, among candidates that are no exact sums; and
    the arguments the Python layer hands the core for them, made in round-to-nearest."""
    forecast = Forecast.from_groups(*make_groups(9))
    departures = departure_at(2.0) + np.arange(25) * np.timedelta64(1_234_567_891, "ns")
    speeds = ladder(6.0, 12.0, 0.05)[np.arange(25) * 4 + 3]
    deadlines = sail(forecast, SHIP, EAST, departures, speeds, workers=1).arrival
    layer = sys.modules[required_speed.__module__]
    recorder = CoreCalls(layer._core)
    layer._core = recorder
    try:
        required_speed(forecast, SHIP, EAST, departures, deadlines, speed_range=(6.0, 12.0), resolution=0.05)
    finally:
        layer._core = recorder.core
    return forecast, departures, speeds, deadlines, recorder.calls[0][:-2]


def core_answer(core_arguments, workers):
    answer = (np.empty(25, np.int8), np.empty(25), np.empty(25))
    hv._core.required_speed(*core_arguments, answer, workers)
    return answer


class Rounding:
    """The calling thread's rounding mode set through fesetround for a block, and put back."""

    def __init__(self, mode):
        self.library, self.mode = libm(), FE_MODES[mode]

    def __enter__(self):
        self.before = self.library.fegetround()
        assert self.library.fesetround(self.mode) == 0

    def __exit__(self, *exception):
        assert self.library.fegetround() == self.mode
        self.library.fesetround(self.before)


def results_in(mode, case, workers):
    """Every array that required_speed and sail (with samples) give for the case, and the
    core's own answers, called in `mode`."""
    forecast, departures, speeds, deadlines, core_arguments = case
    with Rounding(mode):
        answer = required_speed(forecast, SHIP, EAST, departures, deadlines, speed_range=(6.0, 12.0),
                                resolution=0.05, workers=workers)
        voyages = sail(forecast, SHIP, EAST, departures, speeds, samples=True, workers=workers)
        core = core_answer(core_arguments, workers)
    samples = dataclasses.astuple(voyages.samples)
    return [np.asarray(a) for a in (*answer, *voyages[:-1], *samples, *core)]


def assert_same_bits(got, want, where=()):
    assert len(got) == len(want), where
    for i, (a, b) in enumerate(zip(got, want)):
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes(), (*where, i)


@pytest.fixture(scope="module")
def nearest_results():
    case = rounding_case()
    want = results_in("to nearest", case, 1)
    assert {SpeedStatus.FOUND} <= set(want[2].tolist())
    return case, want


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("mode", list(FE_MODES))
def test_every_rounding_mode_of_the_caller_gives_the_nearest_bits(nearest_results, mode, workers):
    case, want = nearest_results
    assert_same_bits(results_in(mode, case, workers), want)


@pytest.mark.parametrize("mode", ["downward", "upward", "toward zero"])
def test_a_forecast_made_in_another_rounding_mode_sails_as_one_made_to_nearest(mode):
    # A tenth of a degree has no double: the step (last - first) / (n - 1)
    # rounds, downward to another double.
    latitudes = np.linspace(-6.0, 6.0, 121)
    groups = [(times, latitudes, lon, *(np.repeat(f, 15, axis=1)[:, :121] for f in fields))
              for times, _, lon, *fields in make_groups(14)]
    with Rounding(mode):
        made = Forecast.from_groups(*groups)
    want = sail(Forecast.from_groups(*groups), SHIP, EAST, departure_at(2.0), 9.0, samples=True)
    got = sail(made, SHIP, EAST, departure_at(2.0), 9.0, samples=True)
    assert_same_bits([np.asarray(a) for a in (*got[:-1], *dataclasses.astuple(got.samples))],
                     [np.asarray(a) for a in (*want[:-1], *dataclasses.astuple(want.samples))])


def pool_made_in(mode):
    """In a process of its own: the pool made by a call of the core in `mode` (the Python
    layer's calls reach the core in round-to-nearest), then the results of calls in every
    mode, pickled to stdout."""
    case = rounding_case()
    with Rounding(mode):
        core_answer(case[-1], 4)
    results = {(m, workers): results_in(m, case, workers) for m in FE_MODES for workers in (1, 4)}
    sys.stdout.buffer.write(pickle.dumps(results))


@pytest.mark.parametrize("made_in", ["downward", "upward", "toward zero"])
def test_a_pool_made_in_another_rounding_mode_gives_the_nearest_bits(nearest_results, made_in):
    # A thread starts in the floating-point environment of the thread that
    # makes it; the pool is the process's, made by its first call that
    # shares: a process of its own.
    libm()
    _, want = nearest_results
    here = os.path.dirname(os.path.abspath(__file__))
    script = f"import sys; sys.path.insert(0, {here!r}); import {__name__} as t; t.pool_made_in({made_in!r})"
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=300)
    assert child.returncode == 0, child.stderr.decode()
    for (mode, workers), got in pickle.loads(child.stdout).items():
        assert_same_bits(got, want, (mode, workers))


def test_broadcasting_members_and_workers():
    groups = make_groups(6)
    members = np.stack([groups[0][3], groups[0][3] * 1.5, -groups[0][3]])
    groups[0] = groups[0][:3] + (members, np.broadcast_to(groups[0][4], members.shape))
    groups = [groups[0]] + [g[:3] + tuple(np.broadcast_to(f, members.shape) for f in g[3:]) for g in groups[1:]]
    forecast = Forecast.from_groups(*groups)
    departures = departure_at(np.array([[0.0], [3.0]]))
    arrive_by = departure_at(np.array([[70.0], [75.0]]))
    options = dict(speed_range=(6.0, 12.0), resolution=0.1)
    one = required_speed(forecast, SHIP, EAST, departures, arrive_by, workers=1, **options)
    many = required_speed(forecast, SHIP, EAST, departures, arrive_by, workers=4, **options)
    assert one.speed_kts.shape == one.status.shape == one.arrival.shape == (2, 3)
    assert one.status.dtype == np.int8 and one.arrival.dtype == np.dtype("datetime64[ns]")
    for a, b in zip(one, many):
        assert a.tobytes() == b.tobytes()
    for i, j in np.ndindex(2, 3):
        member = Forecast.from_groups(*[g[:3] + (g[3][j], g[4][j]) for g in groups])
        k, arrivals = brute_force(member, arrive_by[i, 0], departures[i, 0], ladder(6.0, 12.0, 0.1))
        assert k is not None and one.arrival[i, j] == arrivals[k], (i, j)


@pytest.mark.parametrize("low, high, resolution", [
    (1.0, 30.0, 0.01), (0.1, 0.3, 0.1), (0.1, 0.7, 0.1), (5.0, 5.0, 0.5), (1.0, 1.9999999999999998, 0.5),
    (3.3, 9.9, 1.1), (1e-3, 1.0, 1e-3),
])
def test_candidates_are_low_plus_k_resolution_up_to_high(low, high, resolution):
    assert candidate_count(low, high, resolution) == len(ref.candidates(low, high, resolution))


ERRORS = [
    (dict(speed_range=(0.0, 10.0)), ValueError, r"speed_range\[0\] \(low\) = 0.0 is not a positive"),
    (dict(speed_range=(12.0, 10.0)), ValueError, r"speed_range\[1\] \(high\) = 10.0 is not a finite speed at or "
                                                 r"above low"),
    (dict(speed_range=(1.0, math.inf)), ValueError, r"speed_range\[1\] \(high\) = inf"),
    (dict(speed_range=10.0), TypeError, r"speed_range: a pair \(low, high\)"),
    (dict(speed_range=(1.0, 2.0, 3.0)), TypeError, r"speed_range: a pair \(low, high\) .* not a sequence of 3"),
    (dict(speed_range=("1", 2.0)), TypeError, r"speed_range\[0\] \(low\): a real number, not str"),
    (dict(resolution=0.0), ValueError, r"resolution = 0.0 is not a positive finite step"),
    (dict(resolution=math.nan), ValueError, r"resolution = nan"),
    (dict(resolution=True), TypeError, r"resolution: a real number, not bool"),
    (dict(resolution=1e-6), ValueError, r"29000001 candidate speeds from 1.0 to 30.0 by 1e-06, more than 1000000"),
    (dict(arrive_by=np.datetime64("NaT", "s")), ValueError, r"arrive_by is NaT"),
    (dict(arrive_by=5.0), TypeError, r"arrive_by: numpy.datetime64 values, not float"),
    (dict(arrive_by="soon"), ValueError, r"^arrive_by: 'soon' is not an ISO 8601 time"),
    (dict(arrive_by=["2026-03-03T06", 5]), TypeError, r"^arrive_by\[1\]: a numpy.datetime64, datetime.datetime or "
                                                      r"ISO 8601 string, not int"),
    (dict(arrive_by=departure_at([10.0, 20.0, 30.0]), departure=departure_at([1.0, 2.0])), ValueError,
     r"arrive_by: shape \(3,\) does not broadcast with waypoints \(\), departure \(2,\)"),
]


@pytest.mark.parametrize("changes, error, message", ERRORS)
def test_errors_name_the_argument(changes, error, message):
    arguments = dict(departure=departure_at(1.0), arrive_by=departure_at(60.0))
    arguments.update(changes)
    forecast = Forecast.from_groups(*make_groups(7))
    departure, arrive_by = arguments.pop("departure"), arguments.pop("arrive_by")
    with pytest.raises(error, match=message):
        required_speed(forecast, SHIP, EAST, departure, arrive_by, **arguments)


def swapped(array):
    return array.astype(array.dtype.newbyteorder())


ZONE = datetime.timezone(datetime.timedelta(hours=-4))

# name: (departure, arrive_by) as a caller may hold them, from the datetime64 values of the test.
TIME_FORMS = {
    "both in the other byte order": lambda d, a: (swapped(d), swapped(a)),
    "arrive_by to the nanosecond, in the other byte order": lambda d, a: (d, swapped(a.astype("datetime64[ns]"))),
    "ISO strings in UTC and an hour east": lambda d, a: ([f"{t}Z" for t in d.astype(str)],
                                                          [f"{t + np.timedelta64(1, 'h')}+01:00" for t in a]),
    "datetimes, naive and aware": lambda d, a: (d.astype(datetime.datetime).tolist(),
                                                [t.replace(tzinfo=datetime.timezone.utc).astimezone(ZONE)
                                                 for t in a.astype(datetime.datetime).tolist()]),
}


@pytest.mark.parametrize("case", sorted(TIME_FORMS))
def test_times_as_callers_hold_them_give_the_datetime64_bits(case):
    forecast = Forecast.from_groups(*make_groups(3))
    departure, arrive_by = departure_at([1.0, 2.5]), departure_at([92.25, 101.0]) + np.timedelta64(7, "s")
    options = dict(speed_range=(6.0, 12.0), resolution=0.05)
    want = required_speed(forecast, SHIP, EAST, departure, arrive_by, **options)
    assert (want.status == SpeedStatus.FOUND).all()
    got = required_speed(forecast, SHIP, EAST, *TIME_FORMS[case](departure, arrive_by), **options)
    for a, b in zip(got, want):
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes()


def test_the_public_names():
    assert {"required_speed", "RequiredSpeed", "SpeedStatus"} <= set(hv.__all__)
    assert [s.value for s in SpeedStatus] == [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]


@pytest.mark.parametrize("workers", [1, 4])
def test_ctrl_c_ends_a_search_of_many_short_voyages(workers):
    # An infinite current somewhere leaves the search without its bound, so
    # each of a million candidates sails some 900 samples before its clock
    # passes arrive_by: fewer than a voyage's own check for a stop needs. The
    # search must look for one between candidates, or this call runs for
    # minutes. Ctrl-C is pressed until the call ends.
    groups = make_groups(8)
    current_u = groups[2][3].copy()
    current_u[0, 0, 0] = np.inf
    groups[2] = groups[2][:3] + (current_u, groups[2][4])
    forecast = Forecast.from_groups(*groups)
    departures = departure_at(np.zeros(8 if workers > 1 else 1))
    with pressing_ctrl_c(), pytest.raises(KeyboardInterrupt):
        required_speed(forecast, SHIP, EAST, departures, departure_at(150.0),
                       speed_range=(1.0, 1.0 + 1e-6 * 999_999), resolution=1e-6, workers=workers)
    again = required_speed(forecast, SHIP, EAST, departure_at(1.0), departure_at(110.0), speed_range=(7.0, 11.0),
                           resolution=0.25, workers=workers)
    assert again.status in (SpeedStatus.FOUND, SpeedStatus.LOW_END)
