"""Cost of a hullvex call against the limit of a Python-to-C call.

Three implementations of the same class are timed on the same statements:

  hullvex     the module as installed from this checkout;
  reference   navref, a lean C extension with the same calling conventions,
              conversions and arithmetic but none of hullvex's binding rules
              (bench/reference/navref.c): the practical limit;
  python      the same model in plain Python (bench/pure_python.py): what a
              user would otherwise write.

Modes (bench/run builds everything and then calls this file):

  wall        interleaved rounds in one process. Every round times each
              statement once per implementation, in a fresh random order, and
              the reference twice; the figures that count are the per-round
              paired ratios hullvex/reference (median and spread), with the
              reference against itself as the noise floor.
  callgrind   each statement in a loop of N and of 2N calls under
              valgrind --tool=callgrind; the difference divided by N is the
              instructions per call, free of timing noise. It also counts
              allocator calls and result floats per call.

Before timing anything the three implementations must agree bit for bit on
the benchmark's inputs and on a grid around them; a mismatch ends the run
with exit status 1. Timings are reported, never asserted.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import gc
import importlib
import itertools
import math
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# name -> (statement, what it measures)
CASES = {
    "new": ("NavCalc(60000.0, 200.0, 32.0, 12.0)", "NavCalc(60000.0, 200.0, 32.0, 12.0)"),
    "setup": ("v.setup(14.0, True)", "v.setup(14.0, True)"),
    "compute": ("v.compute(45.0, 5, 2.5, 45.0)", "v.compute(45.0, 5, 2.5, 45.0)"),
    "compute_kw": (
        "v.compute(wind_beta=45.0, wind_scale=5, wave_height=2.5, wave_beta=45.0)",
        "v.compute(wind_beta=45.0, ..., wave_beta=45.0)",
    ),
}
# Ratio targets against the reference.
TARGETS = {"new": 1.10, "setup": 1.10, "compute": 1.00, "compute_kw": 1.00}
SPEEDUP_TARGET = 15.0
IMPLEMENTATIONS = ("hullvex", "reference", "python")
# The call floor: navref's call_floor, compute's calling convention and
# conversions without the model, measured for the compute statements.
FLOOR_CASES = ("compute", "compute_kw")
FLOOR_TARGET = 1.6


def floor_statement(case: str) -> str:
    return CASES[case][0].replace("v.compute(", "v.call_floor(")
# Statements per loop iteration: keeps the loop's own cost near 1 ns a call.
UNROLL = 10


def load_classes(reference_dir: str | None) -> dict[str, type]:
    if reference_dir:
        sys.path.insert(0, reference_dir)
    try:
        reference = importlib.import_module("navref")
    except ImportError:
        sys.exit("bench: navref is not importable: run the benchmark through bench/run")
    import hullvex
    import pure_python

    return {"hullvex": hullvex.NavCalc, "reference": reference.NavCalc, "python": pure_python.NavCalc}


def make_loop(statement: str):
    """A loop of its own per statement and implementation, so that the
    interpreter's inline caches at the call site only ever see one type."""
    body = "".join(f"        {statement}\n" for _ in range(UNROLL))
    source = f"def loop(NavCalc, v, n):\n    for _ in range(n):\n{body}"
    namespace: dict = {}
    exec(compile(source, f"<bench: {statement}>", "exec"), namespace)
    return namespace["loop"]


def benchmark_object(cls: type):
    v = cls(60000.0, 200.0, 32.0, 12.0)
    v.setup(14.0, True)
    return v


# ---------------------------------------------------------------- correctness


def bits(value: float) -> str:
    return struct.pack("<d", value).hex()


def verify(classes: dict[str, type]) -> None:
    """Same inputs, same result bits, for all three; exits on a mismatch."""
    nan, inf = math.nan, math.inf
    checks = 0
    mismatches = []

    def compare(label: str, results: dict[str, float]) -> None:
        nonlocal checks
        checks += 1
        patterns = {name: bits(value) for name, value in results.items()}
        if len(set(patterns.values())) != 1:
            mismatches.append(f"{label}: " + ", ".join(f"{n}={r!r} ({patterns[n]})" for n, r in results.items()))

    # The benchmark's own calls.
    objects = {name: cls(60000.0, 200.0, 32.0, 12.0) for name, cls in classes.items()}
    compare("compute at construction", {n: v.compute(45.0, 5, 2.5, 45.0) for n, v in objects.items()})
    for v in objects.values():
        v.setup(14.0, True)
    compare("compute", {n: v.compute(45.0, 5, 2.5, 45.0) for n, v in objects.items()})
    compare(
        "compute by keyword",
        {n: v.compute(wind_beta=45.0, wind_scale=5, wave_height=2.5, wave_beta=45.0) for n, v in objects.items()},
    )

    # A grid across every sector, Beaufort number and height regime.
    vessels = ((60000.0, 200.0, 32.0, 12.0), (50000.0, 200.0, 32.0, 12.0), (44160.0, 200.0, 32.0, 12.0),
               (1000.0, 10.0, 10.0, 10.0))
    setups = ((10.0, True), (14.0, True), (14.0, False), (25.0, True), (3.0, False))
    wind_betas = (-10.0, 0.0, 30.0, 30.000000000000004, 45.0, 60.0, 90.0, 150.0, 170.0, 200.0, nan)
    heights = (-5.0, 0.0, 0.4, 1.0, 2.5, 2.9, 3.0, 6.0, 7.0, 10.0, 40.0, inf, nan)
    wave_betas = (0.0, 30.0, 45.0, 75.0, 100.0, 120.0, 135.0, 170.0, 180.0, 200.0, nan)
    for vessel in vessels:
        objects = {name: cls(*vessel) for name, cls in classes.items()}
        for speed, laden in setups:
            for v in objects.values():
                v.setup(speed, laden)
            for wind_beta, scale, height, wave_beta in itertools.product(wind_betas, range(13), heights, wave_betas):
                compare(
                    f"NavCalc{vessel}.setup({speed}, {laden}).compute({wind_beta}, {scale}, {height}, {wave_beta})",
                    {n: v.compute(wind_beta, scale, height, wave_beta) for n, v in objects.items()},
                )
    if mismatches:
        print(f"bench: results differ in {len(mismatches)} of {checks} checks:", file=sys.stderr)
        for line in mismatches[:20]:
            print("  " + line, file=sys.stderr)
        sys.exit(1)
    print(f"results: hullvex, reference and python agree bit for bit in all {checks} checks")


# ----------------------------------------------------------------- wall clock


def quantiles(values: list[float]) -> tuple[float, float, float, float, float]:
    """p5, p25, median, p75, p95."""
    q = statistics.quantiles(values, n=20, method="inclusive")
    return q[0], q[4], statistics.median(values), q[14], q[18]


def wall(classes: dict[str, type], rounds: int, iterations: int, python_iterations: int, seed: int) -> None:
    # Slots: the reference runs twice per round so that its ratio to itself
    # shows how much of a ratio is noise.
    slots = ("hullvex", "reference", "reference again", "python")
    slot_class = {"hullvex": "hullvex", "reference": "reference", "reference again": "reference", "python": "python"}
    loops = {}
    for case, (statement, _) in CASES.items():
        for slot in slots:
            cls = classes[slot_class[slot]]
            loops[case, slot] = (make_loop(statement), cls, benchmark_object(cls))
    per_call: dict[tuple[str, str], list[float]] = {key: [] for key in loops}
    rng = random.Random(seed)

    def time_slot(case: str, slot: str) -> None:
        loop, cls, v = loops[case, slot]
        n = python_iterations if slot == "python" else iterations
        start = time.perf_counter_ns()
        loop(cls, v, n)
        per_call[case, slot].append((time.perf_counter_ns() - start) / (n * UNROLL))

    for loop, cls, v in loops.values():  # warm up: let the interpreter specialise the calls
        loop(cls, v, 200)
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(rounds):
            for case in CASES:
                order = list(slots)
                rng.shuffle(order)
                for slot in order:
                    time_slot(case, slot)
    finally:
        if gc_was_enabled:
            gc.enable()

    print(
        f"\nwall clock: {rounds} interleaved rounds; per round and implementation "
        f"{iterations * UNROLL} calls ({python_iterations * UNROLL} for python)"
    )
    print("ns per call (median of rounds):")
    print(f"  {'statement':<50} {'hullvex':>8} {'reference':>10} {'python':>8}")
    for case, (_, label) in CASES.items():
        medians = [statistics.median(per_call[case, slot]) for slot in ("hullvex", "reference", "python")]
        print(f"  {label:<50} {medians[0]:>8.1f} {medians[1]:>10.1f} {medians[2]:>8.0f}")

    print("\npaired ratios per round: median [p25 .. p75] (p5 .. p95)")
    print(f"  {'statement':<50} {'hullvex/reference':<34} {'target':<8} {'reference/itself':<30} {'python/hullvex'}")
    summary = []
    for case, (_, label) in CASES.items():
        h, r, r2, p = (per_call[case, slot] for slot in slots)
        ratio = [a / b for a, b in zip(h, r)]
        noise = [a / b for a, b in zip(r2, r)]
        speedup = [a / b for a, b in zip(p, h)]
        q, n_, s = quantiles(ratio), quantiles(noise), quantiles(speedup)
        met = q[2] <= TARGETS[case]
        print(
            f"  {label:<50} {q[2]:.3f} [{q[1]:.3f} .. {q[3]:.3f}] ({q[0]:.3f} .. {q[4]:.3f})"
            f"  <= {TARGETS[case]:.2f}  {n_[2]:.3f} [{n_[1]:.3f} .. {n_[3]:.3f}]"
            f"       {s[2]:.1f}x [{s[1]:.1f} .. {s[3]:.1f}]"
        )
        summary.append((label, met, s[2] >= SPEEDUP_TARGET))
    print("\ntargets (medians of the paired ratios):")
    for label, ratio_met, speedup_met in summary:
        print(
            f"  {label:<50} ratio {'met' if ratio_met else 'MISSED':<7}"
            f" speed-up over python >= {SPEEDUP_TARGET:.0f}x {'met' if speedup_met else 'MISSED'}"
        )


# ------------------------------------------------------------------ callgrind

# The extension's own entry points, for the instructions spent inside them.
ENTRY_FUNCTIONS = {
    ("hullvex", "new"): ("hullvex::binding::navcalc_new", "hullvex::(anonymous namespace)::navcalc_dealloc"),
    ("hullvex", "setup"): ("hullvex::binding::navcalc_setup",),
    ("hullvex", "compute"): ("hullvex::binding::navcalc_compute",),
    ("hullvex", "compute_kw"): ("hullvex::binding::navcalc_compute",),
    ("reference", "new"): ("ref_new", "ref_dealloc"),
    ("reference", "setup"): ("ref_setup",),
    ("reference", "compute"): ("ref_compute",),
    ("reference", "compute_kw"): ("ref_compute",),
    ("floor", "compute"): ("ref_call_floor",),
    ("floor", "compute_kw"): ("ref_call_floor",),
}
ALLOCATORS = ("malloc", "calloc", "realloc", "PyObject_Malloc", "PyMem_Malloc", "PyMem_RawMalloc")


def inner(classes: dict[str, type], case: str, implementation: str, iterations: int) -> None:
    """One measured loop, run under valgrind by the callgrind mode."""
    cls = classes["reference" if implementation == "floor" else implementation]
    if case == "loop":
        loop = make_loop("pass")
    elif implementation == "floor":
        loop = make_loop(floor_statement(case))
    else:
        loop = make_loop(CASES[case][0])
    v = benchmark_object(cls)
    loop(cls, v, 200)
    loop(cls, v, iterations)


def parse_callgrind(path: Path, functions: tuple[str, ...]) -> dict[str, int]:
    """Total instructions, calls per callee name, and the inclusive
    instructions of calls into the named functions."""
    totals = {"Ir": 0, "entry Ir": 0}
    calls: dict[str, int] = {}
    callee = ""
    pending_call = False
    # Function names as callgrind writes them: C++ with the parameter list,
    # library functions with their symbol version.
    with open(path, encoding="utf-8", errors="replace") as file:
        for line in file:
            if pending_call:
                pending_call = False
                if callee in functions:
                    parts = line.split()
                    totals["entry Ir"] += int(parts[1]) if len(parts) > 1 else 0
                continue
            if line.startswith("cfn="):
                callee = line[4:].strip().split("@@")[0]
                if not callee.startswith("operator"):
                    callee = callee.split("(")[0]
            elif line.startswith("calls="):
                count = int(line[6:].split()[0])
                calls[callee] = calls.get(callee, 0) + count
                pending_call = True
            elif line.startswith(("summary:", "totals:")):
                totals["Ir"] = int(line.split()[1])
    totals["new"] = sum(c for name, c in calls.items() if name.startswith("operator new"))
    for name in ALLOCATORS + ("PyFloat_FromDouble", "pow"):
        totals[name] = calls.get(name, 0)
    return totals


def callgrind_run(reference_dir: str, case: str, implementation: str, iterations: int, workdir: str) -> dict[str, int]:
    out = Path(workdir) / f"callgrind.{case}.{implementation}.{iterations}"
    env = dict(os.environ, PYTHONHASHSEED="0")
    command = [
        "valgrind", "--tool=callgrind", "-q", f"--callgrind-out-file={out}",
        "--compress-strings=no", "--compress-pos=no",
        sys.executable, str(Path(__file__).resolve()), "--reference", reference_dir,
        "--inner", case, implementation, str(iterations),
    ]
    subprocess.run(command, check=True, env=env)
    return parse_callgrind(out, ENTRY_FUNCTIONS.get((implementation, case), ()))


def callgrind(reference_dir: str, iterations: int, python_iterations: int, jobs: int) -> None:
    runs = [("loop", "hullvex")] + [(case, impl) for case in CASES for impl in IMPLEMENTATIONS]
    runs += [(case, "floor") for case in FLOOR_CASES]
    results: dict[tuple[str, str, int], dict[str, int]] = {}
    with tempfile.TemporaryDirectory(prefix="hullvex-callgrind-") as workdir:
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = {}
            for case, impl in runs:
                n = python_iterations if impl == "python" else iterations
                for count in (n, 2 * n):
                    futures[pool.submit(callgrind_run, reference_dir, case, impl, count, workdir)] = (case, impl, count)
            for future in concurrent.futures.as_completed(futures):
                results[futures[future]] = future.result()

    def per_call(case: str, impl: str, key: str) -> float:
        n = python_iterations if impl == "python" else iterations
        return (results[case, impl, 2 * n][key] - results[case, impl, n][key]) / (n * UNROLL)

    loop_cost = per_call("loop", "hullvex", "Ir")
    print(
        f"\ncallgrind: instructions per call, (loop of {2 * iterations * UNROLL} calls - loop of "
        f"{iterations * UNROLL}) / {iterations * UNROLL}  ({python_iterations * UNROLL} and "
        f"{2 * python_iterations * UNROLL} for python)"
    )
    print(f"  the loop's own share, included below: {loop_cost:.1f} instructions per call")
    print(
        f"  {'statement':<50} {'hullvex':>8} {'reference':>10} {'ratio':>6} {'python':>8}"
        f"   {'in the entry point: hullvex':>27} {'reference':>9} {'extra':>6}"
    )
    for case, (_, label) in CASES.items():
        h, r, p = (per_call(case, impl, "Ir") for impl in IMPLEMENTATIONS)
        he, re_ = per_call(case, "hullvex", "entry Ir"), per_call(case, "reference", "entry Ir")
        print(
            f"  {label:<50} {h:>8.1f} {r:>10.1f} {h / r:>6.3f} {p:>8.0f}"
            f"   {he:>27.1f} {re_:>9.1f} {he - re_:>+6.1f}"
        )
    print(
        f"\ncall floor: compute against navref's call_floor (the same calling convention, binding"
        f" and conversions, no model work); target ratio <= {FLOOR_TARGET}"
    )
    print(f"  {'statement':<50} {'hullvex':>8} {'floor':>8} {'ratio':>6}   {'in the entry point: hullvex':>27} {'floor':>7}")
    for case in FLOOR_CASES:
        h, f = per_call(case, "hullvex", "Ir"), per_call(case, "floor", "Ir")
        he, fe = per_call(case, "hullvex", "entry Ir"), per_call(case, "floor", "entry Ir")
        print(f"  {CASES[case][1]:<50} {h:>8.1f} {f:>8.1f} {h / f:>6.3f}   {he:>27.1f} {fe:>7.1f}")
    print(
        "\nper call, beyond what the loop itself does: allocator calls (malloc, calloc, realloc,"
        " PyMem_*), pymalloc blocks, operator new, result floats made, pow calls"
    )
    print(f"  {'statement':<50} {'impl':<10} {'malloc*':>8} {'PyObject_Malloc':>16} {'new':>6} {'floats':>7} {'pow':>5}")
    raw_allocators = ("malloc", "calloc", "realloc", "PyMem_Malloc", "PyMem_RawMalloc")

    def beyond_loop(case: str, impl: str, key: str) -> float:
        return per_call(case, impl, key) - per_call("loop", "hullvex", key)

    for case, (_, label) in CASES.items():
        for impl in ("hullvex", "reference"):
            raw = sum(beyond_loop(case, impl, name) for name in raw_allocators)
            print(
                f"  {label:<50} {impl:<10} {raw:>8.3f} {beyond_loop(case, impl, 'PyObject_Malloc'):>16.3f}"
                f" {beyond_loop(case, impl, 'new'):>6.3f} {beyond_loop(case, impl, 'PyFloat_FromDouble'):>7.3f}"
                f" {beyond_loop(case, impl, 'pow'):>5.2f}"
            )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", nargs="?", choices=("wall", "callgrind"), default="wall")
    parser.add_argument("--reference", metavar="DIR", help="folder holding the built navref extension")
    parser.add_argument("--rounds", type=int, default=300, help="wall: interleaved rounds (default 300)")
    parser.add_argument("--iterations", type=int, default=200,
                        help=f"wall: loop iterations of {UNROLL} calls per round and implementation (default 200)")
    parser.add_argument("--python-iterations", type=int, default=20,
                        help="wall: the same for the python implementation (default 20)")
    parser.add_argument("--seed", type=int, default=1, help="wall: seed of the per-round order (default 1)")
    parser.add_argument("--calls", type=int, default=20000,
                        help=f"callgrind: N, in loop iterations of {UNROLL} calls (default 20000)")
    parser.add_argument("--python-calls", type=int, default=1000,
                        help="callgrind: N for the python implementation (default 1000)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="callgrind: parallel valgrind runs")
    parser.add_argument("--inner", nargs=3, metavar=("CASE", "IMPL", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    classes = load_classes(args.reference)
    if args.inner:
        case, impl, n = args.inner
        inner(classes, case, impl, int(n))
        return
    print(f"CPython {sys.version.split()[0]}, hullvex from {Path(sys.modules['hullvex'].__file__).parent}")
    verify(classes)
    if args.mode == "wall":
        wall(classes, args.rounds, args.iterations, args.python_iterations, args.seed)
    else:
        callgrind(args.reference, args.calls, args.python_calls, args.jobs)


if __name__ == "__main__":
    main()
