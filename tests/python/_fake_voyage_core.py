"""A stand-in for hullvex_voyage._core, for a checkout whose compiled core is not built yet.

Its `sail` takes exactly the compiled call's arguments, refuses what the
compiled binding refuses in their structure (types, dtypes, shapes, the
outputs' layout), and steps each voyage with the plain-Python reference.
The Python layer's tests run against it when the compiled core is missing:
they then check that layer's conversions and broadcasting, and that it calls
the core as agreed.
"""

from __future__ import annotations

import math

import numpy as np

import _voyage_reference as ref

SUMMARY = (("status", np.int8), ("max_wind_scale", np.int8), ("arrival", np.float64), ("hours", np.float64),
           ("distance_nm", np.float64), ("mean_change", np.float64), ("max_wave_height", np.float64),
           ("count", np.int64))
SAMPLES = tuple((name, np.int8 if name == "wind_scale" else np.float64) for name in
                ("time", "latitude", "longitude", "course", "wind_speed", "wind_scale", "wind_beta", "wave_height",
                 "wave_beta", "speed_change", "speed_over_ground"))


def _array(value, name, shape=None, dtype=np.float64):
    if type(value) is not np.ndarray:
        raise TypeError(f"{name}: an ndarray, not {type(value).__name__}")
    if dtype is not None and value.dtype != dtype:
        raise TypeError(f"{name}: dtype {np.dtype(dtype)}, not {value.dtype}")
    if shape is not None and value.shape != shape:
        raise ValueError(f"{name}: shape {shape}, not {value.shape}")
    return value


def _output(value, name, shape, dtype):
    _array(value, name, shape, dtype)
    if not (value.flags.c_contiguous and value.flags.writeable):
        raise ValueError(f"{name}: a writable C-contiguous array")
    return value


def _group(group, index, batch):
    if type(group) is not tuple or len(group) != 10:
        raise TypeError(f"groups[{index}]: a tuple of 10")
    times, lat_first, lat_step, lat_count, lon_first, lon_step, lon_count, lon_wraps, first, second = group
    _array(times, "times")
    if times.ndim != 1 or times.shape[0] < 2 or not times.flags.c_contiguous:
        raise ValueError("times: 1-d, C-contiguous, at least 2")
    for value in (lat_first, lat_step, lon_first, lon_step):
        if type(value) is not float:
            raise TypeError(f"groups[{index}]: axis first and step as float, not {type(value).__name__}")
    for value in (lat_count, lon_count):
        if type(value) is not int or value < 2:
            raise TypeError(f"groups[{index}]: counts as int >= 2")
    if type(lon_wraps) is not bool:
        raise TypeError(f"groups[{index}]: lon_wraps as bool")
    shape = batch + (times.shape[0], lat_count, lon_count)
    for field in (first, second):
        _array(field, f"groups[{index}] field", shape, None)
        if field.dtype not in (np.float32, np.float64):
            raise TypeError("field dtype")
    return (times, ref.Axis(lat_first, lat_step, lat_count), ref.Axis(lon_first, lon_step, lon_count, lon_wraps),
            first, second)


def sail(groups, route, departure, speed, displacement, length, breadth, draught, laden, step, summary, samples,
         workers):
    if type(groups) is not tuple or len(groups) not in (2, 3):
        raise TypeError("groups: a tuple of 2 or 3")
    batch = departure.shape if isinstance(departure, np.ndarray) else None
    if batch is None:
        raise TypeError("departure: an ndarray")
    parsed = [_group(g, i, batch) for i, g in enumerate(groups)]
    _array(route, "route")
    if route.ndim != len(batch) + 2 or route.shape[:-2] != batch or route.shape[-1] != 2 or route.shape[-2] < 1:
        raise ValueError("route: shape batch + (n, 2)")
    for value, name in ((departure, "departure"), (speed, "speed"), (displacement, "displacement"),
                        (length, "length"), (breadth, "breadth"), (draught, "draught")):
        _array(value, name, batch)
    _array(laden, "laden", batch, np.bool_)
    if type(step) is not float or not step > 0.0:
        raise TypeError("step: a positive float")
    if type(summary) is not tuple or len(summary) not in (len(SUMMARY), len(SUMMARY) + 1):
        raise TypeError("summary: a tuple of 8 or 9")
    for array, (name, dtype) in zip(summary, SUMMARY):
        _output(array, name, batch, dtype)
    waypoint_times = None
    if len(summary) > len(SUMMARY):
        waypoint_times = _output(summary[-1], "waypoint_arrival", batch + route.shape[-2:-1], np.float64)
    rows = None
    if samples is not None:
        if type(samples) is not tuple or len(samples) != len(SAMPLES):
            raise TypeError("samples: a tuple of 11")
        m = samples[0].shape[-1] if isinstance(samples[0], np.ndarray) and samples[0].ndim else -1
        for array, (name, dtype) in zip(samples, SAMPLES):
            _output(array, name, batch + (m,), dtype)
        rows = samples
    if type(workers) is not int or workers < 1:
        raise TypeError("workers: an int >= 1")

    for index in np.ndindex(*batch):
        made = []
        for times, lat, lon, first, second in parsed:
            made.append(ref.Group(times.tolist(), lat, lon, (first[index], second[index])))
        forecast = ref.Forecast(*made)
        vessel = (float(displacement[index]), float(length[index]), float(breadth[index]), float(draught[index]))
        result = ref.sail(forecast, vessel, route[index].tolist(), float(departure[index]), float(speed[index]),
                          laden=bool(laden[index]), step=step)
        values = (int(result.status), result.max_wind_scale, result.arrival, result.hours, result.distance_nm,
                  result.mean_change, result.max_wave_height, len(result.samples))
        for array, value in zip(summary, values):
            array[index] = value
        if waypoint_times is not None:
            waypoint_times[index] = result.waypoint_arrival
        if rows is not None:
            for r, sample in enumerate(result.samples[:rows[0].shape[-1]]):
                for array, (name, _) in zip(rows, SAMPLES):
                    array[index + (r,)] = getattr(sample, name)


def legs(route, length_nm, course):
    _array(route, "route")
    if route.ndim < 2 or route.shape[-1] != 2 or route.shape[-2] < 1:
        raise ValueError("route: shape (..., n, 2)")
    shape = route.shape[:-2] + (route.shape[-2] - 1,)
    _output(length_nm, "length_nm", shape, np.float64)
    _output(course, "course", shape, np.float64)
    for index in np.ndindex(*route.shape[:-2]):
        for k, (length, start_course) in enumerate(ref.legs(route[index].tolist())):
            length_nm[index + (k,)] = length
            course[index + (k,)] = start_course


def antipodal_legs(route, antipodal):
    _array(route, "route")
    if route.ndim < 2 or route.shape[-1] != 2 or route.shape[-2] < 1:
        raise ValueError("route: shape (..., n, 2), n >= 1")
    _output(antipodal, "antipodal", route.shape[:-2] + (route.shape[-2] - 1,), np.bool_)
    antipodal[...] = False
    for index in np.ndindex(*route.shape[:-2]):
        rows = []
        for lat, lon in route[index].tolist():
            if math.isnan(lat) and math.isnan(lon):
                break
            rows.append((lat, lon))
        for i, ((lat_a, lon_a), (lat_b, lon_b)) in enumerate(zip(rows, rows[1:])):
            in_degrees = lat_a == -lat_b and (abs(lat_a) == 90.0 or abs(math.fmod(lon_a - lon_b, 360.0)) == 180.0)
            leg = ref.Leg.between(ref.unit_vector(lat_a, lon_a), ref.unit_vector(lat_b, lon_b))
            antipodal[index + (i,)] = in_degrees or (leg.length > 0.0 and math.isnan(leg.towards[0]))
