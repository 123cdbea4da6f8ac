"""The voyage core against the plain-Python reference, bit for bit, and the reference against known cases.

Until hullvex_voyage has its binding, the core is reached through a small C++
program (tests/cpp/voyage_probe.cpp) compiled here with the project's
floating-point flags: it reads a forecast and a voyage and prints every
result as its exact hexadecimal form. The forecasts are random: global grids
that wrap, regional ones, descending latitudes, a Pacific grid across the
antimeridian, separate grids per group, routes over a pole, NaN areas,
float32 fields, and steps that land exactly on waypoints and forecast times.
"""

from __future__ import annotations

import functools
import math
import random
import shutil
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

import hullvex

import _voyage_reference as ref

ROOT = Path(__file__).resolve().parents[2]
HOUR = 3600.0
SHIP = (50000.0, 200.0, 32.0, 12.0)


@pytest.fixture(scope="module")
def probe(tmp_path_factory) -> Path:
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the voyage probe")
    program = tmp_path_factory.mktemp("probe") / "voyage_probe"
    sources = [*sorted((ROOT / "src/model").glob("*.cpp")), ROOT / "src/voyage/core/voyage.cpp",
               ROOT / "tests/cpp/voyage_probe.cpp"]
    subprocess.run([compiler, "-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math", "-fno-strict-aliasing",
                    "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'src'}", *map(str, sources), "-o", str(program)],
                   check=True, timeout=300)
    return program


def numbers(values) -> str:
    return " ".join(float(v).hex() for v in np.asarray(values, dtype=float).ravel())


def group_text(group: ref.Group) -> str:
    lat, lon = group.latitude, group.longitude
    kind = 32 if group.fields[0].dtype == np.float32 else 64
    return " ".join([str(len(group.times)), numbers(group.times), numbers([lat.first, lat.step, lat.count]),
                     numbers([lon.first, lon.step, lon.count]), str(int(lon.wraps)), str(kind),
                     numbers(group.fields[0]), numbers(group.fields[1])])


def run_probe(probe: Path, forecast: ref.Forecast, waypoints, departure, speed, vessel, laden, step) -> dict:
    groups = forecast.groups()
    text = " ".join([str(len(groups)), *map(group_text, groups), str(len(waypoints)), numbers(waypoints),
                     numbers([departure, speed, *vessel]), str(int(laden)), numbers([step])])
    run = subprocess.run([str(probe)], input=text, capture_output=True, text=True, timeout=60, check=True)
    result: dict = {"rows": [], "waypoints": []}
    for line in run.stdout.splitlines():
        name, *values = line.split()
        if name == "row":
            result["rows"].append(values)
        elif name == "waypoint":
            result["waypoints"].append(values[0])
        else:
            result[name] = values[0]
    return result


def same(printed: str, value: float) -> bool:
    """The probe's %a text is the double `value`, bit for bit (any NaN for a NaN)."""
    got = float.fromhex(printed.lstrip("-")) if "nan" in printed else float.fromhex(printed)
    if math.isnan(value):
        return math.isnan(got)
    return struct.pack("<d", got) == struct.pack("<d", value)


# ------------------------------------------------------------ random cases

def axis(first: float, step: float, count: int, wraps: bool = False) -> ref.Axis:
    return ref.Axis(first, step, count, wraps)


GRIDS = {
    "global": (axis(90.0, -2.5, 73), axis(0.0, 5.0, 72, True)),
    "global_centred": (axis(-88.75, 2.5, 72), axis(-180.0, 7.5, 48, True)),
    "atlantic": (axis(20.0, 2.0, 21), axis(-80.0, 2.5, 41)),
    "atlantic_descending": (axis(60.0, -1.5, 27), axis(-75.0, 3.0, 26)),
    "pacific": (axis(-30.0, 3.0, 21), axis(150.0, 2.0, 31)),  # 150 .. 210, across the antimeridian
    "westward": (axis(10.0, 4.0, 16), axis(0.0, -4.0, 24)),   # longitudes descending
}

ROUTES = {
    "global": [(50.0, -30.0), (60.0, 20.0), (40.0, 140.0)],
    "global_centred": [(70.0, 0.0), (80.0, 100.0), (70.0, -100.0)],
    "atlantic": [(40.0, -70.0), (41.0, -40.0), (55.0, -10.0), (55.0, -10.0), (30.0, -20.0)],
    "atlantic_descending": [(35.0, -70.0), (50.0, -30.0), (math.nan, math.nan), (0.0, 0.0)],
    "pacific": [(-10.0, 155.0), (10.0, 179.9), (20.0, -170.0), (0.0, -155.0)],
    "westward": [(20.0, -20.0), (60.0, -80.0)],
    "atlantic_out_of_it": [(45.0, -60.0), (45.0, 40.0)],
    "over_the_pole": [(75.0, -20.0), (80.0, 160.0)],
}


def random_fields(rng: np.random.Generator, shape, kind: str, dtype, land: bool, scale: float = 1.0):
    if kind == "wind":
        first, second = rng.normal(0.0, 9.0, shape), rng.normal(0.0, 9.0, shape)
    elif kind == "waves":
        first, second = rng.gamma(2.0, 1.2, shape), rng.uniform(0.0, 360.0, shape)
    else:
        first, second = rng.normal(0.0, 0.6 * scale, shape), rng.normal(0.0, 0.6 * scale, shape)
    if land:
        # A continent (a block of NaN, which stops a voyage that enters it)
        # and scattered islands (single NaN points, which the interpolation
        # leaves out).
        coast = rng.random(shape[1:]) < 0.1
        top, left = rng.integers(0, shape[1] // 2), rng.integers(0, shape[2] // 2)
        coast[top:top + shape[1] // 3, left:left + shape[2] // 3] = True
        first[:, coast] = np.nan
        second[:, coast] = np.nan
    return first.astype(dtype), second.astype(dtype)


def random_group(rng, grid: str, kind: str, dtype, hours: list[float], land: bool, scale: float = 1.0) -> ref.Group:
    lat, lon = GRIDS[grid]
    first, second = random_fields(rng, (len(hours), lat.count, lon.count), kind, dtype, land, scale)
    return ref.Group([h * HOUR for h in hours], lat, lon, (first, second))


def random_case(seed: int):
    rng = np.random.default_rng(seed)
    choice = random.Random(seed)
    route_name = choice.choice(sorted(ROUTES))
    grid = {"over_the_pole": "global", "atlantic_out_of_it": "atlantic"}.get(route_name, route_name)
    separate = choice.random() < 0.5
    dtype = np.float32 if choice.random() < 0.4 else np.float64
    times = [0.0, 3.0, 6.0, 12.0, 24.0, 48.0, 96.0, 240.0]
    wind = random_group(rng, grid, "wind", dtype, times, land=False)
    wave_grid = choice.choice([g for g in GRIDS if g.startswith("global")] + [grid]) if separate else grid
    waves = random_group(rng, wave_grid, "waves", dtype, [0.0, 6.0, 12.0, 72.0, 240.0] if separate else times,
                         land=choice.random() < 0.5)
    current = None
    if choice.random() < 0.5:
        current = random_group(rng, grid, "current", dtype, [0.0, 1.0, 240.0] if separate else times,
                               land=choice.random() < 0.5, scale=choice.choice([1.0, 1.0, 12.0]))
    # Departures on a forecast time and between; steps that divide an hour.
    departure = choice.choice([0.0, 3.0 * HOUR, 1234.5, -1.0, 239.0 * HOUR])
    step = choice.choice([600.0, 1800.0, 3600.0, 7 * 60.0])
    speed = choice.choice([6.0, 12.5, 18.0])
    vessel = SHIP if choice.random() < 0.9 else (50000.0, 200.0, 32.0, 0.0)
    return ref.Forecast(wind, waves, current), ROUTES[route_name], departure, speed, vessel, choice.random() < 0.7, step


ROW_FIELDS = ("time", "latitude", "longitude", "course", "wind_speed", "wind_scale", "wind_beta", "wave_height",
              "wave_beta", "speed_change", "speed_over_ground")


SEEDS = range(48)


@functools.cache
def case_and_reference(seed: int):
    forecast, waypoints, departure, speed, vessel, laden, step = case = random_case(seed)
    return case, ref.sail(forecast, vessel, waypoints, departure, speed, laden=laden, step=step)


@pytest.mark.parametrize("seed", SEEDS)
def test_core_gives_the_references_bits(probe, seed):
    (forecast, waypoints, departure, speed, vessel, laden, step), want = case_and_reference(seed)
    got = run_probe(probe, forecast, waypoints, departure, speed, vessel, laden, step)
    assert int(got["status"]) == want.status
    assert int(got["max_wind_scale"]) == want.max_wind_scale
    assert int(got["samples"]) == len(want.samples)
    for name in ("arrival", "hours", "distance_nm", "mean_change", "max_wave_height"):
        assert same(got[name], getattr(want, name)), (name, got[name], getattr(want, name))
    assert len(got["waypoints"]) == len(waypoints)
    for row, (text, value) in enumerate(zip(got["waypoints"], want.waypoint_arrival)):
        assert same(text, value), (row, text, value)
    for index, (row, sample) in enumerate(zip(got["rows"], want.samples)):
        for name, text in zip(ROW_FIELDS, row):
            value = getattr(sample, name)
            if name == "wind_scale":
                assert int(text) == value, (index, name)
            else:
                assert same(text, value), (index, name, text, value.hex())


def test_the_cases_meet_the_ways_a_voyage_ends():
    # The random cases are only worth their number if they meet the ways a
    # voyage ends, not ARRIVED alone.
    statuses = {case_and_reference(seed)[1].status for seed in SEEDS}
    assert statuses == {ref.Status.ARRIVED, ref.Status.BEFORE_FORECAST, ref.Status.PAST_FORECAST,
                        ref.Status.LEFT_AREA, ref.Status.NO_DATA, ref.Status.NO_HEADWAY,
                        ref.Status.VESSEL_REFUSED}, statuses


# ------------------------------------------------------------ known cases

def uniform_group(times, values) -> ref.Group:
    lat, lon = axis(-10.0, 1.0, 21), axis(-20.0, 1.0, 41)
    shape = (len(times), lat.count, lon.count)
    return ref.Group(times, lat, lon, tuple(np.full(shape, v) for v in values))


@pytest.mark.parametrize(("wind", "wave_from", "wind_beta", "wave_beta"), [
    ((0.0, -8.0), 90.0, 90.0, 0.0),    # wind from the north on the beam, a head sea from the east
    ((8.0, 0.0), 270.0, 180.0, 180.0),  # wind blowing east (from astern), waves from astern
    ((-8.0, 0.0), 45.0, 0.0, 45.0),     # wind from ahead, waves from the bow
])
def test_directions_follow_the_conventions(wind, wave_from, wind_beta, wave_beta):
    # Eastward along the equator: the course is 90 throughout, the relative
    # directions those of the conventions (CF wind blows towards, waves come
    # from), and the passage the leg at the model's speed.
    forecast = ref.Forecast(uniform_group([0.0, 200 * HOUR], wind),
                            uniform_group([0.0, 200 * HOUR], (2.0, wave_from)))
    result = ref.sail(forecast, SHIP, [(0.0, -10.0), (0.0, 10.0)], 0.0, 12.0, step=1800.0)
    assert result.status == ref.Status.ARRIVED
    ship = hullvex.NavCalc(*SHIP)
    ship.setup(12.0, True)
    change = ship.compute(wind_beta, 5, 2.0, wave_beta)
    for sample in result.samples:
        assert sample.course == pytest.approx(90.0, abs=1e-9)
        assert sample.wind_beta == pytest.approx(wind_beta, abs=1e-9)
        assert sample.wave_beta == pytest.approx(wave_beta, abs=1e-9)
        assert sample.wind_scale == 5 and sample.speed_change == change
    length = 20.0 * ref.RAD * ref.EARTH_RADIUS_NM
    assert result.distance_nm == pytest.approx(length, rel=1e-12)
    assert result.hours == pytest.approx(length / (12.0 + change), rel=1e-12)
    assert result.mean_change == pytest.approx(change, abs=1e-12)
