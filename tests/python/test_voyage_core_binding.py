"""hullvex_voyage._core.sail, the low-level call under hullvex_voyage.sail.

Its results against the plain-Python reference bit for bit (on the random
cases of test_voyage_reference.py), the same bits for every number of
workers, every split of a batch and every rounding mode of the caller,
broadcast (0-stride) and reversed inputs, every structural refusal, and the
hostile callers: a thread rewriting the fields during the call, Ctrl-C, a
signal handler, fork().
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import os
import pickle
import signal
import subprocess
import sys
import threading
import warnings
import _thread

import numpy as np
import pytest

import _voyage_reference as ref
import test_voyage_reference as cases

_core = pytest.importorskip("hullvex_voyage._core")

SUMMARY = (("status", np.int8), ("max_wind_scale", np.int8), ("arrival", np.float64), ("hours", np.float64),
           ("distance_nm", np.float64), ("mean_change", np.float64), ("max_wave_height", np.float64),
           ("count", np.int64))
SAMPLES = tuple((name, np.int8 if name == "wind_scale" else np.float64) for name in cases.ROW_FIELDS)
HOUR = 3600.0


def group_arguments(group: ref.Group, batch=()) -> tuple:
    lat, lon = group.latitude, group.longitude
    fields = tuple(np.broadcast_to(f, tuple(batch) + f.shape[-3:]) for f in group.fields)
    return (np.asarray(group.times, dtype=np.float64), lat.first, lat.step, lat.count, lon.first, lon.step,
            lon.count, lon.wraps, *fields)


def new_summary(batch):
    return tuple(np.zeros(batch, dtype) for _, dtype in SUMMARY)


def new_samples(batch, m):
    return tuple(np.full(tuple(batch) + (m,), -1 if dtype is np.int8 else np.nan, dtype) for _, dtype in SAMPLES)


def sail(forecast: ref.Forecast, waypoints, departure, speed, vessel, laden, step, *, workers=1, samples=True,
         groups=None, waypoint_times=False):
    """_core.sail as the Python layer calls it: the inputs broadcast to one
    batch (views, no copies), a first call for the counts (and, with
    waypoint_times, the times at the waypoints), a second for the samples. A
    dict of the result arrays."""
    route = np.asarray(waypoints, dtype=np.float64)
    scalars = [np.asarray(v, dtype=np.float64) for v in (departure, speed, *vessel)]
    laden = np.asarray(laden, dtype=bool)
    member_shapes = [f.shape[:-3] for g in forecast.groups() for f in g.fields]
    batch = np.broadcast_shapes(route.shape[:-2], *(s.shape for s in scalars), laden.shape, *member_shapes)
    route = np.broadcast_to(route, batch + route.shape[-2:])
    scalars = [np.broadcast_to(s, batch) for s in scalars]
    laden = np.broadcast_to(laden, batch)
    if groups is None:
        groups = tuple(group_arguments(g, batch) for g in forecast.groups())
    summary = new_summary(batch)
    arguments = [groups, route, *scalars[:2], *scalars[2:], laden, float(step)]
    times = (np.zeros(route.shape[:-1]),) if waypoint_times else ()
    _core.sail(*arguments, summary + times, None, workers)
    result = dict(zip((name for name, _ in SUMMARY), summary))
    if waypoint_times:
        result["waypoint_arrival"] = times[0]
    if samples:
        rows = new_samples(batch, int(summary[7].max(initial=0)))
        _core.sail(*arguments, new_summary(batch), rows, workers)
        result.update(zip((name for name, _ in SAMPLES), rows))
    return result


def padding(name: str, count: int, batch=()) -> np.ndarray:
    """What the Python layer fills a sample array with before the call."""
    return new_samples(batch, count)[[n for n, _ in SAMPLES].index(name)]


def same_bits(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def assert_same_results(got: dict, want: dict):
    assert got.keys() == want.keys()
    for name in want:
        assert same_bits(got[name], want[name]), name


def double_bits(value: float) -> int:
    return int(np.float64(value).view(np.uint64))


# ------------------------------------------------------------ the reference's bits

SEEDS = range(0, 48, 4)


@pytest.mark.parametrize("seed", SEEDS)
def test_one_voyage_gives_the_references_bits(seed):
    (forecast, waypoints, departure, speed, vessel, laden, step), want = cases.case_and_reference(seed)
    got = sail(forecast, waypoints, departure, speed, vessel, laden, step, waypoint_times=True)
    assert int(got["status"]) == want.status
    assert same_bits(got["waypoint_arrival"], np.array(want.waypoint_arrival))
    assert int(got["max_wind_scale"]) == want.max_wind_scale
    assert int(got["count"]) == len(want.samples)
    for name in ("arrival", "hours", "distance_nm", "mean_change", "max_wave_height"):
        value = float(got[name])
        expected = getattr(want, name)
        assert (math.isnan(value) and math.isnan(expected)) or double_bits(value) == double_bits(expected), name
    for index, sample in enumerate(want.samples):
        for name, dtype in SAMPLES:
            value, expected = got[name][index], getattr(sample, name)
            if dtype is np.int8:
                assert int(value) == expected, (index, name)
            else:
                assert (math.isnan(value) and math.isnan(expected)) or double_bits(value) == double_bits(expected), (
                    index, name)


def test_the_seeds_cover_float32_and_the_statuses():
    # The subset above is only worth its number if it meets float32 fields
    # and more than one way a voyage ends.
    dtypes = {cases.random_case(seed)[0].wind.fields[0].dtype for seed in SEEDS}
    statuses = {cases.case_and_reference(seed)[1].status for seed in SEEDS}
    assert dtypes == {np.dtype(np.float32), np.dtype(np.float64)}
    assert len(statuses) >= 4, statuses


# ------------------------------------------------------------ batches

def fleet_case(seed=3, shape=(3, 5)):
    """A batch over one random forecast: departures along the first axis,
    speeds, loading and a route per element along the others, some of them
    broadcast."""
    (forecast, waypoints, departure, speed, vessel, laden, step), _ = cases.case_and_reference(seed)
    rng = np.random.default_rng(seed)
    departures = (departure + rng.uniform(0.0, 20.0 * HOUR, shape[0]))[:, None]
    speeds = rng.uniform(5.0, 20.0, shape)
    ladens = rng.random(shape[1]) < 0.5
    route = np.asarray(waypoints, dtype=np.float64)
    return forecast, route, departures, speeds, vessel, ladens, step


@pytest.fixture(scope="module")
def fleet():
    case = fleet_case()
    return case, sail(*case, workers=1)


def test_a_batch_gives_each_voyage_its_own_bits(fleet):
    (forecast, route, departures, speeds, vessel, ladens, step), got = fleet
    statuses = set()
    for i, j in np.ndindex(speeds.shape):
        one = sail(forecast, route, departures[i, 0], speeds[i, j], vessel, ladens[j], step)
        m = int(one["count"])
        statuses.add(int(one["status"]))
        for name in one:
            mine = got[name][i, j]
            if mine.ndim == 1:
                assert same_bits(mine[:m], one[name]), name
                assert same_bits(mine[m:], padding(name, mine.size - m)), name
            else:
                assert same_bits(mine, one[name]), name
    assert len(statuses) >= 2, statuses


FE_MODES = {"to nearest": 0x000, "downward": 0x400, "upward": 0x800, "toward zero": 0xC00}


def _libm():
    name = ctypes.util.find_library("m")
    return ctypes.CDLL(name) if name else ctypes.CDLL(None)


def in_rounding_mode(mode, call):
    """call() with the caller's rounding mode set to `mode`, which the call must leave as it was."""
    libm = _libm()
    before = libm.fegetround()
    if before not in FE_MODES.values():
        pytest.skip("the x86 rounding-mode constants are not this machine's")
    assert libm.fesetround(FE_MODES[mode]) == 0
    try:
        result = call()
        assert libm.fegetround() == FE_MODES[mode]
    finally:
        libm.fesetround(before)
    return result


@pytest.mark.parametrize("workers", [1, 2, 3, 8])
@pytest.mark.parametrize("mode", list(FE_MODES))
def test_every_worker_count_and_rounding_mode_gives_the_same_bits(fleet, workers, mode):
    case, want = fleet
    assert_same_results(in_rounding_mode(mode, lambda: sail(*case, workers=workers)), want)


@pytest.mark.parametrize("split", [1, 2])
def test_every_split_of_the_batch_gives_the_same_bits(fleet, split):
    (forecast, route, departures, speeds, vessel, ladens, step), want = fleet
    m = want["time"].shape[-1]
    parts = [sail(forecast, route, departures[:split], speeds[:split], vessel, ladens, step, workers=3),
             sail(forecast, route, departures[split:], speeds[split:], vessel, ladens, step, workers=2)]
    for name in want:
        joined = [p[name] for p in parts]
        if want[name].ndim == 3:
            # Each part pads to its own longest voyage.
            joined = [np.concatenate([p, padding(name, m - p.shape[2], p.shape[:2])], axis=2) for p in joined]
        assert same_bits(np.concatenate(joined), want[name]), name


# A batch is cut into chunks of voyages / (workers x 32) voyages, at least
# one: 1,001 voyages make chunks of 15, 10 and 3 on 2, 3 and 8 workers, each
# batch ending in a shorter chunk (of 11, 1 and 2).
CHUNKED_VOYAGES = 1001


class SentinelCore:
    """The compiled core, with the outputs of a call filled beforehand with a value no
    voyage gives: a voyage that the call leaves out shows in the bits, whatever the
    memory held before."""

    def __init__(self, core):
        self.core = core

    def __getattr__(self, name):
        return getattr(self.core, name)  # the calls that write no voyage's results

    @staticmethod
    def fill(arrays):
        for array in arrays:
            array.fill(-99 if array.dtype.kind == "i" else -7.5e300)

    def sail(self, *arguments):
        self.fill(arguments[-3])  # the summary
        return self.core.sail(*arguments)

    def required_speed(self, *arguments):
        self.fill(arguments[-2])  # the answer
        return self.core.required_speed(*arguments)


def chunked_job(job, workers):
    """sail (with samples) or required_speed on CHUNKED_VOYAGES short voyages, each departing at
    its own time at its own speed, through the package's functions on the SentinelCore; the
    status, then every array of the result."""
    import hullvex_voyage as hv

    rng = np.random.default_rng(5)
    hours = np.array([0.0, 6.0, 30.0, 96.0])
    lat, lon = np.arange(-2.0, 2.5, 1.0), np.arange(-2.0, 2.5, 1.0)
    shape = (hours.size, lat.size, lon.size)
    forecast = hv.Forecast(np.datetime64("2026-03-01T00", "h") + hours.astype("timedelta64[h]"), lat, lon,
                           wind_u=rng.normal(0.0, 9.0, shape), wind_v=rng.normal(0.0, 9.0, shape),
                           wave_height=rng.gamma(2.0, 1.2, shape), wave_direction=rng.uniform(0.0, 360.0, shape))
    departures = (np.datetime64("2026-03-01T00", "s")
                  + rng.uniform(0.0, 80.0 * HOUR, CHUNKED_VOYAGES).astype("timedelta64[s]"))
    speeds = rng.uniform(6.0, 18.0, CHUNKED_VOYAGES)
    arrive_by = departures + rng.uniform(2.0 * HOUR, 6.0 * HOUR, CHUNKED_VOYAGES).astype("timedelta64[s]")
    route = [(0.0, -1.0), (0.3, -0.5)]
    step = np.timedelta64(1, "h")
    sentinel = SentinelCore(_core)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sys.modules["hullvex_voyage._sail"], "_core", sentinel)
        patch.setattr(sys.modules["hullvex_voyage._required_speed"], "_core", sentinel)
        if job == "sail":
            result = hv.sail(forecast, cases.SHIP, route, departures, speeds, step=step, samples=True,
                             workers=workers)
            return [result.status, *result[:-1], *(getattr(result.samples, f) for f in hv.Samples.__dataclass_fields__)]
        answer = hv.required_speed(forecast, cases.SHIP, route, departures, arrive_by, step=step,
                                   speed_range=(6.0, 20.0), resolution=0.5, workers=workers)
        return [answer.status, *answer]


@pytest.fixture(scope="module")
def chunked_on_one_worker():
    return {job: chunked_job(job, 1) for job in ("sail", "required_speed")}


@pytest.mark.parametrize("workers", [2, 3, 8])
@pytest.mark.parametrize("job", ["sail", "required_speed"])
def test_chunks_longer_than_one_and_a_shorter_last_give_the_same_bits(chunked_on_one_worker, job, workers):
    got = chunked_job(job, workers)
    want = chunked_on_one_worker[job]
    # Every voyage was sailed: none kept the filling.
    assert (want[0] >= 0).all() and len(set(want[1].tolist())) > 1
    assert len(got) == len(want)
    for a, b in zip(got, want):
        assert same_bits(a, b)


def test_inputs_in_any_layout_give_the_same_bits(fleet):
    # Copies instead of the broadcast views, the route written backwards and
    # read through a negative stride, fields through non-contiguous views.
    (forecast, route, departures, speeds, vessel, ladens, step), want = fleet
    batch = speeds.shape
    groups = []
    for g in forecast.groups():
        padded = [np.zeros(f.shape[:-1] + (2 * f.shape[-1],), f.dtype) for f in g.fields]
        for p, f in zip(padded, g.fields):
            p[..., ::2] = f
        copies = tuple(np.ascontiguousarray(np.broadcast_to(p[..., ::2], batch + p.shape[-3:-1] + (f.shape[-1],)))
                       for p, f in zip(padded, g.fields))
        groups.append((np.asarray(g.times, np.float64), g.latitude.first, g.latitude.step, g.latitude.count,
                       g.longitude.first, g.longitude.step, g.longitude.count, g.longitude.wraps, *copies))
    backwards = np.ascontiguousarray(np.broadcast_to(route[::-1], batch + route.shape))[..., ::-1, :]
    arguments = [tuple(groups), backwards, np.ascontiguousarray(np.broadcast_to(departures, batch)),
                 speeds.copy(), *(np.full(batch, v) for v in vessel), np.broadcast_to(ladens, batch).copy(),
                 float(step)]
    summary = new_summary(batch)
    rows = new_samples(batch, want["time"].shape[-1])
    _core.sail(*arguments, summary, rows, 3)
    assert_same_results(dict(zip([n for n, _ in SUMMARY + SAMPLES], summary + rows)), want)


def test_members_of_an_ensemble_are_their_own_forecasts():
    (forecast, waypoints, departure, speed, vessel, laden, step), _ = cases.case_and_reference(0)
    rng = np.random.default_rng(7)
    wind = forecast.wind
    members = [tuple(f * np.asarray(rng.uniform(0.5, 1.5), f.dtype) for f in wind.fields) for _ in range(4)]
    stacked = ref.Forecast(ref.Group(wind.times, wind.latitude, wind.longitude,
                                     tuple(np.stack([m[k] for m in members]) for k in range(2))),
                           forecast.waves, forecast.current)
    got = sail(stacked, waypoints, departure, speed, vessel, laden, step, workers=2)
    assert got["status"].shape == (4,)
    for k, fields in enumerate(members):
        alone = ref.Forecast(ref.Group(wind.times, wind.latitude, wind.longitude, fields), forecast.waves,
                             forecast.current)
        one = sail(alone, waypoints, departure, speed, vessel, laden, step)
        m = int(one["count"])
        for name in one:
            assert same_bits(got[name][k][:m] if got[name].ndim == 2 else got[name][k], one[name]), (k, name)


def test_an_empty_batch_and_an_empty_sample_axis_write_nothing():
    (forecast, waypoints, departure, speed, vessel, laden, step), _ = cases.case_and_reference(1)
    got = sail(forecast, np.broadcast_to(np.asarray(waypoints, float), (0, 3) + np.shape(waypoints)),
               departure, speed, vessel, laden, step, workers=4)
    assert got["status"].shape == (0, 3) and got["time"].shape == (0, 3, 0)
    groups = tuple(group_arguments(g) for g in forecast.groups())
    summary = new_summary(())
    rows = new_samples((), 0)
    _core.sail(groups, np.asarray(waypoints, float), *(np.array(v, float) for v in (departure, speed, *vessel)),
               np.array(laden), float(step), summary, rows, 1)
    assert int(summary[7]) > 0


# ------------------------------------------------------------ refusals

def valid_arguments():
    (forecast, waypoints, departure, speed, vessel, laden, step), _ = cases.case_and_reference(2)
    batch = (2,)
    groups = [list(group_arguments(g, batch)) for g in forecast.groups()]
    return {
        "groups": groups,
        "route": np.broadcast_to(np.asarray(waypoints, float), batch + np.shape(waypoints)),
        "departure": np.full(batch, departure), "speed": np.full(batch, speed),
        "displacement": np.full(batch, vessel[0]), "length": np.full(batch, vessel[1]),
        "breadth": np.full(batch, vessel[2]), "draught": np.full(batch, vessel[3]),
        "laden": np.full(batch, laden), "step": float(step),
        "summary": list(new_summary(batch)), "samples": list(new_samples(batch, 4)), "workers": 2,
    }


class Listed(list):
    """A list that the call is given as it is (plain lists become tuples)."""


def call(arguments):
    a = dict(arguments)
    if type(a["groups"]) is list:
        a["groups"] = tuple(tuple(g) if type(g) is list else g for g in a["groups"])
    for name in ("summary", "samples"):
        if type(a[name]) is list:
            a[name] = tuple(a[name])
    return _core.sail(*a.values())


def setter(name, value):
    def change(a):
        a[name] = value(a[name]) if callable(value) else value
    return change


def group_item(g, i, value):
    def change(a):
        a["groups"][g][i] = value(a["groups"][g][i]) if callable(value) else value
    return change


def output(name, i, value):
    def change(a):
        a[name][i] = value(a[name][i])
    return change


def read_only(array):
    array.flags.writeable = False
    return array


def swapped(array):
    return array.astype(array.dtype.newbyteorder())


def waypoint_shape():
    """The waypoints' times' shape for valid_arguments: its batch and its route's rows."""
    return (2, len(cases.case_and_reference(2)[0][1]))


def times_over_arrival(arguments):
    batch, rows = waypoint_shape()
    memory = np.zeros(batch + batch * rows)
    arguments["summary"][2] = memory[:batch]
    arguments["summary"].append(memory[1:1 + batch * rows].reshape(batch, rows))


def unaligned(shape):
    """A C-contiguous float64 array whose data starts one byte into a buffer."""
    size = int(np.prod(shape))
    return np.frombuffer(bytearray(8 * size + 1), np.float64, size, offset=1).reshape(shape)


REFUSALS = {
    "groups a list": (setter("groups", lambda g: Listed(tuple(x) for x in g)), TypeError, "groups"),
    "a group a list": (lambda a: a["groups"].__setitem__(1, Listed(a["groups"][1])), TypeError, r"groups\[1\]"),
    "one group": (lambda a: a.update(groups=a["groups"][:1]), TypeError, "groups"),
    "four groups": (lambda a: a.update(groups=a["groups"] * 2), TypeError, "groups"),
    "group of nine": (group_item(0, slice(9, 10), []), TypeError, r"groups\[0\]"),
    "times a list": (group_item(0, 0, lambda t: list(t)), TypeError, r"groups\[0\]\.times"),
    "times int64": (group_item(1, 0, lambda t: t.astype(np.int64)), TypeError, r"groups\[1\]\.times"),
    "times swapped": (group_item(0, 0, swapped), TypeError, r"groups\[0\]\.times"),
    "times 2-d": (group_item(0, 0, lambda t: t[None]), ValueError, r"groups\[0\]\.times"),
    "one time": (group_item(0, 0, lambda t: t[:1]), ValueError, r"groups\[0\]\.times"),
    "times strided": (group_item(1, 0, lambda t: np.repeat(t, 2)[::2]), ValueError, r"groups\[1\]\.times"),
    "lat_first a string": (group_item(0, 1, "1"), TypeError, r"groups\[0\]\.lat_first"),
    "lon_step None": (group_item(1, 5, None), TypeError, r"groups\[1\]\.lon_step"),
    "lat_step too large": (group_item(0, 2, 10**400), ValueError, r"groups\[0\]\.lat_step"),
    "lat_count 1": (group_item(0, 3, 1), ValueError, r"groups\[0\]\.lat_count"),
    "lat_count a bool": (group_item(0, 3, True), TypeError, r"groups\[0\]\.lat_count"),
    "lon_count a float": (group_item(0, 6, 2.0), TypeError, r"groups\[0\]\.lon_count"),
    "lon_count huge": (group_item(1, 6, 2**70), ValueError, r"groups\[1\]\.lon_count"),
    "lon_count not the field's": (group_item(1, 6, lambda n: n + 1), ValueError, r"groups\[1\]\.first"),
    "lat_count negative": (group_item(0, 3, -2**62), ValueError, r"groups\[0\]\.lat_count"),
    "lon_wraps an int": (group_item(0, 7, 1), TypeError, r"groups\[0\]\.lon_wraps"),
    "first int32": (group_item(0, 8, lambda f: f.astype(np.int32)), TypeError, r"groups\[0\]\.first"),
    "second float16": (group_item(1, 9, lambda f: f.astype(np.float16)), TypeError, r"groups\[1\]\.second"),
    "second swapped": (group_item(0, 9, swapped), TypeError, r"groups\[0\]\.second"),
    "first without the batch": (group_item(0, 8, lambda f: f[0]), ValueError, r"groups\[0\]\.first"),
    "second one time short": (group_item(1, 9, lambda f: f[:, :-1]), ValueError, r"groups\[1\]\.second"),
    "first a list": (group_item(1, 8, lambda f: f.tolist()), TypeError, r"groups\[1\]\.first"),
    "route float32": (setter("route", lambda r: r.astype(np.float32)), TypeError, "route"),
    "route of three columns": (setter("route", lambda r: np.zeros(r.shape[:-1] + (3,))), ValueError, "route"),
    "route of no rows": (setter("route", lambda r: r[:, :0]), ValueError, "route"),
    "route without the batch": (setter("route", lambda r: r[0]), ValueError, "route"),
    "route of another batch": (setter("route", lambda r: np.concatenate([r, r])), ValueError, "route"),
    "departure a float": (setter("departure", 0.0), TypeError, "departure"),
    "speed of another shape": (setter("speed", lambda s: s[:1]), ValueError, "speed"),
    "length float32": (setter("length", lambda s: s.astype(np.float32)), TypeError, "length"),
    "draught swapped": (setter("draught", swapped), TypeError, "draught"),
    "laden float": (setter("laden", lambda s: s.astype(float)), TypeError, "laden"),
    "step zero": (setter("step", 0.0), ValueError, "step"),
    "step negative": (setter("step", -600.0), ValueError, "step"),
    "step NaN": (setter("step", math.nan), ValueError, "step"),
    "step a string": (setter("step", "600"), TypeError, "step"),
    "step an array": (setter("step", np.array([600.0])), TypeError, "step"),
    "summary of seven": (setter("summary", lambda s: s[:7]), TypeError, "summary"),
    "summary of ten": (setter("summary", lambda s: s + [np.zeros((2, 3)), np.zeros((2, 3))]), TypeError, "summary"),
    "waypoint times of another length": (setter("summary", lambda s: s + [np.zeros((2, 3))]), ValueError,
                                         r"summary\[8\] \(waypoint_arrival\)"),
    "waypoint times float32": (setter("summary", lambda s: s + [np.zeros(waypoint_shape(), np.float32)]), TypeError,
                               r"summary\[8\] \(waypoint_arrival\)"),
    "waypoint times unaligned": (setter("summary", lambda s: s + [unaligned(waypoint_shape())]), ValueError,
                                 r"summary\[8\] \(waypoint_arrival\) must be an aligned"),
    "waypoint times over the arrivals": (lambda a: times_over_arrival(a), ValueError,
                                         r"summary\[2\] \(arrival\) shares memory with summary\[8\]"),
    "summary a list": (setter("summary", Listed), TypeError, "summary"),
    "status int16": (output("summary", 0, lambda s: s.astype(np.int16)), TypeError, r"summary\[0\] \(status\)"),
    "arrival float32": (output("summary", 2, lambda s: s.astype(np.float32)), TypeError, r"summary\[2\] \(arrival\)"),
    "count int32": (output("summary", 7, lambda s: s.astype(np.int32)), TypeError, r"summary\[7\] \(count\)"),
    "hours read-only": (output("summary", 3, read_only), ValueError, r"summary\[3\] \(hours\)"),
    "distance strided": (output("summary", 4, lambda s: np.zeros(2 * s.size)[::2]), ValueError,
                         r"summary\[4\] \(distance_nm\)"),
    "mean_change of another shape": (output("summary", 5, lambda s: np.zeros(3)), ValueError,
                                     r"summary\[5\] \(mean_change\)"),
    "samples of ten": (setter("samples", lambda s: s[:10]), TypeError, "samples"),
    "wind_scale float": (output("samples", 5, lambda s: s.astype(float)), TypeError, r"samples\[5\] \(wind_scale\)"),
    "samples of two lengths": (output("samples", 3, lambda s: np.zeros(s.shape[:-1] + (5,))), ValueError,
                               r"samples\[3\] \(course\)"),
    "samples without the sample axis": (output("samples", 0, lambda s: s[..., 0]), ValueError,
                                        r"samples\[0\] \(time\)"),
    "speed_over_ground read-only": (output("samples", 10, read_only), ValueError, r"samples\[10\]"),
    "workers zero": (setter("workers", 0), ValueError, "workers"),
    "workers negative": (setter("workers", -2**80), ValueError, "workers"),
    "workers a float": (setter("workers", 2.0), TypeError, "workers"),
    "workers a bool": (setter("workers", True), TypeError, "workers"),
    "workers None": (setter("workers", None), TypeError, "workers"),
    "an output that is an input": (lambda a: a["summary"].__setitem__(2, a["departure"]), ValueError,
                                   r"summary\[2\] \(arrival\) shares memory with departure"),
    "an output twice": (lambda a: a["summary"].__setitem__(3, a["summary"][2]), ValueError,
                        r"summary\[2\] \(arrival\) shares memory with summary\[3\]"),
    "an output inside a field": (lambda a: output_in_field(a), ValueError,
                                 r"samples\[0\] \(time\) shares memory with groups\[0\]\.first"),
}


def output_in_field(arguments):
    field = arguments["groups"][0][8]
    memory = np.zeros(field.size + 8)
    arguments["groups"][0][8] = memory[:field.size].reshape(field.shape)
    arguments["samples"][0] = memory[field.size - 4:field.size + 4].reshape(2, 4)


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_every_structural_fault_is_refused_by_name(case):
    change, error, message = REFUSALS[case]
    arguments = valid_arguments()
    change(arguments)
    with pytest.raises(error, match=message):
        call(arguments)


@pytest.mark.parametrize("count", [0, 12, 14])
def test_the_call_takes_exactly_thirteen_arguments(count):
    arguments = list(valid_arguments().values())
    with pytest.raises(TypeError, match="13"):
        _core.sail(*(arguments + [1] * 13)[:count])


def test_the_valid_arguments_are_accepted_and_a_huge_worker_count_too():
    arguments = valid_arguments()
    arguments["workers"] = 10**30
    assert call(arguments) is None
    assert set(arguments["summary"][0].tolist()) <= set(range(7))


# ------------------------------------------------------------ antipodal_legs, the waypoints' check

# Waypoints whose degrees are not antipodal but whose unit vectors, as the
# core computes them, are exact negatives: a leg the core cannot sail.
ROUNDING_ANTIPODES = [(0.057028917899359044, -131.09293037260645), (-0.05702891789935905, 48.907069627393554)]


def near_antipodes(count, seed=5):
    """Pairs (count, 2, 2) of a random waypoint and its antipode moved a few ulps in each coordinate."""
    rng = np.random.default_rng(seed)
    lat, lon = rng.uniform(-89.9, 89.9, count), rng.uniform(-180.0, 180.0, count)
    far_lat, far_lon = -lat, np.where(lon > 0.0, lon - 180.0, lon + 180.0)
    ulps = rng.integers(-3, 4, (2, count))
    far_lat, far_lon = far_lat + ulps[0] * np.spacing(far_lat), far_lon + ulps[1] * np.spacing(far_lon)
    return np.stack([np.stack([lat, lon], axis=-1), np.stack([far_lat, far_lon], axis=-1)], axis=1)


def reference_antipodal(route):
    """Each leg of one route that is antipodal in degrees (opposite latitudes, at the poles or half
    a turn apart in longitude), or that the reference's Leg cannot join (ends apart, no plane)."""
    legs = []
    rows = []
    for lat, lon in np.asarray(route).tolist():
        if math.isnan(lat) and math.isnan(lon):
            break
        rows.append((lat, lon))
    for (lat_a, lon_a), (lat_b, lon_b) in zip(rows, rows[1:]):
        in_degrees = lat_a == -lat_b and (abs(lat_a) == 90.0 or abs(math.fmod(lon_a - lon_b, 360.0)) == 180.0)
        leg = ref.Leg.between(ref.unit_vector(lat_a, lon_a), ref.unit_vector(lat_b, lon_b))
        legs.append(in_degrees or (leg.length > 0.0 and math.isnan(leg.towards[0])))
    return legs + [False] * (len(route) - 1 - len(legs))


def antipodal_legs(route):
    route = np.asarray(route, dtype=np.float64)
    flags = np.empty(route.shape[:-2] + (route.shape[-2] - 1,), dtype=bool)
    _core.antipodal_legs(route, flags)
    return flags


@pytest.mark.parametrize("mode", list(FE_MODES))
def test_antipodal_legs_are_the_legs_the_reference_cannot_join_in_every_rounding_mode(mode):
    # The near antipodes; pairs antipodal in degrees whose vectors have a
    # plane all the same (sin(pi) is not 0 in doubles), one of them only in
    # round-to-nearest (180 + 1e-300 rounds up in upward rounding); the poles
    # from one meridian, from the same longitude and two of their neighbours
    # a rounding apart; equal and NaN-ended waypoints.
    routes = [*near_antipodes(400), [(0.0, 0.0), (0.0, 180.0)], [(10.0, 180.0), (-10.0, -1e-300)],
              [(90.0, 0.0), (-90.0, 180.0)], [(90.0, 10.0), (-90.0, 10.0)],
              [(np.nextafter(90.0, 0.0), 10.0), (np.nextafter(-90.0, 0.0), 10.0)],
              [(3.0, 4.0), (3.0, 4.0)], [(1.0, 1.0), (math.nan, math.nan)], ROUNDING_ANTIPODES]
    want = [reference_antipodal(r) for r in routes]
    assert in_rounding_mode(mode, lambda: [antipodal_legs(r).tolist() for r in routes]) == want
    assert want[-1] == [True] and 0 < sum(w[0] for w in want[:400]) < 400
    assert [w[0] for w in want[400:404]] == [True] * 4


def test_antipodal_legs_of_a_batch_in_any_layout():
    pairs = near_antipodes(12).reshape(2, 3, 4, 2)  # routes (2, 3) of four waypoints
    pairs[0, 1, 2:] = pairs[1, 0, :2] = pairs[1, 2, :2] = ROUNDING_ANTIPODES
    pairs[1, 2, 2:] = math.nan  # a route that ends after its second waypoint
    want = np.array([reference_antipodal(pairs[index]) for index in np.ndindex(2, 3)]).reshape(2, 3, 3)
    assert want[0, 1, 2] and want[1, 0, 0] and want[1, 2].tolist() == [True, False, False]
    assert antipodal_legs(pairs).tolist() == want.tolist()
    # Reversed, strided and broadcast routes are read through their strides.
    wide = np.zeros((2, 3, 4, 4))
    wide[..., ::2] = pairs
    assert antipodal_legs(wide[..., ::2]).tolist() == want.tolist()
    assert antipodal_legs(pairs[::-1, ::-1]).tolist() == want[::-1, ::-1].tolist()
    broadcast = antipodal_legs(np.broadcast_to(pairs[0, 0], (5, 4, 2)))
    assert broadcast.tolist() == [want[0, 0].tolist()] * 5


def antipodal_arguments():
    route = np.array([ROUNDING_ANTIPODES] * 2)
    return {"route": route, "antipodal": np.empty((2, 1), dtype=bool)}


ANTIPODAL_REFUSALS = {
    "route float32": (setter("route", lambda r: r.astype(np.float32)), TypeError, "route must have the native"),
    "route swapped": (setter("route", swapped), TypeError, "route must have the native dtype float64"),
    "route a list": (setter("route", lambda r: r.tolist()), TypeError, "route must be a numpy.ndarray"),
    "route of three columns": (setter("route", lambda r: np.zeros((2, 2, 3))), ValueError, r"route must have shape"),
    "route 1-d": (setter("route", lambda r: r[0, 0]), ValueError, r"route must have shape \(\.\.\., n, 2\)"),
    "route of no rows": (setter("route", lambda r: r[:, :0]), ValueError, "n >= 1"),
    "antipodal int8": (setter("antipodal", lambda f: f.astype(np.int8)), TypeError, "antipodal must have"),
    "antipodal of another shape": (setter("antipodal", lambda f: f[:, :0]), ValueError, r"antipodal has shape"),
    "antipodal read-only": (setter("antipodal", read_only), ValueError, "antipodal must be a writeable"),
    "antipodal strided": (setter("antipodal", lambda f: np.empty((2, 2), dtype=bool)[:, :1]), ValueError,
                          "C-contiguous"),
    "antipodal inside route": (lambda a: a.update(antipodal=a["route"].reshape(-1).view(bool)[:2].reshape(2, 1)), ValueError,
                               "antipodal shares memory with route"),
}


@pytest.mark.parametrize("case", sorted(ANTIPODAL_REFUSALS))
def test_antipodal_legs_refuses_every_structural_fault_by_name(case):
    change, error, message = ANTIPODAL_REFUSALS[case]
    arguments = antipodal_arguments()
    change(arguments)
    with pytest.raises(error, match=message):
        _core.antipodal_legs(*arguments.values())
    with pytest.raises(TypeError, match="exactly 2"):
        _core.antipodal_legs(arguments["route"])


# ------------------------------------------------------------ hostile callers

def long_case(voyages, dtype=np.float64):
    """A uniform forecast over decades on a global grid, and routes long
    enough that a one-second step sails until the core's bound of timed
    steps: a voyage of some seconds."""
    times = [0.0, 1e9]
    lat, lon = ref.Axis(90.0, -10.0, 19), ref.Axis(0.0, 10.0, 36, True)
    shape = (2, lat.count, lon.count)
    wind = ref.Group(times, lat, lon, (np.full(shape, 3.0, dtype), np.full(shape, -4.0, dtype)))
    waves = ref.Group(times, lat, lon, (np.full(shape, 1.5, dtype), np.full(shape, 80.0, dtype)))
    route = [(0.0, 0.0), (0.0, 170.0)] * 6
    return ref.Forecast(wind, waves), route, np.zeros(voyages), 12.0, cases.SHIP, True, 1.0


def test_a_thread_rewriting_the_fields_meets_statuses_only():
    # Single elements turned hostile and others put back, so that voyages
    # run on and meet them, on every path: the pool, the calling thread.
    voyages = 32
    forecast, route, _, speed, vessel, laden, _ = long_case(voyages)
    departures = np.linspace(0.0, 1e6, voyages)
    groups = tuple(group_arguments(g, (voyages,)) for g in forecast.groups())
    fields = [f for g in forecast.groups() for f in g.fields]
    sane = [float(f.flat[0]) for f in fields]
    done = threading.Event()
    rewrites = []

    def rewrite():
        rng = np.random.default_rng(11)
        hostile = [math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, -400.0]
        k = 0
        while not done.is_set():
            for f, value in zip(fields, sane):
                f.flat[rng.integers(f.size)] = hostile[k % len(hostile)]
                f.flat[rng.integers(f.size)] = value
            k += 1
        rewrites.append(k)

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        results = [sail(forecast, route, departures, speed, vessel, laden, step, workers=workers, samples=False,
                        groups=groups) for workers, step in ((4, 120.0), (1, 120.0), (3, 240.0))]
    finally:
        done.set()
        writer.join()
    assert rewrites[0] > 0
    for result in results:
        assert set(result["status"].tolist()) <= set(range(7))
        assert (result["count"] >= 1).all()


def interrupt_soon(delay=0.05):
    timer = threading.Timer(delay, _thread.interrupt_main)
    timer.start()
    return timer


def long_call_arguments(voyages):
    """_core.sail's arguments for long_case, the counts set to -1: a voyage
    that the call never reached keeps it."""
    forecast, route, departures, speed, vessel, laden, step = long_case(voyages)
    batch = (voyages,)
    summary = new_summary(batch)
    summary[7][...] = -1
    return [tuple(group_arguments(g, batch) for g in forecast.groups()),
            np.broadcast_to(np.asarray(route, float), batch + np.shape(route)), departures,
            *(np.full(batch, v) for v in (speed, *vessel)), np.full(batch, laden), step, summary, None]


# A long voyage left alone sails until the core's bound of timed steps.
FULL_VOYAGE = 10**7


@pytest.mark.parametrize("workers", [1, 4])
def test_ctrl_c_ends_a_long_call_and_the_pool_serves_the_next(fleet, workers):
    arguments = long_call_arguments(1 if workers == 1 else 16)
    # Python's own handler, also where the process inherited SIGINT ignored
    # (started in the background), where no press would arrive.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = interrupt_soon()
    try:
        with pytest.raises(KeyboardInterrupt):
            _core.sail(*arguments, workers)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    # The interrupt ended the call in its course: a voyage stopped part of
    # the way, or voyages never begun.
    counts = arguments[10][7]
    assert counts.max() < FULL_VOYAGE and (workers == 1 or (counts == -1).any()), counts
    case, want = fleet
    assert_same_results(sail(*case, workers=8), want)


def test_a_signal_handler_may_call_sail_during_a_call(fleet):
    # The handler runs on the calling thread while the call's own workers
    # hold the pool: the inner call runs beside it and gives its own bits.
    case, want = fleet
    inner = []

    def handler(signum, frame):
        inner.append(sail(*case, workers=4))
        raise KeyboardInterrupt

    arguments = long_call_arguments(16)
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            _core.sail(*arguments, 4)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(inner) == 1
    assert_same_results(inner[0], want)


def test_a_child_after_fork_has_a_pool_of_its_own(fleet):
    case, want = fleet
    assert_same_results(sail(*case, workers=4), want)
    reader, writer = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running
        pid = os.fork()
    if pid == 0:
        try:
            os.close(reader)
            result = sail(*case, workers=4)
            with os.fdopen(writer, "wb") as out:
                pickle.dump({name: (value.dtype.str, value.shape, value.tobytes()) for name, value in result.items()},
                            out)
        finally:
            os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as source:
        data = source.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    got = {name: np.frombuffer(raw, dtype).reshape(shape) for name, (dtype, shape, raw) in pickle.loads(data).items()}
    assert_same_results(got, want)


def test_threads_calling_at_once_get_their_own_bits(fleet):
    case, want = fleet
    results = [None] * 4

    def one(k):
        results[k] = sail(*case, workers=1 + k)

    threads = [threading.Thread(target=one, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for result in results:
        assert_same_results(result, want)


def test_the_call_leaves_its_inputs_as_they_were(fleet):
    (forecast, route, departures, speeds, vessel, ladens, step), _ = fleet
    arguments = [route.copy(), departures.copy(), speeds.copy(), ladens.copy()]
    fields = [f.copy() for g in forecast.groups() for f in g.fields]
    sail(forecast, *arguments[:3], vessel, arguments[3], step, workers=3)
    for before, after in zip([route, departures, speeds, ladens], arguments):
        assert same_bits(before, after)
    for before, after in zip(fields, [f for g in forecast.groups() for f in g.fields]):
        assert same_bits(before, after)


# ------------------------------------------------------------ exit

EXIT_SCRIPT = """
import sys, threading, time
import numpy as np
from hullvex_voyage import _core

how = sys.argv[1]
n = 16 if how.endswith("pool") else 1
field = lambda value: np.full((n, 2, 19, 36), value)
group = lambda a, b: (np.array([0.0, 1e9]), 90.0, -10.0, 19, 0.0, 10.0, 36, True, field(a), field(b))
summary = tuple(np.zeros(n, d) for d in ("i1", "i1", "f8", "f8", "f8", "f8", "f8", "i8"))
route = np.broadcast_to(np.array([[0.0, 0.0], [0.0, 170.0]] * 6), (n, 12, 2))
arguments = [(group(3.0, -4.0), group(1.5, 80.0)), route, np.zeros(n),
             *(np.full(n, v) for v in (12.0, 50000.0, 200.0, 32.0, 12.0)), np.ones(n, bool), 1.0, summary, None]
if how == "idle pool":
    arguments[9] = 86400.0  # a day's step: a short call
    _core.sail(*arguments, 4)
else:
    # A daemon thread in the middle of a long call when the interpreter ends:
    # it is ended if it asks for the lock back, and the pool's workers are
    # stopped and joined before the process goes.
    started = threading.Event()
    def call():
        started.set()
        _core.sail(*arguments, 4 if how.endswith("pool") else 1)
    threading.Thread(target=call, daemon=True).start()
    started.wait()
    time.sleep(0.05)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("how", ["idle pool", "daemon on the pool", "daemon on its own thread"])
def test_the_process_exits_cleanly_with_the_pool_in_any_state(how):
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, how], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"
    assert "terminate" not in done.stderr, done.stderr
