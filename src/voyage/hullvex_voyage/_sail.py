"""sail: voyages through a forecast, checked and broadcast here, stepped by the compiled core."""

from __future__ import annotations

import dataclasses
import datetime
import enum
import importlib
import os
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

# The compiled core, imported at once so that a broken installation fails
# on import, not on the first voyage.
_core: Any = importlib.import_module("._core", __package__)
from . import _dask, _dataset
from ._checks import (VESSEL_NAMES, at, broadcast, duration_seconds, first_index, float_array, integer,
                      seconds_from, unit_of)
from ._conversions import route_array, time_array
from ._forecast import Forecast
from ._types import _Bools, _Dataset, _Departure, _RealArray, _Step, _Vessel, _Workers
from ._rounding import in_nearest_rounding

# A voyage takes at most one timed step per `step` of the forecast (beside
# one per waypoint); the core stops any voyage after this many in any case.
MAX_TIMED_STEPS = 10_000_000


class Status(enum.IntEnum):
    """How a voyage ended. The first event along the voyage decides; at one
    sample, the order of this list. The status arrays are int8 of these values."""

    ARRIVED = 0
    BEFORE_FORECAST = 1
    PAST_FORECAST = 2
    LEFT_AREA = 3
    NO_DATA = 4
    NO_HEADWAY = 5
    VESSEL_REFUSED = 6


@dataclasses.dataclass(frozen=True, slots=True)
class Samples:
    """Each voyage's samples, one row per step (the sample the step starts
    with), shaped (..., m) and padded to the longest voyage: NaT, NaN, and
    -1 for wind_scale. A voyage that stops keeps the sample that stopped it
    as its last row, NaN (-1) where a value was not reached.

    time: datetime64[ns]. latitude, longitude: degrees (longitude within
    -180..180). course: degrees clockwise from north, 0..360. wind_speed:
    m/s. wind_scale: the Beaufort number (int8). wind_beta, wave_beta:
    degrees from ahead, 0..180, where the wind and the waves come from.
    wave_height: m. speed_change: knots. speed_over_ground: knots.
    count (...): each voyage's number of rows (int64)."""

    time: NDArray[np.datetime64]
    latitude: NDArray[np.float64]
    longitude: NDArray[np.float64]
    course: NDArray[np.float64]
    wind_speed: NDArray[np.float64]
    wind_scale: NDArray[np.int8]
    wind_beta: NDArray[np.float64]
    wave_height: NDArray[np.float64]
    wave_beta: NDArray[np.float64]
    speed_change: NDArray[np.float64]
    speed_over_ground: NDArray[np.float64]
    count: NDArray[np.int64]


# Generic in the stub over what samples holds (Samples, or None without
# samples=True); a plain named tuple here, whose subscription is tuple's.
class Voyages(NamedTuple):
    """The results of sail, arrays of the broadcast shape.

    arrival: datetime64[ns], when the ship reached the last waypoint (NaT
    unless the status is ARRIVED). hours: the passage, float64 (NaN unless
    ARRIVED). distance_nm: nautical miles sailed, also where a voyage
    stopped. mean_change: the speed change averaged over time, knots (NaN
    if no step). max_wave_height: m (NaN if no step). max_wind_scale: the
    largest Beaufort number, int8 (-1 if no step). status: int8 of Status.
    waypoint_arrival: datetime64[ns], (..., n), the time at each waypoint
    row: the departure at the first, NaT where the voyage stopped before it
    and past the route's end; the last one reached is arrival. samples:
    Samples with samples=True, else None."""

    arrival: NDArray[np.datetime64]
    hours: NDArray[np.float64]
    distance_nm: NDArray[np.float64]
    mean_change: NDArray[np.float64]
    max_wave_height: NDArray[np.float64]
    max_wind_scale: NDArray[np.int8]
    status: NDArray[np.int8]
    waypoint_arrival: NDArray[np.datetime64]
    samples: Samples | None

    def to_dataset(self, dims: Sequence[str | None] | None = None) -> _Dataset:
        """Every field, and the samples, as variables of one xarray Dataset
        (of Dask arrays for a lazy result). The batch's dimensions are named
        after the call's labelled inputs (a forecast's member dimensions, a
        DataArray argument's dimensions, aligned from the right), else by
        dims (one name or None for each), else voyage, voyage_1, ...; their
        coordinates come along. The samples run along sample, their count
        is sample_count; status has CF's flag_values and flag_meanings;
        every variable a long_name, and units but the times. Needs xarray
        (the forecast extra)."""
        return _dataset.to_dataset(self, dims, _dataset.VOYAGE_FIELDS, Status)


class LabelledVoyages(Voyages):
    """Voyages of a call with labelled inputs (a forecast from xarray, DataArray arguments):
    their dimension names and coordinates ride along in the instance's ``_inputs``."""


# The core's per-sample outputs, in its order, with their types (wind_scale
# is int8, the rest float64).
SAMPLE_FIELDS = ("time", "latitude", "longitude", "course", "wind_speed", "wind_scale", "wind_beta", "wave_height",
                 "wave_beta", "speed_change", "speed_over_ground")

NANOSECONDS = np.int64(1_000_000_000)


def _default_workers() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _workers(value: Any) -> int:
    if value is None:
        return max(_default_workers(), 1)
    workers = integer(value, "workers", "a positive int or None")
    if workers < 1:
        raise ValueError(f"workers: a positive int or None, not {workers}")
    return workers


def _flag(value: Any, name: str) -> bool:
    if not isinstance(value, bool | np.bool_):
        raise TypeError(f"{name}: True or False, not {type(value).__name__}")
    return bool(value)


def _laden(value: Any) -> np.ndarray:
    array = np.asarray(value)
    if array.dtype != np.bool_:
        raise TypeError(f"laden: a bool or an array of bools, not {type(value).__name__}"
                        + (f" of {array.dtype}" if isinstance(value, np.ndarray) else ""))
    return array


def _moment(value: Any, name: str) -> np.ndarray:
    return time_array(value, name)


def _step(value: Any) -> float:
    if isinstance(value, datetime.timedelta):
        value = np.timedelta64(value, "us")
    if not isinstance(value, np.timedelta64):
        raise TypeError(f"step: a numpy.timedelta64 (or datetime.timedelta), not {type(value).__name__}")
    if np.isnat(value):
        raise ValueError("step is NaT, not a positive duration")
    unit, _ = unit_of(np.asarray(value).dtype)
    if unit in ("Y", "M"):
        raise ValueError(f"step: a duration of fixed length, not of {unit} (months and years vary)")
    if unit == "generic":
        raise TypeError("step: a numpy.timedelta64 with a unit")
    seconds = duration_seconds(np.asarray(value))
    if not seconds > 0.0:
        raise ValueError(f"step: a positive duration, not {value}")
    return seconds


def _vessel(value: Any) -> tuple[np.ndarray, ...]:
    if not isinstance(value, tuple) or len(value) != 4:
        raise TypeError("vessel: a tuple (displacement, length, breadth, draught), not "
                        + (f"a tuple of {len(value)}" if isinstance(value, tuple) else type(value).__name__))
    return tuple(float_array(v, name) for v, name in zip(value, VESSEL_NAMES))


def _speed(value: Any) -> np.ndarray:
    speed = float_array(value, "speed_kts")
    bad = first_index(~(np.isfinite(speed) & (speed > 0.0)))
    if bad is not None:
        raise ValueError(f"{at('speed_kts', bad)} = {float(speed[bad])!r} is not a positive finite speed")
    return speed


def _waypoints(value: Any) -> np.ndarray:
    """The routes (..., n, 2), checked up to each route's end (its first row NaN in both)."""
    points = float_array(route_array(value), "waypoints")
    if points.ndim < 2 or points.shape[-1] != 2:
        raise ValueError(f"waypoints: an array (..., n, 2) of latitudes and longitudes, not of shape {points.shape}")
    if points.shape[-2] >= 2 and np.isfinite(points).all():
        # Routes without a NaN end: one check fewer per route, and none of
        # the end's bookkeeping (a routing search's calls are mostly these).
        bad = first_index(np.abs(points[..., 0]) > 90.0)
        if bad is None:
            bad = first_index(_antipodal(points))
            if bad is None:
                return points
    with np.errstate(invalid="ignore"):
        ended = np.logical_or.accumulate(np.isnan(points).all(axis=-1), axis=-1)
        inside = ~ended[..., None]
        bad = first_index(~np.isfinite(points) & inside)
        if bad is not None:
            raise ValueError(f"{at('waypoints', bad)} is {float(points[bad])!r}: waypoints must be finite up to "
                             f"the route's end (its first row NaN in both)")
        bad = first_index((np.abs(points[..., 0]) > 90.0) & ~ended)
        if bad is not None:
            raise ValueError(f"{at('waypoints', bad + (0,))} = {float(points[bad + (0,)])!r} is not a latitude "
                             f"within -90..90")
        short = first_index((~ended).sum(axis=-1) < 2)
        if short is not None:
            count = int((~ended[short]).sum())
            raise ValueError(f"{at('waypoints', short)}: a route of {count} waypoint{'s' * (count != 1)}; "
                             f"a route needs at least two")
        bad = first_index(_antipodal(points) & ~ended[..., 1:])
    if bad is not None:
        after = bad[:-1] + (bad[-1] + 1,)
        raise ValueError(f"{at('waypoints', bad)} and {at('waypoints', after)} are antipodal: no one great "
                         f"circle joins them (put a waypoint between them)")
    return points


def _antipodal(points: np.ndarray) -> np.ndarray:
    """Whether each pair of consecutive waypoints (..., n - 1) lies at opposite ends of the Earth:
    in degrees, or as the unit vectors that the core sails by have them (exact negatives also a
    rounding away from antipodal degrees). The core decides both, so that the check is the
    core's own condition, in its own rounding."""
    antipodal = np.empty(points.shape[:-2] + (max(points.shape[-2] - 1, 0),), dtype=np.bool_)
    if antipodal.size:
        _core.antipodal_legs(points, antipodal)
    return antipodal


def _batch(shapes: list[tuple[str, tuple[int, ...]]]) -> tuple[int, ...]:
    batch: tuple[int, ...] = ()
    for name, shape in shapes:
        if shape == batch or not shape:
            continue
        try:
            batch = np.broadcast_shapes(batch, shape)
        except ValueError:
            before = ", ".join(f"{n} {s}" for n, s in shapes[:shapes.index((name, shape))])
            raise ValueError(f"{name}: shape {shape} does not broadcast with {before}") from None
    return batch


def _check_step_count(forecast: Forecast, step: Any, step_seconds: float) -> None:
    first, last = forecast._span()
    if (last - first) / step_seconds > MAX_TIMED_STEPS:
        raise ValueError(f"step: {step} is so small that a voyage through the forecast's "
                         f"{(last - first) / 3600.0:g} hours would take more than {MAX_TIMED_STEPS} steps")


def _voyage_batch(forecast: Forecast, route: np.ndarray, start: np.ndarray, fourth: tuple[str, np.ndarray],
                  particulars: tuple[np.ndarray, ...], loading: np.ndarray) -> tuple[int, ...]:
    """The broadcast shape of a voyage call's arguments, in their order: waypoints, departure,
    the fourth (the speed, or the time to arrive by), the particulars, laden, the members."""
    name, array = fourth
    return _batch([("waypoints", route.shape[:-2]), ("departure", start.shape), (name, array.shape),
                   *((n, p.shape) for n, p in zip(VESSEL_NAMES, particulars)), ("laden", loading.shape),
                   ("the forecast's members", forecast.members)])


def _datetimes(seconds: np.ndarray, epoch: np.ndarray) -> np.ndarray:
    """Seconds from the epoch as datetime64[ns], each rounded to the nearest nanosecond; NaN is NaT."""
    start = int(epoch.astype("datetime64[ns]").view(np.int64))
    # datetime64[ns] holds some 292 years either side of 1970; a time beyond
    # that (an arrival after a crawl of 1e-300 knots) has no datetime64[ns].
    finite = np.isfinite(seconds) & (np.abs(seconds + start / 1e9) < 9.2e9)
    safe = np.where(finite, seconds, 0.0)
    whole = np.floor(safe)
    # The fraction of a second is exact (Sterbenz), so the rounding to the
    # nanosecond happens once.
    nanoseconds = whole.astype(np.int64) * NANOSECONDS + np.rint((safe - whole) * 1e9).astype(np.int64)
    not_a_time = np.iinfo(np.int64).min
    return np.where(finite, nanoseconds + np.int64(start), not_a_time).view("datetime64[ns]")


@in_nearest_rounding
def sail(forecast: Forecast, vessel: _Vessel, waypoints: _RealArray, departure: _Departure, speed_kts: _RealArray,
         *, laden: _Bools = True, step: _Step = np.timedelta64(10, "m"), samples: bool | np.bool_ = False,
         workers: _Workers = None) -> Voyages:
    """Sail voyages through the forecast.

    vessel: (displacement m³, length m, breadth m, draught m), each a scalar
    or an array (...). waypoints (..., n, 2): latitude and longitude in
    degrees, a route ending at its first row NaN in both. departure (...):
    datetime64 of any unit, datetime.datetime (naive is UTC) or ISO 8601
    string, or an array of them. speed_kts (...): calm-water speed in
    knots. laden: bool or bools (...). step: the time step, a
    numpy.timedelta64 or datetime.timedelta (10 minutes). samples: add each
    sample's values (Voyages.samples). workers: threads (None: one per
    core). Everything broadcasts with the forecast's members by numpy's
    rules; the results (Voyages) have the broadcast shape. Dask arrays in
    give Dask arrays out. The manual's Voyages pages give the method.
    """
    # The labels of DataArray arguments, before they become plain arrays.
    inputs = _dataset.argument_labels(vessel, waypoints, departure, ("speed_kts", speed_kts), laden)
    if _dask.lazy(forecast, vessel, waypoints, departure, speed_kts, laden):
        lazy = _lazy_sail(forecast, vessel, waypoints, departure, speed_kts, laden, step, samples, workers)
        return _dataset.labelled(LabelledVoyages, lazy, forecast, inputs)  # type: ignore[no-any-return]
    # 1. Every argument, before any work.
    if not isinstance(forecast, Forecast):
        raise TypeError(f"forecast: a hullvex_voyage.Forecast, not {type(forecast).__name__}")
    particulars = _vessel(vessel)
    route = _waypoints(waypoints)
    start = _moment(departure, "departure")
    speed = _speed(speed_kts)
    loading = _laden(laden)
    step_seconds = _step(step)
    keep_samples = _flag(samples, "samples")
    threads = _workers(workers)
    _check_step_count(forecast, step, step_seconds)
    batch = _voyage_batch(forecast, route, start, ("speed_kts", speed), particulars, loading)
    departure_seconds = seconds_from(start, forecast._epoch, "departure")

    # 2. The core's arrays: broadcast views, no copies of the caller's data.
    def spread(array: np.ndarray) -> np.ndarray:
        return broadcast(array, batch)

    groups = forecast._core_groups(batch)
    arguments = (groups, broadcast(route, batch + route.shape[-2:]), spread(departure_seconds), spread(speed),
                 *(spread(p) for p in particulars), spread(loading), step_seconds)
    summary: tuple[np.ndarray, ...] = (np.empty(batch, np.int8), np.empty(batch, np.int8), *(np.empty(batch) for _ in range(5)),
               np.empty(batch, np.int64))
    waypoint_times = np.empty(batch + route.shape[-2:-1])
    _core.sail(*arguments, (*summary, waypoint_times), None, threads)
    table: Samples | None = None
    if keep_samples:
        longest = int(summary[7].max()) if summary[7].size else 0
        rows = tuple(np.full(batch + (longest,), -1 if name == "wind_scale" else np.nan,
                             dtype=np.int8 if name == "wind_scale" else np.float64) for name in SAMPLE_FIELDS)
        if longest > 0:
            _core.sail(*arguments, summary, rows, threads)
        (time, latitude, longitude, course, wind_speed, wind_scale, wind_beta, wave_height, wave_beta, speed_change,
         speed_over_ground) = rows
        table = Samples(_datetimes(time, forecast._epoch), latitude, longitude, course, wind_speed, wind_scale,
                        wind_beta, wave_height, wave_beta, speed_change, speed_over_ground, summary[7])

    status, max_wind_scale, arrival, hours, distance, mean_change, max_wave_height, _ = summary
    result: Voyages = Voyages(_datetimes(arrival, forecast._epoch), hours, distance, mean_change,
                              max_wave_height, max_wind_scale, status,
                              _datetimes(waypoint_times, forecast._epoch), table)
    return _dataset.labelled(LabelledVoyages, result, forecast, inputs)  # type: ignore[no-any-return]


LAZY_SAIL = _dask.VoyageFunction(sail, Voyages, {
    "arrival": np.dtype("datetime64[ns]"), "hours": np.dtype(np.float64), "distance_nm": np.dtype(np.float64),
    "mean_change": np.dtype(np.float64), "max_wave_height": np.dtype(np.float64),
    "max_wind_scale": np.dtype(np.int8), "status": np.dtype(np.int8),
    "waypoint_arrival": np.dtype("datetime64[ns]")}, ("speed_kts",), per_waypoint=("waypoint_arrival",))


def _lazy_sail(forecast: Any, vessel: Any, waypoints: Any, departure: Any, speed_kts: Any, laden: Any, step: Any,
               samples: Any, workers: Any) -> Voyages:
    # The arguments that need no values are checked now, not in every task.
    _step(step)
    _workers(workers)
    if _flag(samples, "samples"):
        raise ValueError("samples: True is not supported with Dask arguments (each voyage's number of rows is "
                         "known only once it is sailed); sail with samples=True on numpy arguments, a chunk "
                         "at a time")
    return _dask.voyages(LAZY_SAIL, forecast, vessel, waypoints, departure, speed_kts, laden=laden, step=step,
                         samples=False, workers=workers)  # type: ignore[no-any-return]
