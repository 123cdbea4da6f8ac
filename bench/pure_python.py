"""The speed-loss model in plain Python: what a user would write without hullvex.

Same operations in the same order as the native model, so the results are
bit-identical to it (the benchmark checks that before it times anything).
Argument checking is limited to the model's own rules.
"""

from __future__ import annotations

import math

_BLOCK_COEFFICIENTS = (0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85)
_LADEN = (
    (1.7, -1.4, -7.4), (2.2, -2.5, -9.7), (2.6, -3.7, -11.6), (3.1, -5.3, -12.4),
    (2.4, -10.6, -9.5), (2.6, -13.1, -15.1), (3.1, -18.7, -25.0),
)
_BALLAST = (
    (1.7, -1.4, -7.4), (2.2, -2.5, -9.7), (2.6, -3.7, -11.6), (3.1, -5.3, -12.4),
    (2.6, -12.5, -12.0), (3.0, -16.3, -18.0), (3.4, -20.9, -28.0),
)
_INFINITY = math.inf


def round_half_away(x: float) -> float:
    """C's round(): halves away from zero, sign of a zero kept, NaN/inf as they are.

    Python's round() goes to even on halves, so it cannot be used.
    """
    if x != x or x == _INFINITY or x == -_INFINITY:
        return x
    magnitude = abs(x)
    whole = math.floor(magnitude)
    # magnitude - whole is exact: it only drops the integral bits.
    rounded = float(whole) if magnitude - whole < 0.5 else float(whole + 1)
    return math.copysign(rounded, x)


def _row(cb: float, laden: bool) -> tuple[float, float, float]:
    for i, value in enumerate(_BLOCK_COEFFICIENTS):
        if value == cb:
            return _LADEN[i] if laden else _BALLAST[i]
    raise ValueError("invalid block coefficient")


def _even_hundredths(value: float) -> bool:
    hundredths = round_half_away((value - math.floor(value)) * 100.0)
    if hundredths != hundredths:
        whole = 0
    elif hundredths >= 2147483647.0:
        whole = 2147483647
    elif hundredths <= -2147483648.0:
        whole = -2147483648
    else:
        whole = int(hundredths)
    return whole & 1 == 0


def _snap(raw: float) -> float:
    distances = [abs(t - raw) for t in _BLOCK_COEFFICIENTS]
    minimum = _INFINITY
    for d in distances:
        if d < minimum:
            minimum = d
    candidates = [t for t, d in zip(_BLOCK_COEFFICIENTS, distances) if abs(d - minimum) < 1e-9]
    if len(candidates) == 1:
        return candidates[0]
    for t in candidates:
        if _even_hundredths(t):
            return t
    return 0.0


def _froude(speed_ms: float, length: float) -> float:
    fr = round_half_away((speed_ms / math.sqrt(9.80665 * length)) * 1000.0) / 1000.0
    if fr < 0.05:
        fr = 0.05
    if fr > 0.35:
        fr = 0.35
    return fr


def _reduction(row: tuple[float, float, float], fr: float) -> float:
    a, b, c = row
    return (b * fr + a) + (fr * fr) * c


class NavCalc:
    def __init__(self, displacement: float, length: float, breadth: float, draught: float):
        particulars = (float(displacement), float(length), float(breadth), float(draught))
        for value in particulars:
            if value <= 0.0:
                raise ValueError("particulars must be positive")
        self.displacement, self.length, self.breadth, self.draught = particulars
        self.cb = _snap(self.displacement / ((self.length * self.breadth) * self.draught))
        row = _row(self.cb, True)
        self.speed_kts = 10.0
        self.speed_ms = 5.144444444444445
        self.fr = _froude(self.speed_ms, self.length)
        self.af = _reduction(row, self.fr)
        self.laden = True

    def setup(self, speed_kts: float, laden: bool) -> None:
        if laden is not True and laden is not False:
            raise TypeError("laden must be a bool")
        self.speed_kts = speed_kts = float(speed_kts)
        self.laden = laden
        self.speed_ms = (speed_kts * 1852.0) / 3600.0
        self.fr = _froude(self.speed_ms, self.length)
        self.af = _reduction(_row(self.cb, laden), self.fr)

    def compute(self, wind_beta: float, wind_scale: int, wave_height: float, wave_beta: float) -> float:
        wind_beta = float(wind_beta)
        wind_scale = wind_scale.__index__()
        wave_height = float(wave_height)
        wave_beta = float(wave_beta)
        if not 0 <= wind_scale <= 12:
            raise ValueError("Beaufort number must be 0 to 12")

        b = float(wind_scale)
        if wind_beta <= 30.0:
            c = 2.0
        elif wind_beta <= 60.0:
            d = b - 4.0
            c = 1.7 - (d * d) * 0.03
        elif wind_beta <= 150.0:
            d = b - 6.0
            c = 0.9 - (d * d) * 0.06
        else:
            d = b - 8.0
            c = 0.4 - (d * d) * 0.03
        if c < 0.0:
            c = 0.0
        c_beta = round_half_away((c * 0.5) * 100000.0) / 100000.0

        bn_eff = b if wind_scale <= 6 else b - float(wind_scale - 6) * 0.9
        p = math.pow(bn_eff, 6.5)
        q = math.pow(self.displacement, 2.0 / 3.0) * 2.7
        k = 0.5 if self.laden else 0.7
        c_form = p / q + k * bn_eff
        dv_wind = ((((c_beta * self.af) * c_form) / 100.0) * self.speed_ms) * -1.943844

        h = 0.7 * wave_height if wave_height < 3.0 else wave_height
        if not h > 0.2:
            h = 0.2
        if h > 6.0:
            h = h - (h - 6.0) * 0.9
        if not h < 9.0:
            h = 9.0

        low = h < 3.0
        if wave_beta <= 30.0:
            c_wave = -0.7
        elif wave_beta <= 60.0:
            c_wave = -0.6
        elif wave_beta <= 90.0:
            c_wave = -0.4
        elif wave_beta <= 120.0:
            c_wave = 0.4 if low else -0.3
        elif wave_beta <= 150.0:
            c_wave = 0.6 if low else -0.5
        elif wave_beta <= 180.0:
            c_wave = 0.7 if low else -0.6
        else:
            c_wave = -0.7
        dv_wave = round_half_away((((h * 0.178) + ((h * h) * 0.102)) * c_wave) * 10000.0) / 10000.0

        dv_mix = (dv_wave * 0.7) + (dv_wind * 0.3)
        magnitude = abs(dv_mix)
        if magnitude > 2.0:
            dv_mix = (-1.0 if dv_mix < 0.0 else 1.0) * (((magnitude - 2.0) * 0.1) + 2.0)
        return round_half_away(dv_mix * 100.0) / 100.0
