"""The plan per waypoint: sail's waypoint_arrival and legs().

waypoint_arrival against the reference is in test_voyage_sail.py (every
case there) and test_voyage_reference.py (the core's own bits); here its
properties on random routes (the departure first, the last reached the
arrival, NaT after a stop and the route's end, lazy as eager), and legs
against the reference and against the voyages themselves: its running sum is
an arrival's distance_nm, its courses those of the samples at the waypoints.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import _voyage_reference as ref
import test_voyage_sail as sailing  # installs the stand-in core where the compiled one is missing

import hullvex_voyage as hv  # noqa: E402
from hullvex_voyage import Legs, Status, legs, sail  # noqa: E402

SHIP = sailing.SHIP
NAT = np.iinfo(np.int64).min


def bits(values) -> np.ndarray:
    return np.asarray(values, dtype=np.float64).view(np.int64)


def same_floats(got, want) -> bool:
    """Bit for bit, any NaN for a NaN."""
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    return got.shape == want.shape and bool(((bits(got) == bits(want)) | (np.isnan(got) & np.isnan(want))).all())


def random_routes(seed: int, voyages: int, rows: int) -> np.ndarray:
    """Random walks of waypoints a few degrees apart at mid-latitudes, some
    waypoints repeated (a leg of 0 nm) and some routes ended early by NaN rows."""
    rng = np.random.default_rng(seed)
    start = np.column_stack([rng.uniform(-50.0, 50.0, voyages), rng.uniform(-180.0, 180.0, voyages)])
    steps = rng.uniform(-6.0, 6.0, (voyages, rows - 1, 2))
    steps[rng.random((voyages, rows - 1)) < 0.15] = 0.0
    routes = np.concatenate([start[:, None], start[:, None] + np.cumsum(steps, axis=1)], axis=1)
    routes[..., 0] = np.clip(routes[..., 0], -65.0, 65.0)
    ends = rng.integers(2, rows + 1, voyages)
    routes[np.arange(rows)[None, :] >= ends[:, None]] = np.nan
    return routes


@pytest.fixture(scope="module")
def fleet():
    """Random routes through a global forecast without land: most arrive, some
    stop (no headway in a gale, or past the forecast)."""
    routes = random_routes(11, 40, 7)
    departures = np.arange(40) % 3 * 5.0
    case = sailing.Case(10, ("global_centred", "global_centred"), ("h", "h"), ((), ()), routes, departures,
                        np.where(np.arange(40) % 7 == 0, 3.0, 14.0), step_minutes=30)
    return case, case.sail(samples=True)


def reached(times: np.ndarray) -> np.ndarray:
    return ~np.isnat(times)


def test_the_fleet_arrives_and_stops(fleet):
    # Only worth its cost if both happen on these routes.
    _, result = fleet
    assert Status.ARRIVED in result.status and (result.status != Status.ARRIVED).any()


def test_the_departure_first_then_in_order_and_the_last_reached_is_the_arrival(fleet):
    case, result = fleet
    times = result.waypoint_arrival
    assert times.shape == case.routes.shape[:-1] and times.dtype == np.dtype("datetime64[ns]")
    assert (times[:, 0] == case.departures.astype("datetime64[ns]")).all()
    for index in np.ndindex(*result.status.shape):
        mine = times[index]
        count = int(reached(mine).sum())
        # Reached waypoints come first, without a gap, in time order.
        assert reached(mine)[:count].all() and not reached(mine)[count:].any(), index
        assert (np.diff(mine[:count].view(np.int64)) >= 0).all(), index
        valid = int((~np.isnan(case.routes[index]).all(axis=-1)).sum())
        if result.status[index] == Status.ARRIVED:
            assert count == valid, index
            assert mine[count - 1].view(np.int64) == result.arrival[index].view(np.int64), index
        else:
            assert count < valid and np.isnat(result.arrival[index]), index


def test_the_sample_at_each_waypoint_passed_is_at_its_time_on_its_course(fleet):
    # A voyage that passes a waypoint starts its next leg there with a sample:
    # at the time given for the waypoint, on the course legs() gives the leg.
    case, result = fleet
    planned = legs(case.routes)
    samples = result.samples
    met = 0
    for index in np.ndindex(*result.status.shape):
        times = result.waypoint_arrival[index]
        rows = samples.time[index][:samples.count[index]]
        lengths = planned.distance_nm[index]
        for k in range(int(reached(times).sum())):
            if k == lengths.size or not lengths[k] > 0.0:
                continue  # no leg from here, or one of 0 nm that the voyage passes over
            # The last sample at that time: a step that ends a leg may take
            # less than the clock's resolution.
            at = np.flatnonzero(rows == times[k])[-1]
            assert bits(samples.course[index][at]) == bits(planned.course[index][k]), (index, k)
            met += 1
    assert met > 60


def test_equal_waypoints_are_passed_together(fleet):
    case, result = fleet
    for index in np.ndindex(*result.status.shape):
        route, times = case.routes[index], result.waypoint_arrival[index]
        for k in range(1, len(route)):
            if (route[k] == route[k - 1]).all() and reached(times)[k - 1]:
                assert times[k] == times[k - 1], (index, k)


def test_a_voyage_that_stops_at_its_first_sample_departs_all_the_same():
    # Before the forecast: no step sailed, the first waypoint still at the
    # departure, and the one equal to it with it.
    case = sailing.Case(1, ("global", "global"), ("h", "h"), ((), ()), [[(50.0, -30.0), (50.0, -30.0), (51.0, -28.0)]],
                        [-1.0, 0.0], 12.0)
    result = case.sail()
    assert result.status.tolist() == [Status.BEFORE_FORECAST, Status.ARRIVED]
    departures = case.departures.astype("datetime64[ns]")
    assert (result.waypoint_arrival[0, :2] == departures[0]).all() and np.isnat(result.waypoint_arrival[0, 2])
    assert result.waypoint_arrival[1, 0] == departures[1] and reached(result.waypoint_arrival[1]).all()


def test_a_lazy_call_gives_the_eager_times(fleet):
    da = pytest.importorskip("dask.array")
    case, result = fleet
    lazy = sail(case.forecast(), case.vessel, da.from_array(case.routes, chunks=(7, 3, 2)), case.departures,
                case.speeds, step=np.timedelta64(case.step_minutes, "m"))
    assert lazy.waypoint_arrival.shape == result.waypoint_arrival.shape
    assert lazy.waypoint_arrival.dtype == np.dtype("datetime64[ns]")
    computed = lazy.waypoint_arrival.compute()
    assert computed.view(np.int64).tobytes() == result.waypoint_arrival.view(np.int64).tobytes()


# ------------------------------------------------------------ legs

def test_legs_are_the_references_bits(fleet):
    case, _ = fleet
    got = legs(case.routes)
    assert isinstance(got, Legs) and got.distance_nm.shape == got.course.shape == (40, 6)
    for index in range(case.routes.shape[0]):
        want = ref.legs(case.routes[index].tolist())
        assert same_floats(got.distance_nm[index], [length for length, _ in want]), index
        assert same_floats(got.course[index], [course for _, course in want]), index


def test_the_running_sum_of_the_legs_is_an_arrivals_distance(fleet):
    case, result = fleet
    planned = legs(case.routes)
    arrived = result.status == Status.ARRIVED
    assert arrived.sum() >= 10
    for index in np.flatnonzero(arrived):
        lengths = planned.distance_nm[index]
        route_legs = lengths[~np.isnan(lengths)]
        assert bits(np.cumsum(route_legs)[-1]) == bits(result.distance_nm[index]), index
        total = 0.0
        for length in route_legs:
            total = total + float(length)
        assert bits(total) == bits(result.distance_nm[index]), index


def test_legs_of_equal_waypoints_and_past_the_end():
    got = legs([[(10.0, 20.0), (10.0, 20.0), (11.0, 21.0), (math.nan, math.nan), (math.nan, math.nan)],
                [(0.0, 0.0), (0.0, 1.0), (0.0, 2.0), (0.0, 2.0), (1.0, 2.0)]])
    assert got.distance_nm[0, 0] == 0.0 and math.isnan(got.course[0, 0])
    assert got.distance_nm[0, 1] > 0.0 and 0.0 <= got.course[0, 1] < 360.0
    assert np.isnan(got.distance_nm[0, 2:]).all() and np.isnan(got.course[0, 2:]).all()
    # Along the equator eastward, then north: the manual's course convention.
    assert got.course[1, :2] == pytest.approx([90.0, 90.0], abs=1e-9)
    assert got.distance_nm[1, 2] == 0.0 and math.isnan(got.course[1, 2])
    # Due north, as atan2 rounds it: just west of north is 360.
    assert got.course[1, 3] % 360.0 == pytest.approx(0.0, abs=1e-9)
    assert got.distance_nm[1, 0] == pytest.approx(ref.EARTH_RADIUS_NM * ref.RAD, rel=1e-12)


def test_legs_broadcast_over_leading_dimensions():
    routes = random_routes(3, 6, 4).reshape(2, 3, 4, 2)
    got = legs(routes)
    assert got.distance_nm.shape == (2, 3, 3)
    flat = legs(routes.reshape(6, 4, 2))
    assert bits(got.distance_nm).tobytes() == bits(flat.distance_nm.reshape(2, 3, 3)).tobytes()


@pytest.mark.parametrize("waypoints", [
    [(0.0, 0.0), (0.0, 180.0)],                           # antipodal
    [(10.0, 0.0), (20.0, 5.0), (-20.0, -175.0)],          # antipodal, the second leg
    [(90.0, 0.0), (-90.0, 30.0)],                         # the poles
    [(91.0, 0.0), (0.0, 0.0)],                            # not a latitude
    [(0.0, 0.0), (math.nan, 1.0), (1.0, 1.0)],            # NaN before the route's end
    [(0.0, 0.0), (math.nan, math.nan)],                   # one waypoint
], ids=["antipodal", "antipodal later", "poles", "latitude", "nan inside", "one waypoint"])
def test_legs_refuses_routes_as_sail_does(waypoints):
    with pytest.raises(ValueError) as by_legs:
        legs(waypoints)
    case = sailing.Case(1, ("global", "global"), ("h", "h"), ((), ()), waypoints, 0.0, 12.0)
    with pytest.raises(ValueError) as by_sail:
        case.sail()
    assert str(by_legs.value) == str(by_sail.value)


def test_legs_is_exported():
    assert {"legs", "Legs"} <= set(hv.__all__) and hv.legs is legs
