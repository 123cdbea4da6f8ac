"""The rounding that a whole call runs in: round to nearest, the caller's mode put back after it.

Python floats and numpy compute in the thread's rounding mode, and the Python layer's own
numbers (seconds from the epoch, the count of candidates, the bound of the currents,
arrivals rounded to the nanosecond) feed the results as much as the core's do.
"""

from __future__ import annotations

import functools
import importlib
from typing import Any, Callable, ParamSpec, TypeVar

_core: Any = importlib.import_module("._core", __package__)

_P = ParamSpec("_P")
_R = TypeVar("_R")


def in_nearest_rounding(function: Callable[_P, _R]) -> Callable[_P, _R]:
    """`function` called in round-to-nearest. The scope is the core's, so that no Ctrl-C
    between setting the mode and a try block can leave the caller's thread in it."""

    @functools.wraps(function)
    def call(*args: _P.args, **kwargs: _P.kwargs) -> _R:
        return _core.in_nearest_rounding(function, *args, **kwargs)  # type: ignore[no-any-return]

    return call
