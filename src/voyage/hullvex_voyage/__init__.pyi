import datetime
import enum
from dataclasses import dataclass
from collections.abc import Sequence
from typing import Any, Generic, Literal, NamedTuple, TypeAlias, TypeVar, overload

import numpy as np
from numpy.typing import NDArray

__version__: str
"""The version of the hullvex distribution."""
__all__ = ["Forecast", "Legs", "RequiredSpeed", "Samples", "SpeedStatus", "Status", "Voyages", "legs",
           "required_speed", "sail"]

_S = TypeVar("_S")

# Nested lists and tuples, spelled out to a fixed depth (a str is a sequence
# of strs, which a recursive alias would take for a nested sequence).
_Nested: TypeAlias = _S | Sequence[_S] | Sequence[Sequence[_S]] | Sequence[Sequence[Sequence[_S]]]

# A real number as the arguments take it: float64 and anything narrower
# (not long double, complex, bool, str or Decimal).
_Real: TypeAlias = float | np.float64 | np.float32 | np.float16 | np.integer[Any]
_RealArray: TypeAlias = _Nested[_Real] | NDArray[np.float64 | np.float32 | np.float16 | np.integer[Any]]

# A field: float32 or float64 values, used in place (other types are
# refused, not converted). Lists become a float64 array of their own.
_Field: TypeAlias = NDArray[np.float32] | NDArray[np.float64] | _Nested[float]

# Times: datetime64 of any unit; the departure may also be a datetime.datetime
# (naive UTC, or aware, taken in UTC).
_Times: TypeAlias = NDArray[np.datetime64] | Sequence[np.datetime64]
_Departure: TypeAlias = np.datetime64 | datetime.datetime | NDArray[np.datetime64] | Sequence[np.datetime64]
_Bools: TypeAlias = bool | np.bool_ | NDArray[np.bool_]

# One group of Forecast.from_groups: time, latitude, longitude and its two fields.
_Group: TypeAlias = tuple[_Times, _RealArray, _RealArray, _Field, _Field]

class Status(enum.IntEnum):
    """How a voyage ended. The first event along the voyage decides; at one
    sample, the order of this list. The status arrays are int8 of these values."""

    ARRIVED = 0
    """The ship reached the last waypoint."""
    BEFORE_FORECAST = 1
    """A sample (the departure) before the first time of a group."""
    PAST_FORECAST = 2
    """A sample after the last time of a group: the voyage outlasts the forecast."""
    LEFT_AREA = 3
    """A sample outside a group's grid."""
    NO_DATA = 4
    """A sample with no data for a field (land, most often)."""
    NO_HEADWAY = 5
    """Speed over ground not positive."""
    VESSEL_REFUSED = 6
    """The model refuses the particulars or the speed."""

class SpeedStatus(enum.IntEnum):
    """How a required-speed search ended. The status arrays are int8 of these
    values; 1 to 6 are Status's of the same names."""

    FOUND = 0
    """A candidate above the lowest is the lowest that arrives in time."""
    BEFORE_FORECAST = 1
    """Every candidate stopped so, before its clock passed arrive_by."""
    PAST_FORECAST = 2
    """Every candidate stopped so, before its clock passed arrive_by."""
    LEFT_AREA = 3
    """Every candidate stopped so, before its clock passed arrive_by."""
    NO_DATA = 4
    """Every candidate stopped so, before its clock passed arrive_by."""
    NO_HEADWAY = 5
    """Every candidate stopped so, before its clock passed arrive_by."""
    VESSEL_REFUSED = 6
    """Every candidate stopped so, before its clock passed arrive_by."""
    NONE_IN_RANGE = 7
    """No candidate arrives in time: speed NaN, arrival NaT."""
    LOW_END = 8
    """The lowest candidate arrives in time: the speed is low, and the answer may lie below it."""

class Forecast:
    """A forecast for voyages: wind, waves and optionally current, each group
    on its own times and latitude-longitude grid, fields shaped
    (..., time, latitude, longitude), the leading (member) dimensions
    broadcasting with the voyages.

    Coordinates are checked and copied (read-only); fields, float32 or
    float64 with any strides, are kept by reference and never copied or
    modified: arrays changed afterwards give results for what they then hold.
    A Forecast pickles with its arrays."""

    def __init__(
        self, time: _Times, latitude: _RealArray, longitude: _RealArray, *, wind_u: _Field, wind_v: _Field,
        wave_height: _Field, wave_direction: _Field, current_u: _Field | None = None,
        current_v: _Field | None = None,
    ) -> None:
        """One grid for every field.

        time: datetime64 (any unit, UTC), strictly increasing, at least two.
        latitude, longitude: degrees, 1-d, at least two, evenly spaced within
        1e-6 of a step, ascending or descending; longitudes unwrapped across
        the antimeridian, wrapping when they cover 360 degrees.
        wind_u, wind_v: m/s, eastward and northward (towards). wave_height: m.
        wave_direction: degrees clockwise from north that the waves come from.
        current_u, current_v: m/s (towards), both or neither."""

    @classmethod
    def from_groups(cls, wind: _Group, waves: _Group, current: _Group | None = None) -> Forecast:
        """Each group on its own grid and times: wind (time, latitude,
        longitude, u, v), waves (time, latitude, longitude, height,
        direction), current (time, latitude, longitude, u, v)."""

    @classmethod
    def from_xarray(
        cls, dataset: object = None, /, *, wind: object = None, waves: object = None, current: object = None,
        **names: str,
    ) -> Forecast:
        """From an xarray Dataset, or one per group (wind=, waves=, current=):
        variables found by their usual names, or by the names given."""

    # An ndarray, or an xarray DataArray where the forecast came from
    # xarray: which one is known only at run time.
    def speed_change(self, vessel: tuple[_RealArray, _RealArray, _RealArray, _RealArray], speed_kts: _RealArray,
                     course: _RealArray, *, laden: _Bools = True) -> Any:
        """The speed change in knots at every grid point and time for a ship
        steering `course` (degrees), NaN where a field it needs is NaN."""

    @property
    def members(self) -> tuple[int, ...]:
        """The shape of the fields' leading (member) dimensions, broadcast together."""

    @property
    def epoch(self) -> np.datetime64:
        """The first wind time, from which the method counts seconds."""

    @property
    def has_current(self) -> bool:
        """Whether the forecast has a current group."""

@dataclass(frozen=True, slots=True)
class Samples:
    """Each voyage's samples, one row per step (the sample the step starts
    with), shaped (..., m) and padded to the longest voyage: NaT, NaN, and
    -1 for wind_scale. A voyage that stops keeps the sample that stopped it
    as its last row. count (...) is each voyage's number of rows."""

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

# What samples= gives: Samples, or None without samples.
_SamplesT = TypeVar("_SamplesT", Samples, None, Samples | None)

class Voyages(NamedTuple, Generic[_SamplesT]):
    """The results of sail, arrays of the broadcast shape. arrival is
    datetime64[ns] and hours float64, NaT and NaN unless the status is
    ARRIVED; distance_nm counts also where a voyage stopped.
    waypoint_arrival (..., n), datetime64[ns]: the time at each waypoint
    row, the departure at the first, NaT where the voyage stopped before it
    and past the route's end; the last one reached is arrival."""

    arrival: NDArray[np.datetime64]
    hours: NDArray[np.float64]
    distance_nm: NDArray[np.float64]
    mean_change: NDArray[np.float64]
    max_wave_height: NDArray[np.float64]
    max_wind_scale: NDArray[np.int8]
    status: NDArray[np.int8]
    waypoint_arrival: NDArray[np.datetime64]
    samples: _SamplesT

_Vessel: TypeAlias = tuple[_RealArray, _RealArray, _RealArray, _RealArray]
_Step: TypeAlias = np.timedelta64 | datetime.timedelta
_Workers: TypeAlias = int | np.integer[Any] | None

@overload
def sail(
    forecast: Forecast, vessel: _Vessel, waypoints: _RealArray, departure: _Departure, speed_kts: _RealArray,
    *, laden: _Bools = True, step: _Step = ..., samples: Literal[False] = False, workers: _Workers = None,
) -> Voyages[None]:
    """Sail voyages through the forecast.

    vessel: (displacement m³, length m, breadth m, draught m), each a scalar
    or an array (...). waypoints (..., n, 2): latitude and longitude in
    degrees, a route ending at its first row NaN in both. departure (...):
    datetime64. speed_kts (...): calm-water speed in knots. laden: bool or
    bools (...). step: the time step. samples: add each sample's values.
    workers: threads (None: one per core). Everything broadcasts with the
    forecast's members by numpy's rules."""

@overload
def sail(
    forecast: Forecast, vessel: _Vessel, waypoints: _RealArray, departure: _Departure, speed_kts: _RealArray,
    *, laden: _Bools = True, step: _Step = ..., samples: Literal[True], workers: _Workers = None,
) -> Voyages[Samples]: ...
@overload
def sail(
    forecast: Forecast, vessel: _Vessel, waypoints: _RealArray, departure: _Departure, speed_kts: _RealArray,
    *, laden: _Bools = True, step: _Step = ..., samples: bool | np.bool_, workers: _Workers = None,
) -> Voyages[Samples | None]: ...

class Legs(NamedTuple):
    """The legs of routes, arrays (..., n - 1): each leg's great-circle
    length in nautical miles and its initial course in degrees clockwise
    from north (0 to 360, as a sample's course). Equal waypoints: 0 nm and course NaN;
    both NaN past the route's end."""

    distance_nm: NDArray[np.float64]
    course: NDArray[np.float64]

def legs(waypoints: _RealArray) -> Legs:
    """The legs of waypoints (..., n, 2) as sail sails them, without
    sailing: their running sum in order (np.cumsum) up to the route's end is
    distance_nm of an arrival, bit for bit. Routes are checked as sail's."""

class RequiredSpeed(NamedTuple):
    """The results of required_speed, arrays of the broadcast shape: the
    lowest candidate speed that arrives by arrive_by (NaN where none does),
    the arrival at that speed (datetime64[ns], NaT with it) and how the
    search ended (int8 of SpeedStatus)."""

    speed_kts: NDArray[np.float64]
    arrival: NDArray[np.datetime64]
    status: NDArray[np.int8]

def required_speed(
    forecast: Forecast, vessel: _Vessel, waypoints: _RealArray, departure: _Departure, arrive_by: _Departure,
    *, laden: _Bools = True, step: _Step = ..., speed_range: tuple[_Real, _Real] | Sequence[_Real] = (1.0, 30.0),
    resolution: _Real = 0.01, workers: _Workers = None,
) -> RequiredSpeed:
    """The lowest candidate calm-water speed (knots) whose voyage arrives at
    or before arrive_by: the candidates are low + k * resolution up to high,
    speed_range = (low, high). The other arguments broadcast as sail's, with
    arrive_by (...) among them."""
