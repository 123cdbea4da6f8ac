"""The forecast example: its summary and its map agree with NavCalc.compute at every grid point."""

import importlib.util
import math
import re
import subprocess
import sys
from pathlib import Path

import pytest
from _png import png_size, png_text

import hullvex

np = pytest.importorskip("numpy")
pytest.importorskip("hullvex_grid")
pytest.importorskip("xarray", reason="xarray is not installed (it comes with the test extra)")
pytest.importorskip("dask.array", reason="Dask is not installed (it comes with the test extra)")
pytest.importorskip("matplotlib", reason="matplotlib is not installed (it comes with the test extra)")

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "forecast_grid.py"

# A 10° grid is 18 x 36 cells, each some 20 pixels on the map, so a cell's
# centre pixel has the cell's own colour.
SMALL = ["--resolution", "10", "--steps", "3", "--step-hours", "12", "--chunk", "5",
         "--width", "900", "--height", "500"]
CASES = {
    "laden, defaults": ([], dict(vessel=(60000.0, 200.0, 32.0, 12.0, 14.0, True), heading=90.0,
                                 threshold=1.0, map_step=0)),
    "ballast, other ship and map step": (
        ["--displacement", "30000", "--length", "150", "--breadth", "25", "--draught", "9",
         "--speed", "17", "--ballast", "--heading", "225", "--threshold", "0.5", "--map-step", "2"],
        dict(vessel=(30000.0, 150.0, 25.0, 9.0, 17.0, False), heading=225.0, threshold=0.5, map_step=2)),
}


def load_example():
    # As a script runs: its own folder first on the path, for speed_table.
    if str(SCRIPT.parent) not in sys.path:
        sys.path.insert(0, str(SCRIPT.parent))
    spec = importlib.util.spec_from_file_location("forecast_grid", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_example(*args, cwd):
    return subprocess.run([sys.executable, str(SCRIPT), *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


def scalar_speed_change(forecast, vessel):
    """The speed change at every point of the forecast, one NavCalc.compute call per point."""
    ship = hullvex.NavCalc(*vessel[:4])
    ship.setup(*vessel[4:])
    columns = [forecast[name].values.ravel().tolist() for name in ("wind_beta", "beaufort", "wave_height", "wave_beta")]
    values = [ship.compute(*point) for point in zip(*columns)]
    return np.array(values).reshape(forecast.wind_beta.shape)


def area_share(loss, latitude):
    """Share of the area, by the cosine of the latitude, where `loss` holds (latitude, longitude)."""
    weights = np.cos(np.deg2rad(latitude))[:, None] * np.ones(loss.shape[1])
    return float((weights * loss).sum() / weights.sum())


@pytest.fixture(scope="module", params=list(CASES), ids=list(CASES))
def run(request, tmp_path_factory):
    args, expected = CASES[request.param]
    out = tmp_path_factory.mktemp("forecast") / "map.png"
    result = run_example(*SMALL, *args, "--output", str(out), cwd=out.parent)
    assert result.returncode == 0, result.stderr
    forecast = load_example().synthetic_forecast(10.0, 3, 12, expected["heading"])
    return result, out, expected, forecast, scalar_speed_change(forecast, expected["vessel"])


def summary_line(stdout, prefix):
    (line,) = [line for line in stdout.splitlines() if line.startswith(prefix)]
    return line


def test_summary_matches_the_scalar_path(run):
    result, _, expected, forecast, change = run
    assert summary_line(result.stdout, "forecast: ").startswith(
        "forecast: 18 latitudes × 36 longitudes × 3 steps (10° grid, every 12 h), 1,944 points in 12 chunks")

    worst = re.fullmatch(r"worst loss: (\S+) kn \(speed change (\S+) kn\) at \+(\d+) h, "
                         r"([\d.]+)°([NS]) ([\d.]+)°([EW])", summary_line(result.stdout, "worst loss: "))
    assert worst, result.stdout
    assert worst[2] == f"{change.min():+.2f}" and worst[1] == f"{-change.min():.2f}"
    # Ties are common (results come in hundredths): the place named must be one of the worst.
    step = forecast.step.values.tolist().index(np.timedelta64(int(worst[3]), "h"))
    lat = float(worst[4]) * (1 if worst[5] == "N" else -1)
    lon = float(worst[6]) * (1 if worst[7] == "E" else -1)
    i = forecast.latitude.values.tolist().index(lat)
    j = forecast.longitude.values.tolist().index(lon)
    assert change[step, i, j] == change.min()

    share = re.fullmatch(r"share of the area losing more than (\S+) kn: ([\d.]+) % over all steps, "
                         r"([\d.]+) % at \+(\d+) h", summary_line(result.stdout, "share of the area"))
    assert share, result.stdout
    threshold, latitude = expected["threshold"], forecast.latitude.values
    assert float(share[1]) == threshold
    shares = [area_share(change[s] < -threshold, latitude) for s in range(3)]
    assert 0 < max(shares) and min(shares) < 1, "the threshold should split the area"
    # Printed to 0.1 %: within half of that, plus rounding of the weights' sums.
    assert abs(float(share[2]) - 100 * sum(shares) / 3) <= 0.05 + 1e-9
    assert abs(float(share[3]) - 100 * shares[expected["map_step"]]) <= 0.05 + 1e-9
    assert int(share[4]) == 12 * expected["map_step"]


def test_map_shows_the_scalar_speed_change(run):
    result, out, expected, forecast, change = run
    assert result.stdout.splitlines()[-1] == f"wrote {out} (900 × 500 pixels)"
    assert png_size(out) == (900, 500)
    left, top, right, bottom = map(float, png_text(out)["Map frame"].split())
    assert 0 < left < right < 900 and 0 < top < bottom < 500

    import matplotlib.image

    pixels = np.rint(matplotlib.image.imread(out)[..., :3] * 255).astype(int)
    cmap, norm = load_example().colour_scale()
    step = change[expected["map_step"]]
    colours_seen = set()
    for i, lat in enumerate(forecast.latitude.values):
        for j, lon in enumerate(forecast.longitude.values):
            x = left + (lon + 180) / 360 * (right - left)
            y = top + (90 - lat) / 180 * (bottom - top)
            want = np.rint(np.array(cmap(norm(step[i, j]))[:3]) * 255).astype(int)
            got = pixels[math.floor(y), math.floor(x)]
            assert np.abs(got - want).max() <= 1, (lat, lon, step[i, j], got, want)
            colours_seen.add(tuple(want))
    assert len(colours_seen) >= 4, "the map should show several classes"


def test_without_matplotlib_no_map_and_status_1(tmp_path):
    out = tmp_path / "map.png"
    # As a script runs (its folder first on the path), with every import of matplotlib failing.
    code = (f"import sys, runpy; sys.modules['matplotlib'] = None; sys.path.insert(0, {str(SCRIPT.parent)!r}); "
            f"sys.argv = [{str(SCRIPT)!r}, *{[*SMALL, '--output', str(out)]!r}]; "
            f"runpy.run_path({str(SCRIPT)!r}, run_name='__main__')")
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 1
    assert not out.exists()
    assert "matplotlib is not installed" in result.stderr
    assert summary_line(result.stdout, "worst loss: ")


@pytest.mark.parametrize("args", [
    ["--resolution", "7"], ["--resolution", "0"], ["--map-step", "3"], ["--width", "50"],
    ["--speed", "nan"], ["--displacement", "0"], ["--length", "nan"],
], ids=lambda args: " ".join(args))
def test_bad_arguments_write_nothing(tmp_path, args):
    out = tmp_path / "map.png"
    result = run_example(*SMALL, *args, "--output", str(out), cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert not out.exists()

