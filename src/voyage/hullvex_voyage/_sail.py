"""sail: voyages through a forecast, checked and broadcast here, stepped by the compiled core."""

from __future__ import annotations

import dataclasses
import datetime
import enum
import importlib
import operator
import os
from typing import Any, NamedTuple

import numpy as np

# The compiled core, imported at once so that a broken installation fails
# on import, not on the first voyage.
_core: Any = importlib.import_module("._core", __package__)
from . import _dask
from ._checks import (VESSEL_NAMES, at, broadcast, duration_seconds, first_index, float_array, seconds_from,
                      unit_of)
from ._conversions import route_array, time_array
from ._forecast import Forecast

# A voyage takes at most one timed step per `step` of the forecast (beside
# one per waypoint); the core stops any voyage after this many in any case.
MAX_TIMED_STEPS = 10_000_000


class Status(enum.IntEnum):
    """How a voyage ended: the first event along it decides, and at one sample the order below."""

    ARRIVED = 0
    BEFORE_FORECAST = 1
    PAST_FORECAST = 2
    LEFT_AREA = 3
    NO_DATA = 4
    NO_HEADWAY = 5
    VESSEL_REFUSED = 6


@dataclasses.dataclass(frozen=True, slots=True)
class Samples:
    """Every voyage's samples, one row per step (the sample its step starts with), padded to the
    longest voyage: NaN for floats, NaT for times, -1 for wind_scale. Shapes (..., m); count (...)."""

    time: np.ndarray
    latitude: np.ndarray
    longitude: np.ndarray
    course: np.ndarray
    wind_speed: np.ndarray
    wind_scale: np.ndarray
    wind_beta: np.ndarray
    wave_height: np.ndarray
    wave_beta: np.ndarray
    speed_change: np.ndarray
    speed_over_ground: np.ndarray
    count: np.ndarray


class Voyages(NamedTuple):
    """The voyages' results, arrays of the broadcast shape of sail's arguments.

    Generic in the stub over what samples holds (Samples, or None without
    samples=True); a plain named tuple here, whose subscription is tuple's.
    """

    arrival: np.ndarray
    hours: np.ndarray
    distance_nm: np.ndarray
    mean_change: np.ndarray
    max_wave_height: np.ndarray
    max_wind_scale: np.ndarray
    status: np.ndarray
    waypoint_arrival: np.ndarray
    samples: Samples | None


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
    if isinstance(value, bool | np.bool_):
        raise TypeError("workers: a positive int or None, not bool")
    try:
        workers = operator.index(value)
    except TypeError:
        raise TypeError(f"workers: a positive int or None, not {type(value).__name__}") from None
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


def sail(forecast: Forecast, vessel: Any, waypoints: Any, departure: Any, speed_kts: Any, *, laden: Any = True,
         step: Any = np.timedelta64(10, "m"), samples: bool = False, workers: int | None = None) -> Voyages:
    """Sail voyages through a forecast.

    Broadcasts waypoints (..., n, 2), departure (...), speed_kts (...), the
    four particulars of vessel, laden and the forecast's members by numpy's
    rules; every result has the broadcast shape. See the manual's Voyages
    pages for the method, the statuses and the conventions. Dask arrays in
    give Dask arrays out (the manual's "Dask and a cluster").
    """
    if _dask.lazy(forecast, vessel, waypoints, departure, speed_kts, laden):
        return _lazy_sail(forecast, vessel, waypoints, departure, speed_kts, laden, step, samples, workers)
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
    if forecast._xarray is not None:
        xarray_layer = importlib.import_module("._xarray", __package__)
        return xarray_layer.label_voyages(forecast, result)  # type: ignore[no-any-return]
    return result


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
