"""Speed change of one vessel over a whole weather forecast, lazily with xarray and Dask.

Builds a synthetic but realistic forecast as an xarray Dataset (no download:
trade winds, westerlies and a few travelling storms, generated from a fixed
seed), evaluates the vessel over every grid point and forecast step with
``hullvex_grid.speed_change`` on Dask chunks, prints a short summary and
writes a map of the speed change at one step:

    python examples/forecast_grid.py                      # 1° grid, 8 steps
    python examples/forecast_grid.py --resolution 0.25    # a global 0.25° grid
    python examples/forecast_grid.py --output map.png --map-step 4

The forecast holds what the model needs, relative to a ship steering
``--heading``: the direction the wind comes from (0 = from ahead, 180 = from
astern), the Beaufort number, the significant wave height and the direction
the waves come from. The summary gives the worst loss and the share of the
ocean area (weighted by the cosine of the latitude) where the ship loses more
than ``--threshold`` knots.

Needs numpy, xarray, Dask and matplotlib (``pip install ".[forecast]"``).
Without matplotlib it prints the summary, writes no map and exits with
status 1.
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import sys
from pathlib import Path
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import xarray as xr
from dask.diagnostics.progress import ProgressBar
from numpy.typing import NDArray

import hullvex_grid
from speed_table import add_ship_arguments, vessel_or_exit

if TYPE_CHECKING:
    from matplotlib.colors import BoundaryNorm, Colormap

DEFAULT_OUTPUT = Path("build/examples/forecast_grid.png")
DPI = 100
# Upper wind speed of Beaufort 0 to 11 in m/s; anything faster is 12.
BEAUFORT_UPPER_MS = (0.5, 1.5, 3.3, 5.5, 7.9, 10.7, 13.8, 17.1, 20.7, 24.4, 28.4, 32.6)
# Colour classes of the map, in knots: the model answers in hundredths and
# compresses everything beyond 2 knots, so -3 ... +1 covers what it can say.
LEVELS = tuple(k / 4 for k in range(-12, 5))

Floats = NDArray[np.float64]


class Vessel(NamedTuple):
    displacement: float
    length: float
    breadth: float
    draught: float
    speed_kts: float
    laden: bool


class Summary(NamedTuple):
    worst: float                 # most negative speed change, knots
    worst_at: tuple[int, float, float]  # step in hours, latitude, longitude
    share: float                 # share of the area losing more than the threshold, all steps
    share_mapped: float          # the same at the mapped step


def relative(bearing: Floats, heading: float) -> Floats:
    """A compass bearing folded to the model's 0 (ahead) ... 180 (astern) about the heading."""
    return np.abs((bearing - heading + 180.0) % 360.0 - 180.0)


def smooth_field(rng: np.random.Generator, lat: Floats, lon: Floats,
                 hours: Floats, modes: int) -> Floats:
    """A field of unit-order amplitude made of a few large-scale waves drifting east."""
    phi, lam = np.deg2rad(lat)[None, :, None], np.deg2rad(lon)[None, None, :]
    t = hours[:, None, None]
    field = np.zeros((hours.size, lat.size, lon.size))
    for _ in range(modes):
        k, m = rng.integers(1, 6), rng.integers(1, 4)
        drift = rng.uniform(0.005, 0.02)  # radians of longitude per hour
        field += np.cos(k * (lam - drift * t) + rng.uniform(0, 2 * np.pi)) * np.sin(m * phi + rng.uniform(0, 2 * np.pi))
    return field / math.sqrt(modes)


def storms(rng: np.random.Generator, lat: Floats, lon: Floats,
           hours: Floats, count: int) -> tuple[Floats, Floats]:
    """Eastward and northward wind of `count` travelling cyclones in mid-latitudes, m/s."""
    u = np.zeros((hours.size, lat.size, lon.size))
    v = np.zeros_like(u)
    for _ in range(count):
        hemisphere = rng.choice((-1.0, 1.0))
        lat0, lon0 = hemisphere * rng.uniform(30, 60), rng.uniform(-180, 180)
        radius, peak = rng.uniform(6, 12), rng.uniform(18, 34)  # degrees, m/s
        centre_lon = lon0 + rng.uniform(0.2, 0.5) * hours  # degrees east per hour
        centre_lat = lat0 + hemisphere * 0.05 * hours
        dx = ((lon[None, None, :] - centre_lon[:, None, None] + 180) % 360 - 180) * np.cos(np.deg2rad(lat0))
        dy = lat[None, :, None] - centre_lat[:, None, None]
        r = np.hypot(dx, dy) / radius
        speed = peak * r * np.exp(0.5 * (1 - r * r))
        # Anticlockwise round a low in the north, clockwise in the south.
        with np.errstate(invalid="ignore", divide="ignore"):
            u += np.nan_to_num(-hemisphere * speed * dy / (r * radius))
            v += np.nan_to_num(hemisphere * speed * dx / (r * radius))
    return u, v


def synthetic_forecast(resolution: float, steps: int, step_hours: int, heading: float,
                       seed: int = 11) -> xr.Dataset:
    """A forecast on a cell-centred global grid (latitude descending, as weather centres
    write it), relative to a ship steering `heading` degrees."""
    rows = round(180 / resolution)
    lat: Floats = 90 - resolution / 2 - resolution * np.arange(rows, dtype=np.float64)
    lon: Floats = -180 + resolution / 2 + resolution * np.arange(2 * rows, dtype=np.float64)
    hours = step_hours * np.arange(steps, dtype=np.float64)
    rng = np.random.default_rng(seed)

    # Trade winds from the east, westerlies in mid-latitudes, polar easterlies.
    zonal: Floats = -7.0 * np.cos(np.deg2rad(3 * lat))[None, :, None]
    u = zonal + 4.0 * smooth_field(rng, lat, lon, hours, 6)
    v = 4.0 * smooth_field(rng, lat, lon, hours, 6)
    storm_u, storm_v = storms(rng, lat, lon, hours, 8)
    u, v = u + storm_u, v + storm_v
    wind_speed = np.hypot(u, v)
    wind_from = np.rad2deg(np.arctan2(-u, -v)) % 360.0  # compass direction the wind comes from
    beaufort = np.searchsorted(np.array(BEAUFORT_UPPER_MS), wind_speed).astype(np.int8)

    # Wind sea of a developed state (about 0.021 U² m) on top of a swell of 0.5 to 2.5 m;
    # the waves come from near where the wind comes from.
    swell = np.clip(1.5 + smooth_field(rng, lat, lon, hours, 4), 0.5, 2.5)
    wave_height = 0.021 * wind_speed**2 + swell
    wave_from = wind_from + 30.0 * smooth_field(rng, lat, lon, hours, 4)

    dims = ("step", "latitude", "longitude")
    return xr.Dataset(
        {
            "wind_beta": (dims, relative(wind_from, heading), {"units": "degree", "long_name": "relative wind direction"}),
            "beaufort": (dims, beaufort, {"units": "1", "long_name": "Beaufort number"}),
            "wave_height": (dims, wave_height, {"units": "m", "long_name": "significant wave height"}),
            "wave_beta": (dims, relative(wave_from, heading), {"units": "degree", "long_name": "relative wave direction"}),
        },
        coords={
            "step": ("step", hours.astype("timedelta64[h]")),
            "latitude": ("latitude", lat, {"units": "degrees_north"}),
            "longitude": ("longitude", lon, {"units": "degrees_east"}),
        },
        attrs={"title": "synthetic forecast", "heading": heading},
    )


def evaluate(forecast: xr.Dataset, vessel: Vessel) -> xr.DataArray:
    """The speed change at every point, lazily: a ufunc on Dask-backed DataArrays
    stays a Dask graph of one task per chunk."""
    change: xr.DataArray = hullvex_grid.speed_change(
        *vessel, forecast.wind_beta, forecast.beaufort, forecast.wave_height, forecast.wave_beta)
    return change.rename("speed_change").assign_attrs(units="kn", long_name="speed change")


def summarise(change: xr.DataArray, threshold: float, mapped_step: int) -> Summary:
    weights = np.cos(np.deg2rad(change.latitude))
    share = (change < -threshold).weighted(weights).mean(("latitude", "longitude"))
    values = change.values
    index = np.unravel_index(int(np.nanargmin(values)), values.shape)
    hours = int(change.step.values[index[0]] // np.timedelta64(1, "h"))
    place = (hours, float(change.latitude[index[1]]), float(change.longitude[index[2]]))
    return Summary(float(values[index]), place, float(share.mean()), float(share[mapped_step]))


def place_text(latitude: float, longitude: float) -> str:
    return f"{abs(latitude):.2f}°{'N' if latitude >= 0 else 'S'} {abs(longitude):.2f}°{'E' if longitude >= 0 else 'W'}"


def colour_scale() -> tuple[Colormap, BoundaryNorm]:
    """One colour per class of LEVELS: reds for a loss, blues for a gain, white at no change;
    darker beyond the ends."""
    from matplotlib import colormaps
    from matplotlib.colors import BoundaryNorm, ListedColormap

    shades = colormaps["RdBu"]
    losses = sum(1 for level in LEVELS[1:] if level <= 0)
    gains = len(LEVELS) - 1 - losses
    classes = ListedColormap([shades(0.08 + 0.4 * i / (losses - 1)) for i in range(losses)]
                             + [shades(0.58 + 0.34 * i / (gains - 1)) for i in range(gains)])
    return classes.with_extremes(under=shades(0.0), over=shades(1.0)), BoundaryNorm(LEVELS, ncolors=classes.N)


def draw_map(path: Path, change: xr.DataArray, title: str, width: int, height: int) -> None:
    """A map of `change` (one step) in the colour classes of LEVELS."""
    import matplotlib

    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(width / DPI, height / DPI), dpi=DPI)
    cmap, norm = colour_scale()
    mesh = ax.pcolormesh(change.longitude, change.latitude, change.values, cmap=cmap, norm=norm,
                         shading="nearest", antialiased=False, edgecolors="none")
    ax.set_xlim(-180, 180)
    ax.set_ylim(-90, 90)
    ax.set_aspect("auto")
    ax.set_xticks(range(-180, 181, 60))
    ax.set_yticks(range(-90, 91, 30))
    ax.set_xlabel("longitude, °")
    ax.set_ylabel("latitude, °")
    ax.set_title(title, fontsize=10)
    fig.colorbar(mesh, ax=ax, label="speed change, kn (negative = loss)", ticks=LEVELS[::2], extend="both")
    fig.subplots_adjust(left=0.07, right=0.98, bottom=0.1, top=0.9)
    # Where the map sits in the image, so that a reader of the file can find a
    # grid point's pixel: left, top, right, bottom in pixels from the top left.
    fig.canvas.draw()
    box = ax.get_window_extent()
    frame = f"{box.x0:.3f} {height - box.y1:.3f} {box.x1:.3f} {height - box.y0:.3f}"
    path.parent.mkdir(parents=True, exist_ok=True)
    # No "Software" entry, so that the file depends only on the drawing.
    fig.savefig(path, dpi=DPI, metadata={"Software": None, "Map frame": frame}, pil_kwargs={"optimize": True})
    plt.close(fig)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resolution", type=float, default=1.0,
                        help="grid spacing in degrees, a divisor of 180 (default 1)")
    parser.add_argument("--steps", type=int, default=8, help="forecast steps (default 8)")
    parser.add_argument("--step-hours", type=int, default=6, help="hours between steps (default 6)")
    parser.add_argument("--chunk", type=int, default=90, help="latitude rows per Dask chunk (default 90)")
    parser.add_argument("--map-step", type=int, default=0, help="step shown on the map, 0 = the first")
    parser.add_argument("--threshold", type=float, default=1.0, help="loss threshold of the summary, knots")
    parser.add_argument("--heading", type=float, default=90.0, help="ship's heading, degrees (default 90, east)")
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT,
                        help=f"PNG file to write (default {DEFAULT_OUTPUT})")
    parser.add_argument("--width", type=int, default=1100, help="image width, pixels")
    parser.add_argument("--height", type=int, default=600, help="image height, pixels")
    add_ship_arguments(parser, speed=14.0)
    parser.add_argument("--ballast", action="store_true", help="in ballast rather than laden")
    args = parser.parse_args()
    rows = 180 / args.resolution if args.resolution > 0 else 0.0
    if not (rows >= 1 and abs(rows - round(rows)) < 1e-9):
        parser.error("the resolution must divide 180 degrees")
    if args.steps < 1 or args.step_hours < 1 or args.chunk < 1:
        parser.error("steps, step hours and chunk must be positive")
    if not 0 <= args.map_step < args.steps:
        parser.error(f"the map step must be 0 to {args.steps - 1}")
    if args.width < 200 or args.height < 150:
        parser.error("the image must be at least 200 × 150 pixels")

    if not math.isfinite(args.speed):
        parser.error("the speed must be a finite number of knots")
    # Particulars that the model refuses would make every point NaN: say so instead.
    vessel_or_exit(parser.prog, args.displacement, args.length, args.breadth, args.draught)
    vessel = Vessel(args.displacement, args.length, args.breadth, args.draught, args.speed, not args.ballast)
    forecast = synthetic_forecast(args.resolution, args.steps, args.step_hours, args.heading)
    forecast = forecast.chunk({"step": 1, "latitude": args.chunk, "longitude": -1})
    lazy = evaluate(forecast, vessel)
    chunks = math.prod(len(c) for c in lazy.chunks or ())
    print(f"forecast: {forecast.latitude.size} latitudes × {forecast.longitude.size} longitudes × "
          f"{args.steps} steps ({args.resolution:g}° grid, every {args.step_hours} h), "
          f"{lazy.size:,} points in {chunks} chunks")
    print(f"vessel: {vessel.displacement:g} m³, {vessel.length:g} × {vessel.breadth:g} × {vessel.draught:g} m, "
          f"{vessel.speed_kts:g} kn, {'laden' if vessel.laden else 'in ballast'}, heading {args.heading:g}°")
    with ProgressBar(out=sys.stderr):  # type: ignore[no-untyped-call]  # dask's diagnostics are untyped
        change = lazy.compute()

    summary = summarise(change, args.threshold, args.map_step)
    hours, latitude, longitude = summary.worst_at
    mapped_hours = args.map_step * args.step_hours
    print(f"worst loss: {-summary.worst:.2f} kn (speed change {summary.worst:+.2f} kn) at +{hours} h, "
          f"{place_text(latitude, longitude)}")
    print(f"share of the area losing more than {args.threshold:g} kn: {100 * summary.share:.1f} % over all steps, "
          f"{100 * summary.share_mapped:.1f} % at +{mapped_hours} h")

    if importlib.util.find_spec("matplotlib") is None:
        print(f"forecast_grid: matplotlib is not installed, so {args.output} was not written"
              " (pip install \".[forecast]\")", file=sys.stderr)
        return 1
    title = (f"Speed change at +{mapped_hours} h of a {vessel.length:g} m ship at {vessel.speed_kts:g} kn, "
             f"{'laden' if vessel.laden else 'in ballast'}, heading {args.heading:g}° (synthetic forecast)")
    draw_map(args.output, change.isel(step=args.map_step), title, args.width, args.height)
    print(f"wrote {args.output} ({args.width} × {args.height} pixels)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
