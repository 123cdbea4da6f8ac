"""Polar diagrams of a sample ship's speed change against relative wind and wave direction.

Draws one diagram at the ship's speed and one at a second speed, in the same
loading condition, with a curve per Beaufort number, and writes them to a
PNG file (by default build/examples/polar_diagram.png):

    python examples/polar_diagram.py --output polar_diagram.png

Wind and waves come from the same relative direction, as in ``speed_table.py``
(0 = from ahead, at the top; 180 = from astern, at the bottom); the wave height
grows with the wind force as it would in a fully developed sea. The model is
symmetric about the ship's centre line, so the starboard half (right) is
mirrored to port (left). The radius is the speed loss in knots, growing
outwards from just inside the largest gain; the dashed circle marks no change,
curves inside it are a gain. Beyond 2 knots the model keeps only a tenth of
the excess loss, so the heaviest weather crowds the rim; a note beside the
legend says so. Where curves coincide (the model compresses heavy
weather, so Beaufort 10 and 12 often give the same loss) they share the line
in turns of dashes. The radial labels carry no sign: sizes of loss, "0.5 gain"
inside the circle, the outermost one with its unit, and they stand along the
direction where they keep farthest from the curves.

Needs matplotlib (``pip install ".[plot]"``). Without it the script prints the
speed-change table of ``speed_table.py`` for the same ship instead, says so on
standard error and exits with status 1, as it does whenever no image is
written.
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import sys
from pathlib import Path
from typing import TYPE_CHECKING

import hullvex
from speed_table import WAVE_HEIGHT_BY_BEAUFORT, render, speed_table, vessel_or_exit

if TYPE_CHECKING:
    from matplotlib.lines import Line2D
    from matplotlib.projections.polar import PolarAxes
    from matplotlib.text import Text

DPI = 100
# Why heavy weather crowds the rim: the model's compression of large losses.
COMPRESSION_NOTE = ("Beyond 2 kn the model keeps\na tenth of the excess, so\nBeaufort 8 to 12 crowd the rim:\n"
                    "2.1 kn stands for a loss\nof 3 kn, 2.3 for one of 5 kn.")
DEFAULT_OUTPUT = Path("build/examples/polar_diagram.png")
# Relative directions in half-degree steps, so that the sector borders of the
# model (30°, 60°, 90°, ...) show as sharp steps.
DIRECTIONS = [d / 2 for d in range(0, 361)]
# Dark, mutually distinct colours that read on white (no yellow); after
# seven Beaufort numbers the line style changes as well.
COLOURS = ("#0072b2", "#d55e00", "#009e73", "#cc79a7", "#000000", "#e69f00", "#56b4e9")
LINE_STYLES = ("-", "--")
LINE_WIDTH = 1.5
# Where curves coincide they share the line in dashes of this length (in line
# widths), one after the other, so that each stays in sight.
SHARED_DASH = 4.0
# Radial grid step in knots, and the directions (degrees) where the radial
# labels may go, nearest the first choice first: clear of every curve.
STEP = 0.25
RADIAL_LABELS = 165.0
LABEL_DIRECTIONS = sorted((d for d in range(95, 266)), key=lambda d: (abs(d - RADIAL_LABELS), d))
# Offsets from its circle, in grid steps, that a label may take to stay clear.
LABEL_OFFSETS = (0.0, -0.2, 0.2, -0.4, 0.4)
# The margin (pixels) round the radial labels beyond which more room from the
# curves no longer matters in choosing their direction.
CLEARANCE = 12
# The no-change circle: darker than the grid and dashed, so that it reads as a
# line of its own where light-weather curves run close to it.
NO_CHANGE_COLOUR = "#404040"


def speed_curve(vessel: hullvex.NavCalc, beaufort: int) -> list[float]:
    """Speed change in knots at each of DIRECTIONS, wind and waves from the same side."""
    height = WAVE_HEIGHT_BY_BEAUFORT[beaufort]
    return [vessel.compute(d, beaufort, height, d) for d in DIRECTIONS]


def mirrored(values: list[float]) -> tuple[list[float], list[float]]:
    """Angles in radians round the full circle (clockwise from ahead) and the values
    for 0..180 followed by the same values for 180..360, mirrored to port."""
    angles = [math.radians(d) for d in DIRECTIONS]
    angles += [2 * math.pi - a for a in reversed(angles)]
    return angles, values + values[::-1]


def radial_range(losses: list[float]) -> tuple[float, float]:
    """From just inside the largest gain (at least the no-change circle) to
    just outside the largest loss, on the grid step, so that the curves fill
    the diagram."""
    low = min(math.floor(min(losses) / STEP) * STEP, 0.0) - STEP / 2
    high = math.ceil(max(losses) / STEP) * STEP + STEP / 2
    return low, high


def radial_label(loss: float, outermost: bool) -> str:
    """Half knots are labelled by their size, a gain as such, the outermost loss with
    its unit; no label carries a sign. The quarter-knot circles are not labelled."""
    if round(loss * 2) != loss * 2:
        return ""
    if loss == 0:
        return "0"
    size = f"{abs(loss):.1f}"
    return f"{size} gain" if loss < 0 else f"{size} kn loss" if outermost else size


def shared_runs(rows: list[list[float]], index: int) -> list[tuple[int, int, int, int]]:
    """Where curve `index` coincides with others: runs (start, stop) of DIRECTIONS
    over which it shares its value with the same number of curves (`count`, itself
    included), and its place (`rank`) among them: (start, stop, rank, count)."""
    runs: list[tuple[int, int, int, int]] = []
    for k, value in enumerate(rows[index]):
        equal = [i for i, row in enumerate(rows) if row[k] == value]
        key = (equal.index(index), len(equal))
        if len(equal) > 1 and runs and runs[-1][1] == k and runs[-1][2:] == key:
            runs[-1] = (runs[-1][0], k + 1, *key)
        elif len(equal) > 1:
            runs.append((k, k + 1, *key))
    return runs


def plot_curves(ax: PolarAxes, beaufort_numbers: list[int], rows: list[list[float]]) -> list[Line2D]:
    """The curves, solid; where several coincide, each takes its turn in dashes along
    the shared stretch, so that none hides another. Returns the lines drawn."""
    lines = []
    for i, (bn, values) in enumerate(zip(beaufort_numbers, rows)):
        colour = COLOURS[i % len(COLOURS)]
        radii = [-v for v in values]
        solid = list(radii)
        for start, stop, rank, count in shared_runs(rows, i):
            if rank == 0:
                continue  # the first of them is the solid line beneath
            # The solid line leaves the stretch to the dashes (its ends stay, to join up).
            solid[start + 1:stop - 1] = [math.nan] * max(stop - start - 2, 0)
            dashes = (rank * SHARED_DASH, (SHARED_DASH, (count - 1) * SHARED_DASH))
            span = [math.radians(d) for d in DIRECTIONS[start:stop]]
            for side in (span, [2 * math.pi - a for a in span]):
                ax.plot(side, radii[start:stop], color=colour, linewidth=LINE_WIDTH, linestyle=dashes,
                        zorder=4 + rank)
        angles, mirrored_radii = mirrored(solid)
        lines += ax.plot(angles, mirrored_radii, color=colour, linewidth=LINE_WIDTH,
                         linestyle=LINE_STYLES[i // len(COLOURS) % len(LINE_STYLES)], zorder=3,
                         label=f"BN {bn}, Hs {WAVE_HEIGHT_BY_BEAUFORT[bn]:g} m")
    return lines


def place_radial_labels(ax: PolarAxes, ticks: list[float], labels: list[str], curves: list[Line2D]) -> list[Text]:
    """The radial labels as text above the curves (tick labels would lie beneath
    them), all along one direction of LABEL_DIRECTIONS where none touches a curve
    or the rim,
    or else each at the first place where it touches none: along its circle, or
    failing that just off it (the light curves hug the no-change circle)."""
    from matplotlib.path import Path as Outline

    renderer = ax.figure.canvas.get_renderer()  # type: ignore[attr-defined]  # Agg has one
    paths = [line.get_transform().transform_path(line.get_path()) for line in curves]
    # Nor may a label cross the rim.
    rim = [(2 * math.pi * k / 360, ax.get_rmax()) for k in range(361)]
    paths.append(ax.transData.transform_path(Outline(rim)))
    placed = [(tick, ax.text(math.radians(RADIAL_LABELS), tick, label, fontsize=8, color="#202020",
                             ha="center", va="center", zorder=10))
              for tick, label in zip(ticks, labels) if label]

    def clear(text: Text, direction: float, radius: float, pad: float = 0.0) -> bool:
        text.set_position((math.radians(direction), radius))
        box = text.get_window_extent(renderer).padded(LINE_WIDTH + pad)
        return not any(path.intersects_bbox(box, filled=False) for path in paths)

    def clearance(direction: float) -> int:
        """The widest margin (pixels, up to CLEARANCE) that every label keeps from the
        curves and the rim along `direction`; -1 where one touches."""
        margin = -1
        for pad in range(0, CLEARANCE + 1, 2):
            if not all(clear(text, direction, tick, pad) for tick, text in placed):
                break
            margin = pad
        return margin

    # The direction where the labels stand farthest off the curves (the nearest
    # the first choice among equals), so that they read as the scale and not as
    # names of the curves they would otherwise touch.
    margins = {d: clearance(d) for d in LABEL_DIRECTIONS}
    widest = max(margins.values())
    common = next(d for d in LABEL_DIRECTIONS if margins[d] == widest) if widest >= 0 else None
    for tick, text in placed:
        if common is not None:
            clear(text, common, tick)
            continue
        places = [(d, tick + off * STEP) for off in LABEL_OFFSETS for d in LABEL_DIRECTIONS]
        clear(text, *next((place for place in places if clear(text, *place)), (RADIAL_LABELS, tick)))
    return [text for _, text in placed]


def draw(path: Path, vessel: hullvex.NavCalc, speeds: tuple[float, float], laden: bool,
         beaufort_numbers: list[int], title: str, width: int, height: int) -> None:
    import matplotlib

    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt

    curves: list[list[list[float]]] = []
    for speed in speeds:
        vessel.setup(speed, laden)
        curves.append([speed_curve(vessel, bn) for bn in beaufort_numbers])
    r_min, r_max = radial_range([-v for rows in curves for row in rows for v in row])
    ticks = [k * STEP for k in range(math.ceil(r_min / STEP), math.floor(r_max / STEP) + 1)]
    outermost = max(t for t in ticks if radial_label(t, False))
    labels = [radial_label(t, t == outermost) for t in ticks]
    full_circle = [2 * math.pi * k / 360 for k in range(361)]

    fig, axes = plt.subplots(1, len(speeds), subplot_kw={"projection": "polar"},
                             figsize=(width / DPI, height / DPI), dpi=DPI)
    drawn = []
    for ax, speed, rows in zip(axes, speeds, curves):
        ax.set_theta_zero_location("N")
        ax.set_theta_direction(-1)
        ax.set_rlim(r_min, r_max)
        ax.set_thetagrids(range(0, 360, 30), [f"{min(d, 360 - d)}°" for d in range(0, 360, 30)])
        ax.set_rticks(ticks, [""] * len(ticks))
        ax.tick_params(axis="x", labelsize=8)
        ax.grid(color="#d0d0d0", linewidth=0.6)
        # The no-change circle goes over the curves, which lie on it in light
        # weather: thin and dashed, so that they show through its gaps.
        ax.plot(full_circle, [0.0] * len(full_circle), color=NO_CHANGE_COLOUR, linewidth=1.0,
                linestyle=(0, (4, 3)), zorder=9)
        drawn.append(plot_curves(ax, beaufort_numbers, rows))
        ax.set_title(f"{speed:g} kn", pad=14, fontsize=10)
    axes[-1].legend(handles=drawn[-1], loc="upper left", bbox_to_anchor=(1.12, 1.0), fontsize=8, frameon=False,
                    title="Beaufort, wave height", title_fontsize=8)
    fig.suptitle(title, fontsize=10)
    fig.text(0.835, 0.12, COMPRESSION_NOTE, fontsize=8, ha="left", va="bottom", wrap=True, color="#303030")
    fig.subplots_adjust(left=0.03, right=0.82, bottom=0.05, top=0.80, wspace=0.25)
    fig.canvas.draw()  # the labels find their place among the curves as drawn
    # Where each diagram and its radial labels sit in the image, so that a reader
    # of the file can find them: the centre's x and y from the top left, the
    # radius in pixels and the speed losses at the centre and at the rim; each
    # label's text and its box (left, top, right, bottom).
    frames, boxes = [], []
    for ax, lines in zip(axes, drawn):
        texts = place_radial_labels(ax, ticks, labels, lines)
        centre, rim = ax.transData.transform((0.0, r_min)), ax.transData.transform((0.0, r_max))
        frames.append(f"{centre[0]:.3f} {height - centre[1]:.3f} {rim[1] - centre[1]:.3f} {r_min:g} {r_max:g}")
        for text in texts:
            box = text.get_window_extent()
            boxes.append(f"{text.get_text()}: {box.x0:.1f} {height - box.y1:.1f} {box.x1:.1f} {height - box.y0:.1f}")
    path.parent.mkdir(parents=True, exist_ok=True)
    # No "Software" entry, so that the file depends only on the drawing.
    fig.savefig(path, dpi=DPI, metadata={"Software": None, "Diagram frames": "; ".join(frames),
                                         "Radial labels": "; ".join(boxes)}, pil_kwargs={"optimize": True})
    plt.close(fig)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT,
                        help=f"PNG file to write (default {DEFAULT_OUTPUT})")
    parser.add_argument("--width", type=int, default=1100, help="image width, pixels")
    parser.add_argument("--height", type=int, default=560, help="image height, pixels")
    parser.add_argument("--beaufort", type=int, nargs="+", default=[2, 4, 6, 8, 10, 12],
                        choices=range(0, 13), metavar="BN", help="Beaufort numbers to draw, 0 to 12")
    parser.add_argument("--displacement", type=float, default=60000.0, help="displacement volume, m³")
    parser.add_argument("--length", type=float, default=200.0, help="length, m")
    parser.add_argument("--breadth", type=float, default=32.0, help="breadth, m")
    parser.add_argument("--draught", type=float, default=12.0, help="draught, m")
    parser.add_argument("--speed", type=float, default=10.0,
                        help="speed through the water of the left diagram, knots")
    parser.add_argument("--second-speed", type=float, default=14.0,
                        help="speed through the water of the right diagram, knots")
    parser.add_argument("--ballast", action="store_true", help="ballast instead of laden")
    args = parser.parse_args()
    if args.width < 100 or args.height < 100:
        parser.error("the image must be at least 100 × 100 pixels")

    vessel = vessel_or_exit(parser.prog, args.displacement, args.length, args.breadth, args.draught)
    condition = "ballast" if args.ballast else "laden"
    ship = f"{args.length:g} m ship, {args.displacement:g} m³"

    if importlib.util.find_spec("matplotlib") is None:
        vessel.setup(args.speed, not args.ballast)
        numbers = range(0, 13)
        print(render(f"Speed change in knots (negative = loss) for a {ship}, {args.speed:g} kn, {condition}",
                     speed_table(vessel, numbers), numbers))
        print(f"polar_diagram: matplotlib is not installed, so {args.output} was not written;"
              " the table above has the same model (pip install \".[plot]\" for the diagram)",
              file=sys.stderr)
        return 1

    title = (f"Speed loss of a {ship}, {condition}, at two speeds, wind and waves from the same relative\n"
             "direction (0° = from ahead); the radius is the loss in knots, inside the dashed no-change circle a gain")
    draw(args.output, vessel, (args.speed, args.second_speed), not args.ballast, sorted(set(args.beaufort)),
         title, args.width, args.height)
    print(f"wrote {args.output} ({args.width} × {args.height} pixels)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
