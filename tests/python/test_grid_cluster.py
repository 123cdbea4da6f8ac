"""speed_change on a Dask cluster of worker processes gives the bits it gives in process.

This is how a user scales out: the same ufunc, shipped to other processes by
reference and run there on chunks. The cluster listens on the loopback
interface only, has no dashboard, and every step that waits is bounded.
"""

import logging
import math
import os

import pytest

np = pytest.importorskip("numpy")
hullvex_grid = pytest.importorskip("hullvex_grid")
da = pytest.importorskip("dask.array", reason="Dask is not installed (it comes with the test extra)")
distributed = pytest.importorskip("distributed", reason="distributed is not installed (it comes with the test extra)")
xr = pytest.importorskip("xarray", reason="xarray is not installed (it comes with the test extra)")

# Seconds for any one wait: a worker process starting, a result, a shutdown.
TIMEOUT = 120
POINTS = 6000
CHUNK = 1000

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
    mixed = lambda edges, low, high: np.where(rng.random(POINTS) < 0.3, rng.choice(edges, POINTS),  # noqa: E731
                                              rng.uniform(low, high, POINTS))
    return (
        *vessels.T,
        mixed(SPEEDS, -1.0, 30.0),
        rng.random(POINTS) < 0.5,
        mixed(ANGLES, -20.0, 200.0),
        rng.integers(-1, 14, POINTS).astype(np.int32),  # -1 and 13 are refused
        mixed(HEIGHTS, -1.0, 15.0),
        mixed(ANGLES, -20.0, 200.0),
    )


def in_process(arrays):
    with np.errstate(invalid="ignore"):
        return hullvex_grid.speed_change(*arrays)


@pytest.fixture(scope="module")
def client():
    cluster = None
    client = None
    try:
        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
            scheduler_port=0, dashboard_address=None, worker_dashboard_address=None,
            silence_logs=logging.ERROR, death_timeout=TIMEOUT,
        )
        client = distributed.Client(cluster, timeout=TIMEOUT, set_as_default=False)
        client.wait_for_workers(2, timeout=TIMEOUT)
        yield client
    finally:
        if client is not None:
            client.close(timeout=TIMEOUT)
        if cluster is not None:
            cluster.close(timeout=TIMEOUT)


def chunked(arrays):
    return [da.from_array(a, chunks=CHUNK) for a in arrays]


def as_dask(c, arrays):
    return c.compute(hullvex_grid.speed_change(*chunked(arrays)))


def as_xarray(c, arrays):
    grids = [xr.DataArray(a.reshape(-1, 100), dims=("latitude", "longitude")).chunk({"latitude": 10})
             for a in arrays]
    return c.compute(hullvex_grid.speed_change(*grids).data.reshape(-1))


def as_task(c, arrays):
    # The ufunc itself is the task's function: the workers get it by reference.
    return c.submit(hullvex_grid.speed_change, *arrays, pure=False)


def test_the_workers_are_other_processes(client):
    pids = client.run(os.getpid, wait=True)
    assert len(pids) == 2 and os.getpid() not in pids.values() and len(set(pids.values())) == 2


@pytest.mark.parametrize("submit", [as_dask, as_xarray, as_task], ids=["dask array", "xarray", "task"])
def test_same_bits_as_in_process(client, submit):
    arrays = inputs()
    expected = in_process(arrays)
    assert np.isnan(expected).any() and np.isfinite(expected).any()  # refused and computed elements both
    result = np.asarray(submit(client, arrays).result(timeout=TIMEOUT))
    assert result.dtype == np.float64 and result.shape == expected.shape
    differ = np.flatnonzero(result.view(np.uint64) != expected.view(np.uint64))
    assert differ.size == 0, [(i, result[i], expected[i]) for i in differ[:5]]
