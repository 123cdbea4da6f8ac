"""What a user could try without a router, and optima known by geometry: the yardsticks of
a route's quality.

The sphere is the voyages' own (radius 6371.0088 km); positions are (latitude, longitude)
pairs in degrees along the last axis.
"""

from __future__ import annotations

import itertools
from collections.abc import Callable

import numpy as np

EARTH_RADIUS_NM = 6371008.8 / 1852.0


def unit_vectors(points: np.ndarray) -> np.ndarray:
    lat, lon = np.radians(points[..., 0]), np.radians(points[..., 1])
    return np.stack([np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)], axis=-1)


def positions(vectors: np.ndarray) -> np.ndarray:
    x, y, z = vectors[..., 0], vectors[..., 1], vectors[..., 2]
    return np.degrees(np.stack([np.arctan2(z, np.hypot(x, y)), np.arctan2(y, x)], axis=-1))


def destination(start: tuple[float, float], bearing: float, distance_nm: float) -> tuple[float, float]:
    """The point distance_nm from start on the great circle of initial bearing `bearing` (degrees)."""
    lat, lon, course, arc = (np.radians(start[0]), np.radians(start[1]), np.radians(bearing),
                             distance_nm / EARTH_RADIUS_NM)
    end_lat = np.arcsin(np.sin(lat) * np.cos(arc) + np.cos(lat) * np.sin(arc) * np.cos(course))
    end_lon = lon + np.arctan2(np.sin(course) * np.sin(arc) * np.cos(lat),
                               np.cos(arc) - np.sin(lat) * np.sin(end_lat))
    return float(np.degrees(end_lat)), float(np.degrees(end_lon))


def distance_nm(a, b) -> float:
    u, v = unit_vectors(np.asarray(a, float)), unit_vectors(np.asarray(b, float))
    return float(np.arctan2(np.linalg.norm(np.cross(u, v)), np.dot(u, v)) * EARTH_RADIUS_NM)


def along_legs(waypoints: np.ndarray, per_leg: int) -> np.ndarray:
    """Positions (k, 2) every 1/per_leg of each great-circle leg of a route (its NaN rows
    dropped), both ends included."""
    points = waypoints[~np.isnan(waypoints).all(axis=-1)]
    u = unit_vectors(points)
    fractions = np.linspace(0.0, 1.0, per_leg + 1)[:, None]
    pieces = []
    for a, b in zip(u[:-1], u[1:]):
        angle = np.arctan2(np.linalg.norm(np.cross(a, b)), np.dot(a, b))
        if angle == 0.0:
            continue
        pieces.append((np.sin((1.0 - fractions) * angle) * a + np.sin(fractions * angle) * b) / np.sin(angle))
    return positions(np.concatenate(pieces)) if pieces else points


# ------------------------------------------------------------ two-leg routes on a lattice


def lattice_points(box: tuple[tuple[float, float], tuple[float, float]], n: int) -> np.ndarray:
    (lat_low, lat_high), (lon_low, lon_high) = box
    lats, lons = np.linspace(lat_low, lat_high, n), np.linspace(lon_low, lon_high, n)
    return np.stack(np.meshgrid(lats, lons, indexing="ij"), axis=-1).reshape(-1, 2)


def best_two_leg_route(hours_of: Callable[[np.ndarray], np.ndarray], start, end,
                       box: tuple[tuple[float, float], tuple[float, float]], *, n: int = 21, zooms: int = 2,
                       span: float = 2.0) -> tuple[float, np.ndarray]:
    """The fastest route start, P, end over an n x n lattice of turning points P filling box,
    then `zooms` times over a lattice of n x n filling `span` of the last lattice's spacings
    either side of its best point. hours_of takes routes (k, 3, 2) (one batched call)
    and gives their hours, inf where a route does not arrive. Returns the hours and P."""
    best_hours, best_point = np.inf, None
    for _ in range(zooms + 1):
        points = lattice_points(box, n)
        routes = np.empty((points.shape[0], 3, 2))
        routes[:, 0], routes[:, 1], routes[:, 2] = start, points, end
        hours = hours_of(routes)
        i = int(np.argmin(hours))
        if hours[i] < best_hours:
            best_hours, best_point = float(hours[i]), points[i]
        (lat_low, lat_high), (lon_low, lon_high) = box
        half_lat, half_lon = span * (lat_high - lat_low) / (n - 1), span * (lon_high - lon_low) / (n - 1)
        box = ((points[i, 0] - half_lat, points[i, 0] + half_lat), (points[i, 1] - half_lon, points[i, 1] + half_lon))
    return best_hours, best_point


# ------------------------------------------------------------ round a block of land


def inside_block(points: np.ndarray, block: tuple[tuple[float, float], tuple[float, float]]) -> np.ndarray:
    """Whether each position lies in the closed latitude-longitude rectangle of block."""
    (lat_low, lat_high), (lon_low, lon_high) = block
    lat, lon = points[..., 0], points[..., 1]
    return (lat >= lat_low) & (lat <= lat_high) & (lon >= lon_low) & (lon <= lon_high)


def shortest_way_round(start, end, block: tuple[tuple[float, float], tuple[float, float]]) -> tuple[float, list]:
    """The shortest route of great-circle legs from start to end that turns only at the block's
    corners and whose legs keep out of its interior: its length (nm) and waypoints. The
    shortest path round a convex obstacle is taut, so it bends only at corners."""
    (lat_low, lat_high), (lon_low, lon_high) = block
    corners = list(itertools.product((lat_low, lat_high), (lon_low, lon_high)))
    shrunk = ((lat_low + 1e-9, lat_high - 1e-9), (lon_low + 1e-9, lon_high - 1e-9))

    def clear(a, b) -> bool:
        return not inside_block(along_legs(np.array([a, b], float), 2000), shrunk).any()

    best = (np.inf, [])
    for count in range(len(corners) + 1):
        for via in itertools.permutations(corners, count):
            path = [tuple(start), *via, tuple(end)]
            if all(clear(a, b) for a, b in zip(path[:-1], path[1:])):
                length = sum(distance_nm(a, b) for a, b in zip(path[:-1], path[1:]))
                best = min(best, (length, path))
    return best
