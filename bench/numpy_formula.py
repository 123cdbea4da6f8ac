"""The speed-change model as vectorised numpy: what a peer package would write.

One function with the inputs and broadcasting of ``hullvex_grid.speed_change``:
whole-array expressions, one temporary per step, ``numpy.where`` for the
branches. The operations and their order are those of the native model, so
the results are bit-identical to it (the grid benchmark checks that on the
points it times); an element that the model refuses (particulars not
positive, a block coefficient that cannot be snapped, a Beaufort number
outside 0 to 12) comes out as NaN.

numpy's own ``round`` goes to even on halves, so C's rounding (halves away
from zero) is built from ``trunc``; the direction sectors are looked up with
``searchsorted``.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

BLOCK_COEFFICIENTS = np.array([0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85])
# Rows a, b, c of the speed-reduction coefficients per block coefficient.
LADEN = np.array([
    [1.7, -1.4, -7.4], [2.2, -2.5, -9.7], [2.6, -3.7, -11.6], [3.1, -5.3, -12.4],
    [2.4, -10.6, -9.5], [2.6, -13.1, -15.1], [3.1, -18.7, -25.0],
])
BALLAST = np.array([
    [1.7, -1.4, -7.4], [2.2, -2.5, -9.7], [2.6, -3.7, -11.6], [3.1, -5.3, -12.4],
    [2.6, -12.5, -12.0], [3.0, -16.3, -18.0], [3.4, -20.9, -28.0],
])
# Ties between block coefficients go to the one with even hundredths.
EVEN_HUNDREDTHS = np.array([False, True, False, True, False, True, False])
# Wind direction sectors (upper bounds; searchsorted sends NaN past the last)
# and the sector value c = top - (b - centre)² × slope of each; the first
# sector is the constant 2.
WIND_BOUNDS = np.array([30.0, 60.0, 150.0])
WIND_TOP = np.array([2.0, 1.7, 0.9, 0.4])
WIND_CENTRE = np.array([0.0, 4.0, 6.0, 8.0])
WIND_SLOPE = np.array([0.0, 0.03, 0.06, 0.03])
# Wave direction sectors and c_wave: the row below 3 m, then the row from 3 m
# on; the last of each row is for everything above 180 degrees or NaN.
WAVE_BOUNDS = np.array([30.0, 60.0, 90.0, 120.0, 150.0, 180.0])
C_WAVE = np.array([-0.7, -0.6, -0.4, 0.4, 0.6, 0.7, -0.7,
                   -0.7, -0.6, -0.4, -0.3, -0.5, -0.6, -0.7])

Floats = NDArray[np.float64]


def round_half_away(x: Floats) -> Floats:
    """C's round(): halves away from zero, the sign of a zero kept, NaN and infinities unchanged.

    Adding the double just below one half before truncating is exact for every
    double: a fraction of one half or more carries into the units, a smaller
    one never does (adding 0.5 itself would carry 0.49999999999999994).
    """
    return np.trunc(x + np.copysign(0.49999999999999994, x))


def snap(raw: Floats) -> Floats:
    """The block coefficient nearest to `raw`, ties to even hundredths; 0.0 when none qualifies."""
    distances = np.abs(BLOCK_COEFFICIENTS - raw[..., np.newaxis])
    # NaN distances never become the minimum: fmin skips them, and all-NaN stays NaN.
    minimum = np.fmin.reduce(distances, axis=-1, initial=np.inf)
    candidates = np.abs(distances - minimum[..., np.newaxis]) < 1e-9
    single = candidates.sum(axis=-1) == 1
    chosen = np.where(single[..., np.newaxis], candidates, candidates & EVEN_HUNDREDTHS)
    first = np.argmax(chosen, axis=-1)
    return np.where(chosen.any(axis=-1), BLOCK_COEFFICIENTS[first], 0.0)


def vessel_terms(displacement: Floats, length: Floats, breadth: Floats, draught: Floats,
                 speed_kts: Floats, laden: NDArray[np.bool_]) -> tuple[Floats, Floats, NDArray[np.bool_]]:
    """speed_ms and af of each vessel, and whether the model accepts its particulars."""
    positive = (displacement > 0) & (length > 0) & (breadth > 0) & (draught > 0)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        cb = snap(displacement / ((length * breadth) * draught))
        speed_ms = (speed_kts * 1852.0) / 3600.0
        fr = round_half_away((speed_ms / np.sqrt(9.80665 * length)) * 1000.0) / 1000.0
    fr = np.where(fr < 0.05, 0.05, fr)
    fr = np.where(fr > 0.35, 0.35, fr)
    row = np.argmax(BLOCK_COEFFICIENTS == cb[..., np.newaxis], axis=-1)
    a, b, c = np.moveaxis(np.where(laden[..., np.newaxis], LADEN[row], BALLAST[row]), -1, 0)
    af = (b * fr + a) + (fr * fr) * c
    return speed_ms, af, positive & (cb != 0.0)


def speed_change(displacement: ArrayLike, length: ArrayLike, breadth: ArrayLike, draught: ArrayLike,
                 speed_kts: ArrayLike, laden: ArrayLike, wind_beta: ArrayLike, wind_scale: ArrayLike,
                 wave_height: ArrayLike, wave_beta: ArrayLike) -> Floats:
    """Speed change in knots for every element of the broadcast inputs."""
    f = np.asarray
    speed_ms, af, vessel_ok = vessel_terms(f(displacement, np.float64), f(length, np.float64),
                                           f(breadth, np.float64), f(draught, np.float64),
                                           f(speed_kts, np.float64), f(laden, np.bool_))
    disp = f(displacement, np.float64)
    k = np.where(f(laden, np.bool_), 0.5, 0.7)
    wind_beta, wave_height, wave_beta = f(wind_beta, np.float64), f(wave_height, np.float64), f(wave_beta, np.float64)
    bn = f(wind_scale)
    beaufort_ok = (bn >= 0) & (bn <= 12)
    bn = np.where(beaufort_ok, bn, 0)
    b = bn.astype(np.float64)

    sector = np.searchsorted(WIND_BOUNDS, wind_beta)  # first bound >= wind_beta
    d = b - WIND_CENTRE[sector]
    c = WIND_TOP[sector] - (d * d) * WIND_SLOPE[sector]
    c = np.where(c < 0.0, 0.0, c)
    c_beta = round_half_away((c * 0.5) * 100000.0) / 100000.0
    bn_eff = np.where(bn <= 6, b, b - (bn - 6).astype(np.float64) * 0.9)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        c_form = np.power(bn_eff, 6.5) / (np.power(disp, 0.6666666666666666) * 2.7) + k * bn_eff
        dv_wind = ((((c_beta * af) * c_form) / 100.0) * speed_ms) * -1.943844

        h = np.where(wave_height < 3.0, 0.7 * wave_height, wave_height)
        h = np.where(h > 0.2, h, 0.2)
        h = np.where(h > 6.0, h - (h - 6.0) * 0.9, h)
        h = np.where(h < 9.0, h, 9.0)
    c_wave = C_WAVE[np.searchsorted(WAVE_BOUNDS, wave_beta) + np.where(h < 3.0, 0, 7)]
    dv_wave = round_half_away((((h * 0.178) + ((h * h) * 0.102)) * c_wave) * 10000.0) / 10000.0

    with np.errstate(invalid="ignore", over="ignore"):
        dv_mix = (dv_wave * 0.7) + (dv_wind * 0.3)
        magnitude = np.abs(dv_mix)
        soft = np.where(dv_mix < 0.0, -1.0, 1.0) * (((magnitude - 2.0) * 0.1) + 2.0)
        dv_mix = np.where(magnitude > 2.0, soft, dv_mix)
        result = round_half_away(dv_mix * 100.0) / 100.0
    return np.where(vessel_ok & beaufort_ok, result, np.nan)
