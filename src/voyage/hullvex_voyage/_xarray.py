"""Forecast.from_xarray: a Forecast from xarray Datasets as the common readers give them.

A GRIB reader gives the wind as ``u10`` and ``v10`` over ``step`` (a
timedelta) after a scalar analysis ``time``, with ``valid_time`` beside it,
latitudes descending and longitudes 0 to 360; a NetCDF product gives CF
``standard_name`` attributes, ``lat`` and ``lon`` and a ``time``. Both are
found here, in whatever order their dimensions come: each field is
transposed (lazily: numpy gives a view, Dask a new graph) to (..., time,
latitude, longitude), and the dimensions before those are the members,
except a vertical one (an ocean product's ``depth``), which is a level:
one is taken, several are refused. Coordinates that a file stores in
float32 are read within float32's precision (_axis_values).

The fields are handed to Forecast.from_groups as the Dataset holds them
(``DataArray.data``): numpy arrays stay the Dataset's own memory, Dask
arrays stay Dask arrays, not computed. The voyage core reads numpy memory,
so a Dask-backed field is computed (``numpy.asarray``) where the Forecast
first needs it in memory, not here. A variable of a file opened without
Dask is read into memory here, as ``.data`` reads it; the Dataset's other
variables are not.

This module needs xarray; import it only when a caller asks for xarray.
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import xarray as xr

# The usual variable names of the common global models, then the CF
# standard names, for each field.
FIELDS: dict[str, tuple[tuple[str, ...], tuple[str, ...]]] = {
    "wind_u": (("u10",), ("eastward_wind",)),
    "wind_v": (("v10",), ("northward_wind",)),
    "wave_height": (("swh",), ("sea_surface_wave_significant_height",)),
    "wave_direction": (("mwd",), ("sea_surface_wave_from_direction",)),
    "current_u": (("uo",), ("eastward_sea_water_velocity",)),
    "current_v": (("vo",), ("northward_sea_water_velocity",)),
}
GROUPS: dict[str, tuple[str, str]] = {
    "wind": ("wind_u", "wind_v"),
    "waves": ("wave_height", "wave_direction"),
    "current": ("current_u", "current_v"),
}
AXES: dict[str, tuple[str, ...]] = {
    "latitude": ("latitude", "lat"),
    "longitude": ("longitude", "lon"),
}
NAME_KEYS = (*FIELDS, "time", "latitude", "longitude")


def naming_hint(key: str) -> str:
    """How a caller names the variable or coordinate of `key`: a keyword of from_xarray."""
    return f'Forecast.from_xarray(..., {key}="NAME")'


@dataclass(frozen=True)
class GroupLabels:
    """What the result of a group's fields is labelled with: its dimensions
    (members, then time, latitude, longitude), the coordinates along them
    (and the scalar analysis time where the times are time + step), and the
    Dask chunks of its fields by dimension (None where they are numpy)."""
    dims: tuple[Hashable, ...]
    coords: dict[Hashable, xr.Variable[Any, Any]]
    chunks: dict[Hashable, tuple[int, ...]] | None

    @property
    def member_dims(self) -> tuple[Hashable, ...]:
        return self.dims[:-3]

    @property
    def grid_dims(self) -> tuple[Hashable, ...]:
        return self.dims[-3:]


@dataclass(frozen=True)
class XarrayLabels:
    """``Forecast._xarray``: the labels of a forecast made from xarray, for results
    that are DataArrays or Datasets again.

    ``member_dims``: the names of the leading (member) dimensions, as they
    broadcast across the groups (aligned from the right, as numpy aligns
    them), and ``member_coords`` the coordinates along them. ``groups``: the
    labels of each group, wind, waves[, current]. ``grid``: the wind's grid
    labels (time, latitude and longitude dimensions and their coordinates)
    where every group has the same times and coordinates, else None.
    ``dask``: whether any field was a Dask array."""
    member_dims: tuple[Hashable, ...]
    member_coords: dict[Hashable, xr.Variable[Any, Any]]
    groups: tuple[GroupLabels, ...]
    grid: GroupLabels | None

    @property
    def dask(self) -> bool:
        return any(group.chunks is not None for group in self.groups)

    def speed_change_array(self, change: Any) -> xr.DataArray:
        """`change`, computed over the wind's and waves' grid, as a DataArray
        named ``speed_change``: the wind's dimensions and coordinates (and
        the waves' members), chunked as the fields were where they were Dask
        arrays. Dimensions that a broadcast course adds in front are named
        ``dim_0``, ``dim_1``, ... as xarray names dimensions it is not told."""
        wind, waves = self.groups[0], self.groups[1]
        members = max(wind.member_dims, waves.member_dims, key=len)
        labelled = (*members, *wind.grid_dims)
        extra = np.ndim(change) - len(labelled)
        dims = (*(f"dim_{i}" for i in range(extra)), *labelled)
        sizes = dict(zip(dims, np.shape(change)))
        coords: dict[Hashable, xr.Variable[Any, Any]] = {}
        for group in (wind, waves):
            for name, coord in group.coords.items():
                if name not in coords and all(sizes.get(d) == n for d, n in zip(coord.dims, coord.shape)):
                    coords[name] = coord
        if not hasattr(change, "__dask_graph__") and (wind.chunks is not None or waves.chunks is not None):
            import dask.array

            chunks: list[tuple[int, ...] | int] = []
            for dim in dims:
                known = (wind.chunks or {}).get(dim) or (waves.chunks or {}).get(dim)
                chunks.append(known if known is not None and sum(known) == sizes[dim] else -1)
            change = dask.array.from_array(change, chunks=tuple(chunks))  # type: ignore[no-untyped-call]
        return xr.DataArray(change, dims=dims, coords=coords, name="speed_change",
                            attrs={"units": "kn", "long_name": "speed change"})


def _listing(dataset: xr.Dataset) -> str:
    """The dataset's variables, each with its standard name where it has one
    (cfgrib writes ``unknown`` where a parameter has none: that is left out)."""
    entries = []
    for name, variable in dataset.data_vars.items():
        standard = variable.attrs.get("standard_name")
        entries.append(f"{name!s} ({standard})" if standard and standard != "unknown" else f"{name!s}")
    return ", ".join(entries) if entries else "no variables"


def _coordinate_listing(array: xr.DataArray) -> str:
    entries = [f"{name!s}{tuple(map(str, c.dims))}" for name, c in array.coords.items()]
    return ", ".join(entries) if entries else "none"


def _find_field(dataset: xr.Dataset, key: str, names: Mapping[str, Hashable], group: str,
                required: bool) -> Hashable | None:
    """The name of the variable that holds field `key`, or None if it is not
    required and none is found."""
    usual, standard = FIELDS[key]
    if key in names:
        name = names[key]
        if name not in dataset.data_vars:
            raise ValueError(f"{key}={name!r} is not a variable of the {group} dataset; "
                             f"it holds: {_listing(dataset)}")
        return name
    for candidate in usual:
        if candidate in dataset.data_vars:
            return candidate
    by_standard = [name for name, variable in dataset.data_vars.items()
                   if variable.attrs.get("standard_name") in standard]
    if len(by_standard) > 1:
        raise ValueError(f"several variables of the {group} dataset have the standard name of {key} "
                         f"({', '.join(map(str, by_standard))}): choose one with {naming_hint(key)}")
    if by_standard:
        return by_standard[0]
    if not required:
        return None
    raise ValueError(f"no {key} in the {group} dataset: looked for a variable named "
                     f"{' or '.join(map(repr, usual))} or with the standard_name "
                     f"{' or '.join(map(repr, standard))}; it holds: {_listing(dataset)}. "
                     f"Name it with {naming_hint(key)}")


def _axis(array: xr.DataArray, label: str, axis: str, names: Mapping[str, Hashable]) -> tuple[Hashable, Any]:
    """The dimension of `array` along which the latitudes (or longitudes) run, and their coordinate."""
    if axis in names:
        candidates = [names[axis]] if names[axis] in array.coords else []
        looked = f"{axis}={names[axis]!r}"
    else:
        candidates = [name for name in AXES[axis] if name in array.coords]
        candidates += [name for name, coord in array.coords.items()
                       if coord.attrs.get("standard_name") == axis and name not in candidates]
        looked = f"a coordinate {' or '.join(map(repr, AXES[axis]))} or with the standard_name {axis!r}"
    for name in candidates:
        coord = array.coords[name]
        if coord.ndim == 1 and coord.dims[0] in array.dims:
            return coord.dims[0], coord
    raise ValueError(f"no {axis} for {label}: looked for {looked}, one-dimensional along one of its "
                     f"dimensions {tuple(map(str, array.dims))}; its coordinates are: "
                     f"{_coordinate_listing(array)}")


def _times(array: xr.DataArray, label: str, names: Mapping[str, Hashable]) -> tuple[Hashable, Any, list[Hashable]]:
    """The dimension along which the times run, the times (a datetime64
    DataArray along it) and the names of the coordinates they come from.

    Where the times are written as a scalar analysis time and a step along
    a dimension (or the other way round), they are time + step. A
    ``valid_time`` that a GRIB reader gives beside them is taken first."""
    def along(name: Hashable) -> bool:
        coord = array.coords[name]
        return coord.ndim == 1 and coord.dims[0] in array.dims

    if "time" in names:
        if names["time"] not in array.coords:
            raise ValueError(f"time={names['time']!r} is not a coordinate of {label}; "
                             f"its coordinates are: {_coordinate_listing(array)}")
        chosen: Hashable | None = names["time"]
    elif "valid_time" in array.coords and along("valid_time"):
        chosen = "valid_time"
    elif "time" in array.coords:
        chosen = "time"
    else:
        chosen = next((name for name, coord in array.coords.items()
                       if coord.attrs.get("standard_name") == "time"), None)
    if chosen is None:
        raise ValueError(f"no time for {label}: looked for a coordinate 'valid_time' or 'time' (plus 'step') "
                         f"or with the standard_name 'time'; its coordinates are: {_coordinate_listing(array)}")
    time = array.coords[chosen]
    if time.dtype.kind != "M":
        raise ValueError(f"the time of {label}, {chosen!s}, is {time.dtype}, not datetime64 (decode the "
                         f"file's times, e.g. xarray.open_dataset(..., decode_times=True))")
    step = array.coords.get("step") if chosen != "valid_time" else None
    if step is not None and step.dtype.kind != "m":
        step = None
    if time.ndim > 1 or (step is not None and step.ndim > 0 and time.ndim > 0):
        raise ValueError(f"the times of {label} run along more than one dimension (several analysis times "
                         f"and steps, coordinates {_coordinate_listing(array)}): give one analysis time at "
                         "a time, e.g. dataset.isel(time=0)")
    if step is not None and step.ndim == 1 and along("step"):
        return step.dims[0], time + step, [chosen, "step"]
    if time.ndim == 1 and along(chosen):
        return time.dims[0], time if step is None else time + step, [chosen]
    raise ValueError(f"the time of {label}, {chosen!s}, does not run along one of its dimensions "
                     f"{tuple(map(str, array.dims))} and no 'step' does: a forecast needs two times or more")


def _is_vertical(coord: Any) -> bool:
    """Whether a coordinate is a vertical one by CF's marks (``positive`` up or
    down, or ``axis`` Z), as cfgrib's levels and ocean products' depths are."""
    return str(coord.attrs.get("positive", "")).lower() in ("up", "down") or coord.attrs.get("axis") == "Z"


def _one_level(array: xr.DataArray, label: str, grid: tuple[Hashable, ...]) -> xr.DataArray:
    """`array` without its vertical dimension, where it has one of one level (an
    ocean product's surface current over a ``depth`` of one): that level is
    the field's, kept as a scalar coordinate as cfgrib keeps a single level,
    not a member. Several levels are refused: one must be chosen."""
    for dim in array.dims:
        if dim in grid or dim not in array.coords or not _is_vertical(array.coords[dim]):
            continue
        if array.sizes[dim] != 1:
            raise ValueError(f"{label} has {array.sizes[dim]} levels along {dim!s}, a vertical coordinate: choose "
                             f"one, e.g. dataset.isel({dim!s}=0) or dataset.sel({dim!s}=..., method='nearest')")
        array = array.isel({dim: 0})
    return array


def _axis_values(coord: Any) -> np.ndarray:
    """A latitude or longitude coordinate's values for from_groups.

    A file may store its coordinates in float32, as many ocean products do:
    a 1/12-degree grid then holds each coordinate only to float32's
    precision, about 4e-6 degrees near 90, far more than the Forecast's
    spacing tolerance of 1e-6 of a step. Of a monotonic axis, each
    coordinate within a few float32 roundings (of the largest coordinate)
    of where the first and last coordinates and the step put it is handed
    on there, as float64 (first + i x step, the first and last as stored):
    the axis the Forecast reads from them in any case. A coordinate farther
    out is handed on as stored, for the Forecast to refuse and name, as it
    does a non-monotonic axis, which is handed on as it is."""
    values = np.asarray(coord.values)
    if values.dtype.kind != "f" or values.dtype.itemsize >= 8 or values.ndim != 1 or values.shape[0] < 3:
        return values
    wide = values.astype(np.float64)
    steps = np.diff(wide)
    if not np.all(np.isfinite(wide)) or not (np.all(steps > 0.0) or np.all(steps < 0.0)):
        return values
    n = wide.shape[0]
    first, last = float(wide[0]), float(wide[-1])
    even = first + np.arange(n, dtype=np.float64) * ((last - first) / (n - 1))
    even[-1] = last
    tolerance = 4.0 * float(np.finfo(values.dtype).eps) * float(np.max(np.abs(wide)))
    return np.where(np.abs(wide - even) <= tolerance, even, wide)


def _group(dataset: xr.Dataset, group: str, names: Mapping[str, Hashable],
           required: bool) -> tuple[tuple[Any, ...], GroupLabels] | None:
    """The group's (time, latitude, longitude, first, second) for from_groups,
    and its labels; None for an optional group of which nothing is found."""
    keys = GROUPS[group]
    found = [_find_field(dataset, key, names, group, required) for key in keys]
    if not required and all(name is None for name in found):
        return None
    if not required:
        found = [_find_field(dataset, key, names, group, True) for key in keys]
    arrays = []
    labels = None
    axes = None
    for key, name in zip(keys, found):
        array = dataset[name]
        label = f"{key} ({name!s})"
        time_dim, times, time_names = _times(array, label, names)
        lat_dim, latitude = _axis(array, label, "latitude", names)
        lon_dim, longitude = _axis(array, label, "longitude", names)
        grid = (time_dim, lat_dim, lon_dim)
        if len(set(grid)) != 3:
            raise ValueError(f"the time, latitude and longitude of {label} must run along three different "
                             f"dimensions, not {tuple(map(str, grid))}")
        array = _one_level(array, label, grid)
        members = tuple(dim for dim in array.dims if dim not in grid)
        array = array.transpose(*members, *grid)
        these = (np.asarray(times.values), _axis_values(latitude), _axis_values(longitude))
        if axes is None:
            axes = these
            # The coordinates along the dimensions, and those the times come
            # from (with the analysis time beside a GRIB reader's valid_time);
            # other scalars (a height above ground) belong to the variable.
            kept = {c for c, coord in array.coords.items() if coord.ndim > 0} | set(time_names)
            if "time" in array.coords and array.coords["time"].dtype.kind == "M":
                kept.add("time")
            chunks = dict(zip(array.dims, array.chunks)) if array.chunks is not None else None
            labels = GroupLabels(array.dims, {c: array.coords[c].variable for c in array.coords if c in kept},
                                 chunks)
        elif not all(a.shape == b.shape and np.array_equal(a, b) for a, b in zip(axes, these)):
            raise ValueError(f"the two fields of the {group} group, {found[0]!s} and {found[1]!s}, must be on "
                             "one grid with the same times")
        arrays.append(array.data)
    assert axes is not None and labels is not None
    return (*axes, *arrays), labels


def _member_dims(groups: Mapping[str, GroupLabels]) -> tuple[Hashable, ...]:
    """The members of all groups as numpy broadcasts them, aligned from the
    right; refused where two groups put different names in one place."""
    longest: tuple[Hashable, ...] = max((g.member_dims for g in groups.values()), key=len)
    for name, group in groups.items():
        mine = group.member_dims
        if mine and longest[len(longest) - len(mine):] != mine:
            others = ", ".join(f"{n} {tuple(map(str, g.member_dims))}" for n, g in groups.items())
            raise ValueError(f"the groups' member dimensions do not line up from the right, as they "
                             f"broadcast: {others}; rename them so that the same members have the same name")
    return longest


def forecast_from_xarray(cls: Any, dataset: xr.Dataset | None = None, *, wind: xr.Dataset | None = None,
                         waves: xr.Dataset | None = None, current: xr.Dataset | None = None,
                         names: Mapping[str, Hashable] | None = None) -> Any:
    """``cls.from_groups(...)`` from one Dataset holding every group, or one per
    group (``wind=``, ``waves=``, ``current=``; a group not given separately is
    looked for in `dataset`, the current only if it is there). `names` maps
    the keys wind_u, wind_v, wave_height, wave_direction, current_u,
    current_v, time, latitude and longitude to the names of the variables
    and coordinates in the datasets where they are not the usual ones.

    The forecast returned has ``_xarray`` set to the XarrayLabels of the
    datasets."""
    names = dict(names or {})
    unknown = [key for key in names if key not in NAME_KEYS]
    if unknown:
        raise ValueError(f"from_xarray: unknown keys {', '.join(map(repr, unknown))}; the keys are "
                         f"{', '.join(NAME_KEYS)}, each a keyword naming a variable or coordinate "
                         f"({naming_hint('wind_u')})")
    sources = {"wind": wind, "waves": waves, "current": current}
    for label, given in (("dataset", dataset), *sources.items()):
        if given is not None and not isinstance(given, xr.Dataset):
            raise TypeError(f"from_xarray: {label} must be an xarray Dataset, not {type(given).__name__}")
    if dataset is None and (wind is None or waves is None):
        raise TypeError("from_xarray needs a dataset, or wind= and waves= datasets (and current= if any)")

    built: dict[str, tuple[Any, ...]] = {}
    labels: dict[str, GroupLabels] = {}
    for group, given in sources.items():
        source = given if given is not None else dataset
        assert source is not None or group == "current"
        if source is None:
            continue
        found = _group(source, group, names, required=group != "current" or given is not None)
        if found is not None:
            built[group], labels[group] = found
    # Member names must be right before from_groups broadcasts by position.
    members = _member_dims(labels)
    member_coords = {}
    for group_labels in labels.values():
        for name, coord in group_labels.coords.items():
            if coord.dims and set(coord.dims) <= set(members) and name not in member_coords:
                member_coords[name] = coord
    first = built["wind"][:3]
    shared = all(all(a.shape == b.shape and np.array_equal(a, b) for a, b in zip(first, b_axes[:3]))
                 for b_axes in built.values())
    grid = None
    if shared:
        wind_labels = labels["wind"]
        grid_coords = {name: coord for name, coord in wind_labels.coords.items()
                       if not set(coord.dims) & set(wind_labels.member_dims)}
        grid_chunks = None if wind_labels.chunks is None else {
            dim: wind_labels.chunks[dim] for dim in wind_labels.grid_dims}
        grid = GroupLabels(wind_labels.grid_dims, grid_coords, grid_chunks)

    forecast = cls.from_groups(wind=built["wind"], waves=built["waves"], current=built.get("current"))
    # Set even on a class that guards its attributes (a frozen dataclass):
    # the labels are the Forecast's own, made with it.
    object.__setattr__(forecast, "_xarray", XarrayLabels(members, member_coords, tuple(labels.values()), grid))
    return forecast
