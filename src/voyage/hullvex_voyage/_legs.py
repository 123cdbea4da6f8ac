"""legs: a route's legs as sail reads them, without sailing."""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

from ._sail import _core, _waypoints


class Legs(NamedTuple):
    """Each leg between consecutive waypoints, arrays (..., n - 1): its great-circle length
    (nm) and its initial course (degrees clockwise from north, 0 to 360, as a sample's course). Equal
    waypoints: 0 nm, course NaN; both NaN past the route's end."""

    distance_nm: np.ndarray
    course: np.ndarray


def legs(waypoints: Any) -> Legs:
    """The legs of routes (..., n, 2), from the core's own formulas: their running sum in order
    (np.cumsum up to the route's end) is sail's distance_nm of an arrival, bit for bit. Routes
    are checked as sail checks them."""
    route = _waypoints(waypoints)
    shape = route.shape[:-2] + (route.shape[-2] - 1,)
    distance, course = np.empty(shape), np.empty(shape)
    _core.legs(route, distance, course)
    return Legs(distance, course)
