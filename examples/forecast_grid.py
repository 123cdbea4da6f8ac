"""Speed change of one vessel over a whole weather forecast, lazily with xarray and Dask.

Builds a synthetic but realistic forecast as an xarray Dataset (no download:
trade winds, westerlies and a few travelling storms, generated from a fixed
seed, with a wind sea that levels off below 14 m over a swell of 0.5 to
2.5 m), evaluates the vessel over every grid point and forecast step with
``hullvex_voyage.Forecast.speed_change`` (hullvex_grid's conversions and
``speed_change`` over the raw fields), prints a short summary and writes a map of the
speed change at one step:

    python examples/forecast_grid.py                      # 1° grid, 8 steps
    python examples/forecast_grid.py --resolution 0.25    # a global 0.25° grid
    python examples/forecast_grid.py --output map.png --map-step 4

The forecast holds its fields as a forecast gives them: the wind's eastward
and northward components (m/s, towards), the significant wave height and the
direction the waves come from. Beside them, for a ship steering
``--heading``, it holds what the model takes, made from those fields with
hullvex_grid's conversions: the direction the wind comes from relative to
the heading (0 = from ahead, 180 = from astern), the Beaufort number and the
relative direction of the waves. It is built lazily, block by block, in the
same Dask graph that evaluates it, so that the progress bar covers the whole
work.
The summary gives the worst loss at sea and the share of the ocean area
(weighted by the cosine of the latitude) where the ship loses more than
``--threshold`` knots; land, and lakes, are masked with basemap's land-sea
mask, and the map draws basemap's coastlines, both shipped with it.

Needs numpy, xarray, Dask, matplotlib and basemap (``pip install
".[forecast]"``). Without basemap (or matplotlib) it prints the summary over
the whole grid, land included, says so, writes no map and exits with status 1.
"""

from __future__ import annotations

import argparse
import bisect
import importlib
import math
import sys
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING, Any, NamedTuple

import dask.array as da
import numpy as np
import xarray as xr
from dask.diagnostics.progress import ProgressBar
from numpy.typing import NDArray

import hullvex_grid
import hullvex_voyage
from speed_table import add_ship_arguments, vessel_or_exit

if TYPE_CHECKING:
    from matplotlib.colors import BoundaryNorm, Colormap

DEFAULT_OUTPUT = Path("build/examples/forecast_grid.png")
DPI = 100
# The analysis time that the forecast's steps count from.
ANALYSIS_TIME = np.datetime64("2026-01-01T00", "ns")
# A swell of 0.5 to 2.5 m under a wind sea that levels off at 14 m: together
# at most about 14.2 m, the height of the heaviest seas that forecasts show.
SWELL_M = (0.5, 2.5)
WIND_SEA_LIMIT = 14.0
# Colour classes of the map, by their edges in knots. The model answers in
# hundredths, so every edge lies half a hundredth between two answers and no
# answer falls on one. Beyond 2 knots either way it keeps only a tenth of the
# excess, so there the classes are a tenth as wide: -2.00 to -2.09 stands for a
# loss of 2 to 3 knots, -2.10 to -2.29 for 3 to 5, -2.30 and below for more;
# gains alike (large ones come only where the model's speed-reduction
# coefficient turns negative, for small fast ships). No change at all is a
# class of its own, between the first hundredths of a loss and of a gain, in a
# pale straw rather than white, which reads as a hole in the map. The
# outermost edges only close the colour bar: the end classes go on beyond them.
_HALF_EDGES = (0.005, 0.245, 0.495, 0.995, 1.495, 1.995, 2.095, 2.295, 2.995)
CLASS_EDGES = tuple(-e for e in reversed(_HALF_EDGES)) + _HALF_EDGES
CLASS_COLOURS = ("#49006a", "#7a0177", "#ae017e", "#cb181d", "#ef3b2c", "#fb6a4a", "#fc9272", "#fcbba1",
                 "#f7efc0",
                 "#c6dbef", "#9ecae1", "#6baed6", "#3182bd", "#08519c", "#238b45", "#006d2c", "#00441b")
LAND = "#cfc8b8"
COAST = "#505050"
# basemap's crude coastlines, and its land-sea mask of the same coastlines on a
# 5′ grid: both finer than a pixel of the map at its default size.
COAST_RESOLUTION = "c"
# basemap's kind of a coastline polygon that bounds land against the sea (the
# others bound lakes, islands in lakes and ponds).
BASEMAP_LAND_POLYGON = 1
MASK_GRID_MINUTES = 5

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


class Mode(NamedTuple):
    """One large-scale wave of a smooth field, drifting east."""
    zonal: int          # waves round a circle of latitude
    meridional: int     # half-waves from pole to pole
    drift: float        # radians of longitude per hour
    phase_lon: float
    phase_lat: float


class Storm(NamedTuple):
    """A travelling cyclone in mid-latitudes."""
    hemisphere: float   # +1 north, -1 south
    lat0: float         # centre at step 0, degrees
    lon0: float
    radius: float       # of the strongest wind, degrees
    peak: float         # strongest wind, m/s
    speed_east: float   # degrees of longitude per hour


class Weather(NamedTuple):
    """What the synthetic forecast is made of, drawn once from the seed, so that
    any block of the grid can be computed on its own."""
    wind_u: tuple[Mode, ...]
    wind_v: tuple[Mode, ...]
    storms: tuple[Storm, ...]
    swell: tuple[Mode, ...]
    wave_spread: tuple[Mode, ...]


def draw_modes(rng: np.random.Generator, count: int) -> tuple[Mode, ...]:
    return tuple(Mode(int(rng.integers(1, 6)), int(rng.integers(1, 4)), float(rng.uniform(0.005, 0.02)),
                      float(rng.uniform(0, 2 * np.pi)), float(rng.uniform(0, 2 * np.pi)))
                 for _ in range(count))


def draw_storms(rng: np.random.Generator, count: int) -> tuple[Storm, ...]:
    storms = []
    for _ in range(count):
        hemisphere = float(rng.choice((-1.0, 1.0)))
        lat0, lon0 = hemisphere * rng.uniform(30, 60), rng.uniform(-180, 180)
        radius, peak = rng.uniform(6, 12), rng.uniform(18, 34)
        storms.append(Storm(hemisphere, float(lat0), float(lon0), float(radius), float(peak),
                            float(rng.uniform(0.2, 0.5))))
    return tuple(storms)


def draw_weather(seed: int) -> Weather:
    rng = np.random.default_rng(seed)
    return Weather(wind_u=draw_modes(rng, 6), wind_v=draw_modes(rng, 6), storms=draw_storms(rng, 8),
                   swell=draw_modes(rng, 4), wave_spread=draw_modes(rng, 4))


def smooth_field(modes: tuple[Mode, ...], hours: Floats, lat: Floats, lon: Floats) -> Floats:
    """A field of unit-order amplitude made of a few large-scale waves drifting east."""
    phi, lam = np.deg2rad(lat)[None, :, None], np.deg2rad(lon)[None, None, :]
    t = hours[:, None, None]
    field = np.zeros((hours.size, lat.size, lon.size))
    for mode in modes:
        field += (np.cos(mode.zonal * (lam - mode.drift * t) + mode.phase_lon)
                  * np.sin(mode.meridional * phi + mode.phase_lat))
    return field / math.sqrt(len(modes))


def storm_wind(storms: tuple[Storm, ...], hours: Floats, lat: Floats, lon: Floats) -> tuple[Floats, Floats]:
    """Eastward and northward wind of the storms, m/s."""
    u = np.zeros((hours.size, lat.size, lon.size))
    v = np.zeros_like(u)
    for storm in storms:
        centre_lon = storm.lon0 + storm.speed_east * hours
        centre_lat = storm.lat0 + storm.hemisphere * 0.05 * hours
        dx = ((lon[None, None, :] - centre_lon[:, None, None] + 180) % 360 - 180) * np.cos(np.deg2rad(storm.lat0))
        dy = lat[None, :, None] - centre_lat[:, None, None]
        r = np.hypot(dx, dy) / storm.radius
        speed = storm.peak * r * np.exp(0.5 * (1 - r * r))
        # Anticlockwise round a low in the north, clockwise in the south.
        with np.errstate(invalid="ignore", divide="ignore"):
            u += np.nan_to_num(-storm.hemisphere * speed * dy / (r * storm.radius))
            v += np.nan_to_num(storm.hemisphere * speed * dx / (r * storm.radius))
    return u, v


def wave_height(wind_speed: Floats, swell: Floats) -> Floats:
    """Significant wave height, m, of a wind sea and a swell.

    The wind sea grows as a developed sea does (about 0.021 U² m) but no
    faster than fetch and duration let it: it levels off towards
    WIND_SEA_LIMIT. Wind sea and swell add as energies do."""
    wind_sea = WIND_SEA_LIMIT * np.tanh(0.021 * wind_speed**2 / WIND_SEA_LIMIT)
    return np.hypot(wind_sea, swell)


def forecast_block(hours: Floats, lat: Floats, lon: Floats, weather: Weather) -> Floats:
    """The four fields of one block of the grid, stacked: the wind's eastward and
    northward components, the significant wave height and the direction the
    waves come from."""
    # Trade winds from the east, westerlies in mid-latitudes, polar easterlies.
    zonal: Floats = -7.0 * np.cos(np.deg2rad(3 * lat))[None, :, None]
    storm_u, storm_v = storm_wind(weather.storms, hours, lat, lon)
    u = zonal + 4.0 * smooth_field(weather.wind_u, hours, lat, lon) + storm_u
    v = 4.0 * smooth_field(weather.wind_v, hours, lat, lon) + storm_v
    wind_from = hullvex_grid.wind_from_direction(u, v)
    swell = np.clip(1.5 + smooth_field(weather.swell, hours, lat, lon), *SWELL_M)
    # The waves come from near where the wind comes from.
    wave_from = np.mod(wind_from + 30.0 * smooth_field(weather.wave_spread, hours, lat, lon), 360.0)
    return np.stack([u, v, wave_height(hullvex_grid.wind_speed(u, v), swell), wave_from])


def synthetic_forecast(resolution: float, steps: int, step_hours: int, heading: float,
                       chunk_rows: int | None = None, seed: int = 11) -> xr.Dataset:
    """A forecast on a cell-centred global grid (latitude descending, as weather centres
    write it, steps after an analysis time, as GRIB readers give them), with the
    model's inputs for a ship steering `heading` degrees beside its fields.

    Nothing is computed here: each variable is a Dask array whose blocks (one
    step, `chunk_rows` latitudes, every longitude) are built when they are
    needed, so that building the forecast is part of the computation that
    evaluates it."""
    rows = round(180 / resolution)
    lat: Floats = 90 - resolution / 2 - resolution * np.arange(rows, dtype=np.float64)
    lon: Floats = -180 + resolution / 2 + resolution * np.arange(2 * rows, dtype=np.float64)
    hours = step_hours * np.arange(steps, dtype=np.float64)
    # One block per step and `chunk_rows` latitudes; dask.array is untyped.
    step_blocks = da.from_array(hours, chunks=1)  # type: ignore[no-untyped-call]
    row_blocks = da.from_array(lat, chunks=chunk_rows or rows)  # type: ignore[no-untyped-call]
    columns = da.from_array(lon, chunks=-1)  # type: ignore[no-untyped-call]
    fields = da.blockwise(  # type: ignore[no-untyped-call]
        forecast_block, "ftyx", step_blocks, "t", row_blocks, "y", columns, "x",
        new_axes={"f": 4}, dtype=np.float64, meta=np.empty((0, 0, 0, 0)),
        weather=draw_weather(seed))
    u, v, wave_from = fields[0], fields[1], fields[3]
    # The ufuncs take Dask arrays and give Dask arrays: nothing is computed.
    wind_beta = hullvex_grid.relative_direction(heading, hullvex_grid.wind_from_direction(u, v))
    beaufort = hullvex_grid.beaufort_number(hullvex_grid.wind_speed(u, v))
    wave_beta = hullvex_grid.relative_direction(heading, wave_from)

    dims = ("step", "latitude", "longitude")
    return xr.Dataset(
        {
            "u10": (dims, u, {"units": "m s-1", "standard_name": "eastward_wind"}),
            "v10": (dims, v, {"units": "m s-1", "standard_name": "northward_wind"}),
            "wave_height": (dims, fields[2], {"units": "m", "long_name": "significant wave height",
                                              "standard_name": "sea_surface_wave_significant_height"}),
            "wave_direction": (dims, wave_from, {"units": "degree", "long_name": "mean wave direction",
                                                 "standard_name": "sea_surface_wave_from_direction"}),
            "wind_beta": (dims, wind_beta, {"units": "degree", "long_name": "relative wind direction"}),
            "beaufort": (dims, beaufort, {"units": "1", "long_name": "Beaufort number"}),
            "wave_beta": (dims, wave_beta, {"units": "degree", "long_name": "relative wave direction"}),
        },
        coords={
            "time": ANALYSIS_TIME,
            "step": ("step", hours.astype("timedelta64[h]")),
            "latitude": ("latitude", lat, {"units": "degrees_north"}),
            "longitude": ("longitude", lon, {"units": "degrees_east"}),
        },
        attrs={"title": "synthetic forecast", "heading": heading},
    )


def evaluate(forecast: xr.Dataset, vessel: Vessel) -> xr.DataArray:
    """The speed change at every point, lazily: from the forecast's own fields
    (wind components, wave height and direction), a Dask graph of one task per
    chunk, labelled like the fields."""
    change: xr.DataArray = hullvex_voyage.Forecast.from_xarray(forecast).speed_change(
        vessel[:4], vessel.speed_kts, forecast.attrs["heading"], laden=vessel.laden)
    return change


def land_sea() -> ModuleType | None:
    """basemap's toolkit, which ships coastlines and a land-sea mask with it, or None
    where it is missing."""
    try:
        return importlib.import_module("mpl_toolkits.basemap")
    except ImportError:
        return None


def ocean_mask(basemap: ModuleType, forecast: xr.Dataset) -> xr.DataArray:
    """True where a grid point lies at sea; lakes count as land."""
    lons, lats = np.meshgrid(forecast.longitude.values, forecast.latitude.values)
    # maskoceans masks what lies at sea; with inlands=False it leaves lakes alone.
    sea = basemap.maskoceans(lons, lats, np.zeros(lons.shape), inlands=False, resolution=COAST_RESOLUTION,
                             grid=MASK_GRID_MINUTES)
    return xr.DataArray(np.broadcast_to(sea.mask, lons.shape), coords={"latitude": forecast.latitude,
                                                         "longitude": forecast.longitude})


def summarise(change: xr.DataArray, threshold: float, mapped_step: int, ocean: xr.DataArray | None) -> Summary:
    """The worst loss and the share of the area losing more than `threshold`, over the
    ocean (over every grid point where `ocean` is None)."""
    at_sea = change if ocean is None else change.where(ocean)
    weights = np.cos(np.deg2rad(change.latitude))
    # Land is NaN here, and a weighted mean leaves NaN out of the weights too.
    share = (at_sea < -threshold).where(at_sea.notnull()).weighted(weights).mean(("latitude", "longitude"))
    values = at_sea.values
    index = np.unravel_index(int(np.nanargmin(values)), values.shape)
    hours = int(change.step.values[index[0]] // np.timedelta64(1, "h"))
    place = (hours, float(change.latitude[index[1]]), float(change.longitude[index[2]]))
    return Summary(float(values[index]), place, float(share.mean()), float(share[mapped_step]))


def place_text(latitude: float, longitude: float) -> str:
    return f"{abs(latitude):.2f}°{'N' if latitude >= 0 else 'S'} {abs(longitude):.2f}°{'E' if longitude >= 0 else 'W'}"


class ColourClasses(NamedTuple):
    """Some consecutive classes of CLASS_EDGES: their edges, colours and labels."""
    edges: tuple[float, ...]
    colours: tuple[str, ...]
    labels: tuple[str, ...]


def class_label(index: int) -> str:
    """Class `index` of CLASS_EDGES as the range of answers in it, in the model's hundredths."""
    def knots(value: float) -> str:
        value = round(value, 2)
        return "0.00" if value == 0 else f"{value:+.2f}".replace("-", "\u2212")

    low, high = CLASS_EDGES[index] + 0.005, CLASS_EDGES[index + 1] - 0.005
    if index == 0:
        return f"{knots(high)} and below"
    if index == len(CLASS_COLOURS) - 1:
        return f"{knots(low)} and above"
    return knots(low) if knots(low) == knots(high) else f"{knots(low)} to {knots(high)}"


def colour_classes(lowest: float, highest: float) -> ColourClasses:
    """The classes from the one holding `lowest` to the one holding `highest`, and at
    least those either side of no change, so that the scale fits the values mapped
    while each class keeps its colour from map to map."""
    def holding(value: float) -> int:
        return min(max(bisect.bisect_right(CLASS_EDGES, value) - 1, 0), len(CLASS_COLOURS) - 1)

    no_change = holding(0.0)
    first, last = min(holding(lowest), no_change - 1), max(holding(highest), no_change + 1)
    return ColourClasses(CLASS_EDGES[first:last + 2], CLASS_COLOURS[first:last + 1],
                         tuple(class_label(i) for i in range(first, last + 1)))


def colour_scale(classes: ColourClasses) -> tuple[Colormap, BoundaryNorm]:
    """One colour per class, the end classes' beyond the ends (the outermost classes of
    CLASS_EDGES go on without end), land colour where there is no value."""
    from matplotlib.colors import BoundaryNorm, ListedColormap

    cmap = ListedColormap(classes.colours)
    return (cmap.with_extremes(under=classes.colours[0], over=classes.colours[-1], bad=LAND),
            BoundaryNorm(classes.edges, ncolors=cmap.N))


def draw_map(path: Path, basemap: ModuleType, change: xr.DataArray, classes: ColourClasses, title: str,
             heading: float, width: int, height: int) -> None:
    """A map of `change` (one step, NaN on land) in `classes`, with the continents and
    their sea coasts drawn over it and the ship's heading shown on the map."""
    import matplotlib

    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(width / DPI, height / DPI), dpi=DPI)
    cmap, norm = colour_scale(classes)
    mesh = ax.pcolormesh(change.longitude, change.latitude, change.values, cmap=cmap,
                         norm=norm, shading="nearest", antialiased=False, edgecolors="none")
    # Longitude and latitude as they are: a degree is as long one way as the other.
    world = basemap.Basemap(projection="cyl", llcrnrlon=-180, urcrnrlon=180, llcrnrlat=-90, urcrnrlat=90,
                            resolution=COAST_RESOLUTION, fix_aspect=True, ax=ax)
    world.fillcontinents(color=LAND, lake_color=LAND, zorder=2)
    draw_sea_coasts(ax, world)
    ax.set_aspect("equal")
    ax.set_xticks(range(-180, 181, 60), [degrees_text(lon, "E", "W") for lon in range(-180, 181, 60)])
    ax.set_yticks(range(-90, 91, 30), [degrees_text(lat, "N", "S") for lat in range(-90, 91, 30)])
    ax.tick_params(labelsize=9)
    ax.set_title(title, fontsize=10)
    centres = [(low + high) / 2 for low, high in zip(classes.edges, classes.edges[1:])]
    bar = fig.colorbar(mesh, ax=ax, ticks=centres, spacing="uniform", fraction=0.04, pad=0.015)
    bar.ax.set_yticklabels(classes.labels, fontsize=8)
    bar.ax.tick_params(length=0)
    bar.set_label("speed change, kn (negative = loss)", fontsize=9)
    fig.subplots_adjust(left=0.045, right=0.88, bottom=0.06, top=0.86)
    fig.canvas.draw()  # places the map as its aspect asks; the bar then takes its height
    map_box, bar_box = ax.get_position(), bar.ax.get_position()
    bar.ax.set_position((bar_box.x0, map_box.y0, bar_box.width, map_box.height))
    draw_heading(fig, bar.ax.get_position(), heading)
    save_with_map_frame(fig, ax, path, height)


def degrees_text(value: int, positive: str, negative: str) -> str:
    """A graticule label as charts write it: 60°W, 30°N, 0°."""
    return "0°" if value == 0 else f"{abs(value)}°{positive if value > 0 else negative}"


def draw_sea_coasts(ax: Any, world: Any) -> None:
    """The coasts of the sea only: basemap's coastlines also outline lakes, which
    the map fills as land, and their shores would stand as stray lines inland."""
    from matplotlib.collections import LineCollection

    sea_coasts = [np.column_stack(polygon) for polygon, kind in zip(world.coastpolygons, world.coastpolygontypes)
                  if kind == BASEMAP_LAND_POLYGON]
    ax.add_collection(LineCollection(sea_coasts, linewidths=0.5, colors=COAST, zorder=3))


def draw_heading(fig: Any, bar_box: Any, heading: float) -> None:
    """An arrow pointing where the ship steers (north up), above the colour bar
    (`bar_box`, in figure fractions) and off the map, so that no cell is hidden,
    since every colour on the map holds for that one heading."""
    top = bar_box.y1 + 0.01
    ax = fig.add_axes((bar_box.x0 - 0.01, top, 0.06, min(0.99 - top, 0.1)))
    ax.set_axis_off()
    ax.set_xlim(-1, 1)
    ax.set_ylim(-1, 1)
    ax.set_aspect("equal")
    dx, dy = 0.8 * math.sin(math.radians(heading)), 0.8 * math.cos(math.radians(heading))
    ax.annotate("", xy=(dx, dy), xytext=(-dx, -dy),
                arrowprops={"arrowstyle": "-|>", "color": "#202020", "linewidth": 1.8, "mutation_scale": 12})
    ax.text(1.3, 0.0, f"heading\n{heading:g}°", fontsize=8, ha="left", va="center")


def save_with_map_frame(fig: Any, ax: Any, path: Path, height: int) -> None:
    """Write the figure as a PNG with where the map `ax` sits in it, so that a
    reader of the file can find a grid point's pixel: left, top, right, bottom
    in pixels from the top left."""
    import matplotlib.pyplot as plt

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
    parser.add_argument("--height", type=int, default=520, help="image height, pixels")
    add_ship_arguments(parser, speed=14.0)
    parser.add_argument("--ballast", action="store_true", help="in ballast rather than laden")
    args = parser.parse_args()
    rows = 180 / args.resolution if args.resolution > 0 else 0.0
    if not (rows >= 1 and abs(rows - round(rows)) < 1e-9):
        parser.error("the resolution must divide 180 degrees")
    if args.steps < 2:
        parser.error("a forecast has at least two steps")
    if args.step_hours < 1 or args.chunk < 1:
        parser.error("step hours and chunk must be positive")
    if not 0 <= args.map_step < args.steps:
        parser.error(f"the map step must be 0 to {args.steps - 1}")
    if args.width < 200 or args.height < 150:
        parser.error("the image must be at least 200 × 150 pixels")

    if not math.isfinite(args.speed):
        parser.error("the speed must be a finite number of knots")
    # Particulars that the model refuses would make every point NaN: say so instead.
    vessel_or_exit(parser.prog, args.displacement, args.length, args.breadth, args.draught)
    vessel = Vessel(args.displacement, args.length, args.breadth, args.draught, args.speed, not args.ballast)
    forecast = synthetic_forecast(args.resolution, args.steps, args.step_hours, args.heading, args.chunk)
    lazy = evaluate(forecast, vessel)
    chunks = math.prod(len(c) for c in lazy.chunks or ())
    print(f"forecast: {forecast.latitude.size} latitudes × {forecast.longitude.size} longitudes × "
          f"{args.steps} steps ({args.resolution:g}° grid, every {args.step_hours} h), "
          f"{lazy.size:,} points in {chunks} chunks")
    print(f"vessel: {vessel.displacement:g} m³, {vessel.length:g} × {vessel.breadth:g} × {vessel.draught:g} m, "
          f"{vessel.speed_kts:g} kn, {'laden' if vessel.laden else 'in ballast'}, heading {args.heading:g}°")
    basemap = land_sea()
    ocean = None if basemap is None else ocean_mask(basemap, forecast)
    # The bar covers building the forecast as well: it is part of the same graph.
    with ProgressBar(out=sys.stderr):  # type: ignore[no-untyped-call]  # dask's diagnostics are untyped
        change = lazy.compute()

    summary = summarise(change, args.threshold, args.map_step, ocean)
    hours, latitude, longitude = summary.worst_at
    mapped_hours = args.map_step * args.step_hours
    area = "the ocean" if ocean is not None else "the whole grid (land not masked)"
    print(f"worst loss over {area}: {-summary.worst:.2f} kn (speed change {summary.worst:+.2f} kn) at +{hours} h, "
          f"{place_text(latitude, longitude)}")
    print(f"share of {area} losing more than {args.threshold:g} kn, by area: {100 * summary.share:.1f} % "
          f"over all steps, {100 * summary.share_mapped:.1f} % at +{mapped_hours} h")

    if basemap is None:
        print(f"forecast_grid: basemap (or matplotlib) is not installed, so land was not masked and {args.output}"
              " was not written (pip install \".[forecast]\")", file=sys.stderr)
        return 1
    valid = (ANALYSIS_TIME + np.timedelta64(mapped_hours, "h")).astype("datetime64[m]")
    title = (f"Speed change of a {vessel.length:g} m ship at {vessel.speed_kts:g} kn, "
             f"{'laden' if vessel.laden else 'in ballast'}, heading {args.heading:g}°, "
             f"valid {str(valid).replace('T', ' ')} UTC (+{mapped_hours} h, synthetic forecast);\n"
             "land masked. Beyond 2 kn the model keeps a tenth of the excess: −2.10 is a loss of 3 kn, "
             "−2.30 one of 5 kn")
    # One scale for every step of the run: the classes that the values at sea reach.
    at_sea = change.where(ocean)
    classes = colour_classes(float(at_sea.min()), float(at_sea.max()))
    draw_map(args.output, basemap, at_sea.isel(step=args.map_step), classes, title, args.heading, args.width,
             args.height)
    print(f"wrote {args.output} ({args.width} × {args.height} pixels)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
