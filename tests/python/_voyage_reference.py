"""A voyage through a forecast, in plain Python, from the method in docs/voyages.md.

Every formula is the page's, in its order, on Python floats (doubles, rounded
to nearest) and the math module, whose functions are the C library's: the
compiled core gives these bits. The speed change is NavCalc's own. One voyage
at a time; fields are nested lists or numpy arrays indexed [time, latitude,
longitude].
"""

from __future__ import annotations

import enum
import math
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Sequence

import hullvex

RAD = math.pi / 180.0
DEG = 180.0 / math.pi
EARTH_RADIUS_NM = 6371008.8 / 1852.0
SPACING_TOLERANCE = 1e-6  # of a step
MAX_TIMED_STEPS = 10_000_000  # beside one per waypoint
BEAUFORT_LOWER_BOUNDS = (0.3, 1.6, 3.4, 5.5, 8.0, 10.8, 13.9, 17.2, 20.8, 24.5, 28.5, 32.7)


class Status(enum.IntEnum):
    ARRIVED = 0
    BEFORE_FORECAST = 1
    PAST_FORECAST = 2
    LEFT_AREA = 3
    NO_DATA = 4
    NO_HEADWAY = 5
    VESSEL_REFUSED = 6


# A voyage with a deadline whose clock passed it (never a result of sail itself).
LATE = "late"


class SpeedStatus(enum.IntEnum):
    FOUND = 0
    NONE_IN_RANGE = 7
    LOW_END = 8


def sin(x: float) -> float:
    """The C library's sin, which gives NaN where math raises (the infinities)."""
    return math.sin(x) if math.isfinite(x) else math.nan


def cos(x: float) -> float:
    return math.cos(x) if math.isfinite(x) else math.nan


# ------------------------------------------------------------ conversions

def wind_speed(u: float, v: float) -> float:
    return math.sqrt(u * u + v * v)


def beaufort_number(speed: float) -> int:
    if math.isnan(speed) or speed < 0.0:
        return -1
    return sum(1 for bound in BEAUFORT_LOWER_BOUNDS if speed >= bound)


def wind_beta(u: float, v: float, c_e: float, c_n: float) -> float:
    return math.atan2(abs(v * c_e - u * c_n), (-u) * c_e + (-v) * c_n) * DEG


def wave_beta(s: float, c: float, c_e: float, c_n: float) -> float:
    return math.atan2(abs(s * c_n - c * c_e), s * c_e + c * c_n) * DEG


# ------------------------------------------------------------ grids

@dataclass(frozen=True)
class Axis:
    first: float
    step: float
    count: int
    wraps: bool = False

    @classmethod
    def from_coordinates(cls, values: Sequence[float], longitude: bool = False) -> Axis:
        """The axis of evenly spaced coordinates (a longitude axis unwrapped first)."""
        values = [float(v) for v in values]
        if longitude:
            unwrapped = [values[0]]
            for value in values[1:]:
                previous = unwrapped[-1]
                ascending = values[-1] > values[0] if len(values) > 1 else True
                while ascending and value < previous:
                    value += 360.0
                while not ascending and value > previous:
                    value -= 360.0
                unwrapped.append(value)
            values = unwrapped
        n = len(values)
        step = (values[-1] - values[0]) / (n - 1)
        for i, value in enumerate(values):
            if not abs(value - (values[0] + i * step)) <= SPACING_TOLERANCE * abs(step):
                raise ValueError(f"coordinate {i} is not evenly spaced")
        wraps = longitude and abs(n * abs(step) - 360.0) <= SPACING_TOLERANCE * abs(step)
        return cls(values[0], step, n, wraps)


def latitude_cell(axis: Axis, lat: float) -> tuple[int, int, float] | None:
    x = (lat - axis.first) / axis.step
    if not (0.0 <= x <= axis.count - 1):
        return None
    i = min(math.floor(x), axis.count - 2)
    return i, i + 1, x - i


def longitude_cell(axis: Axis, lon: float) -> tuple[int, int, float] | None:
    sign = 1.0 if axis.step > 0 else -1.0
    r = math.fmod(sign * (lon - axis.first), 360.0) if math.isfinite(lon) else math.nan
    if r < 0.0:
        r = r + 360.0
    x = r / abs(axis.step)
    if axis.wraps:
        if not (0.0 <= x <= axis.count + 1.0):
            return None
        i = min(math.floor(x), axis.count - 1)
        return i, (i + 1) % axis.count, min(x - i, 1.0)
    if not (0.0 <= x <= axis.count - 1):
        return None
    i = min(math.floor(x), axis.count - 2)
    return i, i + 1, x - i


def time_bracket(times: Sequence[float], t: float) -> tuple[int, float]:
    k = 0
    while k + 2 < len(times) and times[k + 1] <= t:
        k += 1
    return k, (t - times[k]) / (times[k + 1] - times[k])


@dataclass
class Group:
    """One product's times (seconds from the call's epoch), grid and fields."""
    times: Sequence[float]
    latitude: Axis
    longitude: Axis
    fields: tuple[Any, ...]  # (u, v) or (height, direction)


@dataclass
class Forecast:
    wind: Group
    waves: Group
    current: Group | None = None

    def groups(self) -> list[Group]:
        return [self.wind, self.waves] + ([self.current] if self.current is not None else [])


def corners(group: Group, t: float, lat: float, lon: float):
    """The eight (weight, (k, i, j)) of the sample, zero weights left out."""
    k, tau = time_bracket(group.times, t)
    i0, i1, fy = latitude_cell(group.latitude, lat)
    j0, j1, fx = longitude_cell(group.longitude, lon)
    result = []
    for kk, wt in ((k, 1.0 - tau), (k + 1, tau)):
        for ii, wy in ((i0, 1.0 - fy), (i1, fy)):
            for jj, wx in ((j0, 1.0 - fx), (j1, fx)):
                w = (wt * wy) * wx
                if w != 0.0:
                    result.append((w, (kk, ii, jj)))
    return result


def value_at(array, index) -> float:
    k, i, j = index
    return float(array[k][i][j])


def interpolate(weights, arrays) -> list[float] | None:
    """Each component's V / W over the corners where no component is NaN; None: no data."""
    total = 0.0
    sums = [0.0] * len(arrays)
    for w, index in weights:
        values = [value_at(a, index) for a in arrays]
        if any(math.isnan(v) for v in values):
            continue
        total += w
        sums = [s + w * v for s, v in zip(sums, values)]
    if total == 0.0:
        return None
    result = [s / total for s in sums]
    return None if any(math.isnan(r) for r in result) else result


def direction_vector(weights, array) -> tuple[float, float] | None:
    s_sum = c_sum = 0.0
    valid = False
    for w, index in weights:
        theta = value_at(array, index)
        if math.isnan(theta):
            continue
        valid = True
        s_sum += w * sin(theta * RAD)
        c_sum += w * cos(theta * RAD)
    if not valid or math.isnan(s_sum) or math.isnan(c_sum):
        return None
    return s_sum, c_sum


# ------------------------------------------------------------ legs

Vector = tuple[float, float, float]


def unit_vector(lat: float, lon: float) -> Vector:
    s_phi, c_phi = sin(lat * RAD), cos(lat * RAD)
    s_lam, c_lam = sin(lon * RAD), cos(lon * RAD)
    return (c_phi * c_lam, c_phi * s_lam, s_phi)


def cross(a: Vector, b: Vector) -> Vector:
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


@dataclass
class Leg:
    start: Vector
    towards: Vector  # B'
    length: float  # nm

    @classmethod
    def between(cls, a: Vector, b: Vector) -> Leg:
        n_vec = cross(a, b)
        n = math.sqrt(n_vec[0] * n_vec[0] + n_vec[1] * n_vec[1] + n_vec[2] * n_vec[2])
        sigma = math.atan2(n, a[0] * b[0] + a[1] * b[1] + a[2] * b[2])
        towards = tuple(c / n for c in cross(n_vec, a)) if n > 0.0 else (math.nan,) * 3
        return cls(a, towards, sigma * EARTH_RADIUS_NM)

    def at(self, s: float):
        """(lat, lon, c_e, c_n) at distance s along the leg."""
        sigma = s / EARTH_RADIUS_NM
        s_sig, c_sig = math.sin(sigma), math.cos(sigma)
        a, b = self.start, self.towards
        p = tuple(c_sig * a[i] + s_sig * b[i] for i in range(3))
        t = tuple(c_sig * b[i] - s_sig * a[i] for i in range(3))
        lat = math.atan2(p[2], math.sqrt(p[0] * p[0] + p[1] * p[1])) * DEG
        lon = math.atan2(p[1], p[0]) * DEG
        e = p[0] * t[1] - p[1] * t[0]
        m = t[2]
        q = math.sqrt(e * e + m * m)
        c_e, c_n = (e / q, m / q) if q > 0.0 else (0.0, 1.0)
        return lat, lon, c_e, c_n


def route_points(waypoints: Sequence[Sequence[float]]) -> list[Vector]:
    """The waypoints' vectors up to the route's end."""
    points = []
    for lat, lon in waypoints:
        lat, lon = float(lat), float(lon)
        if math.isnan(lat) and math.isnan(lon):
            break
        points.append(unit_vector(lat, lon))
    return points


def route_legs(waypoints: Sequence[Sequence[float]]) -> list[tuple[Leg, int]]:
    """The legs that are sailed (equal waypoints skipped), each with the row of its end."""
    points = route_points(waypoints)
    legs = []
    for end, (a, b) in enumerate(zip(points, points[1:]), start=1):
        leg = Leg.between(a, b)
        if leg.length != 0.0:
            legs.append((leg, end))
    return legs


def course_degrees(c_e: float, c_n: float) -> float:
    course = math.atan2(c_e, c_n) * DEG
    return course + 360.0 if course < 0.0 else course


def legs(waypoints: Sequence[Sequence[float]]) -> list[tuple[float, float]]:
    """Every leg between consecutive rows, len(waypoints) - 1 of them: (length nm, course at
    its start) as a sample there has it; the course NaN for equal waypoints, both NaN past the
    route's end."""
    points = route_points(waypoints)
    result = []
    for a, b in zip(points, points[1:]):
        leg = Leg.between(a, b)
        course = course_degrees(*leg.at(0.0)[2:]) if leg.length != 0.0 else math.nan
        result.append((leg.length, course))
    return result + [(math.nan, math.nan)] * (len(waypoints) - 1 - len(result))


def waypoint_times(waypoints: Sequence[Sequence[float]], departure: float, leg_ends: dict[int, float]) -> list[float]:
    """The time at each waypoint: the departure at the first, the end of the leg to it at each
    other (leg_ends: the row a leg ended at, and when), at a waypoint equal to the one before
    it that one's time; NaN where not reached and past the route's end."""
    points = route_points(waypoints)
    times = [math.nan] * len(waypoints)
    if points:
        times[0] = departure
    for row in range(1, len(points)):
        if row in leg_ends:
            times[row] = leg_ends[row]
        elif Leg.between(points[row - 1], points[row]).length == 0.0:
            times[row] = times[row - 1]
    return times


# ------------------------------------------------------------ stepping

@dataclass
class Sample:
    time: float
    latitude: float
    longitude: float
    course: float
    wind_speed: float = math.nan
    wind_scale: int = -1
    wind_beta: float = math.nan
    wave_height: float = math.nan
    wave_beta: float = math.nan
    speed_change: float = math.nan
    speed_over_ground: float = math.nan


@dataclass
class Result:
    status: Status
    arrival: float  # seconds from the epoch; NaN unless ARRIVED
    hours: float
    distance_nm: float
    mean_change: float
    max_wave_height: float
    max_wind_scale: int
    waypoint_arrival: list[float] = field(default_factory=list)  # seconds from the epoch, NaN where not reached
    samples: list[Sample] = field(default_factory=list)


def vessel_model(vessel, speed_kts: float, laden: bool):
    try:
        ship = hullvex.NavCalc(*vessel)
    except BaseException:  # the model's stop
        return None
    ship.setup(speed_kts, laden)
    return ship


def take_sample(forecast: Forecast, ship, speed_kts: float, t: float, position) -> tuple[Status | None, Sample]:
    lat, lon, c_e, c_n = position
    sample = Sample(t, lat, lon, course_degrees(c_e, c_n))
    groups = forecast.groups()
    if any(t < g.times[0] for g in groups):
        return Status.BEFORE_FORECAST, sample
    if any(t > g.times[-1] for g in groups):
        return Status.PAST_FORECAST, sample
    if any(latitude_cell(g.latitude, lat) is None or longitude_cell(g.longitude, lon) is None for g in groups):
        return Status.LEFT_AREA, sample
    wind = interpolate(corners(forecast.wind, t, lat, lon), forecast.wind.fields)
    wave_weights = corners(forecast.waves, t, lat, lon)
    height = interpolate(wave_weights, forecast.waves.fields[:1])
    direction = direction_vector(wave_weights, forecast.waves.fields[1])
    current = None
    if forecast.current is not None:
        current = interpolate(corners(forecast.current, t, lat, lon), forecast.current.fields)
    if wind is not None:
        sample.wind_speed = wind_speed(*wind)
        sample.wind_scale = beaufort_number(sample.wind_speed)
        sample.wind_beta = wind_beta(wind[0], wind[1], c_e, c_n)
    if height is not None:
        sample.wave_height = height[0]
    if direction is not None:
        sample.wave_beta = wave_beta(direction[0], direction[1], c_e, c_n)
    if wind is None or height is None or direction is None or (forecast.current is not None and current is None):
        return Status.NO_DATA, sample
    if ship is None:
        return Status.VESSEL_REFUSED, sample
    sample.speed_change = ship.compute(sample.wind_beta, sample.wind_scale, sample.wave_height, sample.wave_beta)
    sog = speed_kts + sample.speed_change
    if current is not None:
        sog = sog + ((current[0] * c_e + current[1] * c_n) * 3600.0) / 1852.0
    sample.speed_over_ground = sog
    if not sog > 0.0:
        return Status.NO_HEADWAY, sample
    return None, sample


def sail(forecast: Forecast, vessel, waypoints, departure: float, speed_kts: float, *, laden: bool = True,
         step: float = 600.0, deadline: float | None = None) -> Result:
    """One voyage: departure and step in seconds (from the forecast's epoch). With a deadline
    (nanoseconds from the epoch), the voyage stops as LATE at its first sample whose time,
    rounded to the nanosecond as arrivals are reported, is past it."""
    legs = route_legs(waypoints)
    leg_ends: dict[int, float] = {}
    ship = vessel_model(vessel, speed_kts, laden)
    step_hours = step / 3600.0
    t, leg, s, done = departure, 0, 0.0, 0.0
    change_time = hours_sailed = 0.0
    max_wave, max_scale = math.nan, -1
    samples = []
    timed_steps = 0
    while True:
        if leg == len(legs):
            status = Status.ARRIVED
            break
        if timed_steps > MAX_TIMED_STEPS:
            status = Status.PAST_FORECAST
            break
        if deadline is not None and nanoseconds(t) > deadline:
            status = LATE
            break
        status, sample = take_sample(forecast, ship, speed_kts, t, legs[leg][0].at(s))
        samples.append(sample)
        if status is not None:
            break
        sog = sample.speed_over_ground
        advance = sog * step_hours
        remaining = legs[leg][0].length - s
        if advance >= remaining:
            dt = remaining / sog
            t = t + dt * 3600.0
            done = done + legs[leg][0].length
            leg_ends[legs[leg][1]] = t
            leg, s = leg + 1, 0.0
        else:
            dt = step_hours
            t = t + step
            s = s + advance
            timed_steps += 1
        change_time = change_time + sample.speed_change * dt
        hours_sailed = hours_sailed + dt
        max_wave = sample.wave_height if not max_wave >= sample.wave_height else max_wave
        max_scale = max(max_scale, sample.wind_scale)
    arrived = status is Status.ARRIVED
    return Result(
        status=status,
        arrival=t if arrived else math.nan,
        hours=(t - departure) / 3600.0 if arrived else math.nan,
        distance_nm=done + s,
        mean_change=change_time / hours_sailed if hours_sailed != 0.0 else math.nan,
        max_wave_height=max_wave,
        max_wind_scale=max_scale,
        waypoint_arrival=waypoint_times(waypoints, departure, leg_ends),
        samples=samples,
    )


def candidates(low: float, high: float, resolution: float) -> list[float]:
    speeds = []
    while low + len(speeds) * resolution <= high:
        speeds.append(low + len(speeds) * resolution)
    return speeds


def nanoseconds(seconds: float) -> int:
    """A time in seconds from the epoch as arrivals are reported: nanoseconds, rounded to the nearest."""
    return round(Fraction(seconds) * 10**9)


def required_speed(forecast: Forecast, vessel, waypoints, departure: float, arrive_by: int, *,
                   laden: bool = True, step: float = 600.0, speed_range=(1.0, 30.0), resolution: float = 0.01):
    """The scan itself: every candidate sailed until it arrives, stops or its clock passes
    arrive_by (nanoseconds from the epoch). (speed, arrival in seconds, status): the lowest
    candidate that arrives by arrive_by; else the status that stopped every candidate, or
    NONE_IN_RANGE."""
    ends = []
    for k, speed in enumerate(candidates(*speed_range, resolution)):
        result = sail(forecast, vessel, waypoints, departure, speed, laden=laden, step=step, deadline=arrive_by)
        if result.status is Status.ARRIVED and nanoseconds(result.arrival) <= arrive_by:
            return speed, result.arrival, SpeedStatus.LOW_END if k == 0 else SpeedStatus.FOUND
        ends.append(LATE if result.status in (Status.ARRIVED, LATE) else result.status)
    if ends[0] is not LATE and all(end == ends[0] for end in ends):
        return math.nan, math.nan, ends[0]
    return math.nan, math.nan, SpeedStatus.NONE_IN_RANGE
