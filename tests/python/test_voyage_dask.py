"""sail on Dask arrays: lazy results, one task per chunk of voyages, the eager call's bits.

Every layout is compared with the eager call on the same numbers as numpy
arrays, field by field and bit for bit (arrival as datetime64[ns], status as
int8). The forecast has members that differ, land and times that voyages
outlast, so a task given the wrong member slice, the wrong block of an
argument or the wrong epoch gives other bits or other statuses. The cluster
runs in test_voyage_cluster.py.
"""

from __future__ import annotations

import pickle
import re
import sys

import numpy as np
import pytest

da = pytest.importorskip("dask.array", reason="Dask is not installed (it comes with the test extra)")

try:
    import hullvex_voyage._core  # noqa: F401
except ModuleNotFoundError:
    import _fake_voyage_core

    sys.modules["hullvex_voyage._core"] = _fake_voyage_core

import hullvex_voyage as hv  # noqa: E402
from hullvex_voyage import Forecast, Status, sail  # noqa: E402

SHIP = (50000.0, 200.0, 32.0, 12.0)
EPOCH = np.datetime64("2026-03-01T00", "h")
FIELDS = hv.Voyages._fields[:-1]
MEMBERS = 4
STEP = np.timedelta64(2, "h")


def ensemble_fields():
    """Wind with MEMBERS members, waves without, land in the waves; on 20..60 N, 80..20 W."""
    rng = np.random.default_rng(7)
    time = EPOCH + np.array([0, 24, 72, 120]).astype("timedelta64[h]")
    lat, lon = np.arange(21) * 2.0 + 20.0, np.arange(25) * 2.5 - 80.0
    wind = (MEMBERS, time.size, lat.size, lon.size)
    height, direction = rng.gamma(2.0, 1.2, wind[1:]), rng.uniform(0.0, 360.0, wind[1:])
    height[:, 12:15, 10:14] = np.nan  # an island on some routes
    return dict(time=time, latitude=lat, longitude=lon, wind_u=rng.normal(0.0, 12.0, wind),
                wind_v=rng.normal(0.0, 12.0, wind), wave_height=height, wave_direction=direction)


@pytest.fixture(scope="module")
def fields():
    return ensemble_fields()


@pytest.fixture(scope="module")
def forecast(fields):
    return Forecast(**fields)


# Routes (3, 4, 2): one across the island, one with a NaN end, one long one.
ROUTES = np.array([
    [(40.0, -70.0), (47.0, -50.0), (50.0, -25.0), (np.nan, np.nan)],
    [(30.0, -75.0), (35.0, -60.0), (np.nan, np.nan), (np.nan, np.nan)],
    [(22.0, -78.0), (58.0, -22.0), (25.0, -30.0), (55.0, -75.0)],
])
# Before the forecast, within it, and late enough that the long voyages outlast it.
DEPARTURES = EPOCH.astype("datetime64[m]") + np.array([-30, 0, 90, 600, 1500, 3000, 4500]).astype("timedelta64[m]")
SPEEDS = np.array([8.0, 11.0, 14.5, 19.0])  # one per member


def eager(forecast, waypoints=ROUTES[:, None, None], departure=DEPARTURES[:, None], speed=12.0, **options):
    return sail(forecast, SHIP, waypoints, departure, speed, step=STEP, **options)


def assert_same_bits(lazy, expected):
    for name in FIELDS:
        field = getattr(lazy, name)
        assert isinstance(field, da.Array), name
        got, want = field.compute(scheduler="threads"), getattr(expected, name)
        assert got.dtype == want.dtype and got.shape == want.shape, name
        assert got.tobytes() == want.tobytes(), name
    assert lazy.samples is None


def member_chunked(fields, chunks=1):
    return Forecast(**dict(fields, wind_u=da.from_array(fields["wind_u"], chunks=(chunks, 2, 10, 25)),
                           wind_v=da.from_array(fields["wind_v"], chunks=(chunks, -1, -1, -1))))


# name: the lazy call's arguments (made from the eager ones), and the chunks its results must have
LAYOUTS = {
    "departures": (lambda f: dict(departure=da.from_array(DEPARTURES[:, None], chunks=(3, 1))),
                   ((3,), (3, 3, 1), (MEMBERS,))),
    "speeds_along_members": (lambda f: dict(speed=da.from_array(SPEEDS, chunks=1)),
                             ((3,), (7,), (1,) * MEMBERS)),
    "routes_split_along_their_points": (lambda f: dict(waypoints=da.from_array(ROUTES[:, None, None],
                                                                               chunks=(2, 1, 1, 3, 1))),
                                        ((2, 1), (7,), (MEMBERS,))),
    "a_scalar_dask_speed": (lambda f: dict(speed=da.from_array(np.float64(13.0))), ((3,), (7,), (MEMBERS,))),
    "member_chunked_forecast": (lambda f: dict(forecast=member_chunked(f)), ((3,), (7,), (1,) * MEMBERS)),
    "member_chunked_forecast_and_departures": (
        lambda f: dict(forecast=member_chunked(f, 2), departure=da.from_array(DEPARTURES[:, None], chunks=4)),
        ((3,), (4, 3), (2, 2))),
    "departures_in_the_other_byte_order": (
        lambda f: dict(departure=da.from_array(swapped(DEPARTURES[:, None]), chunks=(3, 1))),
        ((3,), (3, 3, 1), (MEMBERS,))),
    "departures_as_iso_strings": (
        lambda f: dict(departure=da.from_array(np.datetime_as_string(DEPARTURES[:, None]) + "Z", chunks=(3, 1))),
        ((3,), (3, 3, 1), (MEMBERS,))),
}


def swapped(array):
    return array.astype(array.dtype.newbyteorder())


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_lazy_results_are_the_eager_bits_chunked_as_the_inputs(forecast, fields, layout):
    make, chunks = LAYOUTS[layout]
    arguments = dict(forecast=forecast, waypoints=ROUTES[:, None, None], departure=DEPARTURES[:, None],
                     speed=SPEEDS if "speed" in layout else 12.0)
    numpy_arguments = dict(arguments)
    arguments.update(make(fields))
    if "speed" in layout and np.ndim(arguments["speed"]) == 0:
        numpy_arguments["speed"] = 13.0
    lazy = eager(**arguments)
    assert lazy.hours.chunks == chunks
    expected = eager(**numpy_arguments)
    assert set(expected.status.ravel().tolist()) >= {Status.ARRIVED, Status.BEFORE_FORECAST}
    assert_same_bits(lazy, expected)


def test_a_dataframe_route_is_read_by_its_column_names_before_the_tasks(forecast):
    pandas = pytest.importorskip("pandas")
    route = ROUTES[2]
    frame = pandas.DataFrame({"lon": route[:, 1], "lat": route[:, 0]})
    lazy = sail(forecast, SHIP, frame, da.from_array(DEPARTURES[:, None], chunks=4), SPEEDS, step=STEP)
    assert_same_bits(lazy, eager(forecast, waypoints=route, departure=DEPARTURES[:, None], speed=SPEEDS))


def test_vessels_and_loading_as_dask_arrays(forecast):
    draughts = np.array([12.0, 9.0, 0.0])[:, None, None]  # a draught of 0 is refused by the model: a status
    laden = np.array([True, False] * 3 + [True])[:, None]
    lazy = sail(forecast, (50000.0, 200.0, 32.0, da.from_array(draughts, chunks=1)), ROUTES[0], DEPARTURES[:, None],
                12.0, laden=da.from_array(laden, chunks=3), step=STEP)
    expected = sail(forecast, (50000.0, 200.0, 32.0, draughts), ROUTES[0], DEPARTURES[:, None], 12.0, laden=laden,
                    step=STEP)
    assert lazy.status.shape == (3, 7, MEMBERS) and lazy.status.chunks == ((1, 1, 1), (3, 3, 1), (MEMBERS,))
    assert Status.VESSEL_REFUSED in expected.status
    assert_same_bits(lazy, expected)


def test_numpy_voyages_on_a_member_chunked_forecast_are_cut_into_default_chunks(fields, monkeypatch):
    dask_layer = sys.modules["hullvex_voyage._dask"]
    monkeypatch.setattr(dask_layer, "DEFAULT_VOYAGES_PER_TASK", 6)
    lazy = eager(member_chunked(fields), speed=SPEEDS)
    # Members one to a task (their chunks), the other voyages six to a task, cut from the last axis.
    assert lazy.hours.chunks == ((1, 1, 1), (6, 1), (1,) * MEMBERS)
    assert_same_bits(lazy, eager(Forecast(**fields), speed=SPEEDS))


def test_each_task_reads_only_its_members_slice(fields):
    read = []

    def record(block):
        if block.size:  # not the empty block through which Dask learns the type
            read.append(block.shape[0])
        return block

    wind_u = da.from_array(fields["wind_u"], chunks=(1, -1, -1, -1)).map_blocks(record, dtype=np.float64)
    forecast = Forecast(**dict(fields, wind_u=wind_u))
    lazy = eager(forecast)
    assert read == []  # nothing computed before it is asked for
    lazy.status.compute(scheduler="sync")
    assert read == [1] * MEMBERS  # each member's block once, one member at a time


def test_an_in_memory_forecast_is_one_key_of_the_graph_not_part_of_every_task(forecast):
    lazy = eager(forecast, departure=da.from_array(DEPARTURES[:, None], chunks=1))
    graph = dict(lazy.hours.__dask_graph__())
    size = len(pickle.dumps(forecast))
    sizes = sorted(len(pickle.dumps(task)) for task in graph.values())
    assert len(graph) > 7 and sizes[-1] >= size and sizes[-2] < size // 10


def test_the_threaded_scheduler_shares_the_forecast(forecast, monkeypatch):
    # A forecast pickled (or rebuilt) per task would go through from_groups.
    built = []
    monkeypatch.setattr(Forecast, "from_groups", classmethod(lambda cls, *a: built.append(a)))
    lazy = eager(forecast, departure=da.from_array(DEPARTURES[:, None], chunks=1))
    lazy.hours.compute(scheduler="threads")
    assert built == []


def test_a_forecast_from_a_chunked_dataset(fields):
    xr = pytest.importorskip("xarray", reason="xarray is not installed (it comes with the test extra)")
    dims = ("number", "time", "latitude", "longitude")
    dataset = xr.Dataset({"u10": (dims, fields["wind_u"]), "v10": (dims, fields["wind_v"]),
                          "swh": (dims[1:], fields["wave_height"]), "mwd": (dims[1:], fields["wave_direction"])},
                         coords={"time": fields["time"].astype("datetime64[ns]"), "latitude": fields["latitude"],
                                 "longitude": fields["longitude"], "number": np.arange(MEMBERS)})
    lazy = eager(Forecast.from_xarray(dataset.chunk({"number": 1})))
    assert lazy.status.chunks[-1] == (1,) * MEMBERS
    assert_same_bits(lazy, eager(Forecast.from_xarray(dataset)))


def test_computing_twice_and_on_one_thread_gives_the_same_bits(forecast):
    lazy = eager(forecast, speed=da.from_array(SPEEDS, chunks=2))
    first = lazy.arrival.compute(scheduler="sync")
    assert first.tobytes() == lazy.arrival.compute(scheduler="threads").tobytes()
    assert first.tobytes() == eager(forecast, speed=SPEEDS).arrival.tobytes()


def test_the_callers_arrays_are_left_alone(forecast):
    departures, speeds = DEPARTURES[:, None].copy(), SPEEDS.copy()
    lazy = eager(forecast, departure=departures, speed=da.from_array(speeds, chunks=1))
    lazy.hours.compute(scheduler="threads")
    assert departures.tobytes() == DEPARTURES[:, None].tobytes() and speeds.tobytes() == SPEEDS.tobytes()


def test_empty_batches(forecast):
    lazy = eager(forecast, departure=da.from_array(DEPARTURES[:0, None], chunks=1))
    assert lazy.status.shape == (3, 0, MEMBERS)
    assert lazy.status.compute(scheduler="sync").shape == (3, 0, MEMBERS)


# ------------------------------------------------------------ errors

LAZY_DEPARTURES = da.from_array(DEPARTURES[:, None], chunks=2)


@pytest.mark.parametrize("call, error, message", [
    (lambda f: sail(f, SHIP, ROUTES[..., :1], LAZY_DEPARTURES, 12.0), ValueError,
     r"waypoints: an array \(\.\.\., n, 2\)"),
    (lambda f: sail(f, SHIP, ROUTES[0], LAZY_DEPARTURES, np.ones((5, 1))), ValueError,
     r"speed_kts: shape \(5, 1\) does not broadcast with .*departure \(7, 1\)"),
    (lambda f: sail(f, SHIP, ROUTES[0], LAZY_DEPARTURES, np.ones(3)), ValueError,
     r"the forecast's members: shape \(4,\) does not broadcast"),
    (lambda f: sail(f, SHIP, ROUTES[0], LAZY_DEPARTURES[LAZY_DEPARTURES[:, 0] > EPOCH], 12.0), ValueError,
     r"departure: a Dask array of unknown chunk sizes"),
    (lambda f: sail(f, SHIP, ROUTES[0], LAZY_DEPARTURES, 12.0, samples=True), ValueError,
     r"samples: True is not supported with Dask arguments"),
    (lambda f: sail(f, SHIP, ROUTES[0], LAZY_DEPARTURES, 12.0, step=np.timedelta64(0, "m")), ValueError,
     r"step: a positive duration"),
    (lambda f: sail(f, SHIP, ROUTES[0], LAZY_DEPARTURES, 12.0, workers=0), ValueError, r"workers: a positive int"),
    (lambda f: sail(f.members, SHIP, ROUTES[0], LAZY_DEPARTURES, 12.0), TypeError,
     r"forecast: a hullvex_voyage.Forecast, not tuple"),
    (lambda f: sail(f, SHIP[:3], ROUTES[0], LAZY_DEPARTURES, 12.0), TypeError,
     r"vessel: a tuple \(displacement, length, breadth, draught\), not a tuple of 3"),
], ids=["route_points", "shapes", "members", "unknown_chunks", "samples", "step", "workers", "forecast", "vessel"])
def test_refused_when_the_call_is_made(forecast, call, error, message):
    with pytest.raises(error, match=message):
        call(forecast)


@pytest.mark.parametrize("speeds, error, message, chunk", [
    # Only the second chunk holds a bad speed: the message indexes it within the chunk, the note says where.
    (np.array([12.0, 11.0, -3.0, 12.0]), ValueError, r"speed_kts\[0\] = -3.0 is not a positive finite speed",
     r"\(0, 0, 2\)"),
    (np.array([True, False, True, True]), TypeError, r"speed_kts: real numbers, not an array of bool",
     r"\(0, 0, [02]\)"),
])
def test_values_are_checked_by_the_task_that_reads_them(forecast, speeds, error, message, chunk):
    lazy = eager(forecast, speed=da.from_array(speeds, chunks=2))
    with pytest.raises(error, match=message) as raised:
        lazy.hours.compute(scheduler="sync")
    (note,) = raised.value.__notes__
    assert re.fullmatch(rf"\(in the chunk of voyages that starts at index {chunk} of the batch \(3, 7, 4\)\)", note)


# The required speed over a ladder short enough for a test, to arrive two days after departure.
ARRIVE_BY = DEPARTURES[:, None] + np.timedelta64(48, "h")
SEARCH = dict(speed_range=(6.0, 20.0), resolution=0.5, step=STEP)


def eager_required(forecast, departure=DEPARTURES[:, None], arrive_by=ARRIVE_BY):
    return hv.required_speed(forecast, SHIP, ROUTES[:, None, None], departure, arrive_by, **SEARCH)


@pytest.mark.parametrize("layout", ["arrive_by", "departures_and_members"])
def test_required_speed_lazy_is_the_eager_bits(forecast, fields, layout):
    expected = eager_required(forecast)
    assert {hv.SpeedStatus.FOUND, hv.SpeedStatus.BEFORE_FORECAST} <= set(expected.status.ravel().tolist())
    if layout == "arrive_by":
        lazy = eager_required(forecast, arrive_by=da.from_array(ARRIVE_BY, chunks=(2, 1)))
    else:
        lazy = eager_required(member_chunked(fields), departure=da.from_array(DEPARTURES[:, None], chunks=4))
    for name in hv.RequiredSpeed._fields:
        field = getattr(lazy, name)
        assert isinstance(field, da.Array), name
        got, want = field.compute(scheduler="threads"), getattr(expected, name)
        assert got.dtype == want.dtype and got.shape == want.shape and got.tobytes() == want.tobytes(), name


def test_required_speed_refuses_a_bad_ladder_when_the_call_is_made(forecast):
    with pytest.raises(ValueError, match=r"resolution = -1.0 is not a positive finite step"):
        hv.required_speed(forecast, SHIP, ROUTES[:, None, None], da.from_array(DEPARTURES[:, None]), ARRIVE_BY,
                          resolution=-1.0)
