"""hullvex_voyage.route: its interface, its checks and its callers.

The arguments are checked as sail checks them, before any search; every
status comes with the start and the end as waypoints and sail's voyage on
them; the results broadcast as sail's do, each route the one its element
gets alone; labelled inputs name the Dataset's dimensions. Hostile callers:
a progress callable that raises, sleeps or routes again, other threads
rewriting the arrays during the search, Ctrl-C. How good the routes are is
another file's question: the forecasts here are small, the routes short.
"""

from __future__ import annotations

import _thread
import math
import signal
import threading
import time

import numpy as np
import pytest

import hullvex_voyage as hv
from hullvex_voyage import Forecast, RouteStatus, Status, route, sail

SHIP = (50000.0, 200.0, 32.0, 12.0)
EPOCH = np.datetime64("2026-03-01T00", "h")
DEPARTURE = np.datetime64("2026-03-01T02", "h")
LATITUDE = np.arange(0.0, 4.01, 0.25)
LONGITUDE = np.arange(0.0, 4.01, 0.25)
# Some 60 nautical miles, five hours at 12 knots.
START, END = (1.0, 1.0), (1.8, 1.6)
NAN = math.nan


def weather(hours=(0, 24, 48), members=(), north_wind=9.0, waves=2.2):
    """A forecast's arguments: a steady north wind and waves from the north, clear of the
    model's thresholds (Beaufort 5, 2.2 m)."""
    times = EPOCH + np.array(hours, dtype="timedelta64[h]")
    shape = members + (len(hours), LATITUDE.size, LONGITUDE.size)
    return dict(time=times, latitude=LATITUDE, longitude=LONGITUDE, wind_u=np.zeros(shape),
                wind_v=np.full(shape, -north_wind), wave_height=np.full(shape, waves),
                wave_direction=np.zeros(shape))


def forecast(**changes) -> Forecast:
    return Forecast(**weather(**changes))


@pytest.fixture(scope="module")
def calm():
    return forecast()


def point_index(latitude, longitude):
    return int(np.argmin(np.abs(LATITUDE - latitude))), int(np.argmin(np.abs(LONGITUDE - longitude)))


def with_land(rows, columns) -> Forecast:
    """The forecast with no waves (land, as a wave model has it) over the grid points given."""
    arguments = weather()
    for name in ("wave_height", "wave_direction"):
        arguments[name][:, rows, columns] = NAN
    return Forecast(**arguments)


def bits(array):
    array = np.asarray(array)
    return array.dtype.str, array.shape, array.tobytes()


def assert_same_voyage(got, want):
    for name in hv.Voyages._fields[:-1]:
        assert bits(getattr(got, name)) == bits(getattr(want, name)), name
    assert got.samples is None


def assert_same_routes(got, want):
    for name in ("waypoints", "status", "nodes", "edges"):
        assert bits(getattr(got, name)) == bits(getattr(want, name)), name
    assert_same_voyage(got.voyage, want.voyage)


def assert_sailed_on_its_waypoints(forecast, result, departure, speed=12.0, **options):
    assert_same_voyage(result.voyage, sail(forecast, SHIP, result.waypoints, departure, speed, **options))


# ------------------------------------------------------------ arguments


def call(**changes):
    arguments = dict(forecast=forecast(), vessel=SHIP, start=[START, START], end=END, departure=DEPARTURE,
                     speed_kts=12.0)
    arguments.update(changes)
    positional = [arguments.pop(n) for n in ("forecast", "vessel", "start", "end", "departure", "speed_kts")]
    return lambda: route(*positional, **arguments)


MASK = np.zeros((LATITUDE.size, LONGITUDE.size), dtype=bool)
UNEVEN = np.array([0.0, 1.0, 2.5, 3.0])
ROUTE_ERRORS = [
    (dict(forecast=weather()), TypeError, r"^forecast: a hullvex_voyage.Forecast"),
    (dict(vessel=SHIP[:3]), TypeError, r"^vessel: a tuple \(displacement, length, breadth, draught\)"),
    (dict(vessel=(50000.0, 200.0, 32.0, "12")), TypeError, r"^vessel\[3\] \(draught\): real numbers"),
    (dict(start=(1.0, 1.0, 1.0)), ValueError, r"^start: an array \(\.\.\., 2\) of latitudes and longitudes"),
    (dict(start=1.0), ValueError, r"^start: an array \(\.\.\., 2\)"),
    (dict(start=[START, (NAN, 1.0)]), ValueError, r"^start\[1, 0\] is nan, not a finite coordinate"),
    (dict(end=(1.0, math.inf)), ValueError, r"^end\[1\] is inf, not a finite coordinate"),
    (dict(end=(-90.5, 1.0)), ValueError, r"^end\[0\] = -90.5 is not a latitude within -90..90"),
    (dict(start=[START, (95.0, 1.0)]), ValueError, r"^start\[1, 0\] = 95.0 is not a latitude"),
    (dict(start=True), TypeError, r"^start: real numbers"),
    (dict(end=["1.0", "2.0"]), TypeError, r"^end: real numbers"),
    (dict(end=[END, END, END]), ValueError, r"^end: shape \(3,\) does not broadcast with start \(2,\)"),
    (dict(departure=[DEPARTURE] * 3), ValueError, r"^departure: shape \(3,\) does not broadcast with start"),
    (dict(start=(10.0, 20.0), end=(-10.0, -160.0)), ValueError,
     r"^start and end are antipodal: no one great circle joins them"),
    (dict(start=[START, (90.0, 0.0)], end=(-90.0, 10.0)), ValueError, r"^start\[1\] and end are antipodal"),
    (dict(start=(0.0, -5.0), end=[[(0.0, 1.0)], [(0.0, 175.0)]]), ValueError,
     r"^start and end\[1, 0\] are antipodal"),
    (dict(departure=np.array(["2026-03-01", "NaT"], dtype="datetime64[s]")), ValueError, r"^departure\[1\] is NaT"),
    (dict(departure=7200.0), TypeError, r"^departure: numpy.datetime64"),
    (dict(departure="soon"), ValueError, r"^departure: 'soon' is not an ISO 8601 time"),
    (dict(speed_kts=[12.0, 0.0]), ValueError, r"^speed_kts\[1\] = 0.0 is not a positive finite speed"),
    (dict(laden=1), TypeError, r"^laden: a bool"),
    (dict(step=600), TypeError, r"^step: a numpy.timedelta64"),
    (dict(step=np.timedelta64(0, "s")), ValueError, r"^step: a positive duration"),
    (dict(step=np.timedelta64(10, "ms")), ValueError, r"^step: .* more than 10000000 steps"),
    (dict(resolution=True), TypeError, r"^resolution: an int from 1 to 64, not bool"),
    (dict(resolution=2.0), TypeError, r"^resolution: an int from 1 to 64, not float"),
    (dict(resolution=0), ValueError, r"^resolution: an int from 1 to 64, not 0"),
    (dict(resolution=65), ValueError, r"^resolution: an int from 1 to 64, not 65"),
    (dict(resolution=2**70), ValueError, r"^resolution: an int from 1 to 64, not 1180591620717411303424"),
    (dict(land="coast"), ValueError, r"^land: 'forecast', None, a DataArray or a tuple .*, not 'coast'"),
    (dict(land=MASK), TypeError, r"^land: 'forecast', None, a DataArray .* not ndarray"),
    (dict(land=(LATITUDE, MASK)), TypeError, r"^land: .* not a tuple of 2"),
    (dict(land=(LATITUDE, LONGITUDE, MASK.astype(np.uint8))), TypeError,
     r"^land\[2\] \(mask\): bools \(True is land\), not an array of uint8"),
    (dict(land=(LATITUDE, LONGITUDE, MASK.T[:-1])), ValueError,
     r"^land\[2\] \(mask\): shape \(16, 17\), not \(latitudes, longitudes\) = \(17, 17\)"),
    (dict(land=(LATITUDE, LONGITUDE, MASK[None])), ValueError, r"^land\[2\] \(mask\): shape \(1, 17, 17\)"),
    (dict(land=(UNEVEN, LONGITUDE, np.zeros((4, LONGITUDE.size), bool))), ValueError,
     r"^land\[0\] \(latitude\)\[2\] = 2.5 is not evenly spaced"),
    (dict(land=(LATITUDE[[0, 2, 1, *range(3, LATITUDE.size)]], LONGITUDE, MASK)), ValueError,
     r"^land\[0\] \(latitude\)\[2\] = 0.25 after land\[0\] \(latitude\)\[1\] = 0.5: not monotonic"),
    (dict(land=(LATITUDE, LONGITUDE[[0, 2, 1, *range(3, LONGITUDE.size)]], MASK)), ValueError,
     r"^land\[1\] \(longitude\)"),
    (dict(land=(LATITUDE + 90.0, LONGITUDE, MASK)), ValueError, r"^land\[0\] \(latitude\)\[1\] = 90.25 is not a latitude"),
    (dict(land=(LATITUDE[:1], LONGITUDE, MASK[:1])), ValueError, r"^land\[0\] \(latitude\): at least two coordinates"),
    (dict(land=(LATITUDE.astype(str), LONGITUDE, MASK)), TypeError, r"^land\[0\] \(latitude\): real numbers"),
    (dict(max_wave_height="4"), TypeError, r"^max_wave_height: a wave height in metres or None, not str"),
    (dict(max_wave_height=True), TypeError, r"^max_wave_height: a wave height"),
    (dict(max_wave_height=NAN), ValueError, r"^max_wave_height = nan is not a wave height"),
    (dict(max_wave_height=-1.0), ValueError, r"^max_wave_height = -1.0 is not a wave height"),
    (dict(max_wind_scale=6.0), TypeError, r"^max_wind_scale: a Beaufort number \(an int\) or None, not float"),
    (dict(max_wind_scale=np.True_), TypeError, r"^max_wind_scale: a Beaufort number .* not bool"),
    (dict(max_wind_scale=-1), ValueError, r"^max_wind_scale = -1 is not a Beaufort number"),
    (dict(isochrones=1), TypeError, r"^isochrones: True or False"),
    (dict(progress=5), TypeError, r"^progress: a callable progress\(done, total\) or None, not int"),
    (dict(workers=0), ValueError, r"^workers: a positive int"),
    (dict(workers=2.0), TypeError, r"^workers: a positive int"),
]


@pytest.mark.parametrize(("changes", "error", "message"), ROUTE_ERRORS)
def test_errors_name_the_argument_and_index(changes, error, message):
    with pytest.raises(error, match=message):
        call(**changes)()


def test_the_caller_mask_as_a_data_array_is_checked():
    xr = pytest.importorskip("xarray")
    coords = {"latitude": LATITUDE, "longitude": LONGITUDE}
    errors = [
        (xr.DataArray(MASK, dims=("y", "x")), ValueError, r"^no latitude for land: looked for"),
        (xr.DataArray(MASK[None], coords=coords, dims=("member", "latitude", "longitude")), ValueError,
         r"^land: a DataArray over a latitude and a longitude dimension alone, not over \('member', "),
        (xr.DataArray(MASK.astype(np.int8), coords=coords, dims=("latitude", "longitude")), TypeError,
         r"^land: bools \(True is land\), not an array of int8"),
    ]
    for land, error, message in errors:
        with pytest.raises(error, match=message):
            call(land=land)()


def test_dask_arguments_are_refused():
    da = pytest.importorskip("dask.array")
    with pytest.raises(TypeError, match=r"^route: Dask arrays are not taken"):
        call(speed_kts=da.from_array(np.array([12.0, 13.0]), chunks=1))()


def test_the_statuses_extend_sails():
    assert [(s.name, int(s)) for s in RouteStatus][1:7] == [(s.name, int(s)) for s in Status][1:]
    assert [(s.name, int(s)) for s in RouteStatus][7:] == [
        ("END_OUTSIDE", 7), ("OUTLASTS_FORECAST", 8), ("LAND_CLOSED", 9), ("LIMITS_CLOSED", 10)]
    assert RouteStatus.FOUND == 0
    assert {"route", "Routes", "RouteStatus", "Isochrones"} <= set(hv.__all__)
