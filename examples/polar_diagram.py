"""Polar diagrams of a sample ship's speed change against relative wind and wave direction.

Draws one diagram for the laden and one for the ballast condition, with a curve
per Beaufort number, and writes them to a PNG file:

    python examples/polar_diagram.py --output polar_diagram.png

Wind and waves come from the same relative direction, as in ``speed_table.py``
(0 = from ahead, at the top; 180 = from astern, at the bottom); the wave height
grows with the wind force as it would in a fully developed sea. The model is
symmetric about the ship's centre line, so the starboard half (right) is
mirrored to port (left). The radius is the speed change in knots; the heavy
circle marks no change, curves inside it are a loss.

Needs matplotlib (``pip install ".[plot]"``). Without it the script prints the
speed-change table of ``speed_table.py`` for the same ship instead and says so
on standard error.
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import sys
from pathlib import Path

import hullvex
from speed_table import WAVE_HEIGHT_BY_BEAUFORT, add_ship_arguments, render, speed_table

DPI = 100
# Relative directions in half-degree steps, so that the sector borders of the
# model (30°, 60°, 90°, ...) show as sharp steps.
DIRECTIONS = [d / 2 for d in range(0, 361)]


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


def radial_label(knots: float) -> str:
    """Whole knots are labelled, with their sign; the half-knot circles are not."""
    if knots != int(knots):
        return ""
    return "0 kn" if knots == 0 else f"{knots:+g} kn"


def draw(path: Path, vessel: hullvex.NavCalc, speed: float, beaufort_numbers: list[int],
         title: str, width: int, height: int) -> None:
    import matplotlib

    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt

    conditions = (("laden", True), ("ballast", False))
    curves: dict[str, list[list[float]]] = {}
    for name, laden in conditions:
        vessel.setup(speed, laden)
        curves[name] = [speed_curve(vessel, bn) for bn in beaufort_numbers]
    everything = [v for rows in curves.values() for row in rows for v in row]
    r_min = math.floor(min(everything) * 2) / 2 - 0.25
    r_max = max(math.ceil(max(everything) * 2) / 2, 0.5)

    fig, axes = plt.subplots(1, len(conditions), subplot_kw={"projection": "polar"},
                             figsize=(width / DPI, height / DPI), dpi=DPI)
    colours = matplotlib.colormaps["viridis"]
    for ax, (name, _) in zip(axes, conditions):
        ax.set_theta_zero_location("N")
        ax.set_theta_direction(-1)
        ax.set_rlim(r_min, r_max)
        ax.set_thetagrids(range(0, 360, 30), [f"{min(d, 360 - d)}°" for d in range(0, 360, 30)])
        ticks = [k / 2 for k in range(math.ceil(r_min * 2), math.floor(r_max * 2) + 1)]
        ax.set_rticks(ticks, [radial_label(t) for t in ticks])
        ax.set_rlabel_position(15)
        ax.tick_params(axis="y", labelsize=7)
        for i, (bn, values) in enumerate(zip(beaufort_numbers, curves[name])):
            angles, radii = mirrored(values)
            colour = colours(i / max(len(beaufort_numbers) - 1, 1))
            ax.plot(angles, radii, color=colour, linewidth=1.4,
                    label=f"BN {bn}, Hs {WAVE_HEIGHT_BY_BEAUFORT[bn]:g} m")
        ax.plot([2 * math.pi * k / 360 for k in range(361)], [0.0] * 361, color="black", linewidth=1.8)
        ax.set_title(f"{name}: speed change in knots", pad=18)
    axes[-1].legend(loc="upper left", bbox_to_anchor=(1.08, 1.0), fontsize=8, frameon=False)
    fig.suptitle(title, fontsize=10)
    fig.subplots_adjust(left=0.04, right=0.82, bottom=0.06, top=0.82, wspace=0.35)
    path.parent.mkdir(parents=True, exist_ok=True)
    # No "Software" entry, so that the file depends only on the drawing.
    fig.savefig(path, dpi=DPI, metadata={"Software": None}, pil_kwargs={"optimize": True})
    plt.close(fig)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=Path("polar_diagram.png"), help="PNG file to write")
    parser.add_argument("--width", type=int, default=1000, help="image width, pixels")
    parser.add_argument("--height", type=int, default=480, help="image height, pixels")
    parser.add_argument("--beaufort", type=int, nargs="+", default=[2, 4, 6, 8, 10, 12],
                        choices=range(0, 13), metavar="BN", help="Beaufort numbers to draw, 0 to 12")
    add_ship_arguments(parser, speed=10.0)
    args = parser.parse_args()
    if args.width < 100 or args.height < 100:
        parser.error("the image must be at least 100 × 100 pixels")

    vessel = hullvex.NavCalc(args.displacement, args.length, args.breadth, args.draught)
    ship = f"{args.length:g} m ship, {args.displacement:g} m³, {args.speed:g} kn"

    if importlib.util.find_spec("matplotlib") is None:
        vessel.setup(args.speed, True)
        numbers = range(0, 13)
        print(render(f"Speed change in knots (negative = loss) for a {ship}, laden",
                     speed_table(vessel, numbers), numbers))
        print(f"polar_diagram: matplotlib is not installed, so {args.output} was not written;"
              " the table above has the same model (pip install \".[plot]\" for the diagram)",
              file=sys.stderr)
        return 0

    title = (f"Speed change of a {ship}, wind and waves from the same relative direction "
             "(0° = from ahead)")
    draw(args.output, vessel, args.speed, sorted(set(args.beaufort)), title, args.width, args.height)
    print(f"wrote {args.output} ({args.width} × {args.height} pixels)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
