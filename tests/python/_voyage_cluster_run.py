"""Run lazy sail on a loopback distributed.LocalCluster of two worker processes.

    python _voyage_cluster_run.py RESULTS.npz

Builds the forecast and voyages of test_voyage_dask.py, sails them on the
cluster three ways (an in-memory forecast with chunked departures, a
forecast chunked by member with numpy voyages, and the required speed with
chunked departures) and saves the results, the
workers' process IDs, and per worker how many times a Forecast was unpickled
there and how many tasks ran there. test_voyage_cluster.py runs it in a
process of its own; every wait here is bounded as well.
"""

import logging
import os
import pickle
import sys
from pathlib import Path

import dask.array as da
import distributed
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import test_voyage_dask as voyages  # noqa: E402

TIMEOUT = 60  # seconds for any one wait: a worker starting, a result, a shutdown


def count_on_worker():
    """Count, in this worker, the Forecasts it unpickles and the tasks it runs. The
    counters take the names of what they wrap, so that a worker sending a
    Forecast on pickles it by reference as before."""
    import collections

    import hullvex_voyage._dask as dask_layer
    import hullvex_voyage._forecast as forecast_module

    counts = collections.Counter()
    restore, block = forecast_module._restore, dask_layer._block

    def counted_restore(*arguments):
        counts["unpickled"] += 1
        return restore(*arguments)

    def counted_block(*arguments):
        counts["tasks"] += 1
        return block(*arguments)

    for counter, original in ((counted_restore, restore), (counted_block, block)):
        counter.__module__, counter.__qualname__ = original.__module__, original.__qualname__
    forecast_module._restore, dask_layer._block = counted_restore, counted_block
    forecast_module.CLUSTER_COUNTS = counts


def counts_on_worker():
    import hullvex_voyage._forecast as forecast_module

    counts = dict(forecast_module.CLUSTER_COUNTS)
    forecast_module.CLUSTER_COUNTS.clear()
    return counts


def ways(fields):
    in_memory = voyages.Forecast(**fields)
    departures = da.from_array(voyages.DEPARTURES[:, None], chunks=1)
    yield "in_memory", voyages.eager(in_memory, departure=departures), in_memory
    yield "by_member", voyages.eager(voyages.member_chunked(fields), speed=voyages.SPEEDS), None
    yield "required_speed", voyages.eager_required(in_memory, departure=departures), None


def main(results_path):
    fields = voyages.ensemble_fields()
    results = {}
    cluster = client = None
    try:
        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
            scheduler_port=0, dashboard_address=None, worker_dashboard_address=None,
            silence_logs=logging.ERROR, death_timeout=TIMEOUT,
        )
        client = distributed.Client(cluster, timeout=TIMEOUT)  # the default scheduler, as a user has it
        client.wait_for_workers(2, timeout=TIMEOUT)
        client.run(count_on_worker)
        workers = sorted(client.scheduler_info()["workers"])
        for name, lazy, forecast in ways(fields):
            names = voyages.FIELDS if name != "required_speed" else voyages.hv.RequiredSpeed._fields
            computed = client.compute([getattr(lazy, field) for field in names]).__iter__()
            for field, future in zip(names, computed):
                results[f"{name}.{field}"] = future.result(timeout=TIMEOUT)
            counts = client.run(counts_on_worker)
            for key in ("unpickled", "tasks"):
                results[f"{name}.{key}"] = np.array([counts[w].get(key, 0) for w in workers])
            if forecast is not None:
                results[f"{name}.forecast_bytes"] = np.array(len(pickle.dumps(forecast)))
        pids = client.run(os.getpid)
    finally:
        if client is not None:
            client.close(timeout=TIMEOUT)
        if cluster is not None:
            cluster.close(timeout=TIMEOUT)
    np.savez(results_path, pids=np.array(sorted(pids.values())), **results)


if __name__ == "__main__":
    main(sys.argv[1])
