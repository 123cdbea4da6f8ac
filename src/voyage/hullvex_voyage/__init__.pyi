import datetime
import enum
from dataclasses import dataclass
from collections.abc import Callable, Sequence
from typing import Any, Generic, Literal, NamedTuple, Protocol, TypeAlias, TypeVar, overload, type_check_only

import dask.array
import numpy as np
import xarray
from numpy.typing import NDArray

__version__: str
"""The version of the hullvex distribution."""
__all__ = ["Forecast", "Isochrones", "Legs", "RequiredSpeed", "RouteStatus", "Routes", "Samples", "SpeedStatus",
           "Status", "Voyages", "legs", "required_speed", "route", "sail"]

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

# A forecast's times: datetime64 of any unit.
_Times: TypeAlias = NDArray[np.datetime64] | Sequence[np.datetime64]

# A pandas DatetimeIndex, recognised by what it has (so that this stub needs
# no pandas): numpy reads it as datetime64[ns].
@type_check_only
class _DatetimeIndexLike(Protocol):
    def __array__(self) -> np.ndarray[Any, Any]: ...
    @property
    def tz(self) -> datetime.tzinfo | None: ...

# One moment of departure or arrival: a datetime64 of any unit, a
# datetime.datetime (naive is UTC; an aware one is taken in UTC) or an ISO
# 8601 string. The times of a departure or arrive_by argument: those, in
# nested lists or tuples, arrays of datetime64, of strings or of
# datetime.datetime objects, or a pandas DatetimeIndex.
_Moment: TypeAlias = np.datetime64 | datetime.datetime | str
_Departure: TypeAlias = _Nested[_Moment] | NDArray[np.datetime64] | NDArray[np.str_] | NDArray[np.object_] | _DatetimeIndexLike
_Bools: TypeAlias = bool | np.bool_ | NDArray[np.bool_]

# A vessel's particulars: displacement (m³), length, breadth, draught (m).
_Vessel: TypeAlias = tuple[_RealArray, _RealArray, _RealArray, _RealArray]

# An xarray Dataset, for Forecast.from_xarray.
_Dataset: TypeAlias = xarray.Dataset

# What Forecast.speed_change gives: an ndarray from numpy fields, a Dask
# array from Dask fields, a DataArray from a forecast made by from_xarray.
_SpeedChangeResult: TypeAlias = NDArray[np.float64] | dask.array.Array | xarray.DataArray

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
    """How a required-speed search ended. The values 1 to 6 are sail's statuses (Status) of the
    same names: that status stopped every candidate before its clock passed arrive_by.
    FORECAST_ENDS: the lowest candidate that arrives in time was found, but a lower one stopped
    PAST_FORECAST before arrive_by, so the forecast's end, not arrive_by, set the answer."""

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
    FORECAST_ENDS = 9
    """A lower candidate stopped PAST_FORECAST before arrive_by: the speed is the lowest that
    arrives in time, an upper bound of what arrive_by needs, set by the forecast's end."""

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

        time: datetime64 (any unit, UTC), strictly increasing, at least two;
        the first within 2**62 ns of 1970 (1823-11-12 to 2116-02-20).
        latitude, longitude: degrees, 1-d, at least two, evenly spaced within
        1e-6 of a step, ascending or descending; longitudes unwrapped across
        the antimeridian, wrapping when they cover 360 degrees.
        wind_u, wind_v: m/s, eastward and northward (towards). wave_height: m.
        wave_direction: degrees clockwise from north that the waves come from.
        current_u, current_v: m/s (towards), both or neither.
        Fields: float32 or float64, shaped (..., time, latitude, longitude)."""

    @classmethod
    def from_groups(cls, wind: _Group, waves: _Group, current: _Group | None = None) -> Forecast:
        """Each group on its own grid and times: wind (time, latitude,
        longitude, u, v), waves (time, latitude, longitude, height,
        direction), current (time, latitude, longitude, u, v), each part
        as Forecast() takes it, in its units."""

    @classmethod
    def from_xarray(
        cls, dataset: _Dataset | None = None, /, *, wind: _Dataset | None = None, waves: _Dataset | None = None,
        current: _Dataset | None = None, **names: str,
    ) -> Forecast:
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
        Forecast.from_xarray(dataset, wind_u="U", wind_v="V")."""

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
        the wind's variables."""

    @property
    def members(self) -> tuple[int, ...]:
        """The shape of the fields' leading (member) dimensions, broadcast together."""

    @property
    def epoch(self) -> np.datetime64:
        """The first wind time: every time of a call is counted in seconds from it."""

    @property
    def has_current(self) -> bool:
        """Whether the forecast has a current group."""

@dataclass(frozen=True, slots=True)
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

# What samples= gives: Samples, or None without samples.
_SamplesT = TypeVar("_SamplesT", Samples, None, Samples | None)

class Voyages(NamedTuple, Generic[_SamplesT]):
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
    samples: _SamplesT

    # self spelled out: mypy otherwise checks the method once for each
    # constraint of _SamplesT and refuses each one's erased self.
    def to_dataset(self: Voyages[Any], dims: Sequence[str | None] | None = None) -> _Dataset:
        """Every field, and the samples, as variables of one xarray Dataset
        (of Dask arrays for a lazy result). The batch's dimensions are named
        after the call's labelled inputs (a forecast's member dimensions, a
        DataArray argument's dimensions, aligned from the right), else by
        dims (one name or None for each), else voyage, voyage_1, ...; their
        coordinates come along. The samples run along sample, their count
        is sample_count; status has CF's flag_values and flag_meanings;
        every variable a long_name, and units but the times. Needs xarray
        (the forecast extra)."""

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
    datetime64 of any unit, datetime.datetime (naive is UTC) or ISO 8601
    string, or an array of them. speed_kts (...): calm-water speed in
    knots. laden: bool or bools (...). step: the time step, a
    numpy.timedelta64 or datetime.timedelta (10 minutes). samples: add each
    sample's values (Voyages.samples). workers: threads (None: one per
    core). Everything broadcasts with the forecast's members by numpy's
    rules; the results (Voyages) have the broadcast shape. Dask arrays in
    give Dask arrays out. The manual's Voyages pages give the method."""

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

def required_speed(
    forecast: Forecast, vessel: _Vessel, waypoints: _RealArray, departure: _Departure, arrive_by: _Departure,
    *, laden: _Bools = True, step: _Step = ..., speed_range: tuple[_Real, _Real] | Sequence[_Real] = (1.0, 30.0),
    resolution: _Real = 0.01, workers: _Workers = None,
) -> RequiredSpeed:
    """The lowest candidate calm-water speed (knots) whose voyage arrives at
    or before arrive_by: the candidates are low + k * resolution up to high,
    speed_range = (low, high), knots.

    vessel: (displacement m³, length m, breadth m, draught m). arrive_by
    (...) takes what departure takes. The other arguments are sail's and
    broadcast as sail's do, with arrive_by among them; the results
    (RequiredSpeed) have the broadcast shape."""

class RouteStatus(enum.IntEnum):
    """How a route search ended. The values 1 to 6 are sail's statuses (Status)
    of the same names at the start's own sample, before any leg. Where several
    apply, the manual's routes page says which is given."""

    FOUND = 0
    """A route reaches the end: the least-time one the search found."""
    BEFORE_FORECAST = 1
    """sail's status at the start's own sample: the departure is before a group's first time."""
    PAST_FORECAST = 2
    """sail's status at the start's own sample: the departure is after a group's last time."""
    LEFT_AREA = 3
    """sail's status at the start's own sample: the start is outside a group's grid."""
    NO_DATA = 4
    """sail's status at the start's own sample: no data for a field there (land, most often)."""
    NO_HEADWAY = 5
    """sail's status at the start's own sample, or no heading of the search makes headway there."""
    VESSEL_REFUSED = 6
    """sail's status at the start's own sample: the model refuses the particulars or the speed."""
    END_OUTSIDE = 7
    """The end is outside a group's grid."""
    OUTLASTS_FORECAST = 8
    """Every front outlasts the forecast before it reaches the end."""
    LAND_CLOSED = 9
    """Land (the forecast's, or the mask's) closes every way to the end."""
    LIMITS_CLOSED = 10
    """max_wave_height or max_wind_scale closes every way to the end."""

class Isochrones(NamedTuple):
    """Every state the search kept, layer by layer: time (..., L),
    datetime64[ns], each layer's time; position (..., L, K, 2), latitude
    and longitude in degrees, each front ordered by bearing from the start.
    Padded with NaT and NaN."""

    time: NDArray[np.datetime64]
    position: NDArray[np.float64]

# What isochrones= gives: Isochrones, or None without isochrones.
_IsochronesT = TypeVar("_IsochronesT", Isochrones, None, Isochrones | None)

class Routes(NamedTuple, Generic[_IsochronesT]):
    """The results of route, arrays of the broadcast shape.

    waypoints (..., n, 2): latitude and longitude in degrees, the start,
    every node of the route and the end, padded with NaN rows to the longest
    route (the start and the end where the status is not FOUND). voyage:
    the Voyages that sail gives on those waypoints, bit for bit. status:
    int8 of RouteStatus. nodes, edges: the search's states and legs, int64.
    isochrones: Isochrones with isochrones=True, else None."""

    waypoints: NDArray[np.float64]
    voyage: Voyages[None]
    status: NDArray[np.int8]
    nodes: NDArray[np.int64]
    edges: NDArray[np.int64]
    isochrones: _IsochronesT

    def to_dataset(self: Routes[Any], dims: Sequence[str | None] | None = None) -> _Dataset:
        """Every field as variables of one xarray Dataset, the batch's
        dimensions named as Voyages.to_dataset names them: the waypoints as
        waypoint_latitude and waypoint_longitude along waypoint, the
        voyage's fields prefixed voyage_, the isochrones as isochrone_time
        along front and isochrone_latitude and isochrone_longitude along
        front and point; status with CF's flag_values and flag_meanings of
        RouteStatus. Needs xarray (the forecast extra)."""

# The land route keeps clear of: "forecast" (where the forecast has no
# data), a DataArray of bools (True is land) with latitude and longitude
# coordinates, a tuple (latitude, longitude, mask), or None.
_Land: TypeAlias = Literal["forecast"] | xarray.DataArray | tuple[_RealArray, _RealArray, NDArray[np.bool_]] | None
# progress(done, total), called on the calling thread as a search goes.
_Progress: TypeAlias = Callable[[int, int], object] | None

@overload
def route(
    forecast: Forecast, vessel: _Vessel, start: _RealArray, end: _RealArray, departure: _Departure,
    speed_kts: _RealArray, *, laden: _Bools = True, step: _Step = ..., resolution: int | np.integer[Any] = 1,
    land: _Land = "forecast", max_wave_height: _Real | None = None, max_wind_scale: int | np.integer[Any] | None = None,
    isochrones: Literal[False] = False, progress: _Progress = None, workers: _Workers = None,
) -> Routes[None]:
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
    the broadcast shape. The manual's routes page gives the method."""

@overload
def route(
    forecast: Forecast, vessel: _Vessel, start: _RealArray, end: _RealArray, departure: _Departure,
    speed_kts: _RealArray, *, laden: _Bools = True, step: _Step = ..., resolution: int | np.integer[Any] = 1,
    land: _Land = "forecast", max_wave_height: _Real | None = None, max_wind_scale: int | np.integer[Any] | None = None,
    isochrones: Literal[True], progress: _Progress = None, workers: _Workers = None,
) -> Routes[Isochrones]: ...
@overload
def route(
    forecast: Forecast, vessel: _Vessel, start: _RealArray, end: _RealArray, departure: _Departure,
    speed_kts: _RealArray, *, laden: _Bools = True, step: _Step = ..., resolution: int | np.integer[Any] = 1,
    land: _Land = "forecast", max_wave_height: _Real | None = None, max_wind_scale: int | np.integer[Any] | None = None,
    isochrones: bool | np.bool_, progress: _Progress = None, workers: _Workers = None,
) -> Routes[Isochrones | None]: ...
