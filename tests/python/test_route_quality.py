"""How good hullvex_voyage.route's routes are, and how exact its bookkeeping.

Optimal where the optimum is known: uniform weather, whose best route is a
dogleg found here by sailing two-leg routes on a lattice of turning points;
a block of land in a sea whose speed is the same on every course round it,
whose best route is the shortest way round its corners. Never worse than
what a user could try by hand on random weather (the same lattice), at a
finer resolution, or on the great circle. The voyage it returns is sail's
own on its waypoints, bit for bit, and the whole result the same for every
number of workers and rounding mode. Land and limits kept, re-sailed at one
minute; a closed way says what closed it.

Forecasts are small and routes short (a few hundred nautical miles), each
case routed once per module: the file runs in CI, under the sanitizer too.
"""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import importlib
from typing import Any

import numpy as np
import pytest

import _route_reference as ref
from test_voyage_core_binding import FE_MODES, in_rounding_mode

import hullvex_voyage as hv
from hullvex_voyage import Forecast, RouteStatus, Status, route, sail
from hullvex_voyage._sail import _datetimes

SHIP = (50000.0, 200.0, 32.0, 12.0)
SPEED = 12.0
EPOCH = np.datetime64("2026-03-01T00", "h")
STEP = np.timedelta64(10, "m")
# Within a thousandth of the optimum.
OPTIMALITY = 1e-3


def forecast_times(hours) -> np.ndarray:
    return EPOCH + (np.asarray(hours, dtype=float) * 60).astype(np.int64).astype("timedelta64[m]")


def grid_forecast(hours, latitude, longitude, wind_u, wind_v, wave_height, wave_direction) -> Forecast:
    return Forecast(forecast_times(hours), latitude, longitude, wind_u=wind_u, wind_v=wind_v,
                    wave_height=wave_height, wave_direction=wave_direction)


def grid_points(latitude, longitude) -> np.ndarray:
    return np.stack(np.meshgrid(latitude, longitude, indexing="ij"), axis=-1)


# ------------------------------------------------------------ uniform weather

# Beaufort 6 and 3.5 m waves from the north: clear of the model's
# thresholds (a uniform 3.0 m interpolates to just under 3.0 in places and
# flips the model's branch). The polar is piecewise constant in the course,
# with limits at 30, 60, 90, 120 and 150 degrees: towards 55 degrees the
# best is a leg just past 60 and one near 42, a dogleg.
UNIFORM_START = (0.0, 0.0)
UNIFORM_END = ref.destination(UNIFORM_START, 55.0, 300.0)
UNIFORM_GREAT_CIRCLE_HOURS = 30.1811
UNIFORM_TWO_LEG_HOURS = 29.4301


def uniform_forecast() -> Forecast:
    hours, latitude, longitude = np.arange(0.0, 97.0, 24.0), np.arange(-4.0, 9.5, 1.0), np.arange(-4.0, 9.5, 1.0)
    shape = (hours.size, latitude.size, longitude.size)
    return grid_forecast(hours, latitude, longitude, np.zeros(shape), np.full(shape, -12.0), np.full(shape, 3.5),
                         np.zeros(shape))


def hours_of_routes(forecast: Forecast, departure=EPOCH):
    """A batch of routes (k, n, 2) sailed in one call: their hours, inf where they do not arrive."""
    def hours(routes: np.ndarray) -> np.ndarray:
        voyages = sail(forecast, SHIP, routes, departure, SPEED, step=STEP)
        return np.where(voyages.status == Status.ARRIVED, voyages.hours, np.inf)
    return hours


@functools.cache
def uniform_two_leg_optimum() -> tuple[float, float]:
    """The great circle's hours and the best two-leg route's: the lattice zoomed in five
    times, each over three spacings either side of its best point (the optimum lies on a
    sector limit, where the time jumps, and narrower zooms stall beside it)."""
    hours_of = hours_of_routes(uniform_forecast())
    great_circle = float(hours_of(np.array([[UNIFORM_START, UNIFORM_END]]))[0])
    two_leg, _ = ref.best_two_leg_route(hours_of, UNIFORM_START, UNIFORM_END, ((-3.0, 6.0), (-3.0, 7.0)), n=21,
                                        zooms=5, span=3.0)
    return great_circle, two_leg


def test_uniform_weather_references_are_the_known_figures():
    great_circle, two_leg = uniform_two_leg_optimum()
    assert round(great_circle, 4) == UNIFORM_GREAT_CIRCLE_HOURS
    assert round(two_leg, 4) == UNIFORM_TWO_LEG_HOURS
    # The lattice stands by the corner itself: a first leg a hair past 60
    # degrees, turning where the second leg is quickest, sails 29.43005 h.
    turns = [ref.destination(UNIFORM_START, 60.0 + 1e-9, d) for d in np.linspace(200.0, 240.0, 2001)]
    corner = hours_of_routes(uniform_forecast())(np.array([[UNIFORM_START, p, UNIFORM_END] for p in turns])).min()
    assert corner <= two_leg <= corner + 1e-4


# ------------------------------------------------------------ a block of land in an even sea

# No wind and a flat sea (the model's floor of 0.2 m) from the west: from
# astern on every course within 30 degrees of east, the model's greatest
# gain, so every leg round the block sails at the same, fastest speed, and
# the shortest way round is the quickest.
BLOCK = ((-0.75, 0.5), (1.5, 2.5))
BLOCK_START, BLOCK_END = (0.0, 0.0), (0.0, 4.0)
BLOCK_LATITUDE, BLOCK_LONGITUDE = np.arange(-1.5, 2.51, 0.25), np.arange(-0.5, 4.51, 0.25)
BLOCK_HOURS = np.arange(0.0, 97.0, 24.0)
# The caller's mask, read by the nearest point: points half a spacing off
# the forecast's, so that its land cells make the same block.
MASK_LATITUDE, MASK_LONGITUDE = BLOCK_LATITUDE[:-1] + 0.125, BLOCK_LONGITUDE[:-1] + 0.125


def mask_of(block) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The caller's mask (latitude, longitude, mask) whose cells make up the block."""
    return MASK_LATITUDE, MASK_LONGITUDE, ref.inside_block(grid_points(MASK_LATITUDE, MASK_LONGITUDE), block)


MASK = mask_of(BLOCK)


def even_sea(land_in_forecast: bool) -> Forecast:
    shape = (BLOCK_HOURS.size, BLOCK_LATITUDE.size, BLOCK_LONGITUDE.size)
    fields = [np.zeros(shape), np.zeros(shape), np.zeros(shape), np.full(shape, 270.0)]
    if land_in_forecast:
        # NaN at the block's points: no data on the closed rectangle.
        land = ref.inside_block(grid_points(BLOCK_LATITUDE, BLOCK_LONGITUDE), BLOCK)
        for field in fields:
            field[:, land] = np.nan
    return grid_forecast(BLOCK_HOURS, BLOCK_LATITUDE, BLOCK_LONGITUDE, *fields)


def even_sea_speed() -> float:
    """The speed over ground of every course within 30 degrees of east, the fastest of all."""
    courses = np.arange(0.0, 360.0, 2.5)
    routes = np.zeros((courses.size, 2, 2))
    routes[:, 0] = (1.0, 0.0)
    routes[:, 1] = [ref.destination((1.0, 0.0), c, 10.0) for c in courses]
    speeds = sail(even_sea(False), SHIP, routes, EPOCH, SPEED, samples=True).samples.speed_over_ground[:, 0]
    round_the_block = np.abs(courses - 90.0) <= 27.5
    assert np.all(speeds[round_the_block] == speeds[round_the_block][0])
    assert speeds.max() == speeds[round_the_block][0]
    return float(speeds[round_the_block][0])


@functools.cache
def block_optimum() -> float:
    """The hours of the shortest way round the block, at the even sea's speed."""
    length, _ = ref.shortest_way_round(BLOCK_START, BLOCK_END, BLOCK)
    return length / even_sea_speed()


def test_the_shortest_way_round_sails_at_the_even_speed():
    length, path = ref.shortest_way_round(BLOCK_START, BLOCK_END, BLOCK)
    # Over the top, its two corners.
    assert path == [BLOCK_START, (0.5, 1.5), (0.5, 2.5), BLOCK_END]
    # Nudged off the corners, which are land.
    waypoints = np.array(path)
    waypoints[1:-1, 0] += 1e-7
    voyage = sail(even_sea(True), SHIP, waypoints, EPOCH, SPEED, step=STEP)
    assert voyage.status == Status.ARRIVED
    assert voyage.hours == pytest.approx(block_optimum(), rel=1e-7)


# ------------------------------------------------------------ random weather


def smooth_field(rng, hours, latitude, longitude, modes=4) -> np.ndarray:
    """A sum of a few plane waves in latitude, longitude and time of random direction and
    phase, of unit variance: weather that changes over a degree or two and a day."""
    t, y, x = np.meshgrid(hours, latitude, longitude, indexing="ij")
    total = np.zeros(t.shape)
    for _ in range(modes):
        ky, kx = rng.normal(0.0, 0.8, 2)
        omega = rng.normal(0.0, 0.08)
        total += rng.normal() * np.sin(ky * y + kx * x + omega * t + rng.uniform(0.0, 2.0 * np.pi))
    return total / np.sqrt(modes)


RANDOM_LATITUDE, RANDOM_LONGITUDE = np.arange(-2.0, 4.01, 0.5), np.arange(-1.5, 5.01, 0.5)
RANDOM_START, RANDOM_END = (0.0, 0.0), (1.2, 2.6)
RANDOM_DEPARTURE = EPOCH + np.timedelta64(6, "h")
# Turning points over the route and half its extent either side.
RANDOM_BOX = ((-1.0, 2.5), (-0.5, 3.5))
SEEDS = (1, 2, 3)
# And one whose best dogleg turns late, near the end (at about 0.74 N, 2.06 E),
# after a first leg of some 130 nm.
LATTICE_SEEDS = (*SEEDS, 19)


RANDOM_HOURS = np.arange(0.0, 73.0, 12.0)


def random_fields(seed: int, nan_land=None) -> list[np.ndarray]:
    """A mean wind of 12 m/s from a random direction with smooth gusts, waves of some 2.5 m
    roughly with the wind; NaN at the grid points of nan_land, a rectangle."""
    rng = np.random.default_rng(seed)
    args = (rng, RANDOM_HOURS, RANDOM_LATITUDE, RANDOM_LONGITUDE)
    towards = rng.uniform(0.0, 2.0 * np.pi)
    u = 12.0 * np.cos(towards) + 5.0 * smooth_field(*args)
    v = 12.0 * np.sin(towards) + 5.0 * smooth_field(*args)
    height = np.clip(2.5 + 1.5 * smooth_field(*args), 0.3, None)
    direction = (np.degrees(np.arctan2(-u, -v)) + 40.0 * smooth_field(*args)) % 360.0
    fields = [u, v, height, direction]
    if nan_land is not None:
        land = ref.inside_block(grid_points(RANDOM_LATITUDE, RANDOM_LONGITUDE), nan_land)
        for field in fields:
            field[:, land] = np.nan
    return fields


def random_forecast(seed: int, nan_land=None) -> Forecast:
    return grid_forecast(RANDOM_HOURS, RANDOM_LATITUDE, RANDOM_LONGITUDE, *random_fields(seed, nan_land))


def members_forecast() -> Forecast:
    """Two members of one weather, the first with land (NaN) across the great circle."""
    fields = [np.stack(pair) for pair in zip(random_fields(1, nan_land=ISLAND), random_fields(1))]
    return grid_forecast(RANDOM_HOURS, RANDOM_LATITUDE, RANDOM_LONGITUDE, *fields)


def storm_forecast() -> Forecast:
    """Beaufort 5 and 2.2 m waves from the north, and a storm of 6 m waves and Beaufort 9 across
    the great circle from (0, 0) to (1.2, 2.6)."""
    hours = np.arange(0.0, 73.0, 24.0)
    points = grid_points(RANDOM_LATITUDE, RANDOM_LONGITUDE)
    distance = np.hypot(points[..., 0] - 0.6, points[..., 1] - 1.3)
    storm = np.broadcast_to(np.exp(-(distance / 0.45) ** 2), (hours.size,) + distance.shape)
    return grid_forecast(hours, RANDOM_LATITUDE, RANDOM_LONGITUDE, np.zeros(storm.shape), -9.0 - 13.0 * storm,
                         2.2 + 3.8 * storm, np.zeros(storm.shape))


def wall_forecast(kind: str | None) -> Forecast:
    """Across every latitude of the grid between the start and the end: NaN land, or 6 m
    waves; elsewhere Beaufort 5 and 2.2 m from the north."""
    hours = np.arange(0.0, 73.0, 24.0)
    shape = (hours.size, RANDOM_LATITUDE.size, RANDOM_LONGITUDE.size)
    fields = [np.zeros(shape), np.full(shape, -9.0), np.full(shape, 2.2), np.zeros(shape)]
    wall = (RANDOM_LONGITUDE >= 1.0) & (RANDOM_LONGITUDE <= 1.5)
    if kind == "land":
        for field in fields:
            field[:, :, wall] = np.nan
    elif kind == "waves":
        fields[2][:, :, wall] = 6.0
    return grid_forecast(hours, RANDOM_LATITUDE, RANDOM_LONGITUDE, *fields)


WALL_MASK = (RANDOM_LATITUDE, RANDOM_LONGITUDE,
             np.broadcast_to((RANDOM_LONGITUDE >= 1.0) & (RANDOM_LONGITUDE <= 1.5),
                             (RANDOM_LATITUDE.size, RANDOM_LONGITUDE.size)).copy())
# An island across the great circle of the random cases, as the caller's mask.
ISLAND = ((0.5, 1.0), (1.0, 1.5))
ISLAND_MASK = mask_of(ISLAND)
# Clear of that great circle, on the points of both grids (0.5 and 0.25 degrees).
OFFSHORE = ((1.5, 2.0), (0.0, 0.5))


# ------------------------------------------------------------ the cases


@dataclasses.dataclass(frozen=True)
class Case:
    """A route call: its forecast, the start and the end, the departure, and route's options
    (the sail of its waypoints takes the same vessel, departure, speed and step)."""

    forecast: Forecast
    start: Any
    end: Any
    departure: Any = EPOCH
    options: dict = dataclasses.field(default_factory=dict)
    # The closed latitude-longitude rectangle of the forecast's NaN points, if any.
    nan_land: tuple | None = None

    def route(self, **more) -> hv.Routes:
        return route(self.forecast, SHIP, self.start, self.end, self.departure, SPEED, step=STEP,
                     **{**self.options, **more})

    def sail(self, waypoints, **more) -> hv.Voyages:
        return sail(self.forecast, SHIP, waypoints, self.departure, SPEED, **{"step": STEP, **more})

    @property
    def mask(self) -> tuple | None:
        land = self.options.get("land")
        return land if isinstance(land, tuple) else None

    def on_land(self, positions: np.ndarray) -> np.ndarray:
        """Whether each position is in the forecast's NaN land or in a cell of the mask (read
        by the nearest mask point, sea outside its extent)."""
        land = np.zeros(positions.shape[:-1], dtype=bool)
        if self.nan_land is not None:
            land |= ref.inside_block(positions, self.nan_land)
        if self.mask is not None:
            latitude, longitude, mask = self.mask
            rows = np.rint((positions[..., 0] - latitude[0]) / (latitude[1] - latitude[0]))
            columns = np.rint((positions[..., 1] - longitude[0]) / (longitude[1] - longitude[0]))
            within = (rows >= 0) & (rows < latitude.size) & (columns >= 0) & (columns < longitude.size)
            land[within] |= mask[rows[within].astype(int), columns[within].astype(int)]
        return land

    def great_circle(self, **more) -> hv.Voyages:
        return self.sail(np.stack(np.broadcast_arrays(np.asarray(self.start, float), np.asarray(self.end, float)),
                                  axis=-2), **more)


def limits_of_the_great_circle(seed: int) -> dict:
    """The limits at the great circle's own highest wave and wind: it keeps them, and the
    route must too."""
    case = Case(random_forecast(seed), RANDOM_START, RANDOM_END, RANDOM_DEPARTURE)
    voyage = case.great_circle()
    assert voyage.status == Status.ARRIVED
    return dict(max_wave_height=float(voyage.max_wave_height), max_wind_scale=int(voyage.max_wind_scale))


CASES = {
    "uniform": lambda: Case(uniform_forecast(), UNIFORM_START, UNIFORM_END),
    "block_mask": lambda: Case(even_sea(False), BLOCK_START, BLOCK_END, options=dict(land=MASK)),
    "block_forecast": lambda: Case(even_sea(True), BLOCK_START, BLOCK_END, nan_land=BLOCK),
    "block_mask_over_forecast": lambda: Case(even_sea(True), BLOCK_START, BLOCK_END, options=dict(land=MASK),
                                             nan_land=BLOCK),
    **{f"random_{seed}": functools.partial(lambda s: Case(random_forecast(s), RANDOM_START, RANDOM_END,
                                                          RANDOM_DEPARTURE), seed) for seed in LATTICE_SEEDS},
    **{f"random_{seed}_limits": functools.partial(
        lambda s: Case(random_forecast(s), RANDOM_START, RANDOM_END, RANDOM_DEPARTURE,
                       options=limits_of_the_great_circle(s)), seed) for seed in SEEDS[:2]},
    "random_island": lambda: Case(random_forecast(1), RANDOM_START, RANDOM_END, RANDOM_DEPARTURE,
                                  options=dict(land=ISLAND_MASK)),
    # Land off the great circle, as the caller's mask and as the forecast's NaN.
    "random_offshore_mask": lambda: Case(random_forecast(3), RANDOM_START, RANDOM_END, RANDOM_DEPARTURE,
                                         options=dict(land=mask_of(OFFSHORE))),
    "random_offshore_land": lambda: Case(random_forecast(3, nan_land=OFFSHORE), RANDOM_START, RANDOM_END,
                                         RANDOM_DEPARTURE, nan_land=OFFSHORE),
    "storm_limits": lambda: Case(storm_forecast(), RANDOM_START, RANDOM_END,
                                 options=dict(max_wave_height=4.0, max_wind_scale=7)),
    # A batch: two ends, each with a departure of its own.
    "random_batch": lambda: Case(random_forecast(2), RANDOM_START, [RANDOM_END, (1.5, 1.0)],
                                 RANDOM_DEPARTURE + np.array([0, 12], dtype="timedelta64[h]")),
    "members": lambda: Case(members_forecast(), RANDOM_START, RANDOM_END, RANDOM_DEPARTURE),
    "closed_by_mask": lambda: Case(wall_forecast(None), RANDOM_START, RANDOM_END, options=dict(land=WALL_MASK)),
    "closed_by_forecast_land": lambda: Case(wall_forecast("land"), RANDOM_START, RANDOM_END),
    "closed_by_limits": lambda: Case(wall_forecast("waves"), RANDOM_START, RANDOM_END,
                                     options=dict(max_wave_height=4.0)),
}
CLOSED = {"closed_by_mask": RouteStatus.LAND_CLOSED, "closed_by_forecast_land": RouteStatus.LAND_CLOSED,
          "closed_by_limits": RouteStatus.LIMITS_CLOSED}
LIMITED = [name for name in CASES if "limits" in name and name not in CLOSED]
LANDED = [name for name in CASES if name.startswith("block") or name == "random_island"]
OFFSHORE_LANDED = ["random_offshore_mask", "random_offshore_land"]


class RecordingCore:
    """The compiled core, keeping a copy of what each route search wrote to its answer
    arrays (status, nodes, edges and its own arrival)."""

    def __init__(self, core):
        self.core = core
        self.answers: list[tuple[np.ndarray, ...]] = []

    def __getattr__(self, name):
        return getattr(self.core, name)

    def route(self, *arguments):
        result = self.core.route(*arguments)
        self.answers.append(tuple(np.copy(a) for a in arguments[-2]))
        return result


@contextlib.contextmanager
def recorded_searches():
    layer = importlib.import_module("hullvex_voyage._route")
    recorder = RecordingCore(layer._core)
    layer._core = recorder
    try:
        yield recorder
    finally:
        layer._core = recorder.core


@dataclasses.dataclass(frozen=True)
class Routed:
    case: Case
    routes: hv.Routes
    arrival: np.ndarray  # the search's own, seconds from the forecast's epoch


@functools.cache
def routed(name: str) -> Routed:
    case = CASES[name]()
    with recorded_searches() as core:
        routes = case.route()
    (answer,) = core.answers
    return Routed(case, routes, answer[3])


def arrival_hours(routes: hv.Routes) -> np.ndarray:
    assert np.all(routes.status == RouteStatus.FOUND), routes.status
    return routes.voyage.hours


# ------------------------------------------------------------ optimal where the optimum is known

KNOWN_OPTIMA = {
    "uniform": lambda: uniform_two_leg_optimum()[1],
    "block_mask": block_optimum,
    "block_forecast": block_optimum,
    "block_mask_over_forecast": block_optimum,
}


@pytest.mark.parametrize("name", sorted(KNOWN_OPTIMA))
def test_the_route_is_within_a_thousandth_of_the_known_optimum(name):
    hours = float(arrival_hours(routed(name).routes))
    assert hours <= KNOWN_OPTIMA[name]() * (1.0 + OPTIMALITY), (hours, KNOWN_OPTIMA[name]())


@pytest.mark.parametrize("name", [n for n in LANDED if n.startswith("block")])
def test_no_route_round_the_block_beats_the_shortest_way_at_the_fastest_speed(name):
    # Quicker than that, a route has cut through the block.
    assert float(arrival_hours(routed(name).routes)) >= block_optimum() * (1.0 - 1e-9)


# ------------------------------------------------------------ never worse than what a user could try


@pytest.mark.parametrize("seed", LATTICE_SEEDS)
def test_no_two_leg_route_of_a_lattice_arrives_before_the_route(seed):
    case = routed(f"random_{seed}").case
    hours = float(arrival_hours(routed(f"random_{seed}").routes))
    best, turning_point = ref.best_two_leg_route(hours_of_routes(case.forecast, case.departure), case.start,
                                                 case.end, RANDOM_BOX)
    assert hours <= best * (1.0 + OPTIMALITY), (hours, best, turning_point)


@pytest.mark.parametrize("name", [n for n in LIMITED if n.startswith("random")])
def test_a_route_kept_within_limits_is_no_quicker_than_the_route_without(name):
    # The route within the limits is one a caller could sail without them.
    unlimited = float(arrival_hours(routed(name.removesuffix("_limits")).routes))
    assert unlimited <= float(arrival_hours(routed(name).routes)) * (1.0 + OPTIMALITY)


# Resolution 4 searches some 100,000 states against resolution 1's 2,000 to
# 3,000: one case goes that far (one whose route gains at each step), one,
# whose route ties, to 2.
@pytest.mark.parametrize(("name", "finer"), [("random_3", (2, 4)), ("random_1", (2,))], ids=["random_3", "random_1"])
def test_a_finer_resolution_never_arrives_later(name, finer):
    case = routed(name).case
    arrivals = [routed(name).routes.voyage.arrival]
    for resolution in finer:
        routes = case.route(resolution=resolution)
        assert routes.status == RouteStatus.FOUND
        assert_same_voyages(routes.voyage, case.sail(routes.waypoints))
        arrivals.append(routes.voyage.arrival)
    assert arrivals == sorted(arrivals, reverse=True), arrivals


def keeps_out_of_the_land_and_limits(case: Case, voyage: hv.Voyages) -> bool:
    """Whether a voyage (with samples) arrives, every sample of it outside the case's land and
    within its limits."""
    if voyage.status != Status.ARRIVED:
        return False
    samples = voyage.samples
    count = int(samples.count)
    positions = np.stack([samples.latitude[:count], samples.longitude[:count]], axis=-1)
    if case.on_land(positions).any():
        return False
    wave_limit = case.options.get("max_wave_height", np.inf)
    wind_limit = case.options.get("max_wind_scale", 12)
    return bool((samples.wave_height[:count] <= wave_limit).all() and (samples.wind_scale[:count] <= wind_limit).all())


GREAT_CIRCLE_KEPT = ["uniform", *(f"random_{seed}" for seed in LATTICE_SEEDS),
                     *(n for n in LIMITED if n.startswith("random")), *OFFSHORE_LANDED]


@pytest.mark.parametrize("name", GREAT_CIRCLE_KEPT)
def test_the_route_never_arrives_after_the_great_circle_where_that_keeps_land_and_limits(name):
    case, routes = routed(name).case, routed(name).routes
    great_circle = case.great_circle(samples=True)
    assert keeps_out_of_the_land_and_limits(case, great_circle)
    assert routes.voyage.arrival <= great_circle.arrival


def test_where_the_great_circle_crosses_land_the_route_goes_round():
    for name in LANDED:
        case = routed(name).case
        assert not keeps_out_of_the_land_and_limits(case, case.great_circle(samples=True)), name
        assert routed(name).routes.status == RouteStatus.FOUND, name
    for name in OFFSHORE_LANDED:
        case = routed(name).case
        assert case.on_land(grid_points(RANDOM_LATITUDE, RANDOM_LONGITUDE)).any(), name


# ------------------------------------------------------------ exact bookkeeping


def same_bits(got, want) -> bool:
    got, want = np.asarray(got), np.asarray(want)
    if got.dtype != want.dtype or got.shape != want.shape:
        return False
    if got.dtype.kind in "fmM":
        return np.array_equal(got.view(np.int64) if got.dtype.itemsize == 8 else got.view(np.int32),
                              want.view(np.int64) if want.dtype.itemsize == 8 else want.view(np.int32))
    return np.array_equal(got, want)


def assert_same_voyages(got: hv.Voyages, want: hv.Voyages) -> None:
    for name in hv.Voyages._fields:
        if name == "samples":
            assert (got.samples is None) == (want.samples is None)
            if got.samples is not None:
                for field in dataclasses.fields(hv.Samples):
                    assert same_bits(getattr(got.samples, field.name), getattr(want.samples, field.name)), field.name
            continue
        assert same_bits(getattr(got, name), getattr(want, name)), name


def assert_same_routes(got: hv.Routes, want: hv.Routes) -> None:
    for name in ("waypoints", "status", "nodes", "edges"):
        assert same_bits(getattr(got, name), getattr(want, name)), name
    assert_same_voyages(got.voyage, want.voyage)
    assert (got.isochrones is None) == (want.isochrones is None)
    if got.isochrones is not None:
        assert same_bits(got.isochrones.time, want.isochrones.time)
        assert same_bits(got.isochrones.position, want.isochrones.position)


# One test a case for both (each case is routed once in each test process).
@pytest.mark.parametrize("name", sorted(CASES))
def test_the_voyage_is_sails_own_on_the_waypoints_and_arrives_when_the_search_does(name):
    found = routed(name)
    assert_same_voyages(found.routes.voyage, found.case.sail(found.routes.waypoints))
    voyage, arrival = found.routes.voyage, found.arrival
    is_found = found.routes.status == RouteStatus.FOUND
    assert same_bits(np.isnan(arrival), ~is_found)
    # The voyage's hours are (t - t0) / 3600 of the arrival t in seconds, its
    # arrival t to the nanosecond: both from the search's own double.
    epoch = found.case.forecast.epoch
    departure = np.broadcast_to((np.asarray(found.case.departure) - epoch) / np.timedelta64(1, "s"), arrival.shape)
    assert same_bits(voyage.hours[is_found], ((arrival - departure) / 3600.0)[is_found])
    assert same_bits(voyage.arrival[is_found], _datetimes(arrival, np.asarray(epoch))[is_found])


# Each worker count in each rounding mode of the caller: the search splits a
# layer's expansions and the batch's routes across threads, and breaks its
# ties by index, so neither may show.
@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("mode", list(FE_MODES))
def test_every_worker_count_and_rounding_mode_gives_the_same_routes(workers, mode):
    case = routed("random_batch").case
    want = same_routes_reference()
    assert_same_routes(in_rounding_mode(mode, lambda: case.route(isochrones=True, workers=workers)), want)


@functools.cache
def same_routes_reference() -> hv.Routes:
    routes = routed("random_batch").case.route(isochrones=True, workers=1)
    assert np.all(routes.status == RouteStatus.FOUND)
    return routes


# ------------------------------------------------------------ land and limits kept


@pytest.mark.parametrize("name", LANDED + OFFSHORE_LANDED)
def test_the_route_keeps_out_of_the_land_at_a_one_minute_step(name):
    case, routes = routed(name).case, routes_of(name)
    voyage = case.sail(routes.waypoints, step=np.timedelta64(1, "m"), samples=True)
    count = int(voyage.samples.count)
    assert voyage.status == Status.ARRIVED
    positions = np.stack([voyage.samples.latitude[:count], voyage.samples.longitude[:count]], axis=-1)
    assert not case.on_land(positions).any()
    # Between the samples too: every leg, some 0.01 nm at a time.
    assert not case.on_land(ref.along_legs(routes.waypoints, 20_000)).any()


def test_each_member_keeps_out_of_its_own_land():
    case, routes = routed("members").case, routes_of("members")
    voyages = case.sail(routes.waypoints, step=np.timedelta64(1, "m"), samples=True)
    assert np.all(voyages.status == Status.ARRIVED)
    count = int(voyages.samples.count[0])
    positions = np.stack([voyages.samples.latitude[0, :count], voyages.samples.longitude[0, :count]], axis=-1)
    assert not ref.inside_block(positions, ISLAND).any()
    assert not ref.inside_block(ref.along_legs(routes.waypoints[0], 20_000), ISLAND).any()
    # The second member has no land: its route is never later than the great
    # circle, which crosses the first member's.
    great_circle = case.great_circle()
    assert great_circle.status.tolist() == [Status.NO_DATA, Status.ARRIVED]
    assert routes.voyage.arrival[1] <= great_circle.arrival[1]


def routes_of(name: str) -> hv.Routes:
    routes = routed(name).routes
    assert np.all(routes.status == RouteStatus.FOUND), routes.status
    return routes


@pytest.mark.parametrize("name", LIMITED)
def test_no_sample_of_the_voyage_exceeds_the_limits(name):
    case, routes = routed(name).case, routes_of(name)
    wave_limit, wind_limit = case.options["max_wave_height"], case.options["max_wind_scale"]
    assert routes.voyage.max_wave_height <= wave_limit and routes.voyage.max_wind_scale <= wind_limit
    samples = case.sail(routes.waypoints, samples=True).samples
    count = int(samples.count)
    assert np.all(samples.wave_height[:count] <= wave_limit)
    assert np.all(samples.wind_scale[:count] <= wind_limit)


def test_the_storm_is_sailed_round():
    case = routed("storm_limits").case
    great_circle = case.great_circle()
    assert great_circle.max_wave_height > 4.0 and great_circle.max_wind_scale > 7


@pytest.mark.parametrize("name", sorted(CLOSED))
def test_a_closed_way_says_which_constraint_closed_it(name):
    case, routes = routed(name).case, routed(name).routes
    assert routes.status == CLOSED[name]
    assert same_bits(routes.waypoints, np.array([case.start, case.end]))
    assert_same_voyages(routes.voyage, case.great_circle())
