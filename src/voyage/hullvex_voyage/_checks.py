"""Argument checks shared by Forecast and sail: messages that name the argument and the first bad index."""

from __future__ import annotations

import numbers
import operator
from typing import Any

import numpy as np

# The units of datetime64 and timedelta64 that have a fixed length: seconds
# per unit from a second up, units per second below it. Months and years
# are converted to days first (a month's start is a whole number of days).
SECONDS_PER_UNIT = {"W": 604800.0, "D": 86400.0, "h": 3600.0, "m": 60.0, "s": 1.0}
UNITS_PER_SECOND = {"ms": 1e3, "us": 1e6, "ns": 1e9, "ps": 1e12, "fs": 1e15, "as": 1e18}


# The vessel's particulars as the errors name them.
VESSEL_NAMES = ("vessel[0] (displacement)", "vessel[1] (length)", "vessel[2] (breadth)", "vessel[3] (draught)")


def at(name: str, index: tuple[int, ...]) -> str:
    """`name[i, j]`, or the name alone for a scalar."""
    return f"{name}[{', '.join(str(int(i)) for i in index)}]" if index else name


def first_index(mask: np.ndarray) -> tuple[int, ...] | None:
    """The first true element of a boolean array in C order, or None."""
    # Most checks find nothing: any() says so at a fraction of flatnonzero's
    # cost on the small arrays of a routing search's one-voyage calls.
    if not mask.any():
        return None
    flat = np.flatnonzero(mask)
    if flat.size == 0:
        return None
    return tuple(int(i) for i in np.unravel_index(int(flat[0]), mask.shape))


def broadcast(array: np.ndarray, shape: tuple[int, ...]) -> np.ndarray:
    """`array` broadcast to `shape`, to be read only, never a copy. numpy's broadcast_to costs
    more than a short voyage's stepping, so the common cases are views made by indexing: the
    array itself where it has the shape already, or with the missing leading axes added."""
    view = np.asarray(array)
    missing = len(shape) - view.ndim
    if missing > 0:
        view = view[(None,) * missing]
    if view.shape == shape:
        return view
    return np.broadcast_to(array, shape)


def float_array(value: Any, name: str) -> np.ndarray:
    """A float64 array of a real-valued argument (a copy only where it is not float64 already).

    Booleans, complex numbers, long doubles, strings and objects are refused:
    none of them converts to a double without losing or inventing meaning.
    """
    array = np.asarray(value)
    kind = array.dtype.kind
    if kind not in "iuf" or (kind == "f" and array.dtype.itemsize > 8):
        raise TypeError(f"{name}: real numbers, not {describe(value, array)}")
    return array.astype(np.float64, copy=False)


def integer(value: Any, name: str, what: str) -> int:
    """An int argument as operator.index reads it (numpy's integers too), a bool refused:
    True is no count. The TypeError says `name: what, not <its type>`."""
    if isinstance(value, bool | np.bool_):
        raise TypeError(f"{name}: {what}, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: {what}, not {type(value).__name__}") from None


def real(value: Any, name: str) -> float:
    """A scalar real argument as a float: a bool, a string or a complex number is refused."""
    if isinstance(value, bool | np.bool_) or not isinstance(value, numbers.Real | np.floating | np.integer):
        raise TypeError(f"{name}: a real number, not {type(value).__name__}")
    return float(value)


def describe(value: Any, array: np.ndarray | None = None) -> str:
    if array is not None and isinstance(value, np.ndarray | np.generic):
        return f"an array of {array.dtype}"
    return type(value).__name__


def datetime_array(value: Any, name: str) -> np.ndarray:
    """A datetime64 array of fixed-length units (months and years become days) in the machine's
    byte order, NaT refused."""
    array = np.asarray(value)
    if array.dtype.kind != "M":
        raise TypeError(f"{name}: numpy.datetime64 values, not {describe(value, array)}")
    if not array.dtype.isnative:
        # The counts are read as the machine's int64 from here on.
        array = array.astype(array.dtype.newbyteorder("="))
    unit, _ = np.datetime_data(array.dtype)
    if unit == "generic":
        raise TypeError(f"{name}: datetime64 values need a unit (datetime64[s], datetime64[ns], ...)")
    if unit in ("Y", "M"):
        array = array.astype("datetime64[D]")
    bad = first_index(np.isnat(array))
    if bad is not None:
        raise ValueError(f"{at(name, bad)} is NaT")
    return array


# Each fixed-length unit in attoseconds, the finest unit numpy has, so that
# the ratio of any two is an integer.
ATTOSECONDS = {"W": 604800 * 10**18, "D": 86400 * 10**18, "h": 3600 * 10**18, "m": 60 * 10**18, "s": 10**18,
               "ms": 10**15, "us": 10**12, "ns": 10**9, "ps": 10**6, "fs": 10**3, "as": 1}
# Counts up to 2**62 in magnitude: the difference of two of them still fits
# an int64.
COUNT_LIMIT = 2**62


def seconds_of(counts: np.ndarray, unit: str) -> np.ndarray:
    """Integer counts of a unit as seconds (float64): each count as a double, times the
    unit's length in seconds, or divided by the units per second below a second."""
    doubles = counts.astype(np.float64)
    if unit in SECONDS_PER_UNIT:
        return doubles * SECONDS_PER_UNIT[unit]
    return doubles / UNITS_PER_SECOND[unit]


def unit_of(dtype: np.dtype) -> tuple[str, int]:
    unit, multiple = np.datetime_data(dtype)
    return unit, int(multiple)


def finer_unit(a: str, b: str) -> str:
    return a if ATTOSECONDS[a] <= ATTOSECONDS[b] else b


def counts_in(values: np.ndarray, unit: str, name: str) -> np.ndarray:
    """datetime64 or timedelta64 values (no NaT) as int64 counts of a unit at least as fine
    as theirs; values too large to count so are refused rather than left to wrap around."""
    own, multiple = unit_of(values.dtype)
    factor = multiple * ATTOSECONDS[own] // ATTOSECONDS[unit]
    raw = values.view(np.int64)
    limit = COUNT_LIMIT // factor
    bad = first_index(np.abs(raw) > limit)  # no NaT here, so no int64 minimum to overflow abs
    if bad is not None:
        raise ValueError(f"{at(name, bad)} is too far from 1970 to count in {unit}")
    return raw * np.int64(factor)


def seconds_from(times: np.ndarray, epoch: np.ndarray, name: str) -> np.ndarray:
    """Times (datetime64, no NaT) as seconds from the epoch (a datetime64 scalar array),
    from their integer difference in the finer of the two units."""
    unit = finer_unit(unit_of(times.dtype)[0], unit_of(epoch.dtype)[0])
    start = counts_in(epoch, unit, "the forecast's first wind time")
    return seconds_of(counts_in(times, unit, name) - start, unit)


def duration_seconds(value: np.ndarray) -> float:
    """A timedelta64 scalar (no NaT, fixed-length unit) as seconds, by the same rule."""
    unit, multiple = unit_of(value.dtype)
    count = float(int(value.view(np.int64)) * multiple)
    return count * SECONDS_PER_UNIT[unit] if unit in SECONDS_PER_UNIT else count / UNITS_PER_SECOND[unit]
