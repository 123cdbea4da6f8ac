"""Lazy sail on a Dask cluster of worker processes gives the bits of the local call.

The cluster (_voyage_cluster_run.py) runs in a process of its own, listens on
the loopback interface only, has no dashboard, and is bounded in time twice:
every wait inside it, and the whole run here. An in-memory forecast must
reach each worker once however many of its tasks the worker runs (the
workers count the Forecasts they unpickle).
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("dask.array", reason="Dask is not installed (it comes with the test extra)")
pytest.importorskip("distributed", reason="distributed is not installed (it comes with the test extra)")
pytest.importorskip("hullvex_voyage._core", reason="the voyage core is not built here")

import test_voyage_dask as voyages  # noqa: E402

RUNNER = Path(__file__).resolve().parent / "_voyage_cluster_run.py"
RUN_TIMEOUT = 300  # seconds for the whole cluster run, start to shutdown


@pytest.fixture(scope="module")
def cluster_results(tmp_path_factory):
    folder = tmp_path_factory.mktemp("voyage-cluster")
    run = subprocess.run([sys.executable, str(RUNNER), str(folder / "results.npz")], cwd=folder,
                         capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert run.returncode == 0, run.stderr[-4000:]
    with np.load(folder / "results.npz") as results:
        return {name: results[name] for name in results.files}


def test_the_workers_are_other_processes(cluster_results):
    pids = cluster_results["pids"].tolist()
    assert len(set(pids)) == 2 and os.getpid() not in pids


@pytest.mark.parametrize("way", ["in_memory", "by_member"])
def test_same_bits_as_the_local_call(cluster_results, way):
    fields = voyages.ensemble_fields()
    forecast = voyages.Forecast(**fields)
    expected = voyages.eager(forecast) if way == "in_memory" else voyages.eager(forecast, speed=voyages.SPEEDS)
    for name in voyages.FIELDS:
        got, want = cluster_results[f"{way}.{name}"], getattr(expected, name)
        assert got.dtype == want.dtype and got.shape == want.shape and got.tobytes() == want.tobytes(), name


def test_the_required_speed_is_the_local_calls(cluster_results):
    expected = voyages.eager_required(voyages.Forecast(**voyages.ensemble_fields()))
    for name in voyages.hv.RequiredSpeed._fields:
        got, want = cluster_results[f"required_speed.{name}"], getattr(expected, name)
        assert got.dtype == want.dtype and got.shape == want.shape and got.tobytes() == want.tobytes(), name


def test_the_forecast_reaches_each_worker_once(cluster_results):
    unpickled, tasks = cluster_results["in_memory.unpickled"], cluster_results["in_memory.tasks"]
    assert tasks.sum() == len(voyages.DEPARTURES)  # one task per chunk of departures
    # Once on every worker that ran a task, never more; not at all elsewhere.
    assert (unpickled == (tasks > 0)).all(), (unpickled, tasks)
    # A forecast chunked by member is never shipped whole: each task gets its members' blocks.
    assert cluster_results["by_member.unpickled"].sum() == 0 and cluster_results["by_member.tasks"].sum() > 0
