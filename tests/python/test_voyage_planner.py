"""The planner's example: its NetCDF file holds the forecast it made, its best and worst departures,
the plan per waypoint of the best and its required speed are what sail gives voyage by voyage, and
its picture shows the route's colours."""

import contextlib
import importlib.util
import io
import math
import re
import subprocess
import sys
from pathlib import Path

import pytest
from _png import png_size, png_text

np = pytest.importorskip("numpy")
xr = pytest.importorskip("xarray", reason="xarray is not installed (it comes with the test extra)")
pytest.importorskip("dask.array", reason="Dask is not installed (it comes with the test extra)")
pytest.importorskip("matplotlib", reason="matplotlib is not installed (it comes with the test extra)")
hv = pytest.importorskip("hullvex_voyage")

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "voyage_planner.py"
VESSEL = (60000.0, 200.0, 32.0, 12.0)

# A 2° grid every 6 hours, 12 departures, 61 speeds tried: about a second of
# the example's own work, most of it imports and drawing.
SMALL = ["--resolution", "2", "--hours", "300", "--step-hours", "6", "--departures", "12",
         "--speed-range", "12", "15", "--speed-resolution", "0.05", "--width", "900", "--height", "400"]
GRID = (2.0, 300, 6)
DEPARTURES = 12
ARRIVE_BY = np.datetime64("2026-01-14T12:00", "ns")


def load_example():
    # As a script runs: its own folder first on the path, for forecast_grid and speed_table.
    if str(SCRIPT.parent) not in sys.path:
        sys.path.insert(0, str(SCRIPT.parent))
    spec = importlib.util.spec_from_file_location("voyage_planner", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def needs(module, why):
    return pytest.importorskip(module, reason=f"{module} is not installed ({why})")


def needs_basemap():
    return needs("mpl_toolkits.basemap", "it comes with the forecast extra where it has a wheel for this Python; "
                 "./run test runs these tests again with it")


def needs_engine():
    return needs("h5netcdf", "it comes with the forecast extra; ./run test runs these tests again with it")


def run_script(args, cwd, blocked=None):
    """The example run as a script (its folder first on the path), with every import of
    `blocked` failing."""
    prelude = f"import sys; sys.modules[{blocked!r}] = None; " if blocked else "import sys; "
    code = (f"{prelude}import runpy; sys.path.insert(0, {str(SCRIPT.parent)!r}); "
            f"sys.argv = [{str(SCRIPT)!r}, *{list(args)!r}]; runpy.run_path({str(SCRIPT)!r}, run_name='__main__')")
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=300)


def read_forecast(path):
    with xr.open_dataset(path, engine="h5netcdf") as dataset:
        return dataset.load()


def minutes(time):
    return f"{np.datetime_as_string(time, unit='m')} UTC"


def line(stdout, prefix):
    (found,) = [text for text in stdout.splitlines() if text.startswith(prefix)]
    return found


def departures():
    return np.datetime64("2026-01-05T00", "ns") + np.arange(DEPARTURES).astype("timedelta64[h]")


def one_by_one(forecast, departure_times, speeds):
    """sail's results for every (departure, speed) pair, one call each."""
    route = np.array(load_example().ROUTE)
    return [hv.sail(forecast, VESSEL, route, d, s) for d, s in zip(departure_times, speeds)]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    needs_basemap()
    needs_engine()
    folder = tmp_path_factory.mktemp("planner")
    out, netcdf = folder / "planner.png", folder / "forecast.nc"
    # In this process, whose imports are made already: the run without basemap below is
    # the one that needs a fresh interpreter.
    stdout, stderr = io.StringIO(), io.StringIO()
    with pytest.MonkeyPatch.context() as patch, contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        patch.setattr(sys, "argv", [str(SCRIPT), *SMALL, "--output", str(out), "--netcdf", str(netcdf)])
        status = load_example().main()
    assert status == 0, stderr.getvalue()
    return subprocess.CompletedProcess([], status, stdout.getvalue(), stderr.getvalue()), out, read_forecast(netcdf)


def test_the_file_holds_the_forecast_made_with_no_waves_on_land(run):
    _, _, read = run
    example = load_example()
    made = example.synthetic_forecast(*GRID)
    ocean = example.ocean_mask(needs_basemap(), made).values
    assert read.time.values.tolist() == made.time.values.tolist()
    assert read.latitude.values[0] > read.latitude.values[-1], "latitude descends, as products write it"
    for name in ("u10", "v10", "swh", "mwd"):
        stored = read[name].values
        assert stored.dtype == np.float32
        expected = made[name].values.astype(np.float32)
        if name in ("swh", "mwd"):
            expected = np.where(ocean, expected, np.float32(np.nan))
        # Single precision, bit for bit, and NaN exactly over land.
        np.testing.assert_array_equal(stored, expected)
        assert np.isnan(stored).any() == (name in ("swh", "mwd"))
    assert line(run[0].stdout, "waves: ") == (
        f"waves: none over land (basemap's land-sea mask), {int((~ocean).sum()):,} of {ocean.size:,} grid points")


def test_best_and_worst_departures_are_those_of_sail_one_by_one(run):
    result, _, read = run
    forecast = hv.Forecast.from_xarray(read)
    times = departures()
    voyages = one_by_one(forecast, times, [14.0] * DEPARTURES)
    assert all(v.status == hv.Status.ARRIVED for v in voyages)
    hours = np.array([float(v.hours) for v in voyages])
    # Every departure differs, else the first of equals is the one named.
    for name, row in (("best", int(np.argmin(hours))), ("worst", int(np.argmax(hours)))):
        voyage = voyages[row]
        assert line(result.stdout, f"{name} departure: ") == (
            f"{name} departure: {minutes(times[row])}, {float(voyage.hours):.2f} h, arriving "
            f"{minutes(voyage.arrival)}, mean speed change {float(voyage.mean_change):+.2f} kn")
    assert np.argmin(hours) != np.argmax(hours)
    distance = float(voyages[0].distance_nm)
    assert line(result.stdout, "route: ").endswith(
        f", {distance:,.1f} nm on great circles; calm water {distance / 14.0:.2f} h")
    assert line(result.stdout, "departures: ") == (
        f"departures: {DEPARTURES} hourly from 2026-01-05T00:00 UTC, {DEPARTURES} arrive within the forecast")


def test_the_plan_per_waypoint_is_the_best_departures(run):
    # The table after its heading: each waypoint, the leg that reaches it
    # (from legs) and the time there, of sail's voyage at the best departure.
    result, _, read = run
    forecast = hv.Forecast.from_xarray(read)
    times = departures()
    voyages = one_by_one(forecast, times, [14.0] * DEPARTURES)
    best = int(np.argmin([float(v.hours) for v in voyages]))
    route = np.array(load_example().ROUTE)
    planned = hv.legs(route)
    lines = result.stdout.splitlines()
    start = lines.index(f"plan at the best departure ({minutes(times[best])}), each leg from the waypoint before:")
    header, *rows = lines[start + 1:start + 2 + len(route)]
    assert header.split() == ["waypoint", "lat", "lon", "leg", "nm", "course", "time", "at", "waypoint"]
    arrival_times = voyages[best].waypoint_arrival
    for k, (text, (lat, lon)) in enumerate(zip(rows, route)):
        cells = text.split()
        assert cells[:3] == [str(k), f"{abs(lat):.2f}{'N' if lat >= 0 else 'S'}",
                             f"{abs(lon):.2f}{'E' if lon >= 0 else 'W'}"], text
        leg = [f"{planned.distance_nm[k - 1]:,.1f}", f"{planned.course[k - 1]:.1f}°"] if k else []
        assert cells[3:-2] == leg, text
        assert " ".join(cells[-2:]) == minutes(arrival_times[k]), text
    assert arrival_times[-1] == voyages[best].arrival


def test_required_speed_is_the_lowest_candidate_that_arrives_in_time(run):
    result, _, read = run
    forecast = hv.Forecast.from_xarray(read)
    speeds = 12.0 + np.arange(61) * 0.05
    voyages = one_by_one(forecast, [departures()[0]] * speeds.size, speeds)
    in_time = [v.status == hv.Status.ARRIVED and v.arrival <= ARRIVE_BY for v in voyages]
    k = in_time.index(True)
    assert 0 < k, "the small case should need more than its lowest speed"
    assert line(result.stdout, "required speed ") == (
        f"required speed leaving 2026-01-05T00:00 UTC to arrive by 2026-01-14T12:00 UTC: {speeds[k]:.2f} kn "
        f"(FOUND), arriving {minutes(voyages[k].arrival)}")


def test_the_picture_shows_the_route_in_its_speed_change_classes(run):
    result, out, read = run
    assert result.stdout.splitlines()[-1] == f"wrote {out} (900 × 400 pixels)"
    assert png_size(out) == (900, 400)

    import matplotlib.colors
    import matplotlib.image

    def packed(rgb):
        return (rgb[..., 0] << 16) | (rgb[..., 1] << 8) | rgb[..., 2]

    # The map alone: the colour bar beneath it shows every class of its scale.
    left, top, right, bottom = (round(float(v)) for v in png_text(out)["Map frame"].split())
    assert 0 < left < right < 600 and 0 < top < bottom < 400  # the left panel
    image = np.rint(matplotlib.image.imread(out)[top + 2:bottom - 2, left + 2:right - 2, :3] * 255).astype(int)
    pixels = np.unique(packed(image))
    example = load_example()
    grid = sys.modules["forecast_grid"]  # whose colour classes the example draws in
    forecast = hv.Forecast.from_xarray(read)
    # The route is drawn once, in the classes of the best departure's speed change.
    best = re.search(r"best departure: (\S+) UTC", result.stdout)[1]
    for departure in (best,):
        voyage = hv.sail(forecast, VESSEL, np.array(example.ROUTE), np.datetime64(departure), 14.0, samples=True)
        changes = voyage.samples.speed_change.values[:int(voyage.samples["count"])]
        edges = np.array(grid.CLASS_EDGES)
        classes, counts = np.unique(np.clip(np.searchsorted(edges, changes) - 1, 0, len(edges) - 2),
                                    return_counts=True)
        # A class sailed for some 70 nm or more spans pixels of its own colour.
        shown = [grid.CLASS_COLOURS[c] for c, n in zip(classes, counts) if n >= 30]
        assert shown
        for colour in shown:
            assert packed(np.rint(np.array(matplotlib.colors.to_rgb(colour)) * 255).astype(int)) in pixels, colour


def test_without_basemap_land_unmasked_no_picture_and_status_1(tmp_path):
    needs_engine()
    out, netcdf = tmp_path / "planner.png", tmp_path / "forecast.nc"
    # Without matplotlib basemap fails to import as well: both are missing to the example,
    # which must import neither before it knows it can draw.
    result = run_script([*SMALL, "--output", str(out), "--netcdf", str(netcdf)], cwd=tmp_path, blocked="matplotlib")
    assert result.returncode == 1, result.stderr
    assert not out.exists()
    assert "basemap (or matplotlib) is not installed, so land was not masked" in result.stderr
    assert "waves: everywhere (land not masked)" in result.stdout
    assert line(result.stdout, "best departure: ") and line(result.stdout, "required speed ")
    assert not np.isnan(read_forecast(netcdf).swh.values).any()


def test_without_the_netcdf_engine_it_says_so_and_writes_nothing(tmp_path, monkeypatch, capsys):
    example = load_example()
    monkeypatch.setitem(sys.modules, "h5netcdf", None)
    out, netcdf = tmp_path / "planner.png", tmp_path / "forecast.nc"
    monkeypatch.setattr(sys, "argv", [str(SCRIPT), *SMALL, "--output", str(out), "--netcdf", str(netcdf)])
    assert example.main() == 1
    assert "h5netcdf is not installed" in capsys.readouterr().err
    assert not out.exists() and not netcdf.exists()


@pytest.mark.parametrize("args", [
    ["--resolution", "4"], ["--resolution", "0"], ["--hours", "6"], ["--departures", "0"],
    ["--departures", "300"], ["--arrive-by", "Friday"], ["--arrive-by", "NaT"], ["--speed-range", "15", "12"],
    ["--speed-range", "0", "12"], ["--speed-resolution", "0"], ["--speed-resolution", "1e-6"],
    ["--speed", "nan"], ["--speed", "0"], ["--width", "100"], ["--displacement", "0"],
], ids=lambda args: " ".join(args))
def test_bad_arguments_write_nothing(tmp_path, monkeypatch, capsys, args):
    example = load_example()
    out, netcdf = tmp_path / "planner.png", tmp_path / "forecast.nc"
    monkeypatch.setattr(sys, "argv", [str(SCRIPT), *SMALL, *args, "--output", str(out), "--netcdf", str(netcdf)])
    with pytest.raises(SystemExit) as stop:
        example.main()
    assert stop.value.code == 2
    assert "error:" in capsys.readouterr().err
    assert not out.exists() and not netcdf.exists()


@pytest.fixture(scope="module")
def small_forecast():
    example = load_example()
    return example, hv.Forecast.from_xarray(example.synthetic_forecast(*GRID))


@pytest.mark.parametrize("speed_range, arrive_by, status", [
    # The lowest speed arrives already: the answer may lie below the range.
    ((12.0, 15.0), "2026-01-20T00", "LOW_END"),
    # Some arrive, none in time.
    ((12.0, 15.0), "2026-01-12T00", "NONE_IN_RANGE"),
    # None arrives at all: at 5 knots every candidate outlasts the forecast
    # before its clock passes the time to arrive by.
    ((5.0, 5.5), "2026-01-25T00", "PAST_FORECAST"),
])
def test_required_speed_says_why_at_the_ends(small_forecast, speed_range, arrive_by, status):
    example, forecast = small_forecast
    vessel = example.Vessel(*VESSEL, 14.0, True)
    route = np.array(example.ROUTE)
    found = example.required_speed(forecast, vessel, route, departures()[0], np.datetime64(arrive_by, "ns"),
                                   speed_range=speed_range, resolution=0.1)
    assert found.status == status
    if status == "LOW_END":
        arrival = hv.sail(forecast, VESSEL, route, departures()[0], speed_range[0]).arrival
        assert found.speed_kts == speed_range[0] and found.arrival == arrival
    else:
        assert math.isnan(found.speed_kts) and np.isnat(found.arrival)
