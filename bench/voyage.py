"""Cost per sample of voyages through a forecast, against what users write today.

One regional forecast (wind on 0.25 degrees, waves on 0.5 degrees, both
3-hourly over a week of the North Atlantic, float32 as forecast readers give
them, smooth, no land) and one batch of voyages (--voyages, default 2,000, of
three waypoints and some 300 samples each at the default step of 10 minutes),
in one process:

  hullvex_voyage.sail   the module, workers=1 on the batch, then 1, 2, 4, 8
                        workers, and one voyage per call (as a routing
                        search asks); skipped, saying so, where the module
                        is not importable
  C++ core alone        src/voyage/core through bench/voyage_core.cpp, no
                        interpreter: the batch on one thread and on 1, 2, 4,
                        8 threads, and one voyage; the same build counts the
                        C library's calls per sample (VOYAGE_COUNT_LIBM)
  numpy peer            bench/voyage_peer.py, the way a numpy-based routing
                        package writes it: on the whole batch, and one voyage
                        at a time
  plain Python          tests/python/_voyage_reference.py on a few voyages
  model alone           hullvex_grid.speed_change over the peer's samples'
                        weather, as many points as the batch has samples

Before timing anything: the core and the module give the reference's bits
(status, hours, distance, mean change, wave height, wind scale) on the
voyages the reference sails, and the module the core's on the whole batch;
on a uniform forecast (the same grids, every field constant) the peer's
passages agree with the reference's to 1e-9 hours and nm. A mismatch ends
the run with exit status 1. Timings are medians of interleaved rounds,
ratios paired per round; reported, never asserted.

`--step-error` reports instead the method's error against a step ten times
finer (10 and 1 minute) on the example route and on the batch.
"""

from __future__ import annotations

import argparse
import math
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import numpy as np  # noqa: E402

import hullvex_grid  # noqa: E402
import _voyage_reference as ref  # noqa: E402
import voyage_peer as peer  # noqa: E402
from machine import host, usable_cores  # noqa: E402

try:
    import hullvex_voyage
except ImportError:
    hullvex_voyage = None

HOUR = 3600.0
EPOCH = np.datetime64("2026-01-05T00:00:00", "s")
VESSEL = (60000.0, 200.0, 32.0, 12.0)  # displacement, length, breadth, draught
SPEED_KTS = 14.0
LADEN = True
STEP = 600.0
TARGET_NS_PER_SAMPLE = 150.0
TARGET_SINGLE_US = 50.0
TARGET_OVER_PEER_BATCH = 10.0
TARGET_OVER_PEER_SINGLE = 300.0
TARGET_EFFICIENCY = 0.7
# The example route of the step-error figure: the Western Approaches to the
# Grand Banks, out of the Channel past Bishop Rock, and on to Cape Race.
EXAMPLE_ROUTE = [(49.87, -6.45), (49.0, -20.0), (46.6, -53.1)]
EXAMPLE_DEPARTURE = 6 * HOUR


# ------------------------------------------------------------ the forecast

def axis_values(first: float, step: float, count: int) -> np.ndarray:
    return first + step * np.arange(count)


def cyclones(t_hours: np.ndarray, lat: np.ndarray, lon: np.ndarray, seed: int):
    """Winds (u, v, m/s, towards) of a westerly flow and a train of lows
    moving east across the basin: smooth in time and space."""
    rng = np.random.default_rng(seed)
    tt = t_hours[:, None, None]
    yy = lat[None, :, None]
    xx = lon[None, None, :]
    u = 7.0 + 3.0 * np.sin(np.radians(yy * 4.0)) + 1.5 * np.sin(2 * np.pi * tt / 40.0)
    v = 2.0 * np.cos(np.radians(xx * 3.0 + tt * 2.0))
    for _ in range(5):
        lat0, lon0 = rng.uniform(35.0, 60.0), rng.uniform(-95.0, -40.0)
        speed_east, drift_north = rng.uniform(0.25, 0.5), rng.uniform(-0.05, 0.1)  # degrees per hour
        radius, strength = rng.uniform(4.0, 8.0), rng.uniform(14.0, 24.0)
        start = rng.uniform(0.0, 100.0)
        centre_lat = lat0 + drift_north * (tt - start)
        centre_lon = lon0 + speed_east * (tt - start)
        dy = yy - centre_lat
        dx = (xx - centre_lon) * np.cos(np.radians(yy))
        r = np.sqrt(dx * dx + dy * dy) + 1e-9
        tangential = strength * (r / radius) * np.exp(1.0 - r / radius)
        u = u - tangential * dy / r  # counter-clockwise about the low
        v = v + tangential * dx / r
    return u, v


def regional_forecast(days: int, seed: int) -> dict:
    times = np.arange(0.0, days * 24.0 + 0.1, 3.0) * HOUR
    wind_lat, wind_lon = (20.0, 0.25, 181), (-80.0, 0.25, 321)
    wave_lat, wave_lon = (20.0, 0.5, 91), (-80.0, 0.5, 161)
    u, v = cyclones(times / HOUR, axis_values(*wind_lat), axis_values(*wind_lon), seed)
    wu, wv = cyclones(times / HOUR, axis_values(*wave_lat), axis_values(*wave_lon), seed)
    speed = np.sqrt(wu * wu + wv * wv)
    height = 0.6 + 0.018 * speed * speed + 0.4 * np.sin(np.radians(axis_values(*wave_lon)))[None, None, :] ** 2
    wind_from = np.degrees(np.arctan2(-wu, -wv)) % 360.0
    direction = (wind_from + 15.0) % 360.0
    narrow = np.float32
    return {
        "wind": (times, wind_lat, wind_lon, u.astype(narrow), v.astype(narrow)),
        "waves": (times, wave_lat, wave_lon, height.astype(narrow), direction.astype(narrow)),
    }


def uniform_forecast(like: dict) -> dict:
    """The same grids, every field constant: wind from the north-east at
    7.2 m/s (Beaufort 4), 2.5 m waves from 40 degrees."""
    out = {}
    for name, values in (("wind", (-6.0, -4.0)), ("waves", (2.5, 40.0))):
        times, lat, lon, first, _ = like[name]
        out[name] = (times, lat, lon, *(np.full(first.shape, value, dtype=np.float64) for value in values))
    return out


# ------------------------------------------------------------ the voyages

def destination(lat, lon, bearing, distance_nm):
    phi, lam, theta = np.radians(lat), np.radians(lon), np.radians(bearing)
    delta = distance_nm / ref.EARTH_RADIUS_NM
    phi2 = np.arcsin(np.sin(phi) * np.cos(delta) + np.cos(phi) * np.sin(delta) * np.cos(theta))
    lam2 = lam + np.arctan2(np.sin(theta) * np.sin(delta) * np.cos(phi), np.cos(delta) - np.sin(phi) * np.sin(phi2))
    return np.degrees(phi2), np.degrees(lam2)


def voyage_set(count: int, seed: int, first_hours: float) -> tuple[np.ndarray, np.ndarray]:
    """`count` routes of three waypoints, 620 to 720 nm in all, within the
    forecast's area, and departures on whole minutes over `first_hours`."""
    rng = np.random.default_rng(seed)
    routes = []
    while len(routes) < count:
        n = 4 * (count - len(routes))
        lat0, lon0 = rng.uniform(28.0, 58.0, n), rng.uniform(-72.0, -8.0, n)
        bearing = rng.uniform(0.0, 360.0, n)
        legs = rng.uniform(310.0, 360.0, (2, n))
        lat1, lon1 = destination(lat0, lon0, bearing, legs[0])
        lat2, lon2 = destination(lat1, lon1, bearing + rng.uniform(-35.0, 35.0, n), legs[1])
        lats, lons = np.stack([lat0, lat1, lat2], 1), np.stack([lon0, lon1, lon2], 1)
        ok = (lats.min(1) > 22.0) & (lats.max(1) < 63.0) & (lons.min(1) > -78.0) & (lons.max(1) < -2.0)
        routes.extend(np.stack([lats, lons], 2)[ok])
    waypoints = np.round(np.array(routes[:count]), 4)
    departures = rng.integers(0, int(first_hours * 60), count).astype(np.float64) * 60.0
    return waypoints, departures


# ------------------------------------------------------------ the contenders

def reference_forecast(forecast: dict) -> ref.Forecast:
    groups = []
    for name in ("wind", "waves"):
        times, lat, lon, first, second = forecast[name]
        groups.append(ref.Group(list(times), ref.Axis(*lat, False), ref.Axis(*lon, False), (first, second)))
    return ref.Forecast(*groups)


def peer_groups(forecast: dict) -> tuple[peer.Group, peer.Group]:
    out = []
    for name in ("wind", "waves"):
        times, lat, lon, first, second = forecast[name]
        out.append(peer.Group(np.asarray(times), *lat, *lon, first, second))
    return out[0], out[1]


def module_forecast(forecast: dict):
    groups = {}
    for name in ("wind", "waves"):
        times, lat, lon, first, second = forecast[name]
        stamps = EPOCH + np.asarray(times).astype(np.int64).astype("timedelta64[s]")
        groups[name] = (stamps, axis_values(*lat), axis_values(*lon), first, second)
    return hullvex_voyage.Forecast.from_groups(**groups)


def departures_as_times(departures: np.ndarray) -> np.ndarray:
    return EPOCH + departures.astype(np.int64).astype("timedelta64[s]")


def write_case(directory: Path, forecast: dict, waypoints: np.ndarray, departures: np.ndarray,
               step: float) -> None:
    """The files bench/voyage_core.cpp reads."""
    count, rows = waypoints.shape[:2]
    lines = ["2"]
    for g, name in enumerate(("wind", "waves")):
        times, lat, lon, first, second = forecast[name]
        kind = 32 if first.dtype == np.float32 else 64
        lines.append(" ".join([str(len(times)), *(repr(float(x)) for x in lat[:2]), str(lat[2]),
                               *(repr(float(x)) for x in lon[:2]), str(lon[2]), "0", str(kind)]))
        np.asarray(times, dtype=np.float64).tofile(directory / f"group{g}.times")
        np.ascontiguousarray(first).tofile(directory / f"group{g}.first")
        np.ascontiguousarray(second, dtype=first.dtype).tofile(directory / f"group{g}.second")
    lines.append(f"{count} {rows}")
    (directory / "case.txt").write_text("\n".join(lines) + "\n")
    np.ascontiguousarray(waypoints, dtype=np.float64).tofile(directory / "route")
    departures.astype(np.float64).tofile(directory / "departure")
    np.full(count, SPEED_KTS).tofile(directory / "speed")
    np.tile(np.array(VESSEL), (count, 1)).tofile(directory / "particulars")
    np.full(count, int(LADEN), dtype=np.uint8).tofile(directory / "laden")
    np.full(count, step).tofile(directory / "step")


class Core:
    """bench/voyage_core.cpp, built by bench/run voyage (--core, --core-count)."""

    def __init__(self, program: Path, counting: Path | None, directory: Path) -> None:
        self.program, self.counting, self.directory = program, counting, directory

    def run(self, *args: object, counting: bool = False) -> list[tuple[str, list[str]]]:
        program = self.counting if counting else self.program
        out = subprocess.run([str(program), str(self.directory), *map(str, args)], check=True,
                             capture_output=True, text=True).stdout
        return [(line.split()[0], line.split()[1:]) for line in out.splitlines()]

    def results(self) -> np.ndarray:
        path = self.directory / "results.bin"
        self.run("results", path)
        return np.fromfile(path, dtype=np.float64).reshape(-1, 8)


SUMMARY = ("status", "samples", "arrival", "hours", "distance_nm", "mean_change", "max_wave_height",
           "max_wind_scale")


def bits(x: float) -> bytes:
    return struct.pack("<d", x) if not math.isnan(x) else b"nan"


def reference_row(result: ref.Result) -> list[float]:
    return [float(result.status), float(len(result.samples)), result.arrival, result.hours, result.distance_nm,
            result.mean_change, result.max_wave_height, float(result.max_wind_scale)]


def module_rows(result, count: int) -> np.ndarray:
    """The module's summary in the core's columns (samples from `count`)."""
    arrival = (result.arrival - EPOCH) / np.timedelta64(1, "s")
    return np.stack([np.asarray(result.status, dtype=np.float64), count.astype(np.float64),
                     np.where(np.isnat(result.arrival), np.nan, arrival), result.hours, result.distance_nm,
                     result.mean_change, result.max_wave_height,
                     np.asarray(result.max_wind_scale, dtype=np.float64)], 1)


def first_difference(a: np.ndarray, b: np.ndarray, arrival_within: float = 0.0) -> str | None:
    """Where two summaries differ in their bits (NaN equals NaN); the
    arrival, which the module gives as a datetime64, may differ by its unit."""
    for v in range(a.shape[0]):
        for c, name in enumerate(SUMMARY):
            if name == "arrival" and arrival_within and abs(a[v, c] - b[v, c]) <= arrival_within:
                continue
            if bits(float(a[v, c])) != bits(float(b[v, c])):
                return f"voyage {v}, {name}: {a[v, c]!r} against {b[v, c]!r}"
    return None


def unit_seconds(times: np.ndarray) -> float:
    unit, count = np.datetime_data(times.dtype)
    return count * float(np.timedelta64(1, unit) / np.timedelta64(1, "ns")) * 1e-9



def fail(message: str) -> None:
    print(f"bench: {message}", file=sys.stderr)
    sys.exit(1)


def time_rounds(contenders: dict[str, Callable[[], object]], rounds: int, seed: int) -> dict[str, list[float]]:
    """Seconds of every contender in every round, rounds interleaved."""
    seconds: dict[str, list[float]] = {name: [] for name in contenders}
    rng = random.Random(seed)
    order = list(contenders)
    for _ in range(rounds):
        rng.shuffle(order)
        for name in order:
            start = time.perf_counter()
            contenders[name]()
            seconds[name].append(time.perf_counter() - start)
    return seconds


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):.3g} [{min(values):.3g} .. {max(values):.3g}]"


def verdict(met: bool) -> str:
    return "met" if met else "MISSED"


# ------------------------------------------------------------ the runs

def check_peer_on_uniform(forecast: dict, waypoints: np.ndarray, departures: np.ndarray, voyages: int) -> None:
    uniform = uniform_forecast(forecast)
    wind, waves = peer_groups(uniform)
    picked = np.arange(voyages)
    got = peer.sail(wind, waves, VESSEL, waypoints[picked], departures[picked], SPEED_KTS, laden=LADEN, step=STEP)
    reference = reference_forecast(uniform)
    worst_hours = worst_distance = 0.0
    for n, v in enumerate(picked):
        want = ref.sail(reference, VESSEL, waypoints[v], float(departures[v]), SPEED_KTS, laden=LADEN, step=STEP)
        if want.status != ref.Status.ARRIVED or not got.arrived[n] or got.count[n] != len(want.samples):
            fail(f"peer on the uniform forecast: voyage {v} arrived {bool(got.arrived[n])} after "
                 f"{got.count[n]} samples, the reference {want.status.name} after {len(want.samples)}")
        worst_hours = max(worst_hours, abs(got.hours[n] - want.hours))
        worst_distance = max(worst_distance, abs(got.distance_nm[n] - want.distance_nm))
    if not (worst_hours <= 1e-9 and worst_distance <= 1e-9):
        fail(f"peer on the uniform forecast: {worst_hours:.3g} h, {worst_distance:.3g} nm from the reference")
    print(f"results: on a uniform forecast the numpy peer's passages are within {worst_hours:.1g} h and "
          f"{worst_distance:.1g} nm of the reference's on {voyages} voyages (allowed 1e-9)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--core", type=Path, help="bench/voyage_core.cpp built (bench/run voyage builds it)")
    parser.add_argument("--core-count", type=Path, help="the same, built with -DVOYAGE_COUNT_LIBM")
    parser.add_argument("--voyages", type=int, default=2000, help="voyages of the batch (default 2,000)")
    parser.add_argument("--reference-voyages", type=int, default=4,
                        help="voyages the plain-Python reference sails and is checked on (default 4)")
    parser.add_argument("--single-voyages", type=int, default=4,
                        help="voyages the peer sails one at a time per round (default 4)")
    parser.add_argument("--uniform-voyages", type=int, default=12,
                        help="voyages of the peer's check on a uniform forecast (default 12)")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    parser.add_argument("--days", type=int, default=7, help="days of forecast (default 7)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the forecast, the voyages and the rounds")
    parser.add_argument("--callgrind-voyages", type=int, default=100,
                        help="voyages of the core's instruction count under valgrind, 0 for none (default 100)")
    parser.add_argument("--step-error", action="store_true",
                        help="report the step error (10 against 1 minute) instead of timing")
    args = parser.parse_args()
    if min(args.voyages, args.reference_voyages, args.single_voyages, args.uniform_voyages, args.rounds) < 1:
        parser.error("counts must be positive")
    args.reference_voyages = min(args.reference_voyages, args.voyages)
    args.single_voyages = min(args.single_voyages, args.voyages)
    args.uniform_voyages = min(args.uniform_voyages, args.voyages)

    print(f"CPython {sys.version.split()[0]}, numpy {np.__version__}, {host()}")
    forecast = regional_forecast(args.days, args.seed)
    waypoints, departures = voyage_set(args.voyages, args.seed, first_hours=72.0)
    wind_shape, wave_shape = forecast["wind"][3].shape, forecast["waves"][3].shape
    print(f"forecast: wind {wind_shape[0]} times x {wind_shape[1]} x {wind_shape[2]} (0.25 degrees), waves "
          f"{wave_shape[0]} x {wave_shape[1]} x {wave_shape[2]} (0.5 degrees), 3-hourly, float32; "
          f"{args.voyages:,} voyages of 3 waypoints, one vessel at {SPEED_KTS:g} kn, step {STEP / 60:g} min")

    with tempfile.TemporaryDirectory(prefix="voyage-bench-") as scratch:
        directory = Path(scratch)
        if args.step_error:
            step_error(args, forecast, waypoints, departures, directory)
            return
        write_case(directory, forecast, waypoints, departures, STEP)
        core = Core(args.core, args.core_count, directory) if args.core else None
        benchmark(args, forecast, waypoints, departures, core)


def benchmark(args, forecast: dict, waypoints: np.ndarray, departures: np.ndarray, core: Core | None) -> None:
    check_peer_on_uniform(forecast, waypoints, departures, args.uniform_voyages)

    # The reference on its voyages: the bits everyone else must give.
    reference = reference_forecast(forecast)
    few = range(args.reference_voyages)
    started = time.perf_counter()
    want = np.array([reference_row(ref.sail(reference, VESSEL, waypoints[v], float(departures[v]), SPEED_KTS,
                                            laden=LADEN, step=STEP)) for v in few])
    reference_seconds = time.perf_counter() - started
    if not np.all(want[:, 0] == ref.Status.ARRIVED):
        fail("the benchmark's voyages must all arrive")

    counts = None
    if core is not None:
        core_rows = core.results()
        where = first_difference(core_rows[: len(few)], want)
        if where:
            fail(f"the C++ core differs from the reference at {where}")
        if not np.all(core_rows[:, 0] == ref.Status.ARRIVED):
            fail("the benchmark's voyages must all arrive (the core)")
        counts = core_rows[:, 1].astype(np.int64)
        print(f"results: the C++ core gives the reference's bits on {len(few)} voyages "
              f"({int(want[:, 1].sum()):,} samples)")

    wind, waves = peer_groups(forecast)
    passages = peer.sail(wind, waves, VESSEL, waypoints, departures, SPEED_KTS, laden=LADEN, step=STEP,
                         keep_weather=True)
    if counts is None:
        counts = passages.count
    if not passages.arrived.all():
        fail("the numpy peer does not arrive on every voyage")
    total = int(counts.sum())
    if core is not None:
        differ = int(np.count_nonzero(passages.count != counts))
        hours = float(np.max(np.abs(passages.hours - core_rows[:, 3])))
        distance = float(np.max(np.abs(passages.distance_nm - core_rows[:, 4])))
        # Not a check: on a forecast that varies, a sample that rounding puts
        # in another sector of the model, or whose wave height the model
        # rounds to another step, changes that voyage by a step's worth.
        print(f"  (on this forecast the peer takes the core's number of samples on "
              f"{args.voyages - differ:,} of {args.voyages:,} voyages, its passages within {hours:.2g} h and "
              f"{distance:.2g} nm of the core's)")

    module_ready = hullvex_voyage is not None
    if module_ready:
        mforecast = module_forecast(forecast)
        mdepartures = departures_as_times(departures)
        vessel = tuple(VESSEL)

        def module_batch(workers: int, picked=slice(None)):
            return hullvex_voyage.sail(mforecast, vessel, waypoints[picked], mdepartures[picked], SPEED_KTS,
                                       laden=LADEN, step=np.timedelta64(int(STEP), "s"), workers=workers)

        result = module_batch(1)
        got = module_rows(result, counts)
        within = unit_seconds(result.arrival)
        where = first_difference(got[: len(few)], want, within)
        if where:
            fail(f"hullvex_voyage differs from the reference at {where}")
        if core is not None:
            where = first_difference(got, core_rows, within)
            if where:
                fail(f"hullvex_voyage differs from the C++ core at {where}")
        for workers in (2, 4, 8):
            where = first_difference(module_rows(module_batch(workers), counts), got)
            if where:
                fail(f"hullvex_voyage on {workers} workers differs from one worker at {where}")
        print(f"results: hullvex_voyage gives the reference's bits on {len(few)} voyages"
              + (", the core's on all" if core is not None else "") + ", the same on 1, 2, 4 and 8 workers")
    else:
        print("hullvex_voyage not built: its figures are skipped")

    # The model alone: the weather of the peer's samples, as many points.
    wind_beta, wind_scale, height, wave_beta = passages.weather
    model_out = np.empty(wind_beta.shape)

    def model_alone():
        hullvex_grid.speed_change(*VESSEL, SPEED_KTS, LADEN, wind_beta, wind_scale, height, wave_beta,
                                  out=model_out)

    def peer_batch():
        peer.sail(wind, waves, VESSEL, waypoints, departures, SPEED_KTS, laden=LADEN, step=STEP)

    singles = range(args.single_voyages)
    single_samples = int(counts[: args.single_voyages].sum())

    def peer_single():
        for v in singles:
            peer.sail(wind, waves, VESSEL, waypoints[v:v + 1], departures[v:v + 1], SPEED_KTS, laden=LADEN,
                      step=STEP)

    contenders: dict[str, Callable[[], object]] = {"peer, batch": peer_batch, "peer, one voyage at a time":
                                                   peer_single, "model alone": model_alone}
    if module_ready:
        contenders["module, workers=1"] = lambda: module_batch(1)
        # The voyage of the batch nearest 300 samples, as for the core.
        sv = int(np.argmin(np.abs(counts - 300)))

        def module_single():
            for _ in range(100):
                module_batch(1, slice(sv, sv + 1))

        contenders["module, one voyage x 100"] = module_single
    seconds = time_rounds(contenders, args.rounds, args.seed)
    ns = {name: [s * 1e9 / total for s in values] for name, values in seconds.items()}
    ns["peer, one voyage at a time"] = [s * 1e9 / single_samples for s in seconds["peer, one voyage at a time"]]
    reference_ns = reference_seconds * 1e9 / float(want[:, 1].sum())

    print(f"\none thread: {args.rounds} interleaved rounds; {total:,} samples in the batch, "
          f"{total / args.voyages:.0f} per voyage")
    print(f"  {'contender':<40} {'ns/sample: median [min .. max]':>34}")
    for name in ("module, workers=1", "peer, batch", "peer, one voyage at a time", "model alone"):
        if name in ns:
            print(f"  {name:<40} {spread(ns[name]):>34}")
    print(f"  {'plain-Python reference':<40} {reference_ns:>34.4g}   ({len(few)} voyages, once)")

    core_ns = core_single = None
    if core is not None:
        core_ns, core_single, single_samples_core = core_figures(args, core, total)
    if module_ready:
        module_figures(args, seconds, ns, module_batch, counts, sv)

    print("\nratios (medians):")
    fastest = ns["module, workers=1"] if module_ready else None
    if fastest is not None:
        over_batch = statistics.median(a / b for a, b in zip(ns["peer, batch"], fastest))
        print(f"  peer batch / module: {over_batch:.1f}x, target >= {TARGET_OVER_PEER_BATCH:g}x: "
              f"{verdict(over_batch >= TARGET_OVER_PEER_BATCH)}")
    if core_ns is not None:
        peer_batch_ns = statistics.median(ns["peer, batch"])
        print(f"  peer batch / C++ core: {peer_batch_ns / core_ns:.1f}x; "
              f"plain Python / C++ core: {reference_ns / core_ns:.0f}x; "
              f"C++ core / model alone: {core_ns / statistics.median(ns['model alone']):.1f}x")
        # The peer's cost per sample one voyage at a time, for a voyage of as
        # many samples as the core's one voyage.
        peer_single_us = statistics.median(ns["peer, one voyage at a time"]) * single_samples_core / 1e3
        print(f"  peer one voyage at a time ({peer_single_us / 1e3:.1f} ms for {single_samples_core} samples) / "
              f"C++ core's one voyage: {peer_single_us / core_single:.0f}x")
    if core is not None and args.core_count is not None:
        libm_counts(core, total, waypoints)
    if core is not None and args.callgrind_voyages and shutil.which("valgrind"):
        instructions(args, forecast, waypoints, departures, core)


def instructions(args, forecast: dict, waypoints: np.ndarray, departures: np.ndarray, core: Core) -> None:
    """Instructions per sample of the core, free of timing noise: callgrind's
    total for two passes over the first voyages less that for one."""
    count = min(args.callgrind_voyages, len(waypoints))
    with tempfile.TemporaryDirectory(prefix="voyage-callgrind-") as scratch:
        directory = Path(scratch)
        write_case(directory, forecast, waypoints[:count], departures[:count], STEP)
        totals = []
        for rounds in (1, 2):
            run = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={directory / 'out'}",
                                  str(core.program), str(directory), "batch", str(rounds), "1"],
                                 capture_output=True, text=True, check=True)
            collected = [line for line in run.stderr.splitlines() if "Collected" in line]
            totals.append(int(collected[-1].split()[-1]))
            samples = int(run.stdout.split()[1])
    print(f"\ninstructions per sample of the C++ core under callgrind (a second pass over {count} voyages, "
          f"{samples:,} samples, less one): {(totals[1] - totals[0]) / samples:.0f}")


def core_figures(args, core: Core, total: int):
    cores = usable_cores()
    counts = [1, 2, 4, 8]
    lines = core.run("batch", args.rounds, *counts)
    batches: dict[int, list[float]] = {k: [] for k in counts}
    for name, values in lines:
        if name == "batch":
            batches[int(values[0])].append(float(values[1]))
    one = batches[1]
    ns = statistics.median(one) / total
    print(f"\nC++ core alone (bench/voyage_core.cpp, no interpreter), {args.rounds} rounds:")
    print(f"  one thread: {ns:.1f} ns per sample, target <= {TARGET_NS_PER_SAMPLE:g}: "
          f"{verdict(ns <= TARGET_NS_PER_SAMPLE)}")
    # The 300-sample voyage: the one of the batch nearest 300 samples.
    rows = core.results()
    v = int(np.argmin(np.abs(rows[:, 1] - 300)))
    repeats = 2000
    single = core.run("single", v, repeats, args.rounds)
    fresh = [float(x[0]) / 1e3 for n, x in single if n == "single_fresh"]
    cached = [float(x[0]) / 1e3 for n, x in single if n == "single_cached"]
    samples = int(rows[v, 1])
    print(f"  one voyage of {samples} samples: {statistics.median(fresh):.1f} us with the vessel built for it, "
          f"{statistics.median(cached):.1f} us with it cached; target <= {TARGET_SINGLE_US:g} us: "
          f"{verdict(statistics.median(fresh) <= TARGET_SINGLE_US)}")
    print(f"  threads (this machine: {cores} usable cores"
          + ("; beyond them the threads are oversubscribed" if cores < 8 else "") + "):")
    print(f"  {'threads':>7} {'ns/sample':>9} {'speed-up: median [min .. max]':>32} {'per thread':>11}")
    speedups = {}
    for k in counts:
        ratios = [a / b for a, b in zip(one, batches[k])]
        speedups[k] = statistics.median(ratios)
        note = "  (oversubscribed)" if k > cores else ""
        print(f"  {k:>7} {statistics.median(batches[k]) / total:9.1f} {spread(ratios):>32} "
              f"{speedups[k] / k:>11.2f}{note}")
    return ns, statistics.median(fresh), samples


def module_figures(args, seconds, ns, module_batch, counts, single: int) -> None:
    cores = usable_cores()
    total = int(counts.sum())
    print(f"\nhullvex_voyage.sail on workers 1, 2, 4, 8 (this machine: {cores} usable cores"
          + ("; beyond them the workers are oversubscribed" if cores < 8 else "") + "):")
    runs = {str(k): (lambda k=k: module_batch(k)) for k in (1, 2, 4, 8)}
    t = time_rounds(runs, args.rounds, args.seed)
    print(f"  {'workers':>7} {'ns/sample':>9} {'speed-up: median [min .. max]':>32} {'per worker':>11}")
    for k in (1, 2, 4, 8):
        ratios = [a / b for a, b in zip(t["1"], t[str(k)])]
        speedup = statistics.median(ratios)
        flag = "" if speedup >= TARGET_EFFICIENCY * k or k > cores else "  below 0.7 per worker"
        print(f"  {k:>7} {statistics.median(t[str(k)]) * 1e9 / total:9.1f} {spread(ratios):>32} "
              f"{speedup / k:>11.2f}{flag}")
    single_us = [s * 1e6 / 100 for s in seconds["module, one voyage x 100"]]
    print(f"  one voyage per call ({int(counts[single])} samples): {spread(single_us)} us, target <= "
          f"{TARGET_SINGLE_US:g} us: {verdict(statistics.median(single_us) <= TARGET_SINGLE_US)}")
    peer_single_us = statistics.median(ns["peer, one voyage at a time"]) * counts[single] / 1e3
    ratio = peer_single_us / statistics.median(single_us)
    print(f"  peer one voyage at a time / module one voyage: {ratio:.0f}x, target >= "
          f"{TARGET_OVER_PEER_SINGLE:g}x: {verdict(ratio >= TARGET_OVER_PEER_SINGLE)}")
    module_ns = statistics.median(ns["module, workers=1"])
    print(f"  module, workers=1: {module_ns:.1f} ns per sample, target <= {TARGET_NS_PER_SAMPLE:g}: "
          f"{verdict(module_ns <= TARGET_NS_PER_SAMPLE)}")


def libm_counts(core: Core, total: int, waypoints: np.ndarray) -> None:
    """The C library's calls of the method, counted by the core's counting
    build: the executable's own sin, cos, sincos, atan2, fmod, ... count
    and forward to the library's."""
    lines = core.run("count", counting=True)
    calls = {values[0]: int(values[1]) for name, values in lines if name == "calls"}
    samples = next(int(values[0]) for name, values in lines if name == "samples")
    if samples != total:
        fail(f"the counting build sails {samples} samples, the timing build {total}")
    legs = waypoints.shape[0] * (waypoints.shape[1] - 1)
    made = {name: count for name, count in calls.items() if count}
    print(f"\nthe C library's calls, counted by interposing them in the core's counting build "
          f"(bench/voyage_core.cpp, VOYAGE_COUNT_LIBM) over the batch: {samples:,} samples, {legs:,} legs")
    print(f"  {'function':<8} {'calls':>12} {'per sample':>11}")
    for name, count in made.items():
        print(f"  {name:<8} {count:>12,} {count / samples:>11.3f}")
    transcendental = sum(made.get(n, 0) for n in ("sin", "cos", "sincos", "asin", "acos", "atan", "atan2", "tan"))
    print(f"  {'all but fmod and pow':<20} {transcendental / samples:>11.3f} per sample")
    costs: dict[str, list[float]] = {}
    for name, values in core.run("libm", 5):
        if name == "libm":
            costs.setdefault(values[0], []).append(float(values[1]))
    cost = {name: statistics.median(values) for name, values in costs.items()}
    share = sum(made.get(name, 0) / samples * ns for name, ns in cost.items())
    print("  on this machine now: " + ", ".join(f"{name} {ns:.1f} ns" for name, ns in cost.items())
          + f" a call, so {share:.0f} ns per sample in these calls")


# ------------------------------------------------------------ step error

def step_error(args, forecast: dict, waypoints: np.ndarray, departures: np.ndarray, directory: Path) -> None:
    """The method at 10 minutes against 1 minute: the example route through
    the reference, the batch through the core (where built)."""
    reference = reference_forecast(forecast)
    coarse = ref.sail(reference, VESSEL, EXAMPLE_ROUTE, EXAMPLE_DEPARTURE, SPEED_KTS, laden=LADEN, step=600.0)
    fine = ref.sail(reference, VESSEL, EXAMPLE_ROUTE, EXAMPLE_DEPARTURE, SPEED_KTS, laden=LADEN, step=60.0)
    for result in (coarse, fine):
        if result.status != ref.Status.ARRIVED:
            fail(f"the example route ends {result.status.name}")
    print(f"\nexample route {EXAMPLE_ROUTE}, departing {EXAMPLE_DEPARTURE / HOUR:g} h after the first "
          f"forecast time, {SPEED_KTS:g} kn, through the reference:")
    print(f"  {'step':>6} {'samples':>8} {'hours':>12} {'distance nm':>12} {'mean change kn':>15}")
    for name, result in (("10 min", coarse), ("1 min", fine)):
        print(f"  {name:>6} {len(result.samples):>8} {result.hours:>12.6f} {result.distance_nm:>12.6f} "
              f"{result.mean_change:>15.6f}")
    print(f"  difference: {coarse.hours - fine.hours:+.6f} h ({(coarse.hours - fine.hours) * 60:+.3f} min, "
          f"{(coarse.hours - fine.hours) / fine.hours:+.2e} of the passage), "
          f"{coarse.distance_nm - fine.distance_nm:+.2e} nm, mean change "
          f"{coarse.mean_change - fine.mean_change:+.6f} kn")
    if args.core is None:
        return
    results = {}
    for step in (600.0, 60.0):
        write_case(directory, forecast, waypoints, departures, step)
        results[step] = Core(args.core, None, directory).results()
    a, b = results[600.0], results[60.0]
    dh = (a[:, 3] - b[:, 3]) * 60.0
    dm = a[:, 5] - b[:, 5]
    print(f"\nthe batch of {len(a):,} voyages through the C++ core, 10 min against 1 min:")
    print(f"  passage: median |difference| {np.median(np.abs(dh)):.3f} min, 95th percentile "
          f"{np.percentile(np.abs(dh), 95):.3f}, largest {np.max(np.abs(dh)):.3f} min "
          f"(of {np.median(b[:, 3]):.1f} h); mean change: median |difference| {np.median(np.abs(dm)):.4f} kn, "
          f"largest {np.max(np.abs(dm)):.4f} kn")


if __name__ == "__main__":
    main()
