"""to_dataset: a voyage call's results as one labelled xarray Dataset.

The results themselves are named tuples of arrays (numpy, or Dask for a
lazy call). A call whose inputs are labelled, a forecast made from xarray
(its member dimensions) or xarray DataArrays among the broadcast arguments,
returns its result as a subclass of the named tuple that keeps those
inputs' dimension names and coordinates beside the arrays (`labelled`), so
that `to_dataset` can name the batch's dimensions after them later.

The batch's dimensions are aligned from the right, as numpy broadcasts the
arguments: an input names the batch dimensions it spans at their full
size, its coordinates along them come along, and a dimension that no input
names takes its name from ``dims=`` or is ``voyage``, ``voyage_1``, ...

The fields are turned into variables from the named tuple's own fields,
each with the dimensions, units and long name of its entry in the tables
below; a field the result lacks is simply not there.

Nothing here imports xarray until a Dataset is asked for: it is optional.
"""

from __future__ import annotations

import dataclasses
import enum
import itertools
import sys
from collections.abc import Hashable, Sequence
from typing import Any, NamedTuple

import numpy as np

from ._checks import VESSEL_NAMES


class Field(NamedTuple):
    """How a result field becomes a variable: its own dimensions after the
    batch's, its units (None for times, whose units to_netcdf writes itself
    and refuses beside them) and its long name."""

    dims: tuple[str, ...]
    units: str | None
    long_name: str


SAMPLE = "sample"
WAYPOINT = "waypoint"

# Units as UDUNITS spells them, so that a written NetCDF file reads in any
# CF tool.
VOYAGE_FIELDS: dict[str, Field] = {
    "arrival": Field((), None, "arrival at the last waypoint"),
    "hours": Field((), "h", "passage time"),
    "distance_nm": Field((), "nautical_mile", "distance sailed"),
    "mean_change": Field((), "knot", "speed change averaged over time"),
    "max_wave_height": Field((), "m", "largest significant wave height sampled"),
    "max_wind_scale": Field((), "1", "largest Beaufort number sampled (-1: no step)"),
    "waypoint_arrival": Field((WAYPOINT,), None, "arrival at each waypoint"),
    "status": Field((), "1", "how the voyage ended"),
}
REQUIRED_SPEED_FIELDS: dict[str, Field] = {
    "speed_kts": Field((), "knot", "lowest candidate calm-water speed that arrives in time"),
    "arrival": Field((), None, "arrival at that speed"),
    "status": Field((), "1", "how the search ended"),
}
# A route's own fields; its voyage's are VOYAGE_FIELDS, prefixed VOYAGE_PREFIX.
ROUTE_FIELDS: dict[str, Field] = {
    "waypoint_latitude": Field((WAYPOINT,), "degrees_north", "latitude of each waypoint of the route"),
    "waypoint_longitude": Field((WAYPOINT,), "degrees_east", "longitude of each waypoint of the route"),
    "status": Field((), "1", "how the search ended"),
    "nodes": Field((), "1", "number of states the search kept"),
    "edges": Field((), "1", "number of legs the search sailed"),
}
FRONT = "front"
POINT = "point"
ISOCHRONE_FIELDS: dict[str, Field] = {
    "isochrone_time": Field((FRONT,), None, "time of each front of the search"),
    "isochrone_latitude": Field((FRONT, POINT), "degrees_north", "latitude of each state of a front"),
    "isochrone_longitude": Field((FRONT, POINT), "degrees_east", "longitude of each state of a front"),
}
VOYAGE_PREFIX = "voyage_"
# By the attribute of Samples.
SAMPLE_FIELDS: dict[str, Field] = {
    "time": Field((SAMPLE,), None, "time of the sample"),
    "latitude": Field((SAMPLE,), "degrees_north", "latitude of the sample"),
    "longitude": Field((SAMPLE,), "degrees_east", "longitude of the sample"),
    "course": Field((SAMPLE,), "degree", "course over ground, clockwise from north"),
    "wind_speed": Field((SAMPLE,), "m s-1", "wind speed"),
    "wind_scale": Field((SAMPLE,), "1", "Beaufort number (-1: padding)"),
    "wind_beta": Field((SAMPLE,), "degree", "wind direction relative to the bow (0 from ahead)"),
    "wave_height": Field((SAMPLE,), "m", "significant wave height"),
    "wave_beta": Field((SAMPLE,), "degree", "wave direction relative to the bow (0 from ahead)"),
    "speed_change": Field((SAMPLE,), "knot", "speed change"),
    "speed_over_ground": Field((SAMPLE,), "knot", "speed over ground"),
    "count": Field((), "1", "number of samples of the voyage"),
}
# A variable named count would be hidden behind Dataset.count, a method.
SAMPLE_NAMES = {"count": "sample_count"}
STATUS = "status"

MEMBERS = "the forecast's members"
DEFAULT_DIM = "voyage"


@dataclasses.dataclass(frozen=True)
class InputLabels:
    """A labelled input of a call: what it is (for messages), the names and
    sizes of its dimensions that broadcast with the batch, and its
    coordinates along them (xarray Variables)."""

    source: str
    dims: tuple[Hashable, ...]
    sizes: tuple[int, ...]
    coords: dict[Hashable, Any]


def argument_labels(vessel: Any, waypoints: Any, departure: Any, leading: tuple[str, Any],
                    laden: Any) -> tuple[InputLabels, ...]:
    """The labels of a voyage call's DataArray arguments, taken before they are converted to arrays."""
    particulars = vessel if isinstance(vessel, tuple) else ()
    return labels_of((*((n, p, 0) for n, p in zip(VESSEL_NAMES, particulars)), ("waypoints", waypoints, 2),
                      ("departure", departure, 0), (*leading, 0), ("laden", laden, 0)))


def labels_of(arguments: tuple[tuple[str, Any, int], ...]) -> tuple[InputLabels, ...]:
    """The labels of the DataArrays among (name, value, core) arguments, whose last `core`
    dimensions are each element's own (a route's points), not the batch's."""
    # No DataArray exists before xarray is imported, and most calls have
    # none: they pay a dictionary lookup, or a check of each argument's type.
    array_type = getattr(sys.modules.get("xarray"), "DataArray", None)
    if array_type is None:
        return ()
    if not any(issubclass(type(value), array_type) for _, value, _ in arguments):
        return ()
    return tuple(_argument(name, value, core) for name, value, core in arguments if isinstance(value, array_type))


def _argument(name: str, value: Any, core: int) -> InputLabels:
    # A route's last two dimensions are its points, not voyages.
    batch = max(value.ndim - core, 0)
    dims, sizes = tuple(value.dims[:batch]), tuple(value.shape[:batch])
    coords = {n: c.variable for n, c in value.coords.items() if set(c.dims) <= set(dims)}
    return InputLabels(name, dims, sizes, coords)


def labelled(cls: type, result: Any, forecast: Any, inputs: tuple[InputLabels, ...]) -> Any:
    """`result` as `cls` (its labelled subclass) keeping the labels of the
    forecast's members and of `inputs`; `result` itself where none is labelled."""
    xarray_labels = forecast._xarray
    if xarray_labels is not None and xarray_labels.member_dims:
        inputs = (InputLabels(MEMBERS, tuple(xarray_labels.member_dims), tuple(forecast.members),
                              dict(xarray_labels.member_coords)), *inputs)
    if not inputs:
        return result
    kept = cls(*result)
    kept._inputs = inputs
    return kept


# ------------------------------------------------------------ the Dataset


def _xarray() -> Any:
    try:
        import xarray
    except ModuleNotFoundError as error:
        if error.name != "xarray":
            raise  # a broken xarray: its own error says best what is wrong
        raise ModuleNotFoundError("to_dataset needs xarray, which is not installed; install it with the "
                                  "forecast extra: pip install \"hullvex[forecast]\"", name="xarray") from error
    return xarray


def to_dataset(result: Any, dims: Any, fields: dict[str, Field], statuses: type[enum.IntEnum]) -> Any:
    """The result's fields (and samples) as variables of one Dataset over the
    batch's dimensions, named as the module docstring says."""
    xr = _xarray()
    variables = result_variables(result, fields, statuses)
    return dataset(xr, variables, tuple(np.shape(result.status)), getattr(result, "_inputs", ()), dims)


Variables = dict[Hashable, tuple[tuple[str, ...], Any, dict[str, Any]]]


def result_variables(result: Any, fields: dict[str, Field], statuses: type[enum.IntEnum],
                     prefix: str = "") -> Variables:
    """The result's fields (and samples) as (own dimensions, values, attributes) by variable
    name, each name after `prefix`; its status with CF's flags of `statuses`."""
    variables: Variables = {}
    for name in type(result)._fields:
        value = getattr(result, name)
        if value is None:
            continue
        if name == "samples":
            for sample in dataclasses.fields(value):
                variables[prefix + SAMPLE_NAMES.get(sample.name, sample.name)] = variable(
                    SAMPLE_FIELDS[sample.name], getattr(value, sample.name))
            continue
        variables[prefix + name] = variable(fields[name], value)
    # CF's flags: a reader shows each value by its name.
    variables[prefix + STATUS][2].update(flag_values=np.array([int(s) for s in statuses], dtype=result.status.dtype),
                                         flag_meanings=" ".join(s.name for s in statuses))
    return variables


def dataset(xr: Any, variables: Variables, shape: tuple[int, ...], inputs: tuple[InputLabels, ...],
            dims: Any) -> Any:
    """The variables over the batch's dimensions of `shape`, named after the inputs, then dims."""
    reserved = set(variables) | {d for own, _, _ in variables.values() for d in own}
    batch = tuple(_batch_names(shape, inputs, _dims_argument(dims, len(shape)), reserved))
    return xr.Dataset({name: (batch + own, value, attrs) for name, (own, value, attrs) in variables.items()},
                      coords=_batch_coords(list(batch), inputs, reserved))


def variable(field: Field, value: Any) -> tuple[tuple[str, ...], Any, dict[str, Any]]:
    attrs = {"long_name": field.long_name}
    if field.units is not None:
        attrs["units"] = field.units
    return field.dims, value, attrs


def _dims_argument(dims: Any, ndim: int) -> list[str | None]:
    if dims is None:
        return [None] * ndim
    if isinstance(dims, str) or not isinstance(dims, Sequence):
        raise TypeError(f"dims: a sequence of names, one for each of the {ndim} batch dimensions, not "
                        f"{type(dims).__name__}")
    names = list(dims)
    for index, name in enumerate(names):
        if name is not None and not isinstance(name, str):
            raise TypeError(f"dims[{index}]: a str (or None), not {type(name).__name__}")
    if len(names) != ndim:
        raise ValueError(f"dims: {len(names)} names for {ndim} batch dimension{'s' * (ndim != 1)}")
    return names


def _spanned(labels: InputLabels, ndim: int) -> list[tuple[int, Hashable, int]]:
    """(axis, name, size) of each dimension of an input, aligned from the right with the batch's."""
    return list(zip(range(ndim - len(labels.dims), ndim), labels.dims, labels.sizes))


def _batch_names(shape: tuple[int, ...], inputs: tuple[InputLabels, ...], dims: list[str | None],
                 reserved: set[Hashable]) -> list[Hashable]:
    """The names of the batch's dimensions: each input names those it spans
    at their full size, ``dims=`` and then the defaults name the rest."""
    ndim = len(shape)
    named: list[tuple[Hashable, str] | None] = [None] * ndim
    for labels in inputs:
        for axis, dim, size in _spanned(labels, ndim):
            if size != shape[axis]:
                continue  # broadcast along it: its coordinates do not fit
            label = named[axis]
            if label is not None and label[0] != dim:
                raise ValueError(f"batch dimension {axis} is {label[0]!r} in {label[1]} but {dim!r} in "
                                 f"{labels.source}: rename one so that they agree")
            named[axis] = label or (dim, labels.source)
    for axis, (label, given) in enumerate(zip(named, dims)):
        if label is not None and given is not None and given != label[0]:
            raise ValueError(f"dims[{axis}] is {given!r}, but {label[1]} names that dimension {label[0]!r}")
    taken = {label[0] for label in named if label is not None} | {d for d in dims if d is not None}
    defaults = (name for name in itertools.chain([DEFAULT_DIM], (f"{DEFAULT_DIM}_{i}" for i in itertools.count(1)))
                if name not in taken)
    names = [label[0] if label is not None else given if given is not None else next(defaults)
             for label, given in zip(named, dims)]
    for axis, name in enumerate(names):
        if name in names[:axis]:
            raise ValueError(f"batch dimensions {names.index(name)} and {axis} are both named {name!r}")
        if name in reserved:
            label = named[axis]
            by = label[1] if label is not None else "dims"
            raise ValueError(f"batch dimension {axis} is named {name!r} (by {by}), as a result field is: "
                             f"rename it")
    return names


def _batch_coords(names: list[Hashable], inputs: tuple[InputLabels, ...],
                  reserved: set[Hashable]) -> dict[Hashable, Any]:
    """The inputs' coordinates along the batch dimensions they name."""
    coords: dict[Hashable, Any] = {}
    owners: dict[Hashable, str] = {}
    for labels in inputs:
        spanned = {dim for axis, dim, _ in _spanned(labels, len(names)) if names[axis] == dim}
        for name, coord in labels.coords.items():
            if not set(coord.dims) <= spanned:
                continue
            if name in reserved:
                raise ValueError(f"{labels.source} has a coordinate {name!r}, as a result field is named: "
                                 f"rename or drop it")
            if name in coords and not coord.equals(coords[name]):
                raise ValueError(f"the coordinate {name!r} differs between {owners[name]} and {labels.source}")
            coords.setdefault(name, coord)
            owners.setdefault(name, labels.source)
    return coords
