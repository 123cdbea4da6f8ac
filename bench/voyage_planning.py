"""What planners ask of a forecast: the required speed, a departure sweep, an ensemble.

Run by `bench/run voyage` after bench/voyage.py, on the same kind of
forecast (bench/voyage.py's regional North Atlantic, 12 days, 3-hourly,
float32) and a transatlantic route of about 1,300 samples at 10 minutes:

  required speed   hullvex_voyage.required_speed over 8..18 kn at 0.01 kn
                   (1,001 candidates), one thread, against the plain scan
                   (sail over every candidate at once, one thread), whose
                   answer it must give bit for bit
  departure sweep  72 hourly departures x the route: the module on one
                   thread and on every core, the numpy peer
  ensemble         51 members x 24 departures x 10 routes (about 1.7 x 10^7
                   samples) on 1, 2, 4 and 8 threads; under Dask's threaded
                   scheduler (and a task's own overhead on one thread) and on
                   a two-worker LocalCluster (how often the forecast reached
                   a worker, and its bytes); the peer on two members, scaled
                   to 51

The module's results under Dask must be the eager call's bits. Timings are
medians of rounds; reported, never asserted.
"""

from __future__ import annotations

import argparse
import cProfile
import logging
import pickle
import pstats
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import numpy as np  # noqa: E402

import hullvex_voyage as hv  # noqa: E402
import voyage as base  # noqa: E402
import voyage_peer as peer  # noqa: E402
from machine import host, usable_cores  # noqa: E402

ROUTE = np.array([(49.87, -6.45), (49.0, -20.0), (44.0, -50.0), (40.5, -72.0)])
SPEED_KTS = 13.0
SPEED_RANGE = (8.0, 18.0)
RESOLUTION = 0.01
TARGET_REQUIRED_MS = 100.0
TARGET_ENSEMBLE_S = 0.4
TARGET_EFFICIENCY = 0.7
TARGET_TASK_OVERHEAD = 0.10
MEMBERS, DEPARTURES, ROUTES = 51, 24, 10


def best_of(function: Callable[[], object], rounds: int) -> tuple[float, list[float]]:
    seconds = []
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds), seconds


def verdict(met: bool) -> str:
    return "met" if met else "MISSED"


def same_bits(a, b) -> bool:
    return all(np.asarray(x).tobytes() == np.asarray(y).tobytes() for x, y in zip(a, b) if x is not None)


def fail(message: str) -> None:
    print(f"FAILED: {message}")
    raise SystemExit(1)


# ------------------------------------------------------------ the forecasts

def ensemble_forecast(seed: int) -> tuple[dict, hv.Forecast]:
    """51 members on the waves' 0.5-degree grid: the control's fields scaled and turned a
    little per member (a cheap stand-in for perturbed runs; what matters here is the work)."""
    control = base.regional_forecast(12, seed)
    times, lat, lon, height, direction = control["waves"]
    wind_u, wind_v = base.cyclones(times / base.HOUR, base.axis_values(*lat), base.axis_values(*lon), seed)
    rng = np.random.default_rng(seed)
    scale = rng.uniform(0.8, 1.2, MEMBERS).astype(np.float32)[:, None, None, None]
    turn = rng.uniform(-20.0, 20.0, MEMBERS).astype(np.float32)[:, None, None, None]
    u = (wind_u.astype(np.float32)[None] * scale).astype(np.float32)
    v = (wind_v.astype(np.float32)[None] * scale).astype(np.float32)
    h = (height[None] * scale).astype(np.float32)
    d = ((direction[None] + turn) % 360.0).astype(np.float32)
    stamps = base.EPOCH + np.asarray(times).astype(np.int64).astype("timedelta64[s]")
    grid = (stamps, base.axis_values(*lat), base.axis_values(*lon))
    forecast = hv.Forecast.from_groups(wind=grid + (u, v), waves=grid + (h, d))
    arrays = {"times": times, "lat": lat, "lon": lon, "wind": (u, v), "waves": (h, d)}
    return arrays, forecast


def ensemble_routes() -> np.ndarray:
    """Ten variants of the route: its ends and turning points moved up to a degree."""
    shifts = np.linspace(-1.0, 1.0, ROUTES)
    routes = np.repeat(ROUTE[None], ROUTES, axis=0).copy()
    routes[:, 1:3, 0] += shifts[:, None]
    routes[:, 0, 1] += shifts * 0.3
    return routes


# ------------------------------------------------------------ the parts

def required_speed(args, forecast: hv.Forecast, departure: np.datetime64) -> None:
    calm = hv.sail(forecast, base.VESSEL, ROUTE, departure, SPEED_KTS, samples=True, workers=1)
    samples = int(calm.samples.count)
    arrive_by = departure + np.timedelta64(int(calm.hours * 3600.0), "s")
    answer = hv.required_speed(forecast, base.VESSEL, ROUTE, departure, arrive_by, speed_range=SPEED_RANGE,
                               resolution=RESOLUTION, workers=1)
    speeds = SPEED_RANGE[0] + np.arange(1001) * RESOLUTION

    def scan():
        return hv.sail(forecast, base.VESSEL, ROUTE, departure, speeds, workers=1)

    voyages = scan()
    on_time = (voyages.status == hv.Status.ARRIVED) & (voyages.arrival <= arrive_by)
    k = int(np.argmax(on_time))
    if not (on_time.any() and answer.speed_kts.tobytes() == speeds[k].tobytes()
            and answer.arrival == voyages.arrival[k]):
        fail(f"required_speed {answer} is not the scan's {speeds[k]!r} arriving {voyages.arrival[k]}")
    search, search_all = best_of(lambda: hv.required_speed(
        forecast, base.VESSEL, ROUTE, departure, arrive_by, speed_range=SPEED_RANGE, resolution=RESOLUTION,
        workers=1), args.rounds)
    plain, _ = best_of(scan, max(1, args.rounds // 3))
    print(f"\nrequired speed: one voyage of {samples} samples at {SPEED_KTS:g} kn, arrive by its arrival "
          f"(rounded down to the second); 1,001 candidates {SPEED_RANGE[0]:g}..{SPEED_RANGE[1]:g} kn")
    print(f"  answer {float(answer.speed_kts):.2f} kn (the scan's, bit for bit), status "
          f"{hv.SpeedStatus(int(answer.status)).name}")
    print(f"  required_speed, one thread: {search * 1e3:.1f} ms median "
          f"[{min(search_all) * 1e3:.1f} .. {max(search_all) * 1e3:.1f}]  target <= {TARGET_REQUIRED_MS:g} ms: "
          f"{verdict(search * 1e3 <= TARGET_REQUIRED_MS)}")
    print(f"  the plain scan (sail over all 1,001 candidates, one thread): {plain * 1e3:.0f} ms, "
          f"{plain / search:.1f}x the search")


def sweep(args, forecast: hv.Forecast, groups: tuple, departure: np.datetime64) -> None:
    departures = departure + np.arange(72).astype("timedelta64[h]")
    seconds = (departures - base.EPOCH).astype(np.float64)
    one, _ = best_of(lambda: hv.sail(forecast, base.VESSEL, ROUTE, departures, SPEED_KTS, workers=1), args.rounds)
    every, _ = best_of(lambda: hv.sail(forecast, base.VESSEL, ROUTE, departures, SPEED_KTS), args.rounds)
    routes = np.repeat(ROUTE[None], 72, axis=0)
    numpy_peer, _ = best_of(lambda: peer.sail(*groups, base.VESSEL, routes, seconds, SPEED_KTS, laden=True,
                                              step=base.STEP), max(1, args.rounds // 3))
    result = hv.sail(forecast, base.VESSEL, ROUTE, departures, SPEED_KTS)
    best = int(np.nanargmin(result.hours))
    print(f"\ndeparture sweep: 72 hourly departures x the route at {SPEED_KTS:g} kn")
    print(f"  best departure {departures[best]}: {result.hours[best]:.2f} h; worst {np.nanmax(result.hours):.2f} h")
    print(f"  module, one thread: {one * 1e3:.1f} ms; every core ({usable_cores()}): {every * 1e3:.1f} ms; "
          f"numpy peer: {numpy_peer * 1e3:.0f} ms ({numpy_peer / one:.0f}x the module on one thread)")


def ensemble(args) -> None:
    arrays, forecast = ensemble_forecast(args.seed)
    routes = ensemble_routes()[:, None, None]  # (10, 1, 1, n, 2)
    departures = base.EPOCH + np.timedelta64(6, "h") + np.arange(DEPARTURES).astype("timedelta64[h]")
    departures = departures[:, None]  # (24, 1): batch (10, 24, 51)
    first = hv.sail(forecast, base.VESSEL, routes, departures, SPEED_KTS, samples=False)
    arrived = int((first.status == hv.Status.ARRIVED).sum())
    counts = hv.sail(forecast, base.VESSEL, routes[:1, :1], departures[:1], SPEED_KTS, samples=True).samples.count
    approx = int(counts.mean()) * first.status.size
    print(f"\nensemble: {MEMBERS} members x {DEPARTURES} departures x {ROUTES} routes = {first.status.size:,} "
          f"voyages, about {approx:.2g} samples ({arrived:,} arrive)")
    timings: dict[int, float] = {}
    for workers in (1, 2, 4, 8):
        if workers > usable_cores():
            continue
        rounds = max(1, args.rounds // 3) if workers == 1 else args.rounds
        timings[workers], _ = best_of(lambda: hv.sail(forecast, base.VESSEL, routes, departures, SPEED_KTS,
                                                      workers=workers), rounds)
        again = hv.sail(forecast, base.VESSEL, routes, departures, SPEED_KTS, workers=workers)
        if not same_bits(first[:7], again[:7]):
            fail(f"the ensemble on {workers} workers differs from the first run")
    for workers, seconds in timings.items():
        line = f"  module, {workers} thread{'s' * (workers > 1)}: {seconds:.2f} s"
        if workers > 1:
            speedup = timings[1] / seconds
            line += (f", {speedup:.2f}x ({speedup / workers:.2f} x N; target >= {TARGET_EFFICIENCY} x N: "
                     f"{verdict(speedup >= TARGET_EFFICIENCY * workers)})")
        if workers == 8:
            line += f"; target <= {TARGET_ENSEMBLE_S} s: {verdict(seconds <= TARGET_ENSEMBLE_S)}"
        print(line)

    # The peer knows no members: one call per member, on two of them.
    members = 2
    stamps = np.asarray(arrays["times"])
    flat_routes = np.broadcast_to(ensemble_routes()[:, None], (ROUTES, DEPARTURES) + ROUTE.shape).reshape(-1, 4, 2)
    seconds = np.broadcast_to((departures[:, 0] - base.EPOCH).astype(np.float64)[None], (ROUTES, DEPARTURES))

    def peer_members():
        for m in range(members):
            wind = peer.Group(stamps, *arrays["lat"], *arrays["lon"], arrays["wind"][0][m], arrays["wind"][1][m])
            waves = peer.Group(stamps, *arrays["lat"], *arrays["lon"], arrays["waves"][0][m], arrays["waves"][1][m])
            peer.sail(wind, waves, base.VESSEL, flat_routes, seconds.reshape(-1), SPEED_KTS, laden=True,
                      step=base.STEP)

    numpy_peer, _ = best_of(peer_members, 1)
    scaled = numpy_peer * MEMBERS / members
    print(f"  numpy peer: {numpy_peer:.1f} s for {members} members, {scaled:.0f} s scaled to {MEMBERS} "
          f"({scaled / timings[1]:.1f}x the module on one thread)")
    dask_runs(args, forecast, routes, departures, first)


def dask_runs(args, forecast: hv.Forecast, routes: np.ndarray, departures: np.ndarray, eager) -> None:
    try:
        import dask
        import dask.array as da
        import distributed
    except ImportError as error:
        print(f"  Dask: skipped ({error})")
        return
    lazy_departures = da.from_array(np.broadcast_to(departures, (DEPARTURES, MEMBERS)), chunks=(1, MEMBERS))

    def lazy():
        return hv.sail(forecast, base.VESSEL, routes, lazy_departures, SPEED_KTS, workers=1)

    lazy_result = lazy()
    tasks = len(lazy_result.status.__dask_graph__())
    with dask.config.set(scheduler="threads", num_workers=8):
        threaded, _ = best_of(lambda: dask.compute(*lazy()[:7]), args.rounds)
        computed = dask.compute(*lazy()[:7])
    if not same_bits(eager[:7], computed):
        fail("the ensemble under Dask's threaded scheduler differs from the eager call")
    # One thread: the scheduler's own cost per task against the work it
    # runs, at the module's default chunk (about 4,096 voyages a task).
    per_task = max(1, _dask_default_voyages() // (ROUTES * MEMBERS))
    default_departures = da.from_array(np.broadcast_to(departures, (DEPARTURES, MEMBERS)), chunks=(per_task, MEMBERS))

    def lazy_default():
        return hv.sail(forecast, base.VESSEL, routes, default_departures, SPEED_KTS, workers=1)

    graph, _ = best_of(lazy_default, max(1, args.rounds // 2))
    # Wall clocks of the lazy and the eager call differ by less than this
    # machine's noise, so the profile tells the task's own time: all of it
    # but the compiled core's.
    built = lazy_default()[:7]
    profile = cProfile.Profile()
    with dask.config.set(scheduler="synchronous"):
        profile.enable()
        dask.compute(*built)
        profile.disable()
    stats = pstats.Stats(profile)
    total = stats.total_tt  # type: ignore[attr-defined]
    core = sum(row[2] for function, row in stats.stats.items()  # type: ignore[attr-defined]
               if function[2] == "<built-in method hullvex_voyage._core.sail>")
    overhead = (total - core) / core
    print(f"  Dask threaded scheduler, 8 threads, departures in chunks of one ({tasks} keys in the graph): "
          f"{threaded:.2f} s, the eager call's bits")
    print(f"  a task's own overhead (profiled: all but the core's time), {per_task * ROUTES * MEMBERS:,} "
          f"voyages a task: "
          f"{overhead * 100:+.1f} % of its work (target <= "
          f"{TARGET_TASK_OVERHEAD * 100:.0f} %: {verdict(overhead <= TARGET_TASK_OVERHEAD)}); making the "
          f"graph, once per call: {graph * 1e3:.0f} ms")

    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=4, processes=True, host="127.0.0.1",
                                       dashboard_address=None, silence_logs=logging.ERROR)
    try:
        with distributed.Client(cluster) as client:
            client.wait_for_workers(2, timeout=120)
            client.run(count_unpickling)
            start = time.perf_counter()
            on_cluster = client.compute(list(lazy()[:7]), sync=True)
            seconds = time.perf_counter() - start
            unpickled = sum(client.run(unpickled_here).values())
            if not same_bits(eager[:7], on_cluster):
                fail("the ensemble on the LocalCluster differs from the eager call")
            size = len(pickle.dumps(forecast, protocol=5))
            print(f"  LocalCluster, 2 workers x 4 threads on 127.0.0.1: {seconds:.2f} s (the forecast's transfer "
                  f"included), the eager call's bits; the forecast ({size / 1e6:.0f} MB pickled) reached the "
                  f"workers {unpickled} times in all, {unpickled * size / 1e6:.0f} MB for {tasks} keys")
    finally:
        cluster.close()


def count_unpickling() -> None:
    """On a worker: count the Forecasts unpickled there (the counter keeps the
    name of what it wraps, so pickling by reference still finds it)."""
    import hullvex_voyage._forecast as module

    restore = module._restore

    def counted(*arguments):
        module.UNPICKLED = getattr(module, "UNPICKLED", 0) + 1
        return restore(*arguments)

    counted.__module__, counted.__qualname__ = restore.__module__, restore.__qualname__
    module._restore = counted


def unpickled_here() -> int:
    import hullvex_voyage._forecast as module

    return int(getattr(module, "UNPICKLED", 0))


def _dask_default_voyages() -> int:
    from hullvex_voyage import _dask

    return int(_dask.DEFAULT_VOYAGES_PER_TASK)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5, help="rounds of each timing (default 5)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-ensemble", action="store_true", help="leave out the ensemble (the longest part)")
    args = parser.parse_args()
    print(f"CPython {sys.version.split()[0]}, numpy {np.__version__}, {host()}")
    fields = base.regional_forecast(12, args.seed)
    forecast = base.module_forecast(fields)
    departure = base.EPOCH + np.timedelta64(6, "h")
    required_speed(args, forecast, departure)
    sweep(args, forecast, base.peer_groups(fields), departure)
    if not args.no_ensemble:
        ensemble(args)


if __name__ == "__main__":
    main()
