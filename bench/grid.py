"""Cost per point of hullvex_grid.speed_change over a whole forecast grid.

One vessel, one set of contiguous weather arrays, timed side by side in one
process:

  speed_change        the ufunc, writing into a preallocated output (out=)
  ... new output      the same call letting numpy allocate the result
  ... float32         the same points as a forecast reader gives them:
                      float32 fields, int8 Beaufort numbers (out=)
  numpy formula       the same model as whole-array numpy expressions, the way
                      a peer package writes it (bench/numpy_formula.py)
  memory floor        the least a pass over these arrays can cost: every input
                      read once and the output written once, by numpy's own
                      simplest loops (a copy and three reductions), for
                      the float64 arrays and for the float32 ones
  starmap(compute)    NavCalc.compute over a list of tuples with
                      itertools.starmap, the best plain-Python loop
  map(compute)        NavCalc.compute mapped over the numpy arrays

The two Python loops run over a prefix of the points (--loop-points): their
cost per point does not depend on the count, and the whole grid would take
minutes. Every round times each contender once, in a fresh random order;
the figures are the medians of the rounds, and the ratios are paired per
round.

Then the ufunc on 1, 2, 4, 8 and all cores: first on plain threads, each
thread one equal slice of the arrays into the preallocated output, beside
the memory floor run the same way (the machine's memory bandwidth caps any
pass over these arrays); then over the same arrays as chunked Dask arrays,
stored into one preallocated output by Dask's threaded scheduler. Speed-ups
are paired per round against one thread.

Before timing anything every contender must give the same bits as the
others on the points it is timed on (the loops are NavCalc.compute itself);
a mismatch ends the run with exit status 1. Timings are reported, never
asserted.
"""

from __future__ import annotations

import argparse
import itertools
import random
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import hullvex  # noqa: E402
import numpy_formula  # noqa: E402
from machine import host, usable_cores  # noqa: E402

try:
    import hullvex_grid
except ImportError:
    sys.exit("bench: hullvex_grid is not importable: run the benchmark through bench/run grid")

# displacement, length, breadth, draught, speed_kts, laden
VESSEL = (60000.0, 200.0, 32.0, 12.0, 14.0, True)
TARGET_NS_PER_POINT = 10.0
TARGET_OVER_FORMULA = 10.0
TARGET_OVER_FLOOR = 5.0
TARGET_EFFICIENCY = 0.6  # of N threads, up to 8
BEAUFORT_DTYPE = np.int32
# Forecast fields as GRIB and NetCDF readers give them.
NARROW_REAL_DTYPE = np.float32
NARROW_BEAUFORT_DTYPE = np.int8


def forecast_points(count: int, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Relative wind direction, Beaufort number, wave height and relative wave
    direction as a forecast has them: every sector and height regime, waves
    roughly from where the wind comes from."""
    rng = np.random.default_rng(seed)
    wind_beta = rng.uniform(0.0, 180.0, count)
    wind_scale = rng.integers(0, 13, count, dtype=BEAUFORT_DTYPE)
    wave_height = rng.gamma(2.0, 1.2, count)
    wave_beta = np.abs((wind_beta + rng.normal(0.0, 25.0, count) + 180.0) % 360.0 - 180.0)
    return wind_beta, wind_scale, wave_height, wave_beta


def narrowed(weather: tuple[np.ndarray, ...]) -> tuple[np.ndarray, ...]:
    """The same forecast in the reader's types (the values rounded to them)."""
    wind_beta, wind_scale, wave_height, wave_beta = weather
    return (wind_beta.astype(NARROW_REAL_DTYPE), wind_scale.astype(NARROW_BEAUFORT_DTYPE),
            wave_height.astype(NARROW_REAL_DTYPE), wave_beta.astype(NARROW_REAL_DTYPE))


def memory_floor(weather: tuple[np.ndarray, ...], out: np.ndarray) -> None:
    """Every input read once and the output written once."""
    wind_beta, wind_scale, wave_height, wave_beta = weather
    np.copyto(out, wind_beta)
    np.minimum.reduce(wind_scale)
    np.minimum.reduce(wave_height)
    np.minimum.reduce(wave_beta)


def same_bits(a: np.ndarray, b: np.ndarray) -> int:
    """How many elements differ in their bit patterns."""
    return int(np.count_nonzero(a.view(np.uint64) != b.view(np.uint64)))



class Grid:
    def __init__(self, points: int, loop_points: int, seed: int) -> None:
        self.weather = forecast_points(points, seed)
        self.narrow = narrowed(self.weather)
        self.points = points
        self.loop_points = min(loop_points, points)
        self.out = np.empty(points)
        self.floor_out = np.empty(points)
        self.vessel = hullvex.NavCalc(*VESSEL[:4])
        self.vessel.setup(*VESSEL[4:])
        prefix = [array[: self.loop_points] for array in self.weather]
        self.tuples = list(zip(*(array.tolist() for array in prefix)))
        self.prefix = prefix

    def speed_change(self) -> np.ndarray:
        return hullvex_grid.speed_change(*VESSEL, *self.weather, out=self.out)

    def speed_change_new(self) -> np.ndarray:
        return hullvex_grid.speed_change(*VESSEL, *self.weather)

    def speed_change_narrow(self) -> np.ndarray:
        return hullvex_grid.speed_change(*VESSEL, *self.narrow, out=self.out)

    def formula(self) -> np.ndarray:
        return numpy_formula.speed_change(*VESSEL, *self.weather)

    def floor(self) -> None:
        memory_floor(self.weather, self.floor_out)

    def floor_narrow(self) -> None:
        memory_floor(self.narrow, self.floor_out)

    def starmap(self) -> list[float]:
        return list(itertools.starmap(self.vessel.compute, self.tuples))

    def map_arrays(self) -> list[float]:
        return list(map(self.vessel.compute, *self.prefix))


def verify(grid: Grid) -> None:
    """Every contender gives the same bits on the points it is timed on."""
    reference = np.array(grid.speed_change(), copy=True)
    widened = [array.astype(np.float64 if array.dtype.kind == "f" else np.int64) for array in grid.narrow]
    narrow_reference = hullvex_grid.speed_change(*VESSEL, *widened)
    checks = {
        "speed_change with a new output": same_bits(grid.speed_change_new(), reference),
        "speed_change on float32 (against its values in float64)":
            same_bits(grid.speed_change_narrow(), narrow_reference),
        "numpy formula": same_bits(grid.formula(), reference),
        "starmap(compute)": same_bits(np.array(grid.starmap()), reference[: grid.loop_points]),
        "map(compute)": same_bits(np.array(grid.map_arrays()), reference[: grid.loop_points]),
    }
    failed = {name: count for name, count in checks.items() if count}
    if failed:
        for name, count in failed.items():
            print(f"bench: {name} differs from speed_change in {count} points", file=sys.stderr)
        sys.exit(1)
    print(f"results: speed_change, the numpy formula and compute agree bit for bit on all "
          f"{grid.points:,} points ({grid.loop_points:,} for the Python loops)")


def time_rounds(contenders: dict[str, tuple[Callable[[], object], int]], rounds: int,
                seed: int) -> dict[str, list[float]]:
    """ns per point of every contender in every round, rounds interleaved."""
    per_point: dict[str, list[float]] = {name: [] for name in contenders}
    rng = random.Random(seed)
    order = list(contenders)
    for _ in range(rounds):
        rng.shuffle(order)
        for name in order:
            run, points = contenders[name]
            start = time.perf_counter_ns()
            run()
            per_point[name].append((time.perf_counter_ns() - start) / points)
    return per_point


def paired(numerator: list[float], denominator: list[float]) -> str:
    ratios = [a / b for a, b in zip(numerator, denominator)]
    return f"{statistics.median(ratios):7.2f} [{min(ratios):.2f} .. {max(ratios):.2f}]"


def single_thread(grid: Grid, rounds: int, seed: int) -> None:
    contenders: dict[str, tuple[Callable[[], object], int]] = {
        "speed_change (out=)": (grid.speed_change, grid.points),
        "speed_change, new output": (grid.speed_change_new, grid.points),
        "speed_change, float32 (out=)": (grid.speed_change_narrow, grid.points),
        "numpy formula": (grid.formula, grid.points),
        "memory floor": (grid.floor, grid.points),
        "memory floor, float32": (grid.floor_narrow, grid.points),
        "starmap(compute) over tuples": (grid.starmap, grid.loop_points),
        "map(compute) over arrays": (grid.map_arrays, grid.loop_points),
    }
    t = time_rounds(contenders, rounds, seed)
    ufunc = t["speed_change (out=)"]
    print(f"\none thread: {rounds} interleaved rounds over {grid.points:,} points "
          f"({grid.loop_points:,} for the Python loops)")
    print(f"  {'contender':<32} {'ns/point':>9}   {'÷ speed_change (out=): median [min .. max]'}")
    for name, values in t.items():
        ratio = "" if values is ufunc else paired(values, ufunc)
        print(f"  {name:<32} {statistics.median(values):9.2f}   {ratio}")
    ns = statistics.median(ufunc)
    over_formula = statistics.median(a / b for a, b in zip(t["numpy formula"], ufunc))
    over_floor = statistics.median(a / b for a, b in zip(ufunc, t["memory floor"]))
    narrow = t["speed_change, float32 (out=)"]
    narrow_over_floor = statistics.median(a / b for a, b in zip(narrow, t["memory floor, float32"]))
    print("\ntargets (medians):")
    print(f"  speed_change {ns:.2f} ns/point, target <= {TARGET_NS_PER_POINT:g}: "
          f"{'met' if ns <= TARGET_NS_PER_POINT else 'MISSED'}")
    print(f"  numpy formula / speed_change {over_formula:.1f}x, target >= {TARGET_OVER_FORMULA:g}x: "
          f"{'met' if over_formula >= TARGET_OVER_FORMULA else 'MISSED'}")
    print(f"  speed_change / memory floor {over_floor:.2f}x, target <= {TARGET_OVER_FLOOR:g}x: "
          f"{'met' if over_floor <= TARGET_OVER_FLOOR else 'MISSED'}")
    print(f"  float32 forecast {statistics.median(narrow):.2f} ns/point, {narrow_over_floor:.2f}x its "
          f"memory floor; float32 / float64 {paired(narrow, ufunc).strip()}, target <= 1")


def thread_counts(cores: int) -> list[int]:
    return sorted({count for count in (1, 2, 4, 8, cores) if count <= cores})


def print_speedups(t: dict[str, list[float]], counts: list[int], label: Callable[[int], str]) -> None:
    print(f"  {'threads':>7} {'ns/point':>9} {'speed-up: median [min .. max]':>32} {'per thread':>11}")
    one = t[label(1)]
    for k in counts:
        speedup = statistics.median(a / b for a, b in zip(one, t[label(k)]))
        print(f"  {k:>7} {statistics.median(t[label(k)]):9.2f} {paired(one, t[label(k)]):>32} {speedup / k:>11.2f}")


def plain_threads(grid: Grid, rounds: int, seed: int) -> None:
    """The ufunc itself on k threads, one slice each: what Dask's scheduler
    adds comes on top of this."""
    from concurrent.futures import ThreadPoolExecutor

    counts = thread_counts(usable_cores())
    pools = {k: ThreadPoolExecutor(k) for k in counts}

    def slices(k: int) -> list[slice]:
        bounds = [grid.points * i // k for i in range(k + 1)]
        return [slice(a, b) for a, b in zip(bounds, bounds[1:])]

    def ufunc_part(part: slice) -> None:
        hullvex_grid.speed_change(*VESSEL, *(a[part] for a in grid.weather), out=grid.out[part])

    def floor_part(part: slice) -> None:
        memory_floor(tuple(a[part] for a in grid.weather), grid.floor_out[part])

    def run(part: Callable[[slice], None], k: int) -> Callable[[], object]:
        parts = slices(k)
        return lambda: list(pools[k].map(part, parts))

    contenders: dict[str, tuple[Callable[[], object], int]] = {}
    for k in counts:
        contenders[f"ufunc {k}"] = (run(ufunc_part, k), grid.points)
        contenders[f"floor {k}"] = (run(floor_part, k), grid.points)
    reference = np.array(grid.speed_change(), copy=True)
    grid.out.fill(np.nan)
    run(ufunc_part, counts[-1])()
    differ = same_bits(grid.out, reference)
    if differ:
        print(f"bench: speed_change on threads differs from one call in {differ} points", file=sys.stderr)
        sys.exit(1)
    t = time_rounds(contenders, rounds, seed)
    for pool in pools.values():
        pool.shutdown()
    print(f"\nplain threads, one equal slice each: {grid.points:,} points, {rounds} interleaved rounds")
    print("  speed_change (out=)")
    print_speedups(t, counts, lambda k: f"ufunc {k}")
    print("  memory floor (the bandwidth any pass over these arrays gets)")
    print_speedups(t, counts, lambda k: f"floor {k}")


def threaded(grid: Grid, chunk: int, rounds: int, seed: int) -> None:
    try:
        import dask
        import dask.array as da
        import dask.threaded
    except ImportError:
        print("\nDask is not installed: no threaded figures (bench/run grid installs it)")
        return
    cores = usable_cores()
    lazy = hullvex_grid.speed_change(*VESSEL, *(da.from_array(a, chunks=chunk) for a in grid.weather))
    stored = np.empty(grid.points)
    # The graph is built and optimised once, as it is for a forecast of 10^8
    # points and more, where that fixed cost vanishes; what is timed is the
    # threaded scheduler running the tasks, each chunk's ufunc call and its
    # copy into the one output.
    (store,) = dask.optimize(da.store(lazy, stored, lock=False, compute=False))
    graph, keys = dict(store.__dask_graph__()), store.__dask_keys__()

    def run(threads: int) -> Callable[[], object]:
        return lambda: dask.threaded.get(graph, keys, num_workers=threads)

    counts = thread_counts(cores)
    run(cores)()
    differ = same_bits(stored, grid.speed_change())
    if differ:
        print(f"bench: Dask's result differs from speed_change in {differ} points", file=sys.stderr)
        sys.exit(1)
    t = time_rounds({str(k): (run(k), grid.points) for k in counts}, rounds, seed)
    print(f"\nDask {dask.__version__}, threaded scheduler: {grid.points:,} points in chunks of {chunk:,} "
          f"({-(-grid.points // chunk)} chunks) stored into one output, the graph optimised once; "
          f"{rounds} interleaved rounds")
    print_speedups(t, counts, str)
    print(f"  (target: speed-up at least {TARGET_EFFICIENCY:g} x threads up to 8 threads)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=10_000_000, help="grid points (default 10,000,000)")
    parser.add_argument("--loop-points", type=int, default=1_000_000,
                        help="points for the Python loops, a prefix of the grid (default 1,000,000)")
    parser.add_argument("--rounds", type=int, default=7, help="interleaved rounds (default 7)")
    parser.add_argument("--chunk", type=int, default=500_000, help="Dask chunk, points (default 500,000)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the points and the round order")
    parser.add_argument("--no-dask", action="store_true", help="skip the threaded figures")
    args = parser.parse_args()
    if args.points < 1 or args.loop_points < 1 or args.rounds < 1 or args.chunk < 1:
        parser.error("counts must be positive")

    print(f"CPython {sys.version.split()[0]}, numpy {np.__version__}, {host()}")
    print(f"hullvex_grid from {Path(hullvex_grid.__file__).parent}")
    grid = Grid(args.points, args.loop_points, args.seed)
    verify(grid)
    single_thread(grid, args.rounds, args.seed)
    plain_threads(grid, args.rounds, args.seed)
    if not args.no_dask:
        threaded(grid, args.chunk, args.rounds, args.seed)


if __name__ == "__main__":
    main()
