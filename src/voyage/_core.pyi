# The compiled part of hullvex_voyage; its Python layer is the interface.
from typing import Callable, ParamSpec, TypeVar

import numpy as np
import numpy.typing as npt

_P = ParamSpec("_P")
_R = TypeVar("_R")

_Group = tuple[
    npt.NDArray[np.float64], float, float, int, float, float, int, bool,
    npt.NDArray[np.floating], npt.NDArray[np.floating],
]

# summary: status, max_wind_scale, arrival, hours, distance_nm, mean_change,
# max_wave_height, count (batch-shaped), then optionally the waypoints'
# times (batch + (n,), float64).
def sail(
    groups: tuple[_Group, _Group] | tuple[_Group, _Group, _Group],
    route: npt.NDArray[np.float64],
    departure: npt.NDArray[np.float64],
    speed: npt.NDArray[np.float64],
    displacement: npt.NDArray[np.float64],
    length: npt.NDArray[np.float64],
    breadth: npt.NDArray[np.float64],
    draught: npt.NDArray[np.float64],
    laden: npt.NDArray[np.bool_],
    step: float,
    summary: tuple[npt.NDArray[np.generic], ...],
    samples: tuple[npt.NDArray[np.generic], ...] | None,
    workers: int,
    /,
) -> None: ...

def legs(
    route: npt.NDArray[np.float64],
    length_nm: npt.NDArray[np.float64],
    course: npt.NDArray[np.float64],
    /,
) -> None: ...

def required_speed(
    groups: tuple[_Group, _Group] | tuple[_Group, _Group, _Group],
    route: npt.NDArray[np.float64],
    departure: npt.NDArray[np.float64],
    arrive_by: npt.NDArray[np.float64],
    displacement: npt.NDArray[np.float64],
    length: npt.NDArray[np.float64],
    breadth: npt.NDArray[np.float64],
    draught: npt.NDArray[np.float64],
    laden: npt.NDArray[np.bool_],
    step: float,
    candidates: tuple[float, float, int],
    most_current_kn: float,
    answer: tuple[npt.NDArray[np.int8], npt.NDArray[np.float64], npt.NDArray[np.float64]],
    workers: int,
    /,
) -> None: ...

# land: (lat0, dlat, nlat, lon0, dlon, nlon, periodic, mask) per grid, mask
# uint8 batch + (nlat + 1, nlon + 1): 1 land cell, 2 land edge along the
# latitude, 4 land edge along the longitude. answer: status (int8), nodes,
# edges (int64), arrival (float64, seconds; NaN unless found). Returns each
# route's waypoints (n, 2) in C order of the batch, and with isochrones its
# fronts: times (L,) and positions (L, K, 2), NaN-padded.
def route(
    groups: tuple[_Group, _Group] | tuple[_Group, _Group, _Group],
    start: npt.NDArray[np.float64],
    end: npt.NDArray[np.float64],
    departure: npt.NDArray[np.float64],
    speed: npt.NDArray[np.float64],
    displacement: npt.NDArray[np.float64],
    length: npt.NDArray[np.float64],
    breadth: npt.NDArray[np.float64],
    draught: npt.NDArray[np.float64],
    laden: npt.NDArray[np.bool_],
    step: float,
    resolution: int,
    land: tuple[tuple[float, float, int, float, float, int, bool, npt.NDArray[np.uint8]], ...],
    max_wave_height: float,
    max_wind_scale: int,
    isochrones: bool,
    progress: Callable[[int, int], object] | None,
    answer: tuple[
        npt.NDArray[np.int8], npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64]
    ],
    workers: int,
    /,
) -> tuple[
    list[npt.NDArray[np.float64]],
    list[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]] | None,
]: ...

def in_nearest_rounding(function: Callable[_P, _R], /, *args: _P.args, **kwargs: _P.kwargs) -> _R: ...
def antipodal_legs(
    route: npt.NDArray[np.float64],
    antipodal: npt.NDArray[np.bool_],
    /,
) -> None: ...
