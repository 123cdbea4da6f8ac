"""required_speed: the lowest calm-water speed of a ladder that keeps an arrival time."""

from __future__ import annotations

import enum
import math
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from . import _dask, _dataset
from ._checks import broadcast, real, seconds_from
from ._forecast import Forecast
from ._types import _Bools, _Dataset, _Departure, _Real, _RealArray, _Step, _Vessel, _Workers
from ._rounding import in_nearest_rounding
from ._sail import (_check_step_count, _core, _datetimes, _laden, _moment, _step, _vessel, _voyage_batch,
                    _waypoints, _workers)

# A search sails up to one voyage per candidate: a ladder longer than this
# is a mistake in the range or the resolution, not a question.
MAX_CANDIDATES = 1_000_000


class SpeedStatus(enum.IntEnum):
    """How a required-speed search ended. The values 1 to 6 are sail's statuses (Status) of the
    same names: that status stopped every candidate before its clock passed arrive_by.
    FORECAST_ENDS: the lowest candidate that arrives in time was found, but a lower one stopped
    PAST_FORECAST before arrive_by, so the forecast's end, not arrive_by, set the answer."""

    FOUND = 0
    BEFORE_FORECAST = 1
    PAST_FORECAST = 2
    LEFT_AREA = 3
    NO_DATA = 4
    NO_HEADWAY = 5
    VESSEL_REFUSED = 6
    NONE_IN_RANGE = 7
    LOW_END = 8
    FORECAST_ENDS = 9


class RequiredSpeed(NamedTuple):
    """The results of required_speed, arrays of the broadcast shape.

    speed_kts: the lowest candidate speed that arrives by arrive_by, knots,
    float64 (NaN where none does). arrival: datetime64[ns], the arrival at
    that speed (NaT with it). status: how the search ended, int8 of
    SpeedStatus."""

    speed_kts: NDArray[np.float64]
    arrival: NDArray[np.datetime64]
    status: NDArray[np.int8]

    def to_dataset(self, dims: Sequence[str | None] | None = None) -> _Dataset:
        """The answers as variables of one xarray Dataset, named as
        Voyages.to_dataset names them; status with CF's flag_values and
        flag_meanings of SpeedStatus."""
        return _dataset.to_dataset(self, dims, _dataset.REQUIRED_SPEED_FIELDS, SpeedStatus)


class LabelledRequiredSpeed(RequiredSpeed):
    """RequiredSpeed of a call with labelled inputs: their labels ride along in ``_inputs``."""


def _speed_range(value: Any) -> tuple[float, float]:
    if not isinstance(value, tuple | list) or len(value) != 2:
        raise TypeError("speed_range: a pair (low, high) of speeds in knots, not "
                        + (f"a sequence of {len(value)}" if isinstance(value, tuple | list) else type(value).__name__))
    low, high = real(value[0], "speed_range[0] (low)"), real(value[1], "speed_range[1] (high)")
    if not (math.isfinite(low) and low > 0.0):
        raise ValueError(f"speed_range[0] (low) = {low!r} is not a positive finite speed")
    if not (math.isfinite(high) and high >= low):
        raise ValueError(f"speed_range[1] (high) = {high!r} is not a finite speed at or above low ({low!r})")
    return low, high


def _resolution(value: Any) -> float:
    resolution = real(value, "resolution")
    if not (math.isfinite(resolution) and resolution > 0.0):
        raise ValueError(f"resolution = {resolution!r} is not a positive finite step in knots")
    return resolution


def candidate_count(low: float, high: float, resolution: float) -> int:
    """How many of low + k * resolution (k = 0, 1, ..., each computed in that form in double)
    do not exceed high."""
    last = math.floor((high - low) / resolution)
    if last + 1 > MAX_CANDIDATES:
        raise ValueError(f"speed_range and resolution: {last + 1} candidate speeds from {low!r} to {high!r} by "
                         f"{resolution!r}, more than {MAX_CANDIDATES} (a coarser resolution or a narrower range)")
    # The quotient may round either way across a candidate that lands on high.
    while low + (last + 1) * resolution <= high:
        last += 1
    while last > 0 and low + last * resolution > high:
        last -= 1
    return last + 1


SIGN = np.int64(-2**63)


def _ordered(seconds: np.ndarray) -> np.ndarray:
    """Doubles as int64 keys in the same order (both zeros are 0)."""
    bits = seconds.view(np.int64)
    return np.where(bits >= 0, bits, -(bits & ~SIGN))


def _unordered(keys: np.ndarray) -> np.ndarray:
    return np.where(keys >= 0, keys, (-keys) | SIGN).view(np.float64)


def _latest_seconds_by(deadline: np.ndarray, epoch: np.ndarray) -> np.ndarray:
    """For each deadline, the latest seconds from the epoch whose time, as sail reports an
    arrival (datetime64[ns], rounded to the nearest), is at or before it: the core compares
    arrivals with these, so that the answer is the one a comparison of sail's arrivals gives."""
    limit = deadline.astype("datetime64[ns]").view(np.int64)
    approx = seconds_from(deadline, epoch, "arrive_by")
    # The conversion is off by far less than a nanosecond; bisect between
    # two either side of the boundary, on the doubles' order.
    low = _ordered(approx - (np.abs(approx) * 1e-15 + 2e-9))
    high = _ordered(approx + (np.abs(approx) * 1e-15 + 2e-9))
    while (high - low > 1).any():
        middle = low + (high - low) // 2
        keeps = _datetimes(_unordered(middle), epoch).view(np.int64) <= limit
        low, high = np.where(keeps, middle, low), np.where(keeps, high, middle)
    return _unordered(low)


@in_nearest_rounding
def required_speed(forecast: Forecast, vessel: _Vessel, waypoints: _RealArray, departure: _Departure,
                   arrive_by: _Departure, *, laden: _Bools = True, step: _Step = np.timedelta64(10, "m"),
                   speed_range: tuple[_Real, _Real] | Sequence[_Real] = (1.0, 30.0), resolution: _Real = 0.01,
                   workers: _Workers = None) -> RequiredSpeed:
    """The lowest candidate calm-water speed (knots) whose voyage arrives at
    or before arrive_by: the candidates are low + k * resolution up to high,
    speed_range = (low, high), knots.

    vessel: (displacement m³, length m, breadth m, draught m). arrive_by
    (...) takes what departure takes. The other arguments are sail's and
    broadcast as sail's do, with arrive_by among them; the results
    (RequiredSpeed) have the broadcast shape.
    """
    # The labels of DataArray arguments, before they become plain arrays.
    inputs = _dataset.argument_labels(vessel, waypoints, departure, ("arrive_by", arrive_by), laden)
    if _dask.lazy(forecast, vessel, waypoints, departure, arrive_by, laden):
        # The arguments that need no values are checked now, not in every task.
        _step(step)
        candidate_count(*_speed_range(speed_range), _resolution(resolution))
        _workers(workers)
        lazy = _dask.voyages(LAZY_REQUIRED_SPEED, forecast, vessel, waypoints, departure, arrive_by, laden=laden,
                             step=step, speed_range=speed_range, resolution=resolution, workers=workers)
        return _dataset.labelled(LabelledRequiredSpeed, lazy, forecast, inputs)  # type: ignore[no-any-return]
    if not isinstance(forecast, Forecast):
        raise TypeError(f"forecast: a hullvex_voyage.Forecast, not {type(forecast).__name__}")
    particulars = _vessel(vessel)
    route = _waypoints(waypoints)
    start = _moment(departure, "departure")
    deadline = _moment(arrive_by, "arrive_by")
    loading = _laden(laden)
    step_seconds = _step(step)
    low, high = _speed_range(speed_range)
    spacing = _resolution(resolution)
    count = candidate_count(low, high, spacing)
    threads = _workers(workers)
    _check_step_count(forecast, step, step_seconds)
    batch = _voyage_batch(forecast, route, start, ("arrive_by", deadline), particulars, loading)
    departure_seconds = seconds_from(start, forecast._epoch, "departure")
    deadline_seconds = _latest_seconds_by(deadline, forecast._epoch)

    def spread(array: np.ndarray) -> np.ndarray:
        return broadcast(array, batch)

    answer = (np.empty(batch, np.int8), np.empty(batch), np.empty(batch))
    _core.required_speed(forecast._core_groups(batch), broadcast(route, batch + route.shape[-2:]),
                         spread(departure_seconds), spread(deadline_seconds), *(spread(p) for p in particulars),
                         spread(loading), step_seconds, (low, spacing, count), forecast._most_current_kn(), answer,
                         threads)
    status, speed, arrival = answer
    # Plain arrays also for a forecast from xarray, as sail's are; to_dataset labels them.
    result = RequiredSpeed(speed, _datetimes(arrival, forecast._epoch), status)
    return _dataset.labelled(LabelledRequiredSpeed, result, forecast, inputs)  # type: ignore[no-any-return]


LAZY_REQUIRED_SPEED = _dask.VoyageFunction(required_speed, RequiredSpeed, {
    "speed_kts": np.dtype(np.float64), "arrival": np.dtype("datetime64[ns]"), "status": np.dtype(np.int8)},
    ("arrive_by",))
