"""Speed change of a sample ship against relative wind/wave direction and Beaufort number.

Run with ``./run demo``. Wind and waves come from the same relative direction
(0 = from ahead, 180 = from astern); the wave height grows with the wind force
as it would in a fully developed sea.
"""

from __future__ import annotations

import argparse
import sys

import hullvex

# Typical significant wave heights (metres) for a developed sea at each
# Beaufort number, 0 to 12.
WAVE_HEIGHT_BY_BEAUFORT = (0.0, 0.1, 0.2, 0.6, 1.0, 2.0, 3.0, 4.0, 5.5, 7.0, 9.0, 11.5, 14.0)
DIRECTIONS = (0, 30, 60, 90, 120, 150, 180)
# What the model's refusals of hull particulars mean, for the one-line error.
REFUSALS = {
    "参数必须大于0": "displacement, length, breadth and draught must all be greater than 0",
    "无效的方形系数": "the block coefficient displacement / (length × breadth × draught) is not a finite number",
}


def vessel_or_exit(program: str, displacement: float, length: float, breadth: float,
                   draught: float) -> hullvex.NavCalc:
    """The vessel, or a one-line error on standard error and exit status 2
    when the model refuses the particulars."""
    try:
        return hullvex.NavCalc(displacement, length, breadth, draught)
    except BaseException as error:
        # The refusal is the module's stop exception, which derives from
        # BaseException; anything else (KeyboardInterrupt, ...) goes on.
        if type(error).__name__ != "NativeStop":
            raise
        reason = REFUSALS.get(str(error), str(error))
        print(f"{program}: error: invalid ship particulars ({displacement:g} m³, {length:g} m × "
              f"{breadth:g} m × {draught:g} m): {reason}", file=sys.stderr)
        sys.exit(2)


def knots(value: float) -> str:
    """A speed change with its sign, to hundredths; no change is 0.00, never -0.00."""
    return "0.00" if value == 0 else f"{value:+.2f}"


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
        lines.append(f"  {bn:>2}  {WAVE_HEIGHT_BY_BEAUFORT[bn]:>5.1f} |" + "".join(f"{knots(v):>8}" for v in row))
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_ship_arguments(parser, speed=10.0)
    parser.add_argument("--ballast", action="store_true", help="ballast instead of laden")
    args = parser.parse_args()

    vessel = vessel_or_exit(parser.prog, args.displacement, args.length, args.breadth, args.draught)
    vessel.setup(args.speed, not args.ballast)
    beaufort_numbers = range(0, 13)
    condition = "ballast" if args.ballast else "laden"
    title = (f"Speed change in knots (negative = loss) for a {args.length:g} m ship, "
             f"{args.displacement:g} m³, {args.speed:g} kn, {condition}")
    print(render(title, speed_table(vessel, beaufort_numbers), beaufort_numbers))


if __name__ == "__main__":
    main()
