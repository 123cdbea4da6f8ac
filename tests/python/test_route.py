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

import math
import threading
import time

import numpy as np
import pytest

import hullvex_voyage as hv
from _interrupts import pressing_ctrl_c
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
    (dict(max_wave_height="4"), TypeError, r"^max_wave_height: a real number, not str"),
    (dict(max_wave_height=True), TypeError, r"^max_wave_height: a real number, not bool"),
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


# ------------------------------------------------------------ results


def test_a_start_at_the_end_is_found_at_its_departure(calm):
    result = route(calm, SHIP, START, START, DEPARTURE, 12.0)
    assert result.status == RouteStatus.FOUND and result.status.dtype == np.int8
    assert result.waypoints.tolist() == [list(START), list(START)]
    assert result.voyage.status == Status.ARRIVED and result.voyage.hours == 0.0
    assert result.voyage.arrival == DEPARTURE.astype("datetime64[ns]")


def test_the_fields_their_shapes_and_their_padding(calm):
    # Two starts against three departures: a table of six routes, one of them going nowhere.
    starts = np.array([[START], [END]])
    departures = DEPARTURE + np.array([0, 3, 6], dtype="timedelta64[h]")
    result = route(calm, SHIP, starts, END, departures, 12.0)
    assert result.waypoints.dtype == np.float64 and result.waypoints.shape[:2] == (2, 3)
    assert result.waypoints.shape[2] >= 2 and result.waypoints.shape[3] == 2
    for name, dtype in (("status", np.int8), ("nodes", np.int64), ("edges", np.int64)):
        assert getattr(result, name).dtype == dtype and getattr(result, name).shape == (2, 3), name
    assert (result.status == RouteStatus.FOUND).all() and result.isochrones is None
    for index in np.ndindex(2, 3):
        points = result.waypoints[index]
        ended = np.isnan(points).all(axis=-1)
        count = int(np.argmax(ended)) if ended.any() else points.shape[0]
        # NaN in both from the route's end on, and nothing but NaN there.
        assert ended[count:].all() and not np.isnan(points[:count]).any()
        assert points[0].tolist() == list(starts[index[0], 0]) and points[count - 1].tolist() == list(END)
    assert result.waypoints[1, :, 2:].size == 0 or np.isnan(result.waypoints[1, :, 2:]).all()
    assert_sailed_on_its_waypoints(calm, result, departures)
    assert result.voyage.waypoint_arrival.shape == result.waypoints.shape[:-1]


def test_an_empty_batch(calm):
    result = route(calm, SHIP, np.empty((0, 2)), END, DEPARTURE, 12.0, isochrones=True)
    assert result.status.shape == result.nodes.shape == result.voyage.hours.shape == (0,)
    assert result.waypoints.shape == (0, 2, 2)
    assert result.isochrones.time.shape[0] == 0 and result.isochrones.position.shape[0] == 0


LAND_ROWS, LAND_COLUMNS = slice(6, 9), slice(6, 9)   # 1.5..2.0 N, 1.5..2.0 E
ON_LAND = (1.75, 1.75)
OUTSIDE = (1.0, 5.0)
# (forecast, start, end, departure hours after EPOCH, options, the status)
STATUSES = {
    "before the forecast": ("calm", START, END, -1, {}, RouteStatus.BEFORE_FORECAST),
    "after the forecast": ("calm", START, END, 49, {}, RouteStatus.PAST_FORECAST),
    "start outside the grid": ("calm", OUTSIDE, END, 2, {}, RouteStatus.LEFT_AREA),
    "start on the forecast's land": ("land", ON_LAND, END, 2, {}, RouteStatus.NO_DATA),
    "a refused vessel": ("calm", START, END, 2, {"draught": 0.0}, RouteStatus.VESSEL_REFUSED),
    "end outside the grid": ("calm", START, OUTSIDE, 2, {}, RouteStatus.END_OUTSIDE),
    "a forecast that ends first": ("calm", START, END, 46, {}, RouteStatus.OUTLASTS_FORECAST),
    "waves above the limit": ("calm", START, END, 2, {"max_wave_height": 2.0}, RouteStatus.LIMITS_CLOSED),
    "wind above the limit": ("calm", START, END, 2, {"max_wind_scale": 4}, RouteStatus.LIMITS_CLOSED),
    "an end walled in by the mask": ("calm", START, END, 2, {"land": "walled"}, RouteStatus.LAND_CLOSED),
}


def walled_in(point):
    """A mask of land on the ring of points around `point`'s own: no way in."""
    i, j = point_index(*point)
    mask = np.zeros((LATITUDE.size, LONGITUDE.size), dtype=bool)
    mask[i - 2:i + 3, j - 2:j + 3] = True
    mask[i - 1:i + 2, j - 1:j + 2] = False
    return LATITUDE, LONGITUDE, mask


@pytest.mark.parametrize(("kind", "start", "end", "hours", "options", "status"), STATUSES.values(),
                         ids=STATUSES.keys())
def test_each_status_comes_with_the_great_circle_and_its_voyage(calm, kind, start, end, hours, options, status):
    chosen = calm if kind == "calm" else with_land(LAND_ROWS, LAND_COLUMNS)
    options = dict(options)
    vessel = SHIP[:3] + (options.pop("draught", SHIP[3]),)
    if options.get("land") == "walled":
        options["land"] = walled_in(end)
    departure = EPOCH + np.timedelta64(hours, "h")
    result = route(chosen, vessel, start, end, departure, 12.0, **options)
    assert RouteStatus(int(result.status)) == status
    assert result.waypoints.tolist() == [list(start), list(end)]
    want = sail(chosen, vessel, [start, end], departure, 12.0)
    assert_same_voyage(result.voyage, want)


def test_an_end_on_the_forecasts_land_is_closed_by_the_land_round_it():
    # Its own cell is exempt, but the way in runs through cells with no data.
    land = with_land(slice(5, 10), slice(5, 10))
    result = route(land, SHIP, START, ON_LAND, DEPARTURE, 12.0)
    assert result.status == RouteStatus.LAND_CLOSED
    assert result.waypoints.tolist() == [list(START), list(ON_LAND)]
    assert_sailed_on_its_waypoints(land, result, DEPARTURE)


def test_a_start_and_an_end_on_the_masks_land_are_exempt(calm):
    # Ports lie in coastal cells: a mask of their two cells alone is no land at all.
    mask = np.zeros((LATITUDE.size, LONGITUDE.size), dtype=bool)
    mask[point_index(*START)] = mask[point_index(*END)] = True
    assert_same_routes(route(calm, SHIP, START, END, DEPARTURE, 12.0, land=(LATITUDE, LONGITUDE, mask)),
                       route(calm, SHIP, START, END, DEPARTURE, 12.0, land=None))


def test_a_route_around_the_forecasts_land_never_meets_it():
    land = with_land(LAND_ROWS, LAND_COLUMNS)
    start, end = (1.2, 1.2), (2.3, 2.3)
    result = route(land, SHIP, start, end, DEPARTURE, 12.0)
    assert result.status == RouteStatus.FOUND and result.voyage.status == Status.ARRIVED
    direct = sail(land, SHIP, [start, end], DEPARTURE, 12.0)
    assert direct.status == Status.NO_DATA
    assert_sailed_on_its_waypoints(land, result, DEPARTURE)
    # Without land, a leg whose samples stop is still never taken.
    open_sea = route(land, SHIP, start, end, DEPARTURE, 12.0, land=None)
    assert open_sea.status == RouteStatus.FOUND and open_sea.voyage.status == Status.ARRIVED


def test_the_mask_in_each_of_its_forms_is_the_same_land(calm):
    xr = pytest.importorskip("xarray")
    i, j = point_index(1.4, 1.3)
    mask = np.zeros((LATITUDE.size, LONGITUDE.size), dtype=bool)
    mask[i - 1:i + 1, j - 1:j + 1] = True
    forms = [
        (LATITUDE, LONGITUDE, mask),
        (LATITUDE[::-1], LONGITUDE, mask[::-1]),
        (list(LATITUDE), LONGITUDE - 360.0, mask.tolist()),
        xr.DataArray(mask.T, coords={"lon": LONGITUDE, "lat": LATITUDE}, dims=("lon", "lat")),
    ]
    results = [route(calm, SHIP, START, END, DEPARTURE, 12.0, land=land) for land in forms]
    assert results[0].status == RouteStatus.FOUND
    for other in results[1:]:
        assert_same_routes(other, results[0])
    # The mask's land moves the route: the great circle crosses it.
    assert not np.array_equal(results[0].waypoints, route(calm, SHIP, START, END, DEPARTURE, 12.0).waypoints)
    # Outside its extent is sea: a mask far from the route is no land.
    far = (LATITUDE + 40.0, LONGITUDE, mask)
    assert_same_routes(route(calm, SHIP, START, END, DEPARTURE, 12.0, land=far),
                       route(calm, SHIP, START, END, DEPARTURE, 12.0, land=None))


def test_limits_above_the_weather_change_nothing(calm):
    free = route(calm, SHIP, START, END, DEPARTURE, 12.0)
    limited = route(calm, SHIP, START, END, DEPARTURE, 12.0, max_wave_height=2.5, max_wind_scale=np.int8(5))
    assert_same_routes(limited, free)
    assert_same_routes(route(calm, SHIP, START, END, DEPARTURE, 12.0, max_wind_scale=40, max_wave_height=math.inf),
                       free)


def test_isochrones_their_shapes_and_padding(calm):
    departures = DEPARTURE + np.array([0, 1], dtype="timedelta64[h]")
    result = route(calm, SHIP, [[START], [(1.1, 1.0)]], END, departures, 12.0, isochrones=True)
    fronts = result.isochrones
    assert isinstance(fronts, hv.Isochrones)
    assert fronts.time.dtype == np.dtype("datetime64[ns]") and fronts.time.shape[:2] == (2, 2)
    layers = fronts.time.shape[2]
    assert layers >= 1 and fronts.position.shape[:3] == (2, 2, layers) and fronts.position.shape[4] == 2
    assert fronts.position.dtype == np.float64
    # A padded layer has no states; a state's two coordinates are both there or both padding.
    no_time = np.isnat(fronts.time)
    assert np.isnan(fronts.position[no_time]).all()
    assert (np.isnan(fronts.position[..., 0]) == np.isnan(fronts.position[..., 1])).all()
    # Asking for them changes nothing else.
    assert_same_routes(result, route(calm, SHIP, [[START], [(1.1, 1.0)]], END, departures, 12.0))


def test_a_departure_sweep_gives_each_departure_its_own_route(calm):
    departures = DEPARTURE + np.array([0, 5, 11], dtype="timedelta64[h]")
    sweep = route(calm, SHIP, START, END, departures, np.array([[11.0], [13.0]]))
    assert sweep.status.shape == (2, 3)
    for row, speed in enumerate((11.0, 13.0)):
        for column, departure in enumerate(departures):
            alone = route(calm, SHIP, START, END, departure, speed)
            count = alone.waypoints.shape[0]
            assert bits(sweep.waypoints[row, column, :count]) == bits(alone.waypoints)
            assert np.isnan(sweep.waypoints[row, column, count:]).all()
            assert sweep.status[row, column] == alone.status
            assert bits(sweep.voyage.arrival[row, column]) == bits(alone.voyage.arrival)


def test_an_ensemble_gives_each_member_its_own_route():
    arguments = weather(members=(2,))
    arguments["wind_v"][1] = -14.0
    arguments["wind_u"][1] = 3.0
    ensemble = Forecast(**arguments)
    result = route(ensemble, SHIP, START, END, DEPARTURE, 12.0, workers=2)
    assert result.status.shape == (2,)
    for member in range(2):
        alone = Forecast(**{**arguments, **{k: arguments[k][member] for k in
                                            ("wind_u", "wind_v", "wave_height", "wave_direction")}})
        want = route(alone, SHIP, START, END, DEPARTURE, 12.0)
        count = want.waypoints.shape[0]
        assert bits(result.waypoints[member, :count]) == bits(want.waypoints)
        assert bits(result.voyage.hours[member]) == bits(want.voyage.hours)


def test_the_forecasts_land_is_each_members_own():
    arguments = weather(members=(2,))
    for name in ("wave_height", "wave_direction"):
        arguments[name][1, :, LAND_ROWS, LAND_COLUMNS] = NAN
    ensemble = Forecast(**arguments)
    start, end = (1.2, 1.2), (2.3, 2.3)
    result = route(ensemble, SHIP, start, end, DEPARTURE, 12.0)
    assert (result.status == RouteStatus.FOUND).all()
    assert result.waypoints[0, 2:].size == 0 or np.isnan(result.waypoints[0, 2:]).all()
    assert not np.isnan(result.waypoints[1, 2]).all()
    assert_sailed_on_its_waypoints(ensemble, result, DEPARTURE)


def test_nothing_the_caller_passes_is_modified():
    arguments = weather()
    starts, ends = np.array([START, (1.1, 1.1)]), np.array(END)
    departures = np.array([DEPARTURE, DEPARTURE + np.timedelta64(1, "h")])
    speeds, laden = np.array([12.0, 11.0]), np.array([True, False])
    vessel = tuple(np.array([v]) for v in SHIP)
    mask = np.zeros((LATITUDE.size, LONGITUDE.size), dtype=bool)
    mask[5, 5] = True
    latitude, longitude = LATITUDE.copy(), LONGITUDE.copy()
    arrays = [*arguments.values(), starts, ends, departures, speeds, laden, *vessel, mask, latitude, longitude]
    before = [a.copy() for a in arrays]
    route(Forecast(**arguments), vessel, starts, ends, departures, speeds, laden=laden,
          land=(latitude, longitude, mask), isochrones=True)
    for now, then in zip(arrays, before):
        assert bits(now) == bits(then)


# ------------------------------------------------------------ as an xarray Dataset


def test_to_dataset_names_every_field(calm):
    xr = pytest.importorskip("xarray")
    departures = DEPARTURE + np.array([0, 2], dtype="timedelta64[h]")
    result = route(calm, SHIP, START, END, departures, 12.0, isochrones=True)
    table = result.to_dataset(dims=["departure"])
    assert list(table.data_vars) == [
        "waypoint_latitude", "waypoint_longitude", "status", "nodes", "edges", "voyage_arrival", "voyage_hours",
        "voyage_distance_nm", "voyage_mean_change", "voyage_max_wave_height", "voyage_max_wind_scale",
        "voyage_status", "voyage_waypoint_arrival", "isochrone_time", "isochrone_latitude", "isochrone_longitude"]
    assert table.waypoint_latitude.dims == ("departure", "waypoint")
    assert table.voyage_waypoint_arrival.dims == ("departure", "waypoint")
    assert table.isochrone_time.dims == ("departure", "front")
    assert table.isochrone_longitude.dims == ("departure", "front", "point")
    assert table.status.flag_meanings.split() == [s.name for s in RouteStatus]
    assert table.voyage_status.flag_meanings.split() == [s.name for s in Status]
    assert table.waypoint_longitude.units == "degrees_east" and table.voyage_hours.units == "h"
    assert bits(table.waypoint_latitude.values) == bits(result.waypoints[..., 0])
    assert "isochrone_time" not in route(calm, SHIP, START, END, departures, 12.0).to_dataset()
    # Labelled inputs name the dimensions, start's and end's without their last axis.
    starts = xr.DataArray([START, (1.1, 1.0)], dims=("origin", "coordinate"), coords={"origin": ["a", "b"]})
    leaving = xr.DataArray(departures[:, None], dims=("departure", "one"))
    labelled = route(calm, SHIP, starts, END, leaving, 12.0)
    assert type(labelled).__name__ == "LabelledRoutes"
    table = labelled.to_dataset()
    assert table.status.dims == ("departure", "origin") and table.origin.values.tolist() == ["a", "b"]
    assert labelled.voyage.to_dataset().hours.dims == ("departure", "origin")
    with pytest.raises(ValueError, match=r"^dims\[0\] is 'x', but"):
        labelled.to_dataset(dims=["x", None])


# ------------------------------------------------------------ hostile callers


def test_a_progress_callable_sees_layers_against_a_fixed_total(calm):
    calls = []
    departures = DEPARTURE + np.array([0, 1, 2], dtype="timedelta64[h]")
    result = route(calm, SHIP, START, END, departures, 12.0, workers=2,
                   progress=lambda done, total: calls.append((done, total, threading.get_ident())))
    assert calls and {ident for _, _, ident in calls} == {threading.get_ident()}
    total = calls[0][1]
    assert all(t == total for _, t, _ in calls) and calls[-1][:2] == (total, total)
    done = [d for d, _, _ in calls]
    assert done == sorted(done) and 0 <= done[0]
    assert_same_routes(result, route(calm, SHIP, START, END, departures, 12.0))


class Stop(Exception):
    pass


def test_a_progress_callable_that_raises_stops_the_search(calm):
    def stop(done, total):
        raise Stop(done)

    with pytest.raises(Stop):
        route(calm, SHIP, START, END, DEPARTURE, 12.0, progress=stop)
    # The next search runs as ever.
    assert route(calm, SHIP, START, END, DEPARTURE, 12.0).status == RouteStatus.FOUND


def test_a_progress_callable_that_sleeps_changes_nothing(calm):
    slow = route(calm, SHIP, START, END, DEPARTURE, 12.0, workers=2, progress=lambda done, total: time.sleep(0.05))
    assert_same_routes(slow, route(calm, SHIP, START, END, DEPARTURE, 12.0))


def test_a_progress_callable_that_routes_again_gets_a_runtime_error(calm):
    inner = []

    def again(done, total):
        if not inner:
            try:
                route(calm, SHIP, START, END, DEPARTURE, 12.0)
            except BaseException as error:
                inner.append(error)
            else:
                inner.append(None)

    result = route(calm, SHIP, START, END, DEPARTURE, 12.0, progress=again)
    assert len(inner) == 1 and isinstance(inner[0], RuntimeError), inner
    assert result.status == RouteStatus.FOUND


SWEEP = DEPARTURE + np.arange(8).astype("timedelta64[h]")


@pytest.mark.parametrize(("workers", "start", "end", "departure"), [
    (1, START, END, SWEEP),
    (2, START, END, SWEEP),
    (2, (0.3, 0.3), (3.7, 3.6), DEPARTURE),
], ids=["the calling thread", "the pool over routes", "the pool over one route's layers"])
def test_a_progress_callable_that_sails_another_ship_changes_neither(calm, workers, start, end, departure):
    # sail inside the progress runs on the calling thread while the search
    # holds that thread's vessel cache (and the pool): the other ship must
    # not become the search's, nor the search's its.
    other = (12000.0, 120.0, 20.0, 7.0)
    legs = np.array([START, END])
    alone = sail(calm, other, legs, DEPARTURE, 9.0, laden=False)
    calls, inner = [], []

    def sail_another(done, total):
        calls.append((done, total))
        inner.append(sail(calm, other, legs, DEPARTURE, 9.0, laden=False))

    result = route(calm, SHIP, start, end, departure, 12.0, workers=workers, progress=sail_another)
    assert any(done < total for done, total in calls), calls
    for voyage in inner:
        assert_same_voyage(voyage, alone)
    assert_same_routes(result, route(calm, SHIP, start, end, departure, 12.0, workers=workers))


def test_arrays_rewritten_by_another_thread_during_the_search():
    # The fields flip between weathers, the start and the speed between two
    # values, all through the search: no crash, a status of the table, and
    # the voyage sailed on what the search read of the caller's start and speed.
    arguments = weather()
    forecast = Forecast(**arguments)
    starts = np.array([START] * 4)
    speeds = np.full(4, 12.0)
    stop = threading.Event()
    flips = [0]

    def rewrite():
        while not stop.is_set():
            flips[0] += 1
            arguments["wind_v"][...] = -9.0 if flips[0] % 2 else -14.0
            arguments["wave_height"][:, 5:7, 5:7] = NAN if flips[0] % 3 else 2.2
            starts[...] = START if flips[0] % 2 else (1.05, 1.0)
            speeds[...] = 12.0 if flips[0] % 2 else 9.0

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        results = [route(forecast, SHIP, starts, END, DEPARTURE, speeds, workers=2) for _ in range(3)]
    finally:
        stop.set()
        writer.join()
    assert flips[0] > 0
    for result in results:
        assert set(result.status.tolist()) <= {int(s) for s in RouteStatus}
        # The start was read once, before the search: one start for all four.
        assert len({tuple(p) for p in result.waypoints[:, 0].tolist()}) == 1


@pytest.mark.parametrize("workers", [1, 2])
def test_ctrl_c_ends_a_search(workers):
    # Forty searches of a second each (left alone), Ctrl-C pressed until the call ends.
    forecast = Forecast(**weather(hours=(0, 240)))
    departures = DEPARTURE + np.arange(40).astype("timedelta64[m]")
    with pressing_ctrl_c(), pytest.raises(KeyboardInterrupt):
        route(forecast, SHIP, (0.2, 0.2), (3.8, 3.8), departures, 12.0, resolution=2, workers=workers)
    assert route(forecast, SHIP, START, END, DEPARTURE, 12.0, workers=workers).status == RouteStatus.FOUND
