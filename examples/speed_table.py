"""Speed change of a sample ship against relative wind/wave direction and Beaufort number.

Run with ``./run demo``. Wind and waves come from the same relative direction
(0 = from ahead, 180 = from astern); the wave height grows with the wind force
as it would in a fully developed sea.
"""

from __future__ import annotations

import argparse

import hullvex

# Typical significant wave heights (metres) for a developed sea at each
# Beaufort number, 0 to 12.
WAVE_HEIGHT_BY_BEAUFORT = (0.0, 0.1, 0.2, 0.6, 1.0, 2.0, 3.0, 4.0, 5.5, 7.0, 9.0, 11.5, 14.0)
DIRECTIONS = (0, 30, 60, 90, 120, 150, 180)


def speed_table(vessel: hullvex.NavCalc, beaufort_numbers: range) -> list[list[float]]:
    """One row per Beaufort number, one column per relative direction, in knots."""
    return [
        [vessel.compute(direction, bn, WAVE_HEIGHT_BY_BEAUFORT[bn], direction) for direction in DIRECTIONS]
        for bn in beaufort_numbers
    ]


def add_ship_arguments(parser: argparse.ArgumentParser, speed: float) -> None:
    """The sample ship's particulars and speed as options, defaulting to the sample ship."""
    parser.add_argument("--displacement", type=float, default=60000.0, help="displacement volume, m³")
    parser.add_argument("--length", type=float, default=200.0, help="length, m")
    parser.add_argument("--breadth", type=float, default=32.0, help="breadth, m")
    parser.add_argument("--draught", type=float, default=12.0, help="draught, m")
    parser.add_argument("--speed", type=float, default=speed, help="speed through the water, knots")


def render(title: str, rows: list[list[float]], beaufort_numbers: range) -> str:
    header = "  BN  Hs(m) |" + "".join(f"{d:>7}°" for d in DIRECTIONS)
    lines = [title, "", "  relative wind and wave direction (0 = head sea, 180 = following sea)", header,
             "-" * len(header)]
    for bn, row in zip(beaufort_numbers, rows):
        lines.append(f"  {bn:>2}  {WAVE_HEIGHT_BY_BEAUFORT[bn]:>5.1f} |" + "".join(f"{v:>+8.2f}" for v in row))
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_ship_arguments(parser, speed=10.0)
    parser.add_argument("--ballast", action="store_true", help="ballast instead of laden")
    args = parser.parse_args()

    vessel = hullvex.NavCalc(args.displacement, args.length, args.breadth, args.draught)
    vessel.setup(args.speed, not args.ballast)
    beaufort_numbers = range(0, 13)
    condition = "ballast" if args.ballast else "laden"
    title = (f"Speed change in knots (negative = loss) for a {args.length:g} m ship, "
             f"{args.displacement:g} m³, {args.speed:g} kn, {condition}")
    print(render(title, speed_table(vessel, beaufort_numbers), beaufort_numbers))


if __name__ == "__main__":
    main()
