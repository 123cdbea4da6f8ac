"""Voyages through a forecast the way a numpy-based routing package writes them.

The contender of `bench/run voyage` that stands for what users write today:
one time step at a time, vectorised across the voyages that are still
sailing, with

  - the textbook great-circle formulas from the ship's current position at
    every step: the initial bearing to the next waypoint (atan2), the
    remaining distance by the haversine (asin), the destination after the
    step's advance (asin and atan2);
  - bilinear interpolation in latitude and longitude and linear in time by
    numpy fancy indexing of the cell's eight corners (flat indices
    into the fields' C-ordered views), the time bracket by
    searchsorted; the wave direction through the unit vectors of the
    corners, whose sines and cosines are taken at every step;
  - the conversions and the model as ufuncs: hullvex_grid.wind_speed,
    beaufort_number, wind_from_direction, relative_direction and
    speed_change.

The stepping rule is the method's (docs/voyages.md): a sample at the start of
every step, the ship moves at its speed over ground for the step or to the
waypoint if it reaches it first. So on a forecast without NaN its passages
agree with the plain-Python reference to rounding (the benchmark checks
1e-9 hours and nm on a uniform forecast); it knows nothing of NaN corners,
wrapping grids, currents or particulars the model refuses, and reports only
whether a voyage arrived.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

import hullvex_grid

EARTH_RADIUS_NM = 6371008.8 / 1852.0


@dataclass(frozen=True)
class Group:
    """One product: times (seconds from the epoch), a regular grid that does
    not wrap, two fields [time, latitude, longitude]."""

    times: np.ndarray
    lat_first: float
    lat_step: float
    lat_count: int
    lon_first: float
    lon_step: float
    lon_count: int
    first: np.ndarray
    second: np.ndarray


@dataclass
class Passages:
    arrived: np.ndarray  # bool
    hours: np.ndarray  # NaN unless arrived
    distance_nm: np.ndarray
    mean_change: np.ndarray
    count: np.ndarray  # samples per voyage
    # The model's inputs of every sample, in step order, where asked for.
    weather: tuple[np.ndarray, ...] | None = None


def _corners(group: Group, t: np.ndarray, lat: np.ndarray, lon: np.ndarray):
    """Whether each sample is inside the group's times and grid, and the eight
    corners of its cell as (index, weight), time before latitude before
    longitude, lower before upper."""
    times = group.times
    inside = (t >= times[0]) & (t <= times[-1])
    k = np.minimum(np.maximum(np.searchsorted(times, t, side="right") - 1, 0), len(times) - 2)
    tau = (t - times[k]) / (times[k + 1] - times[k])

    y = (lat - group.lat_first) / group.lat_step
    inside &= (y >= 0.0) & (y <= group.lat_count - 1)
    i = np.minimum(np.floor(y), group.lat_count - 2)

    sign = 1.0 if group.lon_step > 0 else -1.0
    r = np.fmod(sign * (lon - group.lon_first), 360.0)
    r = np.where(r < 0.0, r + 360.0, r)
    x = r / abs(group.lon_step)
    inside &= (x >= 0.0) & (x <= group.lon_count - 1)
    j = np.minimum(np.floor(x), group.lon_count - 2)
    fy, fx = y - i, x - j
    # Samples outside are read at a corner of the grid and thrown away.
    i = np.where(inside, i, 0.0).astype(np.intp)
    j = np.where(inside, j, 0.0).astype(np.intp)

    # One flat index per corner serves every field of the group: the fields
    # are read through their flat (C-ordered) views.
    plane = group.lat_count * group.lon_count
    base = k * plane + i * group.lon_count + j
    wt, wy, wx = (1.0 - tau, tau), (1.0 - fy, fy), (1.0 - fx, fx)
    corners = []
    for dk in (0, 1):
        for di in (0, 1):
            wty = wt[dk] * wy[di]
            for dj in (0, 1):
                corners.append((base + (dk * plane + di * group.lon_count + dj), wty * wx[dj]))
    return inside, corners


def _bilinear(field: np.ndarray, corners) -> np.ndarray:
    total = 0.0
    for index, w in corners:
        total = total + w * field[index]
    return total


def _wave_from_direction(field: np.ndarray, corners) -> np.ndarray:
    s = c = 0.0
    for index, w in corners:
        theta = np.radians(field[index], dtype=np.float64)
        s = s + w * np.sin(theta)
        c = c + w * np.cos(theta)
    return np.mod(np.degrees(np.arctan2(s, c)), 360.0)


def _bearing_and_distance(lat1, lon1, lat2, lon2):
    """Initial great-circle bearing (degrees) and haversine distance (nm)."""
    phi1, phi2 = np.radians(lat1), np.radians(lat2)
    dlam = np.radians(lon2 - lon1)
    y = np.sin(dlam) * np.cos(phi2)
    x = np.cos(phi1) * np.sin(phi2) - np.sin(phi1) * np.cos(phi2) * np.cos(dlam)
    bearing = np.mod(np.degrees(np.arctan2(y, x)), 360.0)
    a = np.sin((phi2 - phi1) / 2.0) ** 2 + np.cos(phi1) * np.cos(phi2) * np.sin(dlam / 2.0) ** 2
    distance = 2.0 * EARTH_RADIUS_NM * np.arcsin(np.sqrt(np.minimum(a, 1.0)))
    return bearing, distance


def _destination(lat, lon, bearing, distance):
    phi1, lam1, theta = np.radians(lat), np.radians(lon), np.radians(bearing)
    delta = distance / EARTH_RADIUS_NM
    sin_phi2 = np.sin(phi1) * np.cos(delta) + np.cos(phi1) * np.sin(delta) * np.cos(theta)
    phi2 = np.arcsin(np.minimum(np.maximum(sin_phi2, -1.0), 1.0))
    lam2 = lam1 + np.arctan2(np.sin(theta) * np.sin(delta) * np.cos(phi1), np.cos(delta) - np.sin(phi1) * sin_phi2)
    return np.degrees(phi2), (np.degrees(lam2) + 540.0) % 360.0 - 180.0


def sail(wind: Group, waves: Group, vessel, waypoints, departure, speed_kts, *, laden: bool = True,
         step: float = 600.0, keep_weather: bool = False) -> Passages:
    """Voyages of one vessel (displacement, length, breadth, draught):
    `waypoints` (N, n, 2) degrees, `departure` (N,) seconds from the epoch,
    `speed_kts` (N,), `step` seconds."""
    waypoints = np.asarray(waypoints, dtype=np.float64)
    count = waypoints.shape[0]
    departure = np.broadcast_to(np.asarray(departure, dtype=np.float64), (count,))
    speed = np.broadcast_to(np.asarray(speed_kts, dtype=np.float64), (count,))
    step_hours = step / 3600.0
    wind_u, wind_v = np.ravel(wind.first), np.ravel(wind.second)
    wave_height, wave_direction = np.ravel(waves.first), np.ravel(waves.second)

    lat = waypoints[:, 0, 0].copy()
    lon = waypoints[:, 0, 1].copy()
    leg = np.zeros(count, dtype=np.intp)  # the leg towards waypoint leg + 1
    t = departure.copy()
    done = np.zeros(count)
    change_hours = np.zeros(count)
    hours = np.zeros(count)
    samples = np.zeros(count, dtype=np.int64)
    arrived = np.zeros(count, dtype=bool)
    sailing = np.arange(count)
    kept: list[tuple[np.ndarray, ...]] = []

    while sailing.size:
        t_now, lat_now, lon_now = t[sailing], lat[sailing], lon[sailing]
        target = waypoints[sailing, leg[sailing] + 1]
        course, remaining = _bearing_and_distance(lat_now, lon_now, target[:, 0], target[:, 1])
        samples[sailing] += 1

        wind_inside, wind_corners = _corners(wind, t_now, lat_now, lon_now)
        wave_inside, wave_corners = _corners(waves, t_now, lat_now, lon_now)
        u = _bilinear(wind_u, wind_corners)
        v = _bilinear(wind_v, wind_corners)
        height = _bilinear(wave_height, wave_corners)
        wave_from = _wave_from_direction(wave_direction, wave_corners)
        wind_beta = hullvex_grid.relative_direction(course, hullvex_grid.wind_from_direction(u, v))
        wind_scale = hullvex_grid.beaufort_number(hullvex_grid.wind_speed(u, v))
        wave_beta = hullvex_grid.relative_direction(course, wave_from)
        change = hullvex_grid.speed_change(*vessel, speed[sailing], laden, wind_beta, wind_scale, height, wave_beta)
        if keep_weather:
            kept.append((wind_beta, wind_scale, height, wave_beta))
        sog = speed[sailing] + change

        # Outside the forecast or without headway a voyage stops (not arrived).
        going = wind_inside & wave_inside & (sog > 0.0)
        advance = sog * step_hours
        reaches = going & (advance >= remaining)
        moves = going & ~reaches
        dt = np.where(reaches, remaining / sog, step_hours)

        new_lat, new_lon = _destination(lat_now, lon_now, course, advance)
        lat[sailing] = np.where(reaches, target[:, 0], np.where(moves, new_lat, lat_now))
        lon[sailing] = np.where(reaches, target[:, 1], np.where(moves, new_lon, lon_now))
        t[sailing] = np.where(reaches, t_now + dt * 3600.0, np.where(moves, t_now + step, t_now))
        done[sailing] = done[sailing] + np.where(reaches, remaining, np.where(moves, advance, 0.0))
        change_hours[sailing] = np.where(going, change_hours[sailing] + change * dt, change_hours[sailing])
        hours[sailing] = np.where(going, hours[sailing] + dt, hours[sailing])

        leg[sailing] += reaches
        finished = reaches & (leg[sailing] + 1 >= waypoints.shape[1])
        arrived[sailing[finished]] = True
        sailing = sailing[going & ~finished]

    weather = None
    if keep_weather:
        weather = tuple(np.concatenate([row[f] for row in kept]) for f in range(4))
    with np.errstate(invalid="ignore", divide="ignore"):
        return Passages(
            arrived=arrived,
            hours=np.where(arrived, (t - departure) / 3600.0, np.nan),
            distance_nm=done,
            mean_change=np.where(hours != 0.0, change_hours / hours, np.nan),
            count=samples,
            weather=weather,
        )
