"""The speed change at every point and time of a forecast's grid.

`grid_speed_change` works on the raw fields (numpy or Dask arrays, or
anything the conversion ufuncs take): the wind as components, the
significant wave height and the direction the waves come from. It turns
them into the model's four weather inputs with hullvex_grid's conversions
and calls hullvex_grid.speed_change, so that every element is, bit for bit,
what NavCalc(...).setup(...).compute(...) gives for the same inputs.

`forecast_speed_change` is the same over a Forecast, whose wind and waves
must be on one grid; it labels the result when the forecast came from
xarray.

What this module expects of a Forecast (and nothing more):

- ``forecast._groups``: a tuple of the groups in the order wind, waves and,
  optionally, current. Each has ``time`` (1-d, datetime64), ``latitude`` and
  ``longitude`` (1-d), and ``fields``, a tuple of its two arrays shaped
  (..., time, latitude, longitude): (u, v) for the wind, (height,
  direction) for the waves. The arrays may be numpy or Dask arrays; they
  are used as they are.
- ``forecast._xarray``: None, or missing, for a forecast made from arrays;
  else the labels that forecast_from_xarray left there (an
  ``_xarray.XarrayLabels``).
"""

from __future__ import annotations

from typing import Any

import numpy as np

import hullvex_grid


def _is_dask(array: object) -> bool:
    return hasattr(array, "__dask_graph__") and hasattr(array, "chunks")


def grid_speed_change(wind_u: Any, wind_v: Any, wave_height: Any, wave_direction: Any,
                      vessel: tuple[Any, Any, Any, Any], speed_kts: Any, course: Any, laden: Any) -> Any:
    """The speed change, kn, of a ship steering `course` (degrees, a scalar or an
    array that broadcasts with the fields) at every element of the fields.

    NaN wherever a field it needs is NaN (land, in a wave model) or the
    course is not a finite angle. The model itself reads a NaN wave height
    as no sea at all, and that would give a calm sea's change over land, so
    those points are masked here: the model is called with harmless values
    there (so that no-data raises no floating-point flag) and the result
    set to NaN. Dask arrays in give a Dask array out, not computed.
    """
    try:
        displacement, length, breadth, draught = vessel
    except (TypeError, ValueError):
        raise TypeError("vessel must be the four particulars (displacement, length, breadth, draught), "
                        f"not {vessel!r}") from None
    speed = hullvex_grid.wind_speed(wind_u, wind_v)
    wind_scale = hullvex_grid.beaufort_number(speed)
    wind_beta = hullvex_grid.relative_direction(course, hullvex_grid.wind_from_direction(wind_u, wind_v))
    wave_beta = hullvex_grid.relative_direction(course, wave_direction)
    # The wind speed is NaN where either component is; the relative
    # directions where their field is, or the course is not finite.
    missing = np.isnan(speed) | np.isnan(wave_height) | np.isnan(wind_beta) | np.isnan(wave_beta)
    change = hullvex_grid.speed_change(
        displacement, length, breadth, draught, speed_kts, laden,
        np.where(missing, 0.0, wind_beta), np.where(missing, np.int8(0), wind_scale),
        np.where(missing, 0.0, wave_height), np.where(missing, 0.0, wave_beta))
    return np.where(missing, np.nan, change)


def _same_axis(a: Any, b: Any) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and bool(np.array_equal(a, b))


def forecast_speed_change(forecast: Any, vessel: tuple[Any, Any, Any, Any], speed_kts: Any, course: Any, *,
                          laden: Any = True) -> Any:
    """Forecast.speed_change: `grid_speed_change` over the forecast's wind and waves.

    Refuses (ValueError) a forecast whose wind and waves are not on one grid
    with the same times: there is no one grid point to give a value at. A
    forecast from xarray gives a DataArray named ``speed_change`` (units kn)
    with the dimensions and coordinates of the wind's variables, chunked as
    they were where they were Dask arrays; one from arrays an ndarray (or a
    Dask array, from Dask fields).
    """
    wind, waves = forecast._groups[0], forecast._groups[1]
    for axis in ("time", "latitude", "longitude"):
        if not _same_axis(getattr(wind, axis), getattr(waves, axis)):
            raise ValueError(f"speed_change needs the wind and the waves on one grid with the same times, "
                             f"but their {axis} coordinates differ")
    (wind_u, wind_v), (wave_height, wave_direction) = wind.fields, waves.fields
    change = grid_speed_change(wind_u, wind_v, wave_height, wave_direction, vessel, speed_kts, course, laden)
    labels = getattr(forecast, "_xarray", None)
    if labels is None:
        return change
    return labels.speed_change_array(change)
