"""legs: a route's legs as sail reads them, without sailing."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from ._sail import _core, _waypoints
from ._types import _RealArray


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
    route = _waypoints(waypoints)
    shape = route.shape[:-2] + (route.shape[-2] - 1,)
    distance, course = np.empty(shape), np.empty(shape)
    _core.legs(route, distance, course)
    return Legs(distance, course)
