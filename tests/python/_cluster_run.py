"""Run speed_change on a loopback distributed.LocalCluster of two worker processes.

    python _cluster_run.py INPUTS.npz RESULTS.npz

Reads the ten input arrays (keys "0" to "9"), computes speed_change on the
cluster three ways (as Dask arrays, as xarray DataArrays, and as a task whose
function is the ufunc itself) and saves the results with the workers' process
IDs. test_grid_cluster.py runs it in a process of its own, so that the
scheduler, its event loop and their threads never live in the test process;
every wait here is bounded as well.
"""

import logging
import os
import sys

import dask.array as da
import distributed
import numpy as np
import xarray as xr

import hullvex_grid

TIMEOUT = 120  # seconds for any one wait: a worker starting, a result, a shutdown
CHUNK = 1000


def as_dask(client, arrays):
    return client.compute(hullvex_grid.speed_change(*[da.from_array(a, chunks=CHUNK) for a in arrays]))


def as_xarray(client, arrays):
    grids = [xr.DataArray(a.reshape(-1, 100), dims=("latitude", "longitude")).chunk({"latitude": 10})
             for a in arrays]
    return client.compute(hullvex_grid.speed_change(*grids).data.reshape(-1))


def as_task(client, arrays):
    # The workers receive the ufunc by reference.
    return client.submit(hullvex_grid.speed_change, *arrays, pure=False)


WAYS = {"dask": as_dask, "xarray": as_xarray, "task": as_task}


def main(inputs_path, results_path):
    stored = np.load(inputs_path)
    arrays = [stored[str(i)] for i in range(10)]
    cluster = client = None
    try:
        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
            scheduler_port=0, dashboard_address=None, worker_dashboard_address=None,
            silence_logs=logging.ERROR, death_timeout=TIMEOUT,
        )
        client = distributed.Client(cluster, timeout=TIMEOUT, set_as_default=False)
        client.wait_for_workers(2, timeout=TIMEOUT)
        results = {name: np.asarray(way(client, arrays).result(timeout=TIMEOUT)) for name, way in WAYS.items()}
        pids = client.run(os.getpid, wait=True)
    finally:
        if client is not None:
            client.close(timeout=TIMEOUT)
        if cluster is not None:
            cluster.close(timeout=TIMEOUT)
    np.savez(results_path, pids=np.array(sorted(pids.values())), **results)


if __name__ == "__main__":
    main(*sys.argv[1:3])
