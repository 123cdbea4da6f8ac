"""Seeing a vessel's record from Python.

The record (cb, fr, af, ...) has no attributes; what a caller can observe is
how the vessel computes.  compute reads only displacement, speed_ms, af and
laden, so two vessels with the same displacement, the same speed and loading
and the same af give bit-identical results whatever their hull dimensions are.
These helpers compare vessels that way.
"""

import struct

import hullvex

BLOCK_COEFFICIENTS = (0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85)

# Speed after construction, 10 knots in metres per second.
DEFAULT_SPEED_MS = 10 * 1852 / 3600

GRAVITY = 9.80665

# Weather situations in all four wind sectors, from light air to hurricane
# force, in a calm sea.  Across them the wind term is large enough to tell the
# seven block coefficients, and neighbouring Froude numbers, apart for every
# vessel the tests build (each comparison also checks that it does).
WEATHER = tuple(
    (beta, scale, 0.0, 0.0) for beta in (0.0, 45.0, 90.0, 170.0) for scale in (1, 3, 6, 9, 12)
)


def fingerprint(vessel):
    """The exact bits of the vessel's results over WEATHER."""
    return tuple(struct.pack("<d", vessel.compute(*w)) for w in WEATHER)


def vessel_with(displacement, length, cb):
    """A vessel whose raw block coefficient is cb up to a few ulps.

    Such a raw value is far from every midpoint, so it snaps to cb without any
    tie-break; the result serves as the reference for cb.
    """
    return hullvex.NavCalc(displacement, length, 1.0, displacement / (length * cb))


def matching_block_coefficients(vessel, displacement, length):
    """The table values whose reference vessel computes exactly like vessel.

    A correctly snapped vessel matches exactly one of them.
    """
    target = fingerprint(vessel)
    return [
        cb
        for cb in BLOCK_COEFFICIENTS
        if fingerprint(vessel_with(displacement, length, cb)) == target
    ]


def length_for_froude(fr):
    """A ship length whose Froude number at the default speed is fr.

    The unrounded number lands within a few ulps of fr, so it rounds to fr and
    is not clamped when fr is within 0.05 ... 0.35.
    """
    return (DEFAULT_SPEED_MS / fr) ** 2 / GRAVITY
