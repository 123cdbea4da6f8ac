"""Polar diagrams of a sample ship's speed change against relative wind and wave direction.

Draws one diagram at the ship's speed and one at a second speed, in the same
loading condition, with a curve per Beaufort number, and writes them to a
PNG file (by default build/examples/polar_diagram.png):

    python examples/polar_diagram.py --output polar_diagram.png

Wind and waves come from the same relative direction, as in ``speed_table.py``
(0 = from ahead, at the top; 180 = from astern, at the bottom); the wave height
grows with the wind force as it would in a fully developed sea. The model is
symmetric about the ship's centre line, so the starboard half (right) is
mirrored to port (left). The radius is the speed change in knots, from the
largest loss at the centre outwards; the grey circle marks no change, curves
inside it are a loss.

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

import hullvex
from speed_table import WAVE_HEIGHT_BY_BEAUFORT, render, speed_table, vessel_or_exit

DPI = 100
DEFAULT_OUTPUT = Path("build/examples/polar_diagram.png")
# Relative directions in half-degree steps, so that the sector borders of the
# model (30°, 60°, 90°, ...) show as sharp steps.
DIRECTIONS = [d / 2 for d in range(0, 361)]
# Dark, mutually distinct colours that read on white (no yellow); after
# seven Beaufort numbers the line style changes as well.
COLOURS = ("#0072b2", "#d55e00", "#009e73", "#cc79a7", "#000000", "#e69f00", "#56b4e9")
LINE_STYLES = ("-", "--")
# Radial grid step in knots, and the direction (degrees) along which the
# radial axis is labelled: between the sector borders at 150° and 180°.
STEP = 0.25
RADIAL_LABELS = 165.0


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


def radial_label(loss: float) -> str:
    """Half knots of loss are labelled, a gain with its minus sign; the
    quarter-knot circles are not."""
    if round(loss * 2) != loss * 2:
        return ""
    return "0" if loss == 0 else f"{loss:.1f}".replace("-", "\u2212")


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
    full_circle = [2 * math.pi * k / 360 for k in range(361)]

    fig, axes = plt.subplots(1, len(speeds), subplot_kw={"projection": "polar"},
                             figsize=(width / DPI, height / DPI), dpi=DPI)
    for ax, speed, rows in zip(axes, speeds, curves):
        ax.set_theta_zero_location("N")
        ax.set_theta_direction(-1)
        ax.set_rlim(r_min, r_max)
        ax.set_thetagrids(range(0, 360, 30), [f"{min(d, 360 - d)}°" for d in range(0, 360, 30)])
        labels = [radial_label(t) for t in ticks]
        outermost = max(i for i, label in enumerate(labels) if label)
        labels[outermost] += " kn"
        ax.set_rticks(ticks, [""] * len(ticks))
        # The radial labels are drawn as text above the curves (tick labels
        # would lie beneath them), on a light box so that they stay legible.
        for tick, label in zip(ticks, labels):
            if label:
                ax.text(math.radians(RADIAL_LABELS), tick, label, fontsize=8, color="#202020", ha="center",
                        va="center", zorder=10,
                        bbox={"boxstyle": "round,pad=0.15", "facecolor": "white", "edgecolor": "none",
                              "alpha": 0.85})
        ax.tick_params(axis="x", labelsize=8)
        ax.grid(color="#d0d0d0", linewidth=0.6)
        # The no-change circle goes beneath the curves, which lie on it in light weather.
        ax.plot(full_circle, [0.0] * len(full_circle), color="#808080", linewidth=2.2, zorder=1)
        for i, (bn, values) in enumerate(zip(beaufort_numbers, rows)):
            angles, radii = mirrored([-v for v in values])
            ax.plot(angles, radii, color=COLOURS[i % len(COLOURS)],
                    linestyle=LINE_STYLES[i // len(COLOURS) % len(LINE_STYLES)], linewidth=1.5, zorder=3,
                    label=f"BN {bn}, Hs {WAVE_HEIGHT_BY_BEAUFORT[bn]:g} m")
        ax.set_title(f"{speed:g} kn", pad=14, fontsize=10)
    axes[-1].legend(loc="upper left", bbox_to_anchor=(1.12, 1.0), fontsize=8, frameon=False,
                    title="Beaufort, wave height", title_fontsize=8)
    fig.suptitle(title, fontsize=10)
    fig.subplots_adjust(left=0.03, right=0.82, bottom=0.05, top=0.80, wspace=0.25)
    path.parent.mkdir(parents=True, exist_ok=True)
    # No "Software" entry, so that the file depends only on the drawing.
    fig.savefig(path, dpi=DPI, metadata={"Software": None}, pil_kwargs={"optimize": True})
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
             "direction (0° = from ahead); the radius is the loss in knots, inside the grey no-change circle a gain")
    draw(args.output, vessel, (args.speed, args.second_speed), not args.ballast, sorted(set(args.beaufort)),
         title, args.width, args.height)
    print(f"wrote {args.output} ({args.width} × {args.height} pixels)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
