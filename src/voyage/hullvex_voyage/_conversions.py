"""Arguments as callers hold them, made into the arrays the checks take: times (datetime64,
datetime.datetime, pandas.Timestamp, ISO 8601 strings, and lists or arrays of any of them) and
waypoints in a pandas DataFrame."""

from __future__ import annotations

import datetime
import re
import sys
from typing import Any

import numpy as np

from ._checks import ATTOSECONDS, at, datetime_array, describe, finer_unit

# ISO 8601 in its extended form: a date (year, month, day), then perhaps a
# time of day (hours, minutes, seconds and a fraction of a second) and a
# time zone. numpy's own parser reads more than this ("today", "now", a
# year of eight digits for 20260301), and wraps a fraction finer than its
# range round without a word: it is given the whole seconds alone.
ISO_8601 = re.compile(r"(?P<date>\d{4}(?:-\d{2}(?:-\d{2})?)?)"
                      r"(?:[Tt ](?P<clock>\d{2}(?::\d{2}(?::\d{2})?)?)(?:\.(?P<fraction>\d{1,18}))?"
                      r"(?P<zone>[Zz]|[+-]\d{2}(?::?\d{2})?)?)?")
EXAMPLES = "such as '2026-03-01', '2026-03-01T06:30' or '2026-03-01T06:30:00.5+01:00'"
# The unit of a fraction of a second by its number of digits, in threes.
FRACTION_UNITS = {3: "ms", 6: "us", 9: "ns", 12: "ps", 15: "fs", 18: "as"}
INT64 = 2**63
SCALAR_TIMES = (str, datetime.datetime)

LATITUDE_COLUMNS = ("lat", "latitude")
LONGITUDE_COLUMNS = ("lon", "longitude")


def time_array(value: Any, name: str) -> np.ndarray:
    """A time argument (departure, arrive_by) as datetime_array gives it. Aware times are taken
    as their instant in UTC; naive ones are UTC already."""
    if isinstance(value, np.datetime64):
        # The common case first: a routing search's calls are mostly one voyage.
        return datetime_array(value, name)
    if isinstance(value, SCALAR_TIMES):
        return datetime_array(_instant(value, name, ()), name)
    array = np.asarray(value)
    if array.dtype.kind in ("U", "M") and isinstance(value, list | tuple):
        # numpy gives a list's elements one dtype as it sees fit: a string of
        # each where one is a string (6.0 becomes '6.0', 2026 a year), and the
        # finest unit among datetime64s, wrapping a year 9000 in nanoseconds
        # round to 1985. The elements as they were given, then.
        array = np.array(value, dtype=object)
    kind = array.dtype.kind
    if kind in ("U", "O"):
        array = _instants(array, name)
    elif kind != "M":
        raise TypeError(f"{name}: numpy.datetime64 values, not {describe(value, array)} (datetime.datetime "
                        f"values and ISO 8601 strings are taken too)")
    return datetime_array(array, name)


def _instants(array: np.ndarray, name: str) -> np.ndarray:
    """An array of strings or objects, element by element, as one datetime64 array in the
    finest unit among them, each count converted exactly: numpy's own conversion of a
    year 9000 to nanoseconds would wrap round to 1985 without a word."""
    if array.size == 0:
        return np.empty(array.shape, "datetime64[s]")
    indices = list(np.ndindex(array.shape))
    items = [_instant(array[index], name, index) for index in indices]
    dtype = np.result_type(*{item.dtype for item in items})
    unit, multiple = np.datetime_data(dtype)
    if unit == "generic":
        # NaT alone, of no unit: refused by datetime_array.
        return np.array(items).reshape(array.shape)
    counts = [_count_in(item, unit, multiple, name, index) for item, index in zip(items, indices)]
    return np.array(counts, dtype=np.int64).view(dtype).reshape(array.shape)


def _count_in(item: np.datetime64, unit: str, multiple: int, name: str, index: tuple[int, ...]) -> int:
    """An instant's count of `multiple` `unit`s (a unit that divides its own), or NaT's."""
    if np.isnat(item):
        return -INT64
    own, own_multiple = np.datetime_data(item.dtype)
    count = int(item.astype(np.int64)) * own_multiple * ATTOSECONDS[own] // (multiple * ATTOSECONDS[unit])
    if not -INT64 < count < INT64:
        raise ValueError(f"{at(name, index)} is too far from 1970 to count in {unit}, the unit of the finest "
                         f"time beside it")
    return count


def _instant(item: Any, name: str, index: tuple[int, ...]) -> np.datetime64:
    value = _instant_of(item, name, index)
    # Months and years have no fixed length: as days, exactly.
    return value.astype("datetime64[D]") if np.datetime_data(value.dtype)[0] in ("Y", "M") else value


def _instant_of(item: Any, name: str, index: tuple[int, ...]) -> np.datetime64:
    if isinstance(item, str):
        return _parse(str(item), name, index)
    if isinstance(item, datetime.datetime):
        return _from_datetime(item)
    if isinstance(item, np.datetime64):
        return item
    raise TypeError(f"{at(name, index)}: a numpy.datetime64, datetime.datetime or ISO 8601 string, "
                    f"not {type(item).__name__}")


def _from_datetime(value: datetime.datetime) -> np.datetime64:
    to_datetime64 = getattr(value, "to_datetime64", None)
    if to_datetime64 is not None:
        # pandas' Timestamp (and NaT): its nanoseconds too, and an aware one's
        # instant in UTC.
        return to_datetime64()  # type: ignore[no-any-return]
    if value.utcoffset() is not None:
        # numpy's datetime64 has no time zone: take the instant in UTC.
        value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return np.datetime64(value.replace(tzinfo=None), "us")


def _parse(text: str, name: str, index: tuple[int, ...]) -> np.datetime64:
    match = ISO_8601.fullmatch(text.strip())
    if match is None:
        raise ValueError(f"{at(name, index)}: {text!r} is not an ISO 8601 time ({EXAMPLES})")
    date, clock, fraction, zone = match.group("date", "clock", "fraction", "zone")
    try:
        whole = np.datetime64(date if clock is None else f"{date}T{clock}")
    except ValueError as error:
        raise ValueError(f"{at(name, index)}: {text!r} is not a time: {error}") from None
    offset = _zone_minutes(zone, text, name, index)
    if fraction is None and offset == 0:
        return whole
    # The rest as an integer count of the finest unit needed, checked to fit.
    if fraction is None:
        unit, fraction_as = finer_unit(np.datetime_data(whole.dtype)[0], "m"), 0
    else:
        digits = -(-len(fraction) // 3) * 3
        unit = FRACTION_UNITS[digits]
        fraction_as = int(fraction.ljust(digits, "0")) * ATTOSECONDS[unit]
    seconds = int(whole.astype("datetime64[s]").astype(np.int64))
    total = seconds * ATTOSECONDS["s"] + fraction_as - offset * ATTOSECONDS["m"]
    count = total // ATTOSECONDS[unit]
    if not -INT64 < count < INT64:
        raise ValueError(f"{at(name, index)}: {text!r} is too far from 1970 to hold in datetime64[{unit}]")
    return np.datetime64(count, unit)  # type: ignore[call-overload]  # the unit is a str chosen at run time


def _zone_minutes(zone: str | None, text: str, name: str, index: tuple[int, ...]) -> int:
    """A time zone's offset from UTC in minutes (0 for none, or Z)."""
    if zone is None or zone in ("Z", "z"):
        return 0
    digits = zone[1:].replace(":", "")
    hours, minutes = int(digits[:2]), int(digits[2:] or 0)
    if hours > 23 or minutes > 59:
        raise ValueError(f"{at(name, index)}: {text!r} has no time zone {zone}: its hours are 00..23, "
                         f"its minutes 00..59")
    return (hours * 60 + minutes) * (-1 if zone[0] == "-" else 1)


def route_array(value: Any) -> Any:
    """Waypoints as given, or a pandas DataFrame's latitude and longitude columns, found by
    their names, as an array (n, 2) in that order."""
    # pandas is optional: without it imported, no DataFrame exists.
    pandas = sys.modules.get("pandas")
    if pandas is None or not isinstance(value, pandas.DataFrame):
        return value
    latitude, longitude = _column(value, LATITUDE_COLUMNS), _column(value, LONGITUDE_COLUMNS)
    if latitude is None or longitude is None:
        raise ValueError(f"waypoints: a DataFrame's waypoints are read from one latitude column (lat or "
                         f"latitude, in any case) and one longitude column (lon or longitude), not from the "
                         f"columns {list(value.columns)!r}")
    return value[[latitude, longitude]].to_numpy()


def _column(frame: Any, names: tuple[str, ...]) -> Any:
    """The one column of the frame whose name is one of names (in any case); None if none or more."""
    found = [c for c in frame.columns if isinstance(c, str) and c.lower() in names]
    return found[0] if len(found) == 1 else None
