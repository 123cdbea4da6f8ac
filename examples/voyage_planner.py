"""When to sail and how fast: one route across a North Atlantic forecast, for many departures.

Builds a synthetic North Atlantic forecast (no download: westerlies, a
travelling storm that deepens and fills, and a sea that grows with the wind
over a swell, from a fixed seed), with the waves NaN over land as a wave
model gives them (basemap's land-sea mask), writes it to a NetCDF file and
reads it back with xarray, as a forecast from a weather service would be
read. Then, with ``hullvex_voyage``, for one route from the western
approaches of the English Channel to New York:

- a sweep of ``--departures`` hourly departures, in one ``sail`` call, and
  the best (shortest passage) and worst of them;
- the lowest calm-water speed that, leaving at the first departure, arrives
  by ``--arrive-by``.

It prints a short summary and writes a picture of two panels: the route on
a map, coloured by the speed change along it at the best departure (upper
track) and the worst (lower track); and the passage hours against the
departure time, beside the calm-water passage and the hours left before
``--arrive-by``:

    python examples/voyage_planner.py                     # 1° grid, 72 departures
    python examples/voyage_planner.py --arrive-by 2026-01-14T00 --speed 15
    python examples/voyage_planner.py --netcdf forecast.nc --output planner.png

The voyages take a fraction of a second on a few threads (the sweep a few
milliseconds, the 2,901 speeds tried for the required speed about a quarter
of a second), and writing and reading the file about a second, so it shows
no progress bar.

Needs numpy, xarray, h5netcdf, matplotlib and basemap (``pip install
".[forecast]"``). Without basemap (or matplotlib) it leaves the waves
unmasked over land, prints the summary, says so, writes no picture and exits
with status 1.
"""

from __future__ import annotations

import argparse
import datetime
import importlib.util
import math
import sys
import tempfile
from pathlib import Path
from types import ModuleType
from typing import Final, NamedTuple, cast

import numpy as np
import xarray as xr
from numpy.typing import NDArray

import hullvex_grid
import hullvex_voyage
from forecast_grid import (COAST, COAST_RESOLUTION, LAND, Vessel, colour_classes, colour_scale, draw_modes,
                           Mode, land_sea, ocean_mask, place_text, save_with_map_frame, smooth_field, wave_height)
from speed_table import add_ship_arguments, vessel_or_exit

DEFAULT_OUTPUT = Path("build/examples/voyage_planner.png")
DPI = 100
ANALYSIS_TIME = np.datetime64("2026-01-05T00", "ns")
DEFAULT_ARRIVE_BY = "2026-01-14T12:00"
# The forecast's area: wide enough round the route that no voyage leaves it.
LATITUDES = (18.0, 66.0)
LONGITUDES = (-80.0, 10.0)
# The NetCDF engine the forecast extra installs.
ENGINE: Final = "h5netcdf"
# From the western approaches of the English Channel, south of the Grand
# Banks' ice and fog, to the approaches of New York: great circles between
# these, every one at sea.
ROUTE = ((49.3, -6.5), (42.5, -50.0), (40.2, -69.0), (40.3, -72.5))
SWELL_M = (0.5, 2.5)
SEED = 6
BEST, WORST = "#1b7837", "#b2182b"
SEA = "#eef4f8"
# What the map shows of the forecast's area: the route and the coasts it runs between.
MAP_EXTENT = ((-80.0, 5.0), (28.0, 60.0))

Floats = NDArray[np.float64]


class Storm(NamedTuple):
    """A cyclone that crosses the ocean eastward, deepening and filling on the way."""
    lat0: float          # centre at the analysis time, degrees
    lon0: float
    north: float         # degrees of latitude per hour
    east: float          # degrees of longitude per hour
    radius: float        # of the strongest wind, degrees
    peak: float          # strongest wind at its deepest, m/s
    deepest: float       # hours after the analysis
    life: float          # hours: the spread of its strength about the deepest, a Gaussian's

    def centre(self, hours: Floats) -> tuple[Floats, Floats]:
        return self.lat0 + self.north * hours, self.lon0 + self.east * hours

    def strength(self, hours: Floats) -> Floats:
        strength: Floats = self.peak * np.exp(-0.5 * ((hours - self.deepest) / self.life) ** 2)
        return strength


class RequiredSpeed(NamedTuple):
    speed_kts: float        # NaN where no candidate arrives in time
    arrival: np.datetime64  # of that speed; NaT where none
    status: str             # FOUND, FORECAST_ENDS, NONE_IN_RANGE, LOW_END, or the sail status that stopped them all


def draw_storm(rng: np.random.Generator) -> Storm:
    return Storm(lat0=float(rng.uniform(43, 46)), lon0=float(rng.uniform(-52, -46)),
                 north=float(rng.uniform(0.02, 0.04)), east=float(rng.uniform(0.12, 0.18)),
                 radius=float(rng.uniform(8, 10)), peak=float(rng.uniform(30, 34)),
                 deepest=float(rng.uniform(60, 160)), life=float(rng.uniform(30, 40)))


def draw_weather(seed: int) -> tuple[Storm, tuple[tuple[Mode, ...], ...]]:
    """The storm, and the modes of the wind's components, the swell and the spread of
    the waves' direction about the wind's."""
    rng = np.random.default_rng(seed)
    modes = tuple(draw_modes(rng, 4) for _ in range(4))
    return draw_storm(rng), modes


def synthetic_forecast(resolution: float, hours: int, step_hours: int, seed: int = SEED) -> xr.Dataset:
    """A forecast over the North Atlantic as a NetCDF product writes it: CF names and
    units, times, latitude descending. The waves are everywhere; `mask_land`
    takes them off the land."""
    storm, (wind_u, wind_v, swell_modes, spread) = draw_weather(seed)
    lat: Floats = LATITUDES[1] - resolution * np.arange(round((LATITUDES[1] - LATITUDES[0]) / resolution) + 1)
    lon: Floats = LONGITUDES[0] + resolution * np.arange(round((LONGITUDES[1] - LONGITUDES[0]) / resolution) + 1)
    t = step_hours * np.arange(hours // step_hours + 1, dtype=np.float64)

    # Westerlies strongest near 50°N, then the storm: anticlockwise round its centre.
    u = 9.0 * np.exp(-(((lat - 50.0) / 12.0) ** 2))[None, :, None] + 3.0 * smooth_field(wind_u, t, lat, lon)
    v = 3.0 * smooth_field(wind_v, t, lat, lon)
    centre_lat, centre_lon = storm.centre(t)
    dx = (lon[None, None, :] - centre_lon[:, None, None]) * np.cos(np.deg2rad(centre_lat))[:, None, None]
    dy = lat[None, :, None] - centre_lat[:, None, None]
    r = np.hypot(dx, dy) / storm.radius
    speed = storm.strength(t)[:, None, None] * r * np.exp(0.5 * (1 - r * r))
    with np.errstate(invalid="ignore", divide="ignore"):
        u += np.nan_to_num(-speed * dy / (r * storm.radius))
        v += np.nan_to_num(speed * dx / (r * storm.radius))
    swell = np.clip(1.5 + smooth_field(swell_modes, t, lat, lon), *SWELL_M)
    # The waves come from near where the wind comes from.
    wave_from = np.mod(hullvex_grid.wind_from_direction(u, v) + 30.0 * smooth_field(spread, t, lat, lon), 360.0)

    dims = ("time", "latitude", "longitude")
    return xr.Dataset(
        {
            "u10": (dims, u, {"units": "m s-1", "standard_name": "eastward_wind"}),
            "v10": (dims, v, {"units": "m s-1", "standard_name": "northward_wind"}),
            "swh": (dims, wave_height(hullvex_grid.wind_speed(u, v), swell),
                    {"units": "m", "standard_name": "sea_surface_wave_significant_height"}),
            "mwd": (dims, wave_from, {"units": "degree", "standard_name": "sea_surface_wave_from_direction"}),
        },
        coords={
            "time": ("time", ANALYSIS_TIME + t.astype("timedelta64[h]")),
            "latitude": ("latitude", lat, {"units": "degrees_north", "standard_name": "latitude"}),
            "longitude": ("longitude", lon, {"units": "degrees_east", "standard_name": "longitude"}),
        },
        attrs={"title": "synthetic North Atlantic forecast", "Conventions": "CF-1.8"},
    )


def mask_land(forecast: xr.Dataset, ocean: xr.DataArray) -> xr.Dataset:
    """The forecast with no waves over land, as a wave model gives them (NaN)."""
    masked = forecast.copy()
    for name in ("swh", "mwd"):
        masked[name] = forecast[name].where(ocean)
    return masked


def write_and_read(forecast: xr.Dataset, path: Path) -> xr.Dataset:
    """The forecast through a NetCDF file, in single precision as products store it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    encoding = {name: {"dtype": "float32"} for name in forecast.data_vars}
    forecast.to_netcdf(path, engine=ENGINE, encoding=encoding)
    with xr.open_dataset(path, engine=ENGINE) as dataset:
        return dataset.load()


def required_speed(forecast: hullvex_voyage.Forecast, vessel: Vessel, waypoints: Floats,
                   departure: np.datetime64, arrive_by: np.datetime64, *, speed_range: tuple[float, float],
                   resolution: float) -> RequiredSpeed:
    """The lowest candidate speed whose voyage arrives by `arrive_by`. The lowest, not
    the first from a bisection: arrival need not come earlier as the speed grows (a
    faster ship can meet a storm)."""
    found = hullvex_voyage.required_speed(forecast, vessel[:4], waypoints, departure, arrive_by,
                                          laden=vessel.laden, speed_range=speed_range, resolution=resolution)
    return RequiredSpeed(float(found.speed_kts), cast(np.datetime64, found.arrival[()]),
                         hullvex_voyage.SpeedStatus(int(found.status)).name)


def minutes(time: np.datetime64) -> str:
    return "not at all" if np.isnat(time) else f"{np.datetime_as_string(time, unit='m')} UTC"


def sample_columns(samples: hullvex_voyage.Samples) -> tuple[Floats, Floats, Floats, NDArray[np.int64]]:
    """Latitude, longitude, speed change and count of sail's samples as numpy arrays: a
    forecast made from xarray gives them as a Dataset, whose count is a method."""
    count = samples["count"] if isinstance(samples, xr.Dataset) else samples.count
    return (np.asarray(samples.latitude), np.asarray(samples.longitude), np.asarray(samples.speed_change),
            np.asarray(count))


def short(time: np.datetime64) -> str:
    """A time as the chart's axis gives it: 05 Jan 23:00."""
    moment: datetime.datetime = time.astype("datetime64[m]").item()
    return moment.strftime("%d %b %H:%M")


def draw(path: Path, basemap: ModuleType, forecast: xr.Dataset, storm: Storm,
         sweep: hullvex_voyage.Voyages[hullvex_voyage.Samples], departures: NDArray[np.datetime64], best: int,
         worst: int, calm_hours: float, arrive_by: np.datetime64, title: str, width: int, height: int) -> None:
    """The two panels: the route on the map, coloured by the speed change at the best
    and the worst departure; the passage against the departure."""
    import matplotlib

    matplotlib.use("Agg")  # no display needed
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection
    from matplotlib.transforms import offset_copy

    fig, (chart, passages) = plt.subplots(1, 2, figsize=(width / DPI, height / DPI), dpi=DPI,
                                          gridspec_kw={"width_ratios": (1.5, 1)})
    latitude, longitude, change, count = sample_columns(sweep.samples)
    changes = change[[best, worst]]
    classes = colour_classes(float(np.nanmin(changes)), float(np.nanmax(changes)))
    cmap, norm = colour_scale(classes)

    (west, east), (south, north) = MAP_EXTENT
    area = basemap.Basemap(projection="cyl", llcrnrlon=west, urcrnrlon=east, llcrnrlat=south, urcrnrlat=north,
                           resolution=COAST_RESOLUTION, fix_aspect=True, ax=chart)
    chart.set_facecolor(SEA)
    area.fillcontinents(color=LAND, lake_color=SEA, zorder=1)
    area.drawcoastlines(linewidth=0.5, color=COAST, zorder=2)
    hours = (forecast.time.values - forecast.time.values[0]) / np.timedelta64(1, "h")
    centre_lat, centre_lon = storm.centre(hours)
    strong = storm.strength(hours) >= 0.5 * storm.peak
    chart.plot(centre_lon[strong], centre_lat[strong], color="#202020", lw=1.2, ls=(0, (3, 2)), zorder=5)
    chart.plot(centre_lon[strong][[0, -1]], centre_lat[strong][[0, -1]], "o", ms=3.5, color="#202020", zorder=5)
    first, last = (short(forecast.time.values[strong][k]) for k in (0, -1))
    chart.annotate(f"storm's centre\n{first} to {last}", (centre_lon[strong][0], centre_lat[strong][0]),
                   xytext=(-70, 46), textcoords="offset points", ha="center", fontsize=8, color="#202020",
                   arrowprops={"arrowstyle": "-", "color": "#202020", "lw": 0.6})
    # The two tracks side by side on the one route, a few points apart: best to the north.
    lines = []
    for index, (row, side) in enumerate(((best, 1.0), (worst, -1.0))):
        # Each step from its sample to the next, the last to the route's end, in the
        # colour of the sample it starts with; the steps of one class drawn as one
        # line, which leaves no seams between them.
        points = np.vstack([np.column_stack([longitude[row, :count[row]], latitude[row, :count[row]]]),
                            [ROUTE[-1][::-1]]])
        values = changes[index, :count[row]]
        step_class = np.digitize(values, classes.edges)
        starts = np.flatnonzero(np.diff(step_class, prepend=-1))
        ends = np.append(starts[1:], values.size)
        shifted = offset_copy(chart.transData, fig=fig, x=0.0, y=side * 2.6, units="points")
        line = LineCollection([points[i:j + 1] for i, j in zip(starts, ends)], cmap=cmap, norm=norm, linewidths=5,
                              capstyle="butt", joinstyle="round", transform=shifted, zorder=4)
        line.set_array(values[starts])
        chart.add_collection(line)
        lines.append(line)
    # Each track's label in open water on its own side, a leader to the track.
    for row, colour, name, lon, dy, side in ((best, BEST, "best", -23.0, 30, 1.0),
                                             (worst, WORST, "worst", -32.0, -34, -1.0)):
        lat = float(np.interp(-lon, -longitude[row, :count[row]], latitude[row, :count[row]]))
        chart.annotate(f"{name} departure, {short(departures[row])}: {sweep.hours[row]:.1f} h", (lon, lat),
                       xytext=(0, dy), textcoords="offset points", ha="center", va="center", fontsize=8,
                       color=colour, weight="bold", zorder=6,
                       arrowprops={"arrowstyle": "-", "color": colour, "lw": 0.8, "shrinkB": 4 + 2.6 * side})
    chart.set_xticks(range(int(west), int(east) + 1, 10))
    chart.set_yticks(range(int(south), int(north) + 1, 10))
    chart.set_xlabel("longitude, °")
    chart.set_ylabel("latitude, °")
    chart.set_title("Speed change along the route at the best and the worst departure", fontsize=10)
    centres = [(low + high) / 2 for low, high in zip(classes.edges, classes.edges[1:])]
    bar = fig.colorbar(lines[0], ax=chart, ticks=centres, spacing="uniform", orientation="horizontal",
                       fraction=0.05, pad=0.14, aspect=45)
    bar.ax.set_xticklabels(classes.labels, fontsize=8)
    bar.ax.tick_params(length=0)
    bar.set_label("speed change, kn (negative = loss; beyond −2.00 the model keeps a tenth of the excess)",
                  fontsize=9)

    arrived = sweep.status == hullvex_voyage.Status.ARRIVED
    times = departures.astype("datetime64[m]").astype(object)
    passages.plot(times[arrived], sweep.hours[arrived], "o-", ms=3, lw=1, color="#2166ac",
                  label="passage through the forecast")
    passages.axhline(calm_hours, color="#808080", ls="--", lw=1, label=f"calm water: {calm_hours:.1f} h")
    passages.plot(times, (arrive_by - departures) / np.timedelta64(1, "h"), color="#e08214", lw=1.2,
                  label=f"hours left to arrive by {minutes(arrive_by)}")
    for row, colour, name in ((best, BEST, "best"), (worst, WORST, "worst")):
        passages.plot(times[row], sweep.hours[row], "o", ms=9, mfc="none", mew=2, color=colour,
                      label=f"{name} departure: {sweep.hours[row]:.1f} h")
    # The passages and the calm-water line fill the panel, with room below for the legend;
    # the line of hours left crosses it.
    low, high = min(calm_hours, float(np.nanmin(sweep.hours))), float(np.nanmax(sweep.hours))
    margin = max(0.08 * (high - low), 0.5)
    passages.set_ylim(low - margin - 0.9 * (high - low), high + margin)
    passages.xaxis.set_major_formatter(mdates.DateFormatter("%d %b\n%H:%M"))  # type: ignore[no-untyped-call]
    passages.set_xlabel("departure, UTC")
    passages.set_ylabel("passage, hours")
    passages.set_title("Passage hours by departure time", fontsize=10)
    passages.grid(True, color="#e0e0e0", lw=0.6)
    passages.legend(fontsize=8, loc="lower right", framealpha=0.95)
    fig.suptitle(title, fontsize=10)
    fig.subplots_adjust(left=0.05, right=0.98, bottom=0.12, top=0.86, wspace=0.16)
    save_with_map_frame(fig, chart, path, height)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resolution", type=float, default=1.0,
                        help="grid spacing in degrees, a divisor of 6 (default 1)")
    parser.add_argument("--hours", type=int, default=360, help="hours the forecast covers (default 360)")
    parser.add_argument("--step-hours", type=int, default=3, help="hours between forecast times (default 3)")
    parser.add_argument("--departures", type=int, default=72, help="hourly departures swept (default 72)")
    parser.add_argument("--arrive-by", default=DEFAULT_ARRIVE_BY,
                        help=f"arrival time, UTC, for the required speed (default {DEFAULT_ARRIVE_BY})")
    parser.add_argument("--speed-range", type=float, nargs=2, default=(1.0, 30.0), metavar=("LOW", "HIGH"),
                        help="calm-water speeds tried for the required speed, knots (default 1 30)")
    parser.add_argument("--speed-resolution", type=float, default=0.01,
                        help="spacing of the speeds tried, knots (default 0.01)")
    parser.add_argument("--netcdf", type=Path, default=None,
                        help="keep the forecast's NetCDF file here (default: a temporary file)")
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT,
                        help=f"PNG file to write (default {DEFAULT_OUTPUT})")
    parser.add_argument("--width", type=int, default=1400, help="image width, pixels")
    parser.add_argument("--height", type=int, default=560, help="image height, pixels")
    add_ship_arguments(parser, speed=14.0)
    parser.add_argument("--ballast", action="store_true", help="in ballast rather than laden")
    args = parser.parse_args()
    cells = 6 / args.resolution if args.resolution > 0 else 0.0
    if not (cells >= 1 and abs(cells - round(cells)) < 1e-9):
        parser.error("the resolution must divide 6 degrees")
    if args.step_hours < 1 or args.hours < 2 * args.step_hours:
        parser.error("the forecast needs a positive step and at least two steps")
    if not 1 <= args.departures < args.hours:
        parser.error(f"the departures must be 1 to {args.hours - 1}, within the forecast")
    try:
        arrive_by = np.datetime64(args.arrive_by, "ns")
    except ValueError:
        arrive_by = np.datetime64("NaT", "ns")
    if np.isnat(arrive_by):
        parser.error(f"--arrive-by: {args.arrive_by!r} is not a time such as {DEFAULT_ARRIVE_BY}")
    low, high = args.speed_range
    if not (math.isfinite(low) and math.isfinite(high) and 0 < low <= high):
        parser.error("the speed range must be 0 < LOW <= HIGH, in knots")
    if not (math.isfinite(args.speed_resolution) and args.speed_resolution > 0):
        parser.error("the speed resolution must be a positive number of knots")
    if (high - low) / args.speed_resolution > 100_000:
        parser.error("more than 100,000 speeds to try: widen the resolution or narrow the range")
    if args.width < 600 or args.height < 300:
        parser.error("the image must be at least 600 × 300 pixels")
    if not (math.isfinite(args.speed) and args.speed > 0):
        parser.error("the speed must be a positive number of knots")
    # Particulars that the model refuses would stop every voyage: say so instead.
    vessel_or_exit(parser.prog, args.displacement, args.length, args.breadth, args.draught)
    if importlib.util.find_spec(ENGINE) is None:
        print(f"voyage_planner: {ENGINE} is not installed, so the forecast cannot be written to NetCDF "
              "(pip install \".[forecast]\")", file=sys.stderr)
        return 1
    vessel = Vessel(args.displacement, args.length, args.breadth, args.draught, args.speed, not args.ballast)

    made = synthetic_forecast(args.resolution, args.hours, args.step_hours)
    basemap = land_sea()
    ocean = None if basemap is None else ocean_mask(basemap, made)
    if ocean is not None:
        made = mask_land(made, ocean)
    with tempfile.TemporaryDirectory() as scratch:
        path = args.netcdf or Path(scratch) / "forecast.nc"
        dataset = write_and_read(made, path)
        size = path.stat().st_size
    forecast = hullvex_voyage.Forecast.from_xarray(dataset)
    print(f"forecast: {dataset.latitude.size} latitudes × {dataset.longitude.size} longitudes × "
          f"{dataset.time.size} times ({args.resolution:g}° grid, every {args.step_hours} h from "
          f"{minutes(dataset.time.values[0])}), through a NetCDF file of {size / 1e6:.1f} MB")
    if ocean is not None:
        print(f"waves: none over land (basemap's land-sea mask), {int((~ocean).sum()):,} of {ocean.size:,} grid points")
    else:
        print("waves: everywhere (land not masked)")
    print(f"vessel: {vessel.displacement:g} m³, {vessel.length:g} × {vessel.breadth:g} × {vessel.draught:g} m, "
          f"{vessel.speed_kts:g} kn, {'laden' if vessel.laden else 'in ballast'}")

    route = np.array(ROUTE)
    departures = ANALYSIS_TIME + np.arange(args.departures).astype("timedelta64[h]")
    # Every departure in one call; the samples colour the map.
    sweep = hullvex_voyage.sail(forecast, vessel[:4], route, departures, vessel.speed_kts, laden=vessel.laden,
                                samples=True)
    arrived = sweep.status == hullvex_voyage.Status.ARRIVED
    print(f"departures: {args.departures} hourly from {minutes(departures[0])}, {int(arrived.sum())} arrive "
          "within the forecast")
    if not arrived.any():
        print("voyage_planner: no departure arrives within the forecast: lengthen it with --hours",
              file=sys.stderr)
        return 1
    # An arrived voyage sailed the whole route.
    distance = float(sweep.distance_nm[arrived][0])
    calm_hours = distance / vessel.speed_kts
    print(f"route: {' → '.join(place_text(*point) for point in ROUTE)}, {distance:,.1f} nm on great circles; "
          f"calm water {calm_hours:.2f} h")
    hours = np.where(arrived, sweep.hours, np.nan)
    # The first of equal passages: the earlier departure of two as good.
    best, worst = int(np.nanargmin(hours)), int(np.nanargmax(hours))
    for name, row in (("best", best), ("worst", worst)):
        print(f"{name} departure: {minutes(departures[row])}, {sweep.hours[row]:.2f} h, arriving "
              f"{minutes(sweep.arrival[row])}, mean speed change {sweep.mean_change[row]:+.2f} kn")

    needed = required_speed(forecast, vessel, route, departures[0], arrive_by, speed_range=(low, high),
                            resolution=args.speed_resolution)
    speed = "none" if math.isnan(needed.speed_kts) else f"{needed.speed_kts:.2f} kn"
    print(f"required speed leaving {minutes(departures[0])} to arrive by {minutes(arrive_by)}: {speed} "
          f"({needed.status}), arriving {minutes(needed.arrival)}")

    if basemap is None:
        print(f"voyage_planner: basemap (or matplotlib) is not installed, so land was not masked and "
              f"{args.output} was not written (pip install \".[forecast]\")", file=sys.stderr)
        return 1
    title = (f"English Channel to New York, {distance:,.0f} nm: a {vessel.length:g} m ship at {vessel.speed_kts:g} kn "
             f"calm-water speed, {'laden' if vessel.laden else 'in ballast'}, {args.departures} hourly departures "
             "through a synthetic forecast\n"
             f"best departure {minutes(departures[best])}, {sweep.hours[best]:.1f} h; to arrive by "
             f"{minutes(arrive_by)} leaving {minutes(departures[0])}: {speed}")
    draw(args.output, basemap, dataset, draw_weather(SEED)[0], sweep, departures, best, worst, calm_hours,
         arrive_by, title, args.width, args.height)
    print(f"wrote {args.output} ({args.width} × {args.height} pixels)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
