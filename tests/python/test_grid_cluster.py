"""speed_change on a Dask cluster of worker processes gives the bits it gives in process.

This is how a user scales out: the same ufunc, shipped to other processes by
reference and run there on chunks. The cluster (_cluster_run.py) runs in a
process of its own, listens on the loopback interface only, has no
dashboard, and is bounded in time twice: every wait inside it, and the whole
run here.
"""

import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
hullvex_grid = pytest.importorskip("hullvex_grid")
pytest.importorskip("dask.array", reason="Dask is not installed (it comes with the test extra)")
pytest.importorskip("distributed", reason="distributed is not installed (it comes with the test extra)")
pytest.importorskip("xarray", reason="xarray is not installed (it comes with the test extra)")

RUNNER = Path(__file__).resolve().parent / "_cluster_run.py"
RUN_TIMEOUT = 600  # seconds for the whole cluster run, start to shutdown
POINTS = 6000

# Vessels by element, refused ones included: a zero displacement, a NaN
# length, a negative draught, an unsnappable block coefficient.
VESSELS = [
    (60000.0, 200.0, 32.0, 12.0), (50000.0, 200.0, 32.0, 12.0), (44160.0, 200.0, 32.0, 12.0),
    (1000.0, math.inf, 10.0, 10.0), (1e20, 1.0, 1.0, 1.0), (0.0, 200.0, 32.0, 12.0),
    (50000.0, math.nan, 32.0, 12.0), (50000.0, 200.0, 32.0, -12.0), (1e300, 1e-10, 1e-10, 1e-10),
]
SPEEDS = [10.0, 14.0, 25.0, 0.0, -0.0, -3.0, math.inf, math.nan]
ANGLES = [-10.0, -0.0, 0.0, 30.0, 30.000000000000004, 45.0, 90.0, 120.0, 150.0, 180.0, 200.0,
          math.nan, math.inf]
HEIGHTS = [-5.0, -0.0, 0.2, 0.4, 2.9, 3.0, 6.0, 9.0, 40.0, math.inf, -math.inf, math.nan]


def inputs():
    """The ten inputs, every one varying per element, edge values included."""
    rng = np.random.default_rng(20261218)
    vessels = np.array(VESSELS)[rng.integers(0, len(VESSELS), POINTS)]

    def mixed(edges, low, high):
        return np.where(rng.random(POINTS) < 0.3, rng.choice(edges, POINTS), rng.uniform(low, high, POINTS))

    return (
        *vessels.T,
        mixed(SPEEDS, -1.0, 30.0),
        rng.random(POINTS) < 0.5,
        mixed(ANGLES, -20.0, 200.0),
        rng.integers(-1, 14, POINTS).astype(np.int32),  # -1 and 13 are refused
        mixed(HEIGHTS, -1.0, 15.0),
        mixed(ANGLES, -20.0, 200.0),
    )


@pytest.fixture(scope="module")
def cluster_results(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cluster")
    arrays = inputs()
    np.savez(folder / "inputs.npz", **{str(i): a for i, a in enumerate(arrays)})
    run = subprocess.run([sys.executable, str(RUNNER), str(folder / "inputs.npz"), str(folder / "results.npz")],
                         cwd=folder, capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert run.returncode == 0, run.stderr[-4000:]
    with np.load(folder / "results.npz") as results:
        return arrays, {name: results[name] for name in results.files}


def test_the_workers_are_other_processes(cluster_results):
    _, results = cluster_results
    pids = results["pids"].tolist()
    assert len(set(pids)) == 2 and os.getpid() not in pids


@pytest.mark.parametrize("way", ["dask", "xarray", "task"])
def test_same_bits_as_in_process(cluster_results, way):
    arrays, results = cluster_results
    with np.errstate(invalid="ignore"):
        expected = hullvex_grid.speed_change(*arrays)
    assert np.isnan(expected).any() and np.isfinite(expected).any()  # refused and computed elements both
    result = results[way]
    assert result.dtype == np.float64 and result.shape == expected.shape
    differ = np.flatnonzero(result.view(np.uint64) != expected.view(np.uint64))
    assert differ.size == 0, [(i, result[i], expected[i]) for i in differ[:5]]
