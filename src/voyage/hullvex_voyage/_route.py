"""route: the least-time route between two points through a forecast, searched by the
compiled core, then sailed by sail on the waypoints it found."""

from __future__ import annotations

import enum
import importlib
import math
import sys
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from . import _dask, _dataset
from ._checks import VESSEL_NAMES, at, broadcast, first_index, float_array, integer, real, seconds_from
from ._forecast import Axis, Forecast, _coordinates, latitude_axis, longitude_axis
from ._rounding import in_nearest_rounding
from ._sail import (LabelledVoyages, Status, Voyages, _antipodal, _batch, _check_step_count, _core, _datetimes, _flag,
                    _laden, _moment, _speed, _step, _vessel, _workers, sail)
from ._types import _Bools, _Dataset, _Departure, _Land, _Progress, _Real, _RealArray, _Step, _Vessel, _Workers

# The finest search a call may ask for: the fan and the cells grow with the
# resolution, and beyond this a search would take hours and the memory of
# a large machine for a gain far below the method's own accuracy.
MAX_RESOLUTION = 64
# The Beaufort scale ends at 12: a limit there or above is none.
NO_WIND_LIMIT = 12

# The bits of a land grid's mask, as the core reads them.
LAND_CELL = np.uint8(1)
LAND_LATITUDE_EDGE = np.uint8(2)   # along a latitude, from one column to the next
LAND_LONGITUDE_EDGE = np.uint8(4)  # along a longitude, from one row to the next


class RouteStatus(enum.IntEnum):
    """How a route search ended. The values 1 to 6 are sail's statuses (Status)
    of the same names at the start's own sample, before any leg. Where several
    apply, the manual's routes page says which is given."""

    FOUND = 0
    BEFORE_FORECAST = 1
    PAST_FORECAST = 2
    LEFT_AREA = 3
    NO_DATA = 4
    NO_HEADWAY = 5
    VESSEL_REFUSED = 6
    END_OUTSIDE = 7
    OUTLASTS_FORECAST = 8
    LAND_CLOSED = 9
    LIMITS_CLOSED = 10


class Isochrones(NamedTuple):
    """Every state the search kept, layer by layer: time (..., L),
    datetime64[ns], each layer's time; position (..., L, K, 2), latitude
    and longitude in degrees, each front ordered by bearing from the start.
    Padded with NaT and NaN."""

    time: NDArray[np.datetime64]
    position: NDArray[np.float64]


# Generic in the stub over what isochrones holds (Isochrones, or None
# without isochrones=True); a plain named tuple here.
class Routes(NamedTuple):
    """The results of route, arrays of the broadcast shape.

    waypoints (..., n, 2): latitude and longitude in degrees, the start,
    every node of the route and the end, padded with NaN rows to the longest
    route (the start and the end where the status is not FOUND). voyage:
    the Voyages that sail gives on those waypoints, bit for bit. status:
    int8 of RouteStatus. nodes, edges: the search's states and legs, int64.
    isochrones: Isochrones with isochrones=True, else None."""

    waypoints: NDArray[np.float64]
    voyage: Voyages
    status: NDArray[np.int8]
    nodes: NDArray[np.int64]
    edges: NDArray[np.int64]
    isochrones: Isochrones | None

    def to_dataset(self, dims: Sequence[str | None] | None = None) -> _Dataset:
        """Every field as variables of one xarray Dataset, the batch's
        dimensions named as Voyages.to_dataset names them: the waypoints as
        waypoint_latitude and waypoint_longitude along waypoint, the
        voyage's fields prefixed voyage_, the isochrones as isochrone_time
        along front and isochrone_latitude and isochrone_longitude along
        front and point; status with CF's flag_values and flag_meanings of
        RouteStatus. Needs xarray (the forecast extra)."""
        xr = _dataset._xarray()
        fields = _dataset.ROUTE_FIELDS
        variables: _dataset.Variables = {
            "waypoint_latitude": _dataset.variable(fields["waypoint_latitude"], self.waypoints[..., 0]),
            "waypoint_longitude": _dataset.variable(fields["waypoint_longitude"], self.waypoints[..., 1]),
        }
        own = _RouteFields(self.status, self.nodes, self.edges)
        variables.update(_dataset.result_variables(own, fields, RouteStatus))
        variables.update(_dataset.result_variables(self.voyage, _dataset.VOYAGE_FIELDS, Status,
                                                   _dataset.VOYAGE_PREFIX))
        if self.isochrones is not None:
            fronts = _dataset.ISOCHRONE_FIELDS
            position = self.isochrones.position
            variables["isochrone_time"] = _dataset.variable(fronts["isochrone_time"], self.isochrones.time)
            variables["isochrone_latitude"] = _dataset.variable(fronts["isochrone_latitude"], position[..., 0])
            variables["isochrone_longitude"] = _dataset.variable(fronts["isochrone_longitude"], position[..., 1])
        return _dataset.dataset(xr, variables, tuple(np.shape(self.status)), getattr(self, "_inputs", ()), dims)


class _RouteFields(NamedTuple):
    status: NDArray[np.int8]
    nodes: NDArray[np.int64]
    edges: NDArray[np.int64]


class LabelledRoutes(Routes):
    """Routes of a call with labelled inputs (a forecast from xarray, DataArray arguments):
    their dimension names and coordinates ride along in the instance's ``_inputs``."""


class LandGrid(NamedTuple):
    """A land grid as the core takes it: cell (i, j) spans latitudes lat0 + i dlat to
    lat0 + (i + 1) dlat and longitudes lon0 + j dlon to lon0 + (j + 1) dlon, both steps
    positive; the mask (..., nlat + 1, nlon + 1) holds the bits LAND_CELL, LAND_LATITUDE_EDGE
    and LAND_LONGITUDE_EDGE."""

    lat0: float
    dlat: float
    nlat: int
    lon0: float
    dlon: float
    nlon: int
    periodic: bool
    mask: np.ndarray


# ------------------------------------------------------------ the arguments


def _point(value: Any, name: str) -> np.ndarray:
    """A start or an end (..., 2): finite, its latitude within -90..90. A copy, so that the
    search and the voyage sailed after it read the same numbers, whatever the caller's
    other threads do to the array meanwhile."""
    points = np.array(float_array(value, name), dtype=np.float64, copy=True)
    if points.ndim < 1 or points.shape[-1] != 2:
        raise ValueError(f"{name}: an array (..., 2) of latitudes and longitudes, not of shape {points.shape}")
    bad = first_index(~np.isfinite(points))
    if bad is not None:
        raise ValueError(f"{at(name, bad)} is {float(points[bad])!r}, not a finite coordinate")
    bad = first_index(np.abs(points[..., 0]) > 90.0)
    if bad is not None:
        raise ValueError(f"{at(name, bad + (0,))} = {float(points[bad + (0,)])!r} is not a latitude within -90..90")
    return points


def _own_index(index: tuple[int, ...], shape: tuple[int, ...]) -> tuple[int, ...]:
    """An index of a broadcast shape as the index of an array of `shape` that broadcast to it."""
    tail = index[len(index) - len(shape):] if shape else ()
    return tuple(0 if size == 1 else i for i, size in zip(tail, shape))


def _check_not_antipodal(start: np.ndarray, end: np.ndarray) -> None:
    legs = np.stack(np.broadcast_arrays(start, end), axis=-2)
    bad = first_index(_antipodal(legs)[..., 0])
    if bad is not None:
        raise ValueError(f"{at('start', _own_index(bad, start.shape[:-1]))} and "
                         f"{at('end', _own_index(bad, end.shape[:-1]))} are antipodal: no one great circle "
                         f"joins them (route to a point between them first)")


def _resolution(value: Any) -> int:
    resolution = integer(value, "resolution", f"an int from 1 to {MAX_RESOLUTION}")
    if not 1 <= resolution <= MAX_RESOLUTION:
        raise ValueError(f"resolution: an int from 1 to {MAX_RESOLUTION}, not {resolution}")
    return resolution


def _max_wave_height(value: Any) -> float:
    if value is None:
        return math.inf
    height = real(value, "max_wave_height")
    if not height >= 0.0:
        raise ValueError(f"max_wave_height = {height!r} is not a wave height (metres, 0 or more; None: no limit)")
    return height


def _max_wind_scale(value: Any) -> int:
    if value is None:
        return NO_WIND_LIMIT
    scale = integer(value, "max_wind_scale", "a Beaufort number (an int) or None")
    if scale < 0:
        raise ValueError(f"max_wind_scale = {scale} is not a Beaufort number (0 or more; None: no limit)")
    return min(scale, NO_WIND_LIMIT)


def _progress(value: Any) -> Any:
    if value is not None and not callable(value):
        raise TypeError(f"progress: a callable progress(done, total) or None, not {type(value).__name__}")
    return value


# ------------------------------------------------------------ land


def _ascending(axis: Axis) -> tuple[float, float, bool]:
    """An axis's lowest coordinate, its positive step, and whether its order is reversed."""
    if axis.step > 0.0:
        return axis.first, axis.step, False
    return axis.first + (axis.size - 1) * axis.step, -axis.step, True


def _corner_grid(lat: Axis, lon: Axis) -> tuple[float, float, int, float, float, int, bool]:
    """The cells between the points of a forecast grid: (lat0, dlat, nlat, lon0, dlon, nlon,
    periodic); a wrapping longitude axis has a cell from its last point round to its first."""
    lat0, dlat, _ = _ascending(lat)
    lon0, dlon, _ = _ascending(lon)
    return lat0, dlat, lat.size - 1, lon0, dlon, lon.size if lon.wraps else lon.size - 1, lon.wraps


def _no_data(fields: tuple[np.ndarray, np.ndarray], time: int, lat: Axis, lon: Axis) -> np.ndarray:
    """Where either field is NaN at one time, (members..., latitude, longitude) in ascending
    order, the first column repeated after the last on a wrapping axis."""
    first, second = (f[..., time, :, :] for f in fields)
    missing = np.isnan(first) | np.isnan(second)
    if lat.step < 0.0:
        missing = missing[..., ::-1, :]
    if lon.step < 0.0:
        missing = missing[..., :, ::-1]
    if lon.wraps:
        missing = np.concatenate((missing, missing[..., :, :1]), axis=-1)
    return missing


def _forecast_land(forecast: Forecast) -> list[LandGrid]:
    """Each group's land, on the cells between its grid points: a cell whose four corners are
    NaN at some time, an edge whose two ends are (per member); a group with none has no grid,
    and groups on one grid share one."""
    grids: dict[tuple[float, float, int, float, float, int, bool], np.ndarray] = {}
    for group, fields in zip(forecast._groups, forecast._fields_in_memory()):
        lat, lon = group.latitude_axis, group.longitude_axis
        mask: np.ndarray | None = None
        # A time at a time: the fields are the caller's, and as large as forecasts are.
        for time in range(group.time.shape[0]):
            missing = _no_data(fields, time, lat, lon)
            if not missing.any():
                continue
            if mask is None:
                mask = np.zeros(missing.shape, np.uint8)
            across, along = missing[..., :, :-1] & missing[..., :, 1:], missing[..., :-1, :] & missing[..., 1:, :]
            mask[..., :-1, :-1] |= (across[..., :-1, :] & across[..., 1:, :]) * LAND_CELL
            mask[..., :, :-1] |= across * LAND_LATITUDE_EDGE
            mask[..., :-1, :] |= along * LAND_LONGITUDE_EDGE
        if mask is None:
            continue
        key = _corner_grid(lat, lon)
        # Groups of one grid with different members broadcast together.
        grids[key] = grids[key] | mask if key in grids else mask
    return [LandGrid(*key, mask) for key, mask in grids.items()]


def _is_data_array(value: Any) -> bool:
    array_type = getattr(sys.modules.get("xarray"), "DataArray", None)
    return array_type is not None and isinstance(value, array_type)


def _mask_parts(land: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, tuple[str, str, str]]:
    """The caller's mask as its latitudes, longitudes and bools, and the names its errors give."""
    if _is_data_array(land):
        xarray_layer = importlib.import_module("._xarray", __package__)
        lat_dim, latitude = xarray_layer._axis(land, "land", "latitude", {})
        lon_dim, longitude = xarray_layer._axis(land, "land", "longitude", {})
        if land.ndim != 2 or lat_dim == lon_dim:
            raise ValueError(f"land: a DataArray over a latitude and a longitude dimension alone, not over "
                             f"{tuple(map(str, land.dims))}")
        values = np.asarray(land.transpose(lat_dim, lon_dim).values)
        return (xarray_layer._axis_values(latitude), xarray_layer._axis_values(longitude), values,
                ("land latitude", "land longitude", "land"))
    if not isinstance(land, tuple) or len(land) != 3:
        raise TypeError("land: 'forecast', None, a DataArray of bools with latitude and longitude coordinates, "
                        "or a tuple (latitude, longitude, mask), not "
                        + (f"a tuple of {len(land)}" if isinstance(land, tuple) else type(land).__name__))
    latitude, longitude, mask = land
    return (np.asarray(latitude), np.asarray(longitude), np.asarray(mask),
            ("land[0] (latitude)", "land[1] (longitude)", "land[2] (mask)"))


def _caller_land(land: Any) -> LandGrid:
    """The caller's mask, True for land, read by the nearest mask point: a grid whose cells are
    centred on the points, its edges never land."""
    latitude, longitude, mask, names = _mask_parts(land)
    lat = latitude_axis(_coordinates(latitude, names[0]), names[0])
    lon = longitude_axis(_coordinates(longitude, names[1]), names[1])
    if mask.dtype != np.bool_:
        raise TypeError(f"{names[2]}: bools (True is land), not an array of {mask.dtype}")
    if mask.shape != (lat.size, lon.size):
        raise ValueError(f"{names[2]}: shape {mask.shape}, not (latitudes, longitudes) = {(lat.size, lon.size)}")
    lat0, dlat, lat_reversed = _ascending(lat)
    lon0, dlon, lon_reversed = _ascending(lon)
    cells = mask[::-1 if lat_reversed else 1, ::-1 if lon_reversed else 1]
    bits = np.zeros((lat.size + 1, lon.size + 1), np.uint8)
    bits[:-1, :-1] = cells * LAND_CELL
    # Each cell spans half a step either side of its point; a wrapping axis
    # has as many cells as points.
    return LandGrid(lat0 - dlat / 2.0, dlat, lat.size, lon0 - dlon / 2.0, dlon, lon.size, lon.wraps, bits)


def _land(land: Any, forecast: Forecast) -> list[LandGrid]:
    if isinstance(land, str):
        if land != "forecast":
            raise ValueError(f"land: 'forecast', None, a DataArray or a tuple (latitude, longitude, mask), "
                             f"not {land!r}")
        return _forecast_land(forecast)
    if land is None:
        return []
    return [_caller_land(land)]


# ------------------------------------------------------------ the results


def _padded_waypoints(paths: list[np.ndarray], batch: tuple[int, ...]) -> np.ndarray:
    longest = max((path.shape[0] for path in paths), default=2)
    waypoints = np.full(batch + (longest, 2), np.nan)
    flat = waypoints.reshape((math.prod(batch), longest, 2))
    for row, path in zip(flat, paths):
        row[:path.shape[0]] = path
    return waypoints


def _padded_isochrones(fronts: list[tuple[np.ndarray, np.ndarray]], batch: tuple[int, ...],
                       epoch: np.ndarray) -> Isochrones:
    layers = max((time.shape[0] for time, _ in fronts), default=0)
    states = max((position.shape[1] for _, position in fronts if position.ndim == 3), default=0)
    seconds = np.full(batch + (layers,), np.nan)
    positions = np.full(batch + (layers, states, 2), np.nan)
    count = math.prod(batch)
    flat_seconds, flat_positions = seconds.reshape((count, layers)), positions.reshape((count, layers, states, 2))
    for index, (time, position) in enumerate(fronts):
        flat_seconds[index, :time.shape[0]] = time
        flat_positions[index, :position.shape[0], :position.shape[1]] = position
    return Isochrones(_datetimes(seconds, epoch), positions)


@in_nearest_rounding
def route(forecast: Forecast, vessel: _Vessel, start: _RealArray, end: _RealArray, departure: _Departure,
          speed_kts: _RealArray, *, laden: _Bools = True, step: _Step = np.timedelta64(10, "m"),
          resolution: int | np.integer[Any] = 1, land: _Land = "forecast", max_wave_height: _Real | None = None,
          max_wind_scale: int | np.integer[Any] | None = None, isochrones: bool | np.bool_ = False,
          progress: _Progress = None, workers: _Workers = None) -> Routes:
    """The least-time route from start to end through the forecast.

    start, end (..., 2): latitude and longitude in degrees. vessel,
    departure, speed_kts, laden, step and workers are sail's. resolution:
    the search's fineness, an int from 1 to 64 (finer never arrives
    later). land: "forecast" (cells whose corners the forecast has no data
    at), a DataArray of bools (True is land) with latitude and longitude
    coordinates, a tuple (latitude, longitude, mask), or None.
    max_wave_height (m), max_wind_scale (Beaufort): no sample of the
    voyage above them (None: no limit). isochrones: add the search's
    fronts (Routes.isochrones). progress: progress(done, total), called on
    this thread as the search goes. Everything broadcasts with the
    forecast's members as sail's arguments do; the results (Routes) have
    the broadcast shape. The manual's routes page gives the method.
    """
    inputs = _dataset.labels_of((*((n, p, 0) for n, p in zip(VESSEL_NAMES, vessel if isinstance(vessel, tuple) else ())),
                                 ("start", start, 1), ("end", end, 1), ("departure", departure, 0),
                                 ("speed_kts", speed_kts, 0), ("laden", laden, 0)))
    if _dask.lazy(forecast, vessel, start, end, departure, speed_kts, laden):
        raise TypeError("route: Dask arrays are not taken (among the arguments, or a forecast's fields chunked "
                        "by member): compute them first")
    # 1. Every argument, before any work. The broadcast arguments are
    # copied, so that the search and the voyage after it read the same
    # numbers, however the caller's threads rewrite the arrays meanwhile.
    if not isinstance(forecast, Forecast):
        raise TypeError(f"forecast: a hullvex_voyage.Forecast, not {type(forecast).__name__}")
    displacement, length, breadth, draught = (p.copy() for p in _vessel(vessel))
    particulars = (displacement, length, breadth, draught)
    origin = _point(start, "start")
    destination = _point(end, "end")
    leaving = _moment(departure, "departure").copy()
    speed = _speed(speed_kts).copy()
    loading = _laden(laden).copy()
    step_seconds = _step(step)
    fineness = _resolution(resolution)
    wave_limit = _max_wave_height(max_wave_height)
    wind_limit = _max_wind_scale(max_wind_scale)
    keep_fronts = _flag(isochrones, "isochrones")
    report = _progress(progress)
    threads = _workers(workers)
    _check_step_count(forecast, step, step_seconds)
    batch = _batch([("start", origin.shape[:-1]), ("end", destination.shape[:-1]), ("departure", leaving.shape),
                    ("speed_kts", speed.shape), *((n, p.shape) for n, p in zip(VESSEL_NAMES, particulars)),
                    ("laden", loading.shape), ("the forecast's members", forecast.members)])
    _check_not_antipodal(origin, destination)
    departure_seconds = seconds_from(leaving, forecast._epoch, "departure")
    grids = _land(land, forecast)

    # 2. The search, on broadcast views.
    def spread(array: np.ndarray) -> np.ndarray:
        return broadcast(array, batch)

    land_grids = tuple((g.lat0, g.dlat, g.nlat, g.lon0, g.dlon, g.nlon, g.periodic,
                        broadcast(g.mask, batch + g.mask.shape[-2:])) for g in grids)
    answer = (np.empty(batch, np.int8), np.empty(batch, np.int64), np.empty(batch, np.int64), np.empty(batch))
    paths, fronts = _core.route(forecast._core_groups(batch), broadcast(origin, batch + (2,)),
                                broadcast(destination, batch + (2,)), spread(departure_seconds), spread(speed),
                                *(spread(p) for p in particulars), spread(loading), step_seconds, fineness,
                                land_grids, wave_limit, wind_limit, keep_fronts, report, answer, threads)
    status, nodes, edges, _ = answer

    # 3. The voyage: sail's own, on the waypoints found.
    waypoints = _padded_waypoints(paths, batch)
    voyage = sail(forecast, particulars, waypoints, leaving, speed, laden=loading, step=step, workers=threads)
    fronts_found = _padded_isochrones(fronts, batch, forecast._epoch) if keep_fronts else None
    result = Routes(waypoints, _dataset.labelled(LabelledVoyages, voyage, forecast, inputs), status, nodes, edges,
                    fronts_found)
    return _dataset.labelled(LabelledRoutes, result, forecast, inputs)  # type: ignore[no-any-return]
