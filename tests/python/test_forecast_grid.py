"""The forecast example: its summary and its map agree with NavCalc.compute at every grid point
of the ocean, its forecast stays within real seas, and its colour classes fit what the model says."""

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

# A 10° grid is 18 x 36 cells, each some 19 pixels on the map, so the pixels
# round a cell's centre have the cell's own colour where no coast crosses them.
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


def area_share(loss, latitude, where):
    """Share of the area `where` (latitude, longitude), by the cosine of the latitude, in which `loss` holds."""
    weights = np.cos(np.deg2rad(latitude))[:, None] * where
    return float((weights * loss).sum() / weights.sum())


def needs_basemap():
    return pytest.importorskip("mpl_toolkits.basemap", reason="basemap is not installed (it comes with the forecast "
                               "extra where it has a wheel for this Python; ./run test runs these "
                               "tests again with it)")


def at_sea(forecast):
    """True at the grid points that basemap's land-sea mask puts at sea (lakes are not)."""
    basemap = needs_basemap()
    lons, lats = np.meshgrid(forecast.longitude.values, forecast.latitude.values)
    return np.ma.getmaskarray(basemap.maskoceans(lons, lats, np.zeros(lons.shape), inlands=False, resolution="c"))


@pytest.fixture(scope="module", params=list(CASES), ids=list(CASES))
def run(request, tmp_path_factory):
    needs_basemap()
    args, expected = CASES[request.param]
    out = tmp_path_factory.mktemp("forecast") / "map.png"
    result = run_example(*SMALL, *args, "--output", str(out), cwd=out.parent)
    assert result.returncode == 0, result.stderr
    forecast = load_example().synthetic_forecast(10.0, 3, 12, expected["heading"])
    return result, out, expected, forecast, scalar_speed_change(forecast, expected["vessel"])


def summary_line(stdout, prefix):
    (line,) = [line for line in stdout.splitlines() if line.startswith(prefix)]
    return line


def check_summary(stdout, expected, forecast, change, where, area):
    """The worst loss and the shares printed are those of `change` over the grid points `where`."""
    assert summary_line(stdout, "forecast: ").startswith(
        "forecast: 18 latitudes × 36 longitudes × 3 steps (10° grid, every 12 h), 1,944 points in 12 chunks")

    worst = re.fullmatch(rf"worst loss over {re.escape(area)}: (\S+) kn \(speed change (\S+) kn\) at \+(\d+) h, "
                         r"([\d.]+)°([NS]) ([\d.]+)°([EW])", summary_line(stdout, "worst loss over "))
    assert worst, stdout
    lowest = change[:, where].min()
    assert worst[2] == f"{lowest:+.2f}" and worst[1] == f"{-lowest:.2f}"
    # Ties are common (results come in hundredths): the place named must be one of the worst.
    step = forecast.step.values.tolist().index(np.timedelta64(int(worst[3]), "h"))
    lat = float(worst[4]) * (1 if worst[5] == "N" else -1)
    lon = float(worst[6]) * (1 if worst[7] == "E" else -1)
    i = forecast.latitude.values.tolist().index(lat)
    j = forecast.longitude.values.tolist().index(lon)
    assert change[step, i, j] == lowest and where[i, j]

    share = re.fullmatch(rf"share of {re.escape(area)} losing more than (\S+) kn, by area: ([\d.]+) % over all "
                         r"steps, ([\d.]+) % at \+(\d+) h", summary_line(stdout, "share of "))
    assert share, stdout
    threshold, latitude = expected["threshold"], forecast.latitude.values
    assert float(share[1]) == threshold
    shares = [area_share(change[s] < -threshold, latitude, where) for s in range(3)]
    assert 0 < max(shares) and min(shares) < 1, "the threshold should split the area"
    # Printed to 0.1 %: within half of that, plus rounding of the weights' sums.
    assert abs(float(share[2]) - 100 * sum(shares) / 3) <= 0.05 + 1e-9
    assert abs(float(share[3]) - 100 * shares[expected["map_step"]]) <= 0.05 + 1e-9
    assert int(share[4]) == 12 * expected["map_step"]
    return shares


def test_summary_matches_the_scalar_path_at_sea(run):
    result, _, expected, forecast, change = run
    ocean = at_sea(forecast)
    shares = check_summary(result.stdout, expected, forecast, change, ocean, "the ocean")
    # The share of the globe would differ: land is not the sea.
    everywhere = np.ones(ocean.shape, dtype=bool)
    globe = [area_share(change[s] < -expected["threshold"], forecast.latitude.values, everywhere) for s in range(3)]
    assert abs(sum(shares) - sum(globe)) / 3 > 0.002


# Cells of the 10° grid (centre latitude, longitude) whose side of the coast is plain.
KNOWN_CELLS = {
    (-5.0, -135.0): True,    # central Pacific
    (35.0, -45.0): True,     # North Atlantic
    (-45.0, 75.0): True,     # Southern Ocean
    (25.0, 15.0): False,     # Sahara
    (-85.0, 5.0): False,     # Antarctica
    (45.0, -105.0): False,   # Great Plains
    (65.0, 95.0): False,     # Siberia
}


def test_known_cells_on_their_side_of_the_coast():
    forecast = load_example().synthetic_forecast(10.0, 1, 12, 90.0)
    ocean = at_sea(forecast)
    lat, lon = forecast.latitude.values.tolist(), forecast.longitude.values.tolist()
    assert {cell: bool(ocean[lat.index(cell[0]), lon.index(cell[1])]) for cell in KNOWN_CELLS} == KNOWN_CELLS
    weights = np.cos(np.deg2rad(forecast.latitude.values))[:, None] * np.ones(ocean.shape)
    # The sea is some 71 % of the Earth's surface; cell centres on a 10° grid give about that.
    assert 0.66 < (weights * ocean).sum() / weights.sum() < 0.76


def test_map_shows_the_scalar_speed_change_at_sea_and_land_masked(run):
    result, out, expected, forecast, change = run
    assert result.stdout.splitlines()[-1] == f"wrote {out} (900 × 500 pixels)"
    assert png_size(out) == (900, 500)
    left, top, right, bottom = map(float, png_text(out)["Map frame"].split())
    assert 0 < left < right < 900 and 0 < top < bottom < 500
    # A degree of longitude as long as one of latitude.
    assert abs((right - left) - 2 * (bottom - top)) <= 1.0

    import matplotlib.colors
    import matplotlib.image

    pixels = np.rint(matplotlib.image.imread(out)[..., :3] * 255).astype(int)
    example = load_example()
    ocean = at_sea(forecast)
    cmap, norm = example.colour_scale(example.colour_classes(change[:, ocean].min(), change[:, ocean].max()))
    land = np.rint(np.array(matplotlib.colors.to_rgb(example.LAND)) * 255).astype(int)
    step = change[expected["map_step"]]
    colours_seen = set()
    for i, lat in enumerate(forecast.latitude.values):
        for j, lon in enumerate(forecast.longitude.values):
            x = math.floor(left + (lon + 180) / 360 * (right - left))
            y = math.floor(top + (90 - lat) / 180 * (bottom - top))
            want = np.rint(np.array(cmap(norm(step[i, j]))[:3]) * 255).astype(int) if ocean[i, j] else land
            # Coastlines may cross the cell's centre: its colour must show within the
            # cell (some 19 pixels wide), which has no other.
            block = pixels[y - 5:y + 6, x - 5:x + 6].reshape(-1, 3)
            assert (np.abs(block - want).max(axis=1) <= 1).any(), (lat, lon, step[i, j], block, want)
            colours_seen.add(tuple(want))
    assert len(colours_seen) >= 5, "the map should show land and several classes"


def test_forecast_waves_stay_within_real_seas():
    # The default grid and steps, as the README's map shows them.
    forecast = load_example().synthetic_forecast(1.0, 8, 6, 90.0, 90)
    heights = forecast.wave_height.values
    assert np.isfinite(heights).all() and heights.min() >= 0.5
    # Forecasts rarely show more than about 15 m, and storms should still raise heavy seas.
    assert heights.max() <= 15.0
    assert (heights > 8.0).any()
    beaufort = forecast.beaufort.values
    assert beaufort.min() >= 0 and beaufort.max() <= 12


def test_forecast_is_built_lazily():
    # 0.01° worldwide, 10,000 steps: 47 TiB a field if it were built at once.
    forecast = load_example().synthetic_forecast(0.01, 10_000, 1, 90.0)
    import dask.array

    assert forecast.wave_height.shape == (10_000, 18_000, 36_000)
    assert all(isinstance(forecast[name].data, dask.array.Array) for name in forecast.data_vars)


def test_small_forecast_chunks_build_the_same_values():
    # Each block is built from the coordinates it covers: the chunking must not show.
    example = load_example()
    whole = example.synthetic_forecast(10.0, 3, 12, 45.0).compute()
    chunked = example.synthetic_forecast(10.0, 3, 12, 45.0, 4).compute()
    for name in whole.data_vars:
        assert whole[name].dtype == chunked[name].dtype
        assert whole[name].values.tobytes() == chunked[name].values.tobytes(), name


# Vessels of the examples, a small fast one (for which the model gives large
# gains) and a small slow one (large losses): the classes must hold whatever
# any of them is told.
SWEPT_VESSELS = [(60000.0, 200.0, 32.0, 12.0, 14.0, True), (30000.0, 150.0, 25.0, 9.0, 17.0, False),
                 (5000.0, 80.0, 14.0, 6.0, 18.0, False), (2000.0, 60.0, 12.0, 4.0, 10.0, True)]


@pytest.fixture(scope="module")
def model_answers():
    """Every answer the model gives the swept vessels over directions, Beaufort numbers and heights."""
    import hullvex_grid

    beta = np.arange(0.0, 180.5, 2.5)[:, None, None]
    beaufort = np.arange(13, dtype=np.int8)[None, :, None]
    height = np.arange(0.0, 16.05, 0.1)[None, None, :]
    answers = [hullvex_grid.speed_change(*vessel, beta, beaufort, height, beta) for vessel in SWEPT_VESSELS]
    return np.unique(np.concatenate([a.ravel() for a in answers]))


def test_colour_classes_span_what_the_model_says(model_answers):
    edges = np.array(load_example().CLASS_EDGES)
    # No answer lies on an edge (answers are hundredths, edges half-way between).
    assert not np.isin(np.round(model_answers, 3), np.round(edges, 3)).any()
    # Every class holds some answer, the end classes everything beyond them.
    index = np.clip(np.searchsorted(edges, model_answers) - 1, 0, len(edges) - 2)
    assert set(index.tolist()) == set(range(len(edges) - 1))
    # No change is a class of its own.
    zero = np.searchsorted(edges, 0.0) - 1
    assert edges[zero] < 0 < edges[zero + 1] and (edges[zero + 1] - edges[zero]) < 0.011
    # Beyond 2 kn, where the model keeps a tenth of the excess, a class is at most 0.2 kn wide.
    inner = edges[1:-1]
    for low, high in zip(inner, inner[1:]):
        if min(abs(low), abs(high)) > 1.99:
            assert high - low <= 0.2 + 1e-9, (low, high)


def test_colour_classes_are_told_apart():
    import matplotlib.colors

    example = load_example()
    rgb = [np.array(matplotlib.colors.to_rgb(c)) * 255 for c in example.CLASS_COLOURS]
    land = np.array(matplotlib.colors.to_rgb(example.LAND)) * 255
    assert len(rgb) == len(example.CLASS_EDGES) - 1
    # Neighbouring classes, those either side of no change above all, and land.
    for a, b in zip(rgb, rgb[1:]):
        assert np.abs(a - b).max() >= 30, (a, b)
    for colour in rgb:
        assert np.abs(colour - land).max() >= 30, colour


@pytest.mark.parametrize("values, first, last", [
    # The default map: its losses reach -2.11, its gains +0.4.
    ((-2.11, 0.43), "\u22122.29 to \u22122.10", "+0.25 to +0.49"),
    # A calm map still shows the classes either side of no change.
    ((-0.02, -0.02), "\u22120.24 to \u22120.01", "+0.01 to +0.24"),
    ((-3.5, 6.01), "\u22122.30 and below", "+2.30 and above"),
], ids=["default map", "calm", "whole range"])
def test_colour_scale_fits_the_values(values, first, last):
    import matplotlib.colors

    example = load_example()
    classes = example.colour_classes(*values)
    assert (classes.labels[0], classes.labels[-1]) == (first, last)
    assert "0.00" in classes.labels
    cmap, norm = example.colour_scale(classes)
    # Each value takes its class's colour, whatever the scale shows.
    edges = np.array(example.CLASS_EDGES)
    for value in values:
        index = min(max(np.searchsorted(edges, value) - 1, 0), len(edges) - 2)
        assert matplotlib.colors.to_hex(cmap(norm(value))) == example.CLASS_COLOURS[index]


@pytest.mark.parametrize("blocked, message", [
    ("matplotlib", "basemap (or matplotlib) is not installed"),
    ("mpl_toolkits.basemap", "basemap (or matplotlib) is not installed"),
])
def test_without_basemap_the_whole_grid_no_map_and_status_1(tmp_path, blocked, message):
    out = tmp_path / "map.png"
    # As a script runs (its folder first on the path), with every import of the blocked module failing.
    code = (f"import sys, runpy; sys.modules[{blocked!r}] = None; sys.path.insert(0, {str(SCRIPT.parent)!r}); "
            f"sys.argv = [{str(SCRIPT)!r}, *{[*SMALL, '--output', str(out)]!r}]; "
            f"runpy.run_path({str(SCRIPT)!r}, run_name='__main__')")
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 1
    assert not out.exists()
    assert message in result.stderr
    # The summary says it covers land as well, and it does.
    expected = CASES["laden, defaults"][1]
    forecast = load_example().synthetic_forecast(10.0, 3, 12, expected["heading"])
    change = scalar_speed_change(forecast, expected["vessel"])
    everywhere = np.ones(change.shape[1:], dtype=bool)
    check_summary(result.stdout, expected, forecast, change, everywhere, "the whole grid (land not masked)")


@pytest.mark.parametrize("args", [
    ["--resolution", "7"], ["--resolution", "0"], ["--map-step", "3"], ["--width", "50"],
    ["--speed", "nan"], ["--displacement", "0"], ["--length", "nan"],
], ids=lambda args: " ".join(args))
def test_bad_arguments_write_nothing(tmp_path, args):
    out = tmp_path / "map.png"
    result = run_example(*SMALL, *args, "--output", str(out), cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert not out.exists()

