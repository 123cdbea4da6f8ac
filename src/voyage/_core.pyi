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

def in_nearest_rounding(function: Callable[_P, _R], /, *args: _P.args, **kwargs: _P.kwargs) -> _R: ...
def antipodal_legs(
    route: npt.NDArray[np.float64],
    antipodal: npt.NDArray[np.bool_],
    /,
) -> None: ...
