"""When to sail and how fast: one route across a North Atlantic forecast, for many departures.

Builds a synthetic North Atlantic forecast (no download: westerlies, a
travelling storm that deepens and fills, and a sea that grows with the wind
over a swell, from a fixed seed), with the waves NaN over land as a wave
model gives them (basemap's land-sea mask), writes it to a NetCDF file and
reads it back with xarray, as a forecast from a weather service would be
read. Then, with ``hullvex_voyage``, for one route from the western
approaches of the English Channel to New York:

- a sweep of ``--departures`` hourly departures, in one ``sail`` call, and
  the best (shortest passage) and worst of them, with the plan per waypoint
  of the best (each leg's length and course, the time at each waypoint);
- the lowest calm-water speed that, leaving at the first departure, arrives
  by ``--arrive-by``.

It prints a short summary and writes a picture of three panels: the route
on a map, coloured by the speed change along it at the best departure, with
the best and the worst departure's positions at each 00:00 UTC and the
storm's centre at the same times, so that a reader sees where the ship meets
it; each departure's arrival against ``--arrive-by`` and the calm-water
arrival, the departures that keep the deadline shaded; and the wave height
and Beaufort number that the best and the worst departure meet on the way:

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
from typing import TYPE_CHECKING, Final, NamedTuple, cast

import numpy as np
import xarray as xr
from numpy.typing import NDArray

import hullvex_grid
import hullvex_voyage
from forecast_grid import (COAST, COAST_RESOLUTION, LAND, Vessel, colour_classes, colour_scale, draw_modes,
                           Mode, land_sea, ocean_mask, place_text, save_with_map_frame, smooth_field, wave_height)
from speed_table import add_ship_arguments, vessel_or_exit

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.collections import LineCollection
    from matplotlib.colors import BoundaryNorm, Colormap
    from matplotlib.patheffects import AbstractPathEffect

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
    status: str             # FOUND, NONE_IN_RANGE, LOW_END, or the sail status that stopped every candidate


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


def plan_lines(route: Floats, legs: hullvex_voyage.Legs, times: NDArray[np.datetime64]) -> list[str]:
    """The plan per waypoint as a table: each waypoint, the leg that reaches it from the one
    before (its length and initial course) and the time at it."""
    lines = [f"{'waypoint':>8}  {'lat':>7}  {'lon':>7}  {'leg nm':>8}  {'course':>6}  time at waypoint"]
    for k, ((lat, lon), time) in enumerate(zip(route, times)):
        leg = f"{legs.distance_nm[k - 1]:8,.1f}  {legs.course[k - 1]:5.1f}°" if k else " " * 16
        lines.append(f"{k:>8}  {abs(lat):6.2f}{'N' if lat >= 0 else 'S'}  {abs(lon):6.2f}{'E' if lon >= 0 else 'W'}"
                     f"  {leg}  {minutes(time)}")
    return lines


def short(time: np.datetime64) -> str:
    """A time as the chart's axis gives it: 05 Jan 23:00."""
    moment: datetime.datetime = time.astype("datetime64[m]").item()
    return moment.strftime("%d %b %H:%M")


def day(time: np.datetime64) -> str:
    """A midnight as a position's label gives it: 7 Jan."""
    moment: datetime.datetime = time.astype("datetime64[m]").item()
    return f"{moment.day} {moment:%b}"


def degrees(value: float, positive: str, negative: str) -> str:
    """A graticule label as charts write it: 70°W, 40°N."""
    return "0°" if value == 0 else f"{abs(value):g}°{positive if value > 0 else negative}"


class Track(NamedTuple):
    """One voyage's samples, as numpy arrays of its own length."""
    time: NDArray[np.datetime64]
    latitude: Floats
    longitude: Floats
    speed_change: Floats
    wave_height: Floats
    wind_scale: NDArray[np.int64]


def track(samples: hullvex_voyage.Samples, row: int) -> Track:
    """Voyage `row`'s samples up to its count."""
    count = int(np.asarray(samples["count"] if isinstance(samples, xr.Dataset) else samples.count)[row])
    fields = (np.asarray(getattr(samples, name) if not isinstance(samples, xr.Dataset) else samples[name])[row, :count]
              for name in Track._fields)
    return Track(*fields)


def midnights(times: NDArray[np.datetime64]) -> NDArray[np.intp]:
    """The samples at 00:00 UTC: where the map marks a dated position."""
    return np.flatnonzero(times.astype("datetime64[m]") == times.astype("datetime64[D]"))


def draw_track_in_classes(chart: Axes, best: Track, cmap: Colormap, norm: BoundaryNorm,
                          edges: tuple[float, ...]) -> LineCollection:
    """The route as the best departure sails it: each step from its sample to the next
    (the last to the route's end) in the colour of the sample it starts with, the steps
    of one class drawn as one line, which leaves no seams between them."""
    from matplotlib.collections import LineCollection

    points = np.vstack([np.column_stack([best.longitude, best.latitude]), [ROUTE[-1][::-1]]])
    step_class = np.digitize(best.speed_change, edges)
    starts = np.flatnonzero(np.diff(step_class, prepend=-1))
    ends = np.append(starts[1:], best.speed_change.size)
    line = LineCollection([points[i:j + 1] for i, j in zip(starts, ends)], cmap=cmap, norm=norm, linewidths=5,
                          capstyle="butt", joinstyle="round", zorder=4)
    line.set_array(best.speed_change[starts])
    chart.add_collection(line)
    return line


def halo() -> list[AbstractPathEffect]:
    """A white edge round a label on the map, so that it reads where it crosses a track."""
    from matplotlib.patheffects import withStroke

    return [withStroke(linewidth=2.2, foreground="white")]


def mark_days(chart: Axes, voyage: Track, colour: str, filled: bool, above: bool) -> None:
    """The voyage's position at each 00:00 UTC, dated, on one side of the track."""
    at = midnights(voyage.time)
    chart.plot(voyage.longitude[at], voyage.latitude[at], "o", ms=5, mew=1.4, color=colour,
               mfc=colour if filled else "white", zorder=6)
    for k in at:
        chart.annotate(day(voyage.time[k]), (voyage.longitude[k], voyage.latitude[k]),
                       xytext=(0, 7 if above else -8), textcoords="offset points", ha="center",
                       va="bottom" if above else "top", fontsize=7, color=colour, zorder=6, path_effects=halo())


def draw_storm_days(chart: Axes, storm: Storm, times: NDArray[np.datetime64]) -> None:
    """The storm's centre while it is strong, and where it stands at each 00:00 UTC
    then, dated as the ships' positions are, so that a reader sees where they meet."""
    hours = (times - ANALYSIS_TIME) / np.timedelta64(1, "h")
    centre_lat, centre_lon = storm.centre(hours)
    strong = storm.strength(hours) >= 0.5 * storm.peak
    chart.plot(centre_lon[strong], centre_lat[strong], color="#202020", lw=1.2, ls=(0, (3, 2)), zorder=5)
    daily = strong & (times.astype("datetime64[m]") == times.astype("datetime64[D]"))
    chart.plot(centre_lon[daily], centre_lat[daily], "x", ms=5, mew=1.4, color="#202020", zorder=5)
    for lat, lon, time in zip(centre_lat[daily], centre_lon[daily], times[daily]):
        chart.annotate(day(time), (lon, lat), xytext=(6, 12), textcoords="offset points", ha="left",
                       fontsize=7, style="italic", color="#202020", zorder=5, path_effects=halo())
    if daily.any():
        first = int(np.flatnonzero(daily)[0])
        chart.annotate("storm's centre (×, dated 00:00 UTC)", (centre_lon[first], centre_lat[first]),
                       xytext=(-30, 40), textcoords="offset points", ha="center", fontsize=8, color="#202020",
                       arrowprops={"arrowstyle": "-", "color": "#202020", "lw": 0.6})


def draw_arrivals(panel: Axes, sweep: hullvex_voyage.Voyages[hullvex_voyage.Samples],
                  departures: NDArray[np.datetime64], best: int, worst: int, calm_hours: float,
                  arrive_by: np.datetime64) -> None:
    """Each departure's arrival against the deadline, on one scale of days, the
    departures that keep the deadline shaded."""
    import matplotlib.dates as mdates

    arrived = sweep.status == hullvex_voyage.Status.ARRIVED
    leave = departures.astype("datetime64[m]").astype(object)
    arrive = sweep.arrival.astype("datetime64[m]").astype(object)
    calm = (departures + np.timedelta64(round(calm_hours * 3600), "s")).astype("datetime64[m]").astype(object)
    in_time = arrived & (sweep.arrival <= arrive_by)
    # Each run of departures that keep the deadline, from its first to its last.
    edges = np.flatnonzero(np.diff(np.concatenate([[0], in_time.astype(np.int8), [0]])))
    for k, (start, stop) in enumerate(zip(edges[::2], edges[1::2])):
        panel.axvspan(leave[start], leave[stop - 1], color="#d9f0d3", zorder=0,
                      label="departures that arrive in time" if k == 0 else None)
    panel.plot(leave[arrived], arrive[arrived], "o-", ms=2.5, lw=1, color="#2166ac", label="arrival through the forecast")
    panel.plot(leave, calm, color="#808080", ls="--", lw=1, label=f"arrival in calm water ({calm_hours:.1f} h)")
    panel.axhline(arrive_by.astype("datetime64[m]").astype(object), color="#e08214", lw=1.4,
                  label=f"arrive by {short(arrive_by)}")
    for row, colour, name in ((best, BEST, "best"), (worst, WORST, "worst")):
        panel.plot(leave[row], arrive[row], "o", ms=8, mfc="none", mew=2, color=colour,
                   label=f"{name}: leave {short(departures[row])}, arrive {short(sweep.arrival[row])}, "
                         f"{sweep.hours[row]:.1f} h")
    moments = [*arrive[arrived], *calm, arrive_by.astype("datetime64[m]").astype(object)]
    low, high = min(moments), max(moments)
    panel.set_ylim(low - 0.1 * (high - low), high + 0.6 * (high - low))
    panel.yaxis.set_major_formatter(mdates.DateFormatter("%d %b %H:%M"))  # type: ignore[no-untyped-call]
    panel.xaxis.set_major_locator(mdates.DayLocator())  # type: ignore[no-untyped-call]
    panel.xaxis.set_minor_locator(mdates.HourLocator(byhour=(6, 12, 18)))  # type: ignore[no-untyped-call]
    panel.xaxis.set_major_formatter(mdates.DateFormatter("%d %b"))  # type: ignore[no-untyped-call]
    panel.tick_params(labelsize=8)
    panel.set_xlabel("departure, UTC", fontsize=9)
    panel.set_ylabel("arrival, UTC", fontsize=9)
    panel.set_title("Arrival by departure time", fontsize=10)
    panel.grid(True, color="#e0e0e0", lw=0.6)
    panel.legend(fontsize=7, loc="upper left", framealpha=0.95)


def draw_weather_met(panel: Axes, voyages: tuple[tuple[Track, str, str], ...]) -> None:
    """The wave height (solid, left scale) and the Beaufort number (thin steps, right
    scale) that each voyage meets, over time."""
    import matplotlib.dates as mdates

    beaufort = panel.twinx()
    for voyage, colour, name in voyages:
        times = voyage.time.astype("datetime64[m]").astype(object)
        panel.plot(times, voyage.wave_height, color=colour, lw=1.4, label=f"{name}: wave height")
        beaufort.step(times, voyage.wind_scale, where="post", color=colour, lw=0.8, alpha=0.6, ls=(0, (2, 1)),
                      label=f"{name}: Beaufort")
    panel.set_ylim(0, None)
    beaufort.set_ylim(0, 12.5)
    beaufort.set_yticks(range(0, 13, 2))
    panel.set_ylabel("wave height, m", fontsize=9)
    beaufort.set_ylabel("Beaufort (dotted)", fontsize=9)
    panel.xaxis.set_major_formatter(mdates.DateFormatter("%d %b"))  # type: ignore[no-untyped-call]
    panel.tick_params(labelsize=8)
    beaufort.tick_params(labelsize=8)
    panel.xaxis.set_major_locator(mdates.DayLocator())  # type: ignore[no-untyped-call]
    panel.set_xlabel("time, UTC", fontsize=9)
    panel.set_title("Weather met on the way", fontsize=10)
    panel.grid(True, color="#e0e0e0", lw=0.6)
    panel.legend(fontsize=7, loc="upper left", framealpha=0.95, ncols=2)


def draw(path: Path, basemap: ModuleType, forecast: xr.Dataset, storm: Storm,
         sweep: hullvex_voyage.Voyages[hullvex_voyage.Samples], departures: NDArray[np.datetime64], best: int,
         worst: int, calm_hours: float, arrive_by: np.datetime64, title: str, width: int, height: int) -> None:
    """The route on the map, coloured by the speed change at the best departure, with
    where the best and the worst departure stand each day and where the storm stands
    then; each departure's arrival against the deadline; the weather both meet."""
    import matplotlib

    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(width / DPI, height / DPI), dpi=DPI)
    grid = fig.add_gridspec(2, 2, width_ratios=(1.6, 1), height_ratios=(1.55, 1), hspace=0.42, wspace=0.2)
    chart, arrivals, weather = fig.add_subplot(grid[0, 0]), fig.add_subplot(grid[0, 1]), fig.add_subplot(grid[1, :])
    tracks = track(sweep.samples, best), track(sweep.samples, worst)
    classes = colour_classes(float(np.nanmin(tracks[0].speed_change)), float(np.nanmax(tracks[0].speed_change)))
    cmap, norm = colour_scale(classes)

    (west, east), (south, north) = MAP_EXTENT
    area = basemap.Basemap(projection="cyl", llcrnrlon=west, urcrnrlon=east, llcrnrlat=south, urcrnrlat=north,
                           resolution=COAST_RESOLUTION, fix_aspect=True, ax=chart)
    chart.set_facecolor(SEA)
    area.fillcontinents(color=LAND, lake_color=SEA, zorder=1)
    area.drawcoastlines(linewidth=0.5, color=COAST, zorder=2)
    draw_storm_days(chart, storm, forecast.time.values)
    line = draw_track_in_classes(chart, tracks[0], cmap, norm, classes.edges)
    mark_days(chart, tracks[0], BEST, filled=True, above=True)
    mark_days(chart, tracks[1], WORST, filled=False, above=False)
    chart.set_xticks(range(int(west) + 10, int(east) + 1, 20),
                     [degrees(lon, "E", "W") for lon in range(int(west) + 10, int(east) + 1, 20)], fontsize=8)
    chart.set_yticks(range(30, int(north) + 1, 10), [degrees(lat, "N", "S") for lat in range(30, int(north) + 1, 10)],
                     fontsize=8)
    chart.set_title(f"The route in the speed change at the best departure; positions at 00:00 UTC\n"
                    f"leaving {short(departures[best])} (best, filled) and {short(departures[worst])} (worst, open)",
                    fontsize=9)
    centres = [(low + high) / 2 for low, high in zip(classes.edges, classes.edges[1:])]
    bar = fig.colorbar(line, ax=chart, ticks=centres, spacing="uniform", orientation="horizontal",
                       fraction=0.05, pad=0.06, aspect=45)
    bar.ax.set_xticklabels(classes.labels, fontsize=7)
    bar.ax.tick_params(length=0)
    bar.set_label("speed change at the best departure, kn (negative = loss; beyond −2.00 the model keeps a "
                  "tenth of the excess)", fontsize=8)

    draw_arrivals(arrivals, sweep, departures, best, worst, calm_hours, arrive_by)
    draw_weather_met(weather, ((tracks[0], BEST, "best"), (tracks[1], WORST, "worst")))
    fig.suptitle(title, fontsize=10, y=0.99)
    fig.subplots_adjust(left=0.05, right=0.95, bottom=0.07, top=0.855)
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
    parser.add_argument("--height", type=int, default=720, help="image height, pixels")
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
    print(f"plan at the best departure ({minutes(departures[best])}), each leg from the waypoint before:")
    for text in plan_lines(route, hullvex_voyage.legs(route), sweep.waypoint_arrival[best]):
        print(f"  {text}")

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
