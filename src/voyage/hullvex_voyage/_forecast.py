"""Forecast: the checked grids and times of each group of fields, and the fields by reference."""

from __future__ import annotations

import importlib
import math
from typing import Any, NamedTuple, cast

import numpy as np

from ._checks import at, broadcast, counts_in, datetime_array, first_index, seconds_from
from ._types import _Bools, _Dataset, _Field, _Group, _RealArray, _SpeedChangeResult, _Times, _Vessel
from ._rounding import in_nearest_rounding

# Evenly spaced: every coordinate within this fraction of a step of where
# the first coordinate and the step put it (0.1-degree grids are not exact
# in binary, so exact spacing cannot be asked for).
SPACING_TOLERANCE = 1e-6

GROUP_NAMES = ("wind", "waves", "current")
GROUP_FIELDS = {"wind": ("u", "v"), "waves": ("height", "direction"), "current": ("u", "v")}


class Axis(NamedTuple):
    """An evenly spaced axis as the core indexes it: first coordinate, step, count, and for a
    longitude axis whether it covers the whole circle."""

    first: float
    step: float
    size: int
    wraps: bool


class Group(NamedTuple):
    """One product: its times and grid (read-only copies, as checked), its fields (by reference)
    and what the core takes of them."""

    time: np.ndarray  # datetime64, as given (months and years as days)
    latitude: np.ndarray  # float64, as given
    longitude: np.ndarray  # float64, as given (not unwrapped)
    first: np.ndarray  # u, height or u: the caller's array
    second: np.ndarray  # v, direction or v
    seconds: np.ndarray  # the times as seconds from the forecast's epoch
    latitude_axis: Axis
    longitude_axis: Axis
    names: tuple[str, str, str, str, str]  # the arguments, for messages

    @property
    def fields(self) -> tuple[np.ndarray, np.ndarray]:
        return (self.first, self.second)


def _read_only(array: np.ndarray) -> np.ndarray:
    copy = np.array(array, copy=True, order="C")
    copy.flags.writeable = False
    return copy


def _coordinates(value: Any, name: str) -> np.ndarray:
    array = np.asarray(value)
    if array.dtype.kind not in "iuf" or (array.dtype.kind == "f" and array.dtype.itemsize > 8):
        raise TypeError(f"{name}: real numbers in degrees, not {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name}: a 1-d axis, not an array of shape {array.shape}")
    if array.shape[0] < 2:
        raise ValueError(f"{name}: at least two coordinates, not {array.shape[0]}")
    array = array.astype(np.float64)
    bad = first_index(~np.isfinite(array))
    if bad is not None:
        raise ValueError(f"{at(name, bad)} is {array[bad]}, not a finite coordinate")
    return array


def _monotonic(values: np.ndarray, name: str) -> None:
    steps = np.diff(values)
    if steps[0] == 0.0:
        raise ValueError(f"{at(name, (1,))} = {float(values[1])!r} repeats {at(name, (0,))}: not monotonic")
    bad = first_index(steps * np.sign(steps[0]) <= 0.0)
    if bad is not None:
        i = bad[0] + 1
        raise ValueError(f"{at(name, (i,))} = {float(values[i])!r} after {at(name, (i - 1,))} = {float(values[i - 1])!r}: "
                         f"not monotonic")


def _evenly_spaced(values: np.ndarray, name: str, given: np.ndarray) -> tuple[float, float]:
    """The first coordinate and the step (last - first) / (n - 1), every coordinate checked
    against them; `values` may be the unwrapped form of `given`."""
    n = values.shape[0]
    first = float(values[0])
    step = (float(values[-1]) - first) / (n - 1)
    # As the method writes it: c[0] + i x d, each product and sum rounded.
    expected = first + np.arange(n, dtype=np.float64) * step
    bad = first_index(~(np.abs(values - expected) <= SPACING_TOLERANCE * abs(step)))
    if bad is not None:
        i = bad[0]
        raise ValueError(f"{at(name, (i,))} = {float(given[i])!r} is not evenly spaced: with the step "
                         f"{step!r} of the first and last coordinates it would be {float(expected[i])!r}")
    return first, step


def latitude_axis(values: np.ndarray, name: str) -> Axis:
    bad = first_index(np.abs(values) > 90.0)
    if bad is not None:
        raise ValueError(f"{at(name, bad)} = {float(values[bad])!r} is not a latitude within -90..90")
    _monotonic(values, name)
    first, step = _evenly_spaced(values, name, values)
    return Axis(first, step, values.shape[0], False)


def unwrapped_longitudes(values: np.ndarray) -> np.ndarray:
    """The longitudes read across the antimeridian: 170, 180, -170 is 170, 180, 190.

    Already monotonic values are taken as they are (a 200-degree grid from
    -100 to 100 stays so). Otherwise the direction is that of the first step
    taken the short way round, and each later value is moved by whole turns
    until it lies beyond the one before in that direction.
    """
    steps = np.diff(values)
    if np.all(steps > 0.0) or np.all(steps < 0.0):
        return values
    first_step = math.remainder(float(steps[0]), 360.0)
    ascending = first_step > 0.0 or (first_step == 0.0 and steps[0] > 0.0)
    unwrapped = [float(values[0])]
    for value in values[1:].tolist():
        previous = unwrapped[-1]
        if ascending:
            if value <= previous:
                value += 360.0 * math.ceil((previous - value) / 360.0)
                if value == previous:
                    value += 360.0
        else:
            if value >= previous:
                value -= 360.0 * math.ceil((value - previous) / 360.0)
                if value == previous:
                    value -= 360.0
        unwrapped.append(value)
    return np.array(unwrapped, dtype=np.float64)


def longitude_axis(values: np.ndarray, name: str) -> Axis:
    unwrapped = unwrapped_longitudes(values)
    # A value the unwrapping had to move a whole turn or more beyond its
    # neighbour in the grid's direction is a grid out of order; say so
    # rather than report its spacing.
    direction = 1.0 if unwrapped[-1] > unwrapped[0] else -1.0
    jumps = first_index(np.diff(unwrapped) * direction >= 360.0)
    if jumps is not None:
        i = jumps[0] + 1
        raise ValueError(f"{at(name, (i,))} = {float(values[i])!r} after {at(name, (i - 1,))} = "
                         f"{float(values[i - 1])!r}: not monotonic, even across the antimeridian")
    first, step = _evenly_spaced(unwrapped, name, values)
    n = unwrapped.shape[0]
    wraps = abs(n * abs(step) - 360.0) <= SPACING_TOLERANCE * abs(step)
    return Axis(first, step, n, bool(wraps))


def _is_dask(value: Any) -> bool:
    return hasattr(value, "__dask_graph__") and hasattr(value, "chunks")


def _field(value: Any, name: str, grid: tuple[int, int, int], grid_names: str) -> np.ndarray:
    # A Dask array is kept as it is, checked by its type and shape alone:
    # the speed change over the grid stays a Dask graph, and sail reads it
    # into memory only when a voyage needs it.
    array = value if _is_dask(value) else _in_memory(value, name)
    if array.dtype not in (np.dtype(np.float32), np.dtype(np.float64)):
        raise TypeError(f"{name}: float32 or float64 values in native byte order, not {array.dtype} "
                        f"(the fields are used in place, so they are not converted)")
    if array.ndim < 3 or tuple(array.shape[-3:]) != grid:
        raise ValueError(f"{name}: shape {tuple(array.shape)} does not end in {grid}, the lengths of "
                         f"{grid_names}")
    return cast(np.ndarray, array)


def _in_memory(value: Any, name: str) -> np.ndarray:
    if isinstance(value, np.ma.MaskedArray):
        # np.asarray would drop the mask and hand the core whatever lies
        # under it (often a fill value of 1e20 or so, read as data).
        raise TypeError(f"{name}: a masked array; mark missing values with NaN instead "
                        f"({name}.filled(numpy.nan))")
    return np.asarray(value)


def _group(time: Any, latitude: Any, longitude: Any, first: Any, second: Any, *,
           names: tuple[str, str, str, str, str], epoch: np.ndarray | None) -> Group:
    times = datetime_array(time, names[0])
    if times.ndim != 1:
        raise ValueError(f"{names[0]}: a 1-d array of times, not shape {times.shape}")
    if times.shape[0] < 2:
        raise ValueError(f"{names[0]}: at least two times, not {times.shape[0]}")
    bad = first_index(times[1:] <= times[:-1])
    if bad is not None:
        i = bad[0] + 1
        raise ValueError(f"{at(names[0], (i,))} = {times[i]} is not after {at(names[0], (i - 1,))} = "
                         f"{times[i - 1]}: times must increase strictly")
    lat = _coordinates(latitude, names[1])
    lon = _coordinates(longitude, names[2])
    lat_axis = latitude_axis(lat, names[1])
    lon_axis = longitude_axis(lon, names[2])
    grid = (times.shape[0], lat.shape[0], lon.shape[0])
    grid_names = f"{names[0]}, {names[1]} and {names[2]}"
    u = _field(first, names[3], grid, grid_names)
    v = _field(second, names[4], grid, grid_names)
    start = times[:1] if epoch is None else epoch
    seconds = seconds_from(times, start[0:1].reshape(()), names[0])
    seconds = np.ascontiguousarray(seconds, dtype=np.float64)
    seconds.flags.writeable = False
    return Group(_read_only(times), _read_only(lat), _read_only(lon), u, v, seconds, lat_axis, lon_axis, names)


def _members(groups: list[Group]) -> tuple[int, ...]:
    shape: tuple[int, ...] = ()
    for group in groups:
        for array, name in ((group.first, group.names[3]), (group.second, group.names[4])):
            try:
                shape = np.broadcast_shapes(shape, array.shape[:-3])
            except ValueError:
                raise ValueError(f"{name}: its leading (member) dimensions {array.shape[:-3]} do not "
                                 f"broadcast with those of the fields before it, {shape}") from None
    return shape


def _group_argument(value: Any, name: str) -> tuple[Any, Any, Any, Any, Any]:
    first, second = GROUP_FIELDS[name]
    if not isinstance(value, tuple | list) or len(value) != 5:
        raise TypeError(f"{name}: a tuple (time, latitude, longitude, {first}, {second}), "
                        f"not {type(value).__name__}" + (f" of {len(value)}" if isinstance(value, tuple | list) else ""))
    return tuple(value)  # type: ignore[return-value]


class Forecast:
    """A forecast for voyages: wind, waves and optionally current, each group
    on its own times and latitude-longitude grid, fields shaped
    (..., time, latitude, longitude), the leading (member) dimensions
    broadcasting with the voyages.

    Coordinates are checked and copied (read-only); fields, float32 or
    float64 with any strides, are kept by reference and never copied or
    modified: arrays changed afterwards give results for what they then hold.
    A Forecast pickles with its arrays."""

    __slots__ = ("_groups", "_members", "_epoch", "_xarray", "_loaded", "_current_bound")

    _groups: tuple[Group, ...]
    _members: tuple[int, ...]
    _epoch: np.ndarray
    _xarray: Any
    _loaded: tuple[tuple[np.ndarray, np.ndarray], ...] | None
    _current_bound: float | None

    def __init__(self, time: _Times, latitude: _RealArray, longitude: _RealArray, *, wind_u: _Field,
                 wind_v: _Field, wave_height: _Field, wave_direction: _Field, current_u: _Field | None = None,
                 current_v: _Field | None = None) -> None:
        """One grid for every field.

        time: datetime64 (any unit, UTC), strictly increasing, at least two;
        the first within 2**62 ns of 1970 (1823-11-12 to 2116-02-20).
        latitude, longitude: degrees, 1-d, at least two, evenly spaced within
        1e-6 of a step, ascending or descending; longitudes unwrapped across
        the antimeridian, wrapping when they cover 360 degrees.
        wind_u, wind_v: m/s, eastward and northward (towards). wave_height: m.
        wave_direction: degrees clockwise from north that the waves come from.
        current_u, current_v: m/s (towards), both or neither.
        Fields: float32 or float64, shaped (..., time, latitude, longitude).
        """
        if (current_u is None) != (current_v is None):
            missing = "current_v" if current_v is None else "current_u"
            raise TypeError(f"Forecast() needs current_u and current_v together: {missing} is missing")
        grid = (time, latitude, longitude)
        groups: list[tuple[Any, ...]] = [grid + (wind_u, wind_v), grid + (wave_height, wave_direction)]
        names = [("time", "latitude", "longitude", "wind_u", "wind_v"),
                 ("time", "latitude", "longitude", "wave_height", "wave_direction")]
        if current_u is not None:
            groups.append(grid + (current_u, current_v))
            names.append(("time", "latitude", "longitude", "current_u", "current_v"))
        self._build(groups, names)

    @classmethod
    def from_groups(cls, wind: _Group, waves: _Group, current: _Group | None = None) -> Forecast:
        """Each group on its own grid and times: wind (time, latitude,
        longitude, u, v), waves (time, latitude, longitude, height,
        direction), current (time, latitude, longitude, u, v), each part
        as Forecast() takes it, in its units."""
        arguments = [_group_argument(wind, "wind"), _group_argument(waves, "waves")]
        if current is not None:
            arguments.append(_group_argument(current, "current"))
        names = []
        for name in GROUP_NAMES[:len(arguments)]:
            first, second = GROUP_FIELDS[name]
            names.append((f"{name} time", f"{name} latitude", f"{name} longitude", f"{name} {first}",
                          f"{name} {second}"))
        forecast = cls.__new__(cls)
        forecast._build(arguments, names)
        return forecast

    @classmethod
    def from_xarray(cls, dataset: _Dataset | None = None, /, *, wind: _Dataset | None = None,
                    waves: _Dataset | None = None, current: _Dataset | None = None, **names: str) -> Forecast:
        """From an xarray Dataset holding every group, or one Dataset per
        group (wind=, waves=, current=; a group not given on its own is
        looked for in the dataset, the current only if it is there).

        Variables are found by their usual names (u10, v10, swh, mwd, uo,
        vo) or their CF standard_name, coordinates as time or valid_time
        (plus a step), latitude or lat, longitude or lon. Others are named
        by keywords, each the name of a variable or coordinate in the
        datasets: wind_u, wind_v, wave_height, wave_direction, current_u,
        current_v (the fields, in Forecast()'s units), time, latitude and
        longitude (the coordinates). For example
        Forecast.from_xarray(dataset, wind_u="U", wind_v="V").
        """
        # Imported on use: xarray is an optional package.
        xarray_layer = importlib.import_module("._xarray", __package__)
        return xarray_layer.forecast_from_xarray(cls, dataset, wind=wind, waves=waves, current=current, names=names)

    def speed_change(self, vessel: _Vessel, speed_kts: _RealArray, course: _RealArray, *,
                     laden: _Bools = True) -> _SpeedChangeResult:
        """The speed change in knots at every point and time of the grid of
        the wind and the waves (which must share one) for a ship steering
        `course`, NaN where a field it needs is NaN.

        vessel: (displacement m³, length m, breadth m, draught m).
        speed_kts: the calm-water speed, knots. course: degrees clockwise
        from north. laden: bool or bools. Each broadcasts with the fields
        (..., time, latitude, longitude). A float64 ndarray from numpy
        fields, a Dask array from Dask fields, and from a forecast made by
        from_xarray a DataArray named speed_change (units kn) labelled as
        the wind's variables.
        """
        layer = importlib.import_module("._speed_change", __package__)
        return layer.forecast_speed_change(self, vessel, speed_kts, course, laden=laden)  # type: ignore[no-any-return]

    # The grids' steps and the times' seconds feed every voyage's bits.
    @in_nearest_rounding
    def _build(self, arguments: list[tuple[Any, ...]], names: list[tuple[str, str, str, str, str]]) -> None:
        # The epoch of every time of a call: the first wind time.
        wind = _group(*arguments[0], names=names[0], epoch=None)
        # Results are datetime64[ns] counted from the epoch, so it must be one.
        counts_in(wind.time[:1], "ns", names[0][0])
        groups = [wind]
        for argument, labels in zip(arguments[1:], names[1:]):
            groups.append(_group(*argument, names=labels, epoch=wind.time[:1]))
        self._members = _members(groups)
        self._groups = tuple(groups)
        self._epoch = wind.time[0:1].reshape(())
        self._xarray = None
        self._loaded = None
        self._current_bound = None

    # ------------------------------------------------------------ read-only views

    @property
    def members(self) -> tuple[int, ...]:
        """The shape of the fields' leading (member) dimensions, broadcast together."""
        return self._members

    @property
    def epoch(self) -> np.datetime64:
        """The first wind time: every time of a call is counted in seconds from it."""
        return cast(np.datetime64, self._epoch[()])

    @property
    def has_current(self) -> bool:
        """Whether the forecast has a current group."""
        return len(self._groups) == 3

    def __repr__(self) -> str:
        parts = []
        for name, group in zip(GROUP_NAMES, self._groups):
            lat, lon = group.latitude_axis, group.longitude_axis
            parts.append(f"{name}: {group.time.shape[0]} times from {group.time[0]}, "
                         f"{lat.size} latitudes from {lat.first:g} by {lat.step:g}, "
                         f"{lon.size} longitudes from {lon.first:g} by {lon.step:g}"
                         + (" (wrapping)" if lon.wraps else ""))
        members = f", members {self._members}" if self._members else ""
        return f"<Forecast {'; '.join(parts)}{members}>"

    # ------------------------------------------------------------ pickling

    def __reduce__(self) -> tuple[Any, ...]:
        # Rebuilt through from_groups, so an unpickled forecast is checked
        # and its coordinates read-only like the original's.
        groups = tuple((g.time, g.latitude, g.longitude, g.first, g.second) for g in self._groups)
        return (_restore, (type(self), groups, self._xarray))

    # ------------------------------------------------------------ for sail

    def _core_groups(self, batch: tuple[int, ...]) -> tuple[tuple[Any, ...], ...]:
        """The groups as the core takes them, each field a broadcast view (no copy) of shape
        batch + (time, latitude, longitude)."""
        result = []
        for group, pair in zip(self._groups, self._fields_in_memory()):
            lat, lon = group.latitude_axis, group.longitude_axis
            fields = tuple(broadcast(f, batch + f.shape[-3:]) for f in pair)
            result.append((group.seconds, lat.first, lat.step, lat.size, lon.first, lon.step, lon.size,
                           lon.wraps) + fields)
        return tuple(result)

    def _fields_in_memory(self) -> tuple[tuple[np.ndarray, np.ndarray], ...]:
        """Each group's two fields as arrays the core can read: numpy fields as they are, Dask
        fields computed, once, on the first voyage that needs them (and checked again, since a
        graph's result need not be what its metadata said)."""
        if self._loaded is None:
            loaded = []
            for group in self._groups:
                grid = (group.time.shape[0], group.latitude.shape[0], group.longitude.shape[0])
                grid_names = ", ".join(group.names[:3])
                loaded.append(tuple(_field(_in_memory(f, name), name, grid, grid_names)
                                    for f, name in zip(group.fields, group.names[3:])))
            # Two threads that sail at once may both compute; either result is whole.
            self._loaded = cast(tuple[tuple[np.ndarray, np.ndarray], ...], tuple(loaded))
        return self._loaded

    def _most_current_kn(self) -> float:
        """The fastest current of the forecast in knots, the bound required_speed sails by:
        worked out once, on first use, and kept (inf where no current is finite: no bound)."""
        if self._current_bound is None:
            bound = 0.0
            if self.has_current:
                u, v = np.broadcast_arrays(*self._fields_in_memory()[2])
                fastest = -np.inf
                # A map at a time (the fields are views: no copy of the whole),
                # in float64 whatever their type: the speed of a float32 pair
                # may round below the true one.
                for index in np.ndindex(u.shape[:-2]):
                    speeds = np.hypot(u[index].astype(np.float64), v[index].astype(np.float64))
                    fastest = max(fastest, float(np.fmax.reduce(speeds, axis=None, initial=-np.inf)))
                bound = (fastest * 3600.0) / 1852.0 if np.isfinite(fastest) else np.inf
            self._current_bound = max(bound, 0.0)
        return self._current_bound

    def _span(self) -> tuple[float, float]:
        """The seconds from the epoch that every group covers."""
        return (max(float(g.seconds[0]) for g in self._groups), min(float(g.seconds[-1]) for g in self._groups))


def _restore(cls: type[Forecast], groups: tuple[tuple[Any, ...], ...], xarray: Any) -> Forecast:
    forecast = cls.from_groups(*groups)  # type: ignore[arg-type]
    forecast._xarray = xarray
    return forecast
