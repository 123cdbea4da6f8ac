"""Voyage functions over Dask arrays: one task per chunk of voyages.

    LAZY_SAIL = VoyageFunction(sail, Voyages, {"arrival": datetime64[ns], ...}, leading=("speed_kts",))

    if lazy(forecast, vessel, waypoints, departure, speed_kts, laden):
        return voyages(LAZY_SAIL, forecast, vessel, waypoints, departure, speed_kts, laden=laden, step=step, ...)

A voyage function f(forecast, vessel, waypoints, departure, *leading,
laden=..., **keywords) returns a named tuple of arrays of the broadcast
batch shape. `voyages` runs f blockwise over that batch: every argument
that broadcasts (the vessel's particulars, the routes, the departures, the
leading arguments, laden, the forecast's members) is aligned from the
right, their chunks are unified as Dask unifies an elementwise operation's,
and each task calls f itself on numpy blocks, so a task's results are the
bits the eager call gives for those voyages (f's results do not depend on
how its batch is split).

The forecast reaches the tasks in one of three ways:

- in memory, with its members in one chunk of the batch: the Forecast is
  one key of the graph, a dependency of every task, so a distributed
  cluster sends it to each worker once and the threaded scheduler shares
  the object;
- in memory, with the batch chunked along its members: the same key, and
  each task is also given where its block lies along the members and sails
  a Forecast over that slice of the fields (views, no copy);
- with Dask fields: the fields are inputs of the blockwise operation, their
  members aligned with the batch and their grid in one chunk, so each task
  receives its members' slice; the times and coordinates are one small key.

Dask is imported only here, and only once a caller has made a Dask array.
"""

from __future__ import annotations

import dataclasses
import operator
import sys
import uuid
from typing import Any

import numpy as np

from ._checks import VESSEL_NAMES
from ._conversions import route_array
from ._forecast import Forecast

# Voyages per task where no voyage argument is a Dask array and the forecast
# alone is chunked (by member): enough work that the task's own cost (tens
# of microseconds in the task, a millisecond or so on a cluster) is small
# beside even short voyages'.
DEFAULT_VOYAGES_PER_TASK = 4096

MEMBERS_NAME = "the forecast's members"


@dataclasses.dataclass(frozen=True)
class VoyageFunction:
    """What `voyages` needs to know of a voyage function: the function, its
    result type and the dtype of each array field (fields not listed are
    None in a lazy result), the names of its leading arguments after
    waypoints and departure, and the fields shaped (..., n), one value per
    waypoint row, beside the batch-shaped rest."""

    function: Any
    result: Any
    dtypes: dict[str, np.dtype]
    leading: tuple[str, ...]
    per_waypoint: tuple[str, ...] = ()


def _dask_array_type() -> Any:
    # No Dask array can exist before dask.array is imported: the eager path
    # pays one dictionary lookup for the check.
    module = sys.modules.get("dask.array")
    return None if module is None else module.Array


def lazy(forecast: Any, vessel: Any, *arguments: Any) -> bool:
    """Whether a voyage call is to be lazy: any of its broadcast arguments (the
    vessel's particulars among them) is a Dask array, or the forecast's fields
    are Dask arrays chunked along a member dimension."""
    array = _dask_array_type()
    if array is None:
        return False
    if any(isinstance(a, array) for a in arguments):
        return True
    if isinstance(vessel, tuple) and any(isinstance(p, array) for p in vessel):
        return True
    if isinstance(forecast, Forecast) and forecast._members:
        return any(isinstance(f, array) and any(len(c) > 1 for c in f.chunks[:-3])
                   for group in forecast._groups for f in group.fields)
    return False


# ------------------------------------------------------------ the tasks


@dataclasses.dataclass(frozen=True)
class _Job:
    """Everything of a call that every task shares, small and picklable: the
    function (by reference), the argument slots (_BLOCK for a block, else the
    constant itself), the keywords, the result's fields, the forecast's
    members and how many Dask field blocks there are."""

    function: Any
    slots: tuple[Any, ...]
    laden: Any
    keywords: dict[str, Any]
    fields: tuple[str, ...]
    batch: tuple[int, ...]
    members: tuple[int, ...]
    field_blocks: int


class _Block:
    """The slot of an argument that comes as a block (a class: it pickles by reference, so a task
    on another process still recognises it)."""


_BLOCK = _Block


def _block(job: _Job, forecast: Any, *blocks: Any) -> tuple[np.ndarray, ...]:
    # The blocks: the indices of the block along each batch dimension, the
    # Dask fields (if any), then the arguments that are not constants.
    ndim = len(job.batch)
    offsets = blocks[:ndim]
    fields = blocks[ndim:ndim + job.field_blocks]
    rest = iter(blocks[ndim + job.field_blocks:])
    if job.field_blocks:
        forecast = _rebuilt(forecast, [fields[i:i + 2] for i in range(0, len(fields), 2)])
    elif job.members:
        forecast = _member_slice(forecast, job.members, offsets[ndim - len(job.members):])
    arguments = [next(rest) if slot is _BLOCK else slot for slot in job.slots]
    laden = next(rest) if job.laden is _BLOCK else job.laden
    try:
        result = job.function(forecast, tuple(arguments[:4]), *arguments[4:], laden=laden, **job.keywords)
    except Exception as error:
        # The function's message indexes the block; say where it lies.
        start = tuple(int(o[0]) if o.size else 0 for o in offsets)
        error.add_note(f"(in the chunk of voyages that starts at index {start} of the batch {job.batch})")
        raise
    return tuple(getattr(result, name) for name in job.fields)


def _rebuilt(skeleton: tuple[tuple[Any, ...], ...], fields: list[tuple[np.ndarray, ...]]) -> Forecast:
    """A Forecast of the skeleton's times and coordinates over these fields, through
    the constructor's own checks (a graph's block need not be what its metadata said)."""
    forecast = Forecast.__new__(Forecast)
    forecast._build([(time, latitude, longitude, *pair) for (time, latitude, longitude, _), pair
                     in zip(skeleton, fields)], [names for *_, names in skeleton])
    return forecast


def _member_slice(forecast: Forecast, members: tuple[int, ...], offsets: tuple[np.ndarray, ...]) -> Forecast:
    """The forecast over the members a block covers (each offset block the
    members' indices along one member dimension); the forecast itself where
    the block covers them all."""
    if all(o.size == n for o, n in zip(offsets, members)):
        return forecast
    ranges = [slice(int(o[0]), int(o[-1]) + 1) for o in offsets]
    skeleton = []
    fields = []
    for group in forecast._groups:
        skeleton.append((group.time, group.latitude, group.longitude, group.names))
        pair = []
        for field in group.fields:
            own = field.ndim - 3
            index = tuple(r if size > 1 else slice(None)
                          for r, size in zip(ranges[len(ranges) - own:], field.shape[:own]))
            pair.append(field[index])
        fields.append(tuple(pair))
    return _rebuilt(tuple(skeleton), fields)


# ------------------------------------------------------------ the graph


def _shape(value: Any, name: str, array_type: Any) -> tuple[int, ...]:
    shape = tuple(value.shape) if isinstance(value, array_type) else np.shape(value)
    if any(not isinstance(n, int) for n in shape):
        raise ValueError(f"{name}: a Dask array of unknown chunk sizes ({value.shape}); "
                         f"call {name}.compute_chunk_sizes() first")
    return shape


def _batch(shapes: list[tuple[str, tuple[int, ...]]]) -> tuple[int, ...]:
    batch: tuple[int, ...] = ()
    for i, (name, shape) in enumerate(shapes):
        try:
            batch = np.broadcast_shapes(batch, shape)
        except ValueError:
            before = ", ".join(f"{n} {s}" for n, s in shapes[:i])
            raise ValueError(f"{name}: shape {shape} does not broadcast with {before}") from None
    return batch


def _default_chunks(batch: tuple[int, ...], fixed: dict[int, tuple[int, ...]]) -> tuple[Any, ...]:
    """Chunks of the batch where only the forecast is chunked: its members'
    chunks along their dimensions (`fixed`), and the other dimensions cut,
    from the last, so that a task holds about DEFAULT_VOYAGES_PER_TASK voyages."""
    per_task = 1
    for member_chunks in fixed.values():
        per_task *= max(member_chunks)
    chunks: list[Any] = [None] * len(batch)
    for axis in reversed(range(len(batch))):
        if axis in fixed:
            chunks[axis] = fixed[axis]
            continue
        size = max(1, min(batch[axis], DEFAULT_VOYAGES_PER_TASK // per_task))
        chunks[axis] = size
        per_task *= size
    return tuple(chunks)


def voyages(voyage_function: VoyageFunction, forecast: Any, vessel: Any, waypoints: Any, departure: Any,
            *leading: Any, laden: Any = True, **keywords: Any) -> Any:
    """voyage_function.function's result as Dask arrays, one task per chunk of voyages.

    The shapes are checked here; types and values are checked by the function
    itself in each task, with its own messages, when the result is computed."""
    import dask.array as da

    _register_sizeof()
    array_type = da.Array
    if not isinstance(forecast, Forecast):
        raise TypeError(f"forecast: a hullvex_voyage.Forecast, not {type(forecast).__name__}")
    if not isinstance(vessel, tuple) or len(vessel) != 4:
        raise TypeError("vessel: a tuple (displacement, length, breadth, draught), not "
                        + (f"a tuple of {len(vessel)}" if isinstance(vessel, tuple) else type(vessel).__name__))
    if len(leading) != len(voyage_function.leading):
        raise TypeError(f"{voyage_function.function.__name__}: {len(voyage_function.leading)} leading arguments "
                        f"after departure, not {len(leading)}")
    names = (*VESSEL_NAMES, "waypoints", "departure", *voyage_function.leading, "laden")
    # A DataFrame's columns are found by name before it becomes blocks of numbers.
    values = [*vessel, route_array(waypoints), departure, *leading, laden]
    core = [0] * len(values)
    core[4] = 2

    # 1. Shapes: the routes end in (n, 2), in one chunk each; all broadcast.
    shapes = [_shape(v, n, array_type) for v, n in zip(values, names)]
    if len(shapes[4]) < 2 or shapes[4][-1] != 2:
        raise ValueError(f"waypoints: an array (..., n, 2) of latitudes and longitudes, not of shape {shapes[4]}")
    if isinstance(waypoints, array_type):
        # A route is a few kilobytes: the task that sails it needs all of it.
        values[4] = waypoints.rechunk({waypoints.ndim - 2: -1, waypoints.ndim - 1: -1})
    members = forecast.members
    batch = _batch([*((n, s[:len(s) - c]) for n, s, c in zip(names, shapes, core)), (MEMBERS_NAME, members)])
    ndim = len(batch)

    # 2. The forecast: one key, or its fields as inputs.
    field_arrays = [f for group in forecast._groups for f in group.fields]
    dask_fields = any(isinstance(f, array_type) for f in field_arrays)
    any_lazy_voyage = any(isinstance(v, array_type) for v in values)
    inputs: list[Any] = []
    counter = ndim  # the batch's dimensions are 0 .. ndim - 1, core dimensions count on from there

    def batch_index(shape_ndim: int) -> tuple[int, ...]:
        return tuple(range(ndim - shape_ndim, ndim))

    if dask_fields:
        skeleton = tuple((g.time, g.latitude, g.longitude, g.names) for g in forecast._groups)
        forecast_key = _literal(skeleton, "forecast-grid")
        fixed: dict[int, tuple[int, ...]] = {}
        for field in field_arrays:
            field = field if isinstance(field, array_type) else da.from_array(field, chunks=-1)
            own = field.ndim - 3
            field = field.rechunk({own: -1, own + 1: -1, own + 2: -1})
            inputs += [field, (*batch_index(own), counter, counter + 1, counter + 2)]
            counter += 3
            for axis, chunks, size in zip(batch_index(own), field.chunks[:own], field.shape[:own]):
                if size > 1 and len(chunks) > 1:
                    fixed.setdefault(axis, chunks)
    else:
        forecast_key = _literal(forecast, "forecast")
        fixed = {}
    # Each block's indices along the batch: where a member slice begins, and
    # where an error lies.
    inputs = [part for axis, size in enumerate(batch) for part in (da.arange(size, chunks=-1), (axis,))] + inputs

    # 3. The voyages' arrays: Dask arrays as they come, numpy ones as one
    # chunk (the Dask arguments' chunks decide) or, where only the forecast
    # is chunked, cut to about DEFAULT_VOYAGES_PER_TASK voyages a task.
    chunks = None if any_lazy_voyage else _default_chunks(batch, fixed)
    slots: list[Any] = []
    for value, shape, c in zip(values, shapes, core):
        if not isinstance(value, array_type) and len(shape) == 0:
            slots.append(value)  # a scalar: a constant of every task
            continue
        if not isinstance(value, array_type):
            value = np.asarray(value)
            own = value.ndim - c
            own_chunks = (-1,) * own if chunks is None else tuple(
                chunk if size > 1 else 1 for chunk, size in zip(chunks[ndim - own:], value.shape[:own]))
            value = da.from_array(value, chunks=own_chunks + (-1,) * c)
        own = value.ndim - c
        inputs += [value, (*batch_index(own), *range(counter, counter + c))]
        counter += c
        slots.append(_BLOCK)

    *arguments, laden_slot = slots
    if keywords.get("workers", 1) is None:
        # Dask runs the tasks in parallel already: a task's voyages run on
        # its own thread unless the caller asks for more.
        keywords = dict(keywords, workers=1)
    fields = tuple(voyage_function.dtypes)
    job = _Job(voyage_function.function, tuple(arguments), laden_slot, keywords, fields, batch, tuple(members),
               len(field_arrays) if dask_fields else 0)
    name = f"{voyage_function.function.__name__}-{uuid.uuid4().hex}"
    blocks = da.blockwise(_block, tuple(range(ndim)), job, None, forecast_key, None, *inputs, name=name,
                          meta=np.empty((0,) * ndim, dtype=object), concatenate=True, align_arrays=True)
    rows = shapes[4][-2]

    def result(i: int, field: str) -> Any:
        dtype = voyage_function.dtypes[field]
        if field in voyage_function.per_waypoint:
            return blocks.map_blocks(operator.getitem, i, dtype=dtype, chunks=(*blocks.chunks, (rows,)),
                                     new_axis=ndim, meta=np.empty((0,) * (ndim + 1), dtype=dtype))
        return blocks.map_blocks(operator.getitem, i, dtype=dtype, meta=np.empty((0,) * ndim, dtype=dtype))

    results = {field: result(i, field) for i, field in enumerate(fields)}
    return voyage_function.result(**{field: results.get(field) for field in voyage_function.result._fields})


def _literal(value: Any, prefix: str) -> Any:
    """`value` as one key of the graph (never tokenized: a forecast's fields
    may be gigabytes), a dependency of every task that needs it."""
    from dask.delayed import delayed

    return delayed(value, name=f"{prefix}-{uuid.uuid4().hex}", pure=False, traverse=False)


def _register_sizeof() -> None:
    """Dask's size of a Forecast: its fields' bytes (a Forecast's own object is
    small), so that a cluster's memory accounting and transfer logs show what
    a forecast costs to send."""
    from dask.sizeof import sizeof

    if Forecast not in sizeof._lookup:
        sizeof.register(Forecast)(_forecast_bytes)


def _forecast_bytes(forecast: Forecast) -> int:
    return sum(int(array.nbytes) for group in forecast._groups
               for array in (group.time, group.latitude, group.longitude, *group.fields))


# A worker imports this module to run a task, with Dask imported already.
if "dask.sizeof" in sys.modules:
    _register_sizeof()
