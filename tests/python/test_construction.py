"""NavCalc(displacement, length, breadth, draught): snapping, Froude number,
validation, defaults, and that construction leaves nothing behind.

The record is not readable from Python, so a constructed vessel is judged by
comparing its compute results, bit for bit, with those of reference vessels
(see _vessels.py).
"""

import ctypes
import gc
import math
import os
import sys

import pytest

import hullvex
from _vessels import (
    fingerprint,
    length_for_froude,
    matching_block_coefficients,
    vessel_with,
)

NavCalc = hullvex.NavCalc

INF = math.inf
NAN = math.nan

PARAMETER_MUST_BE_POSITIVE = "参数必须大于0"
INVALID_BLOCK_COEFFICIENT = "无效的方形系数"


# --- block-coefficient snapping -------------------------------------------

SNAPPING = [
    # (displacement, length, breadth, draught), snapped cb
    pytest.param((60000, 200, 32, 12), 0.8, id="raw 0.78125, one candidate"),
    # Midpoints between neighbouring rows: both are candidates and the
    # even-hundredths row wins, whichever side the doubles lean to.
    pytest.param((44160, 200, 32, 12), 0.6, id="midpoint 0.575"),
    pytest.param((48000, 200, 32, 12), 0.6, id="midpoint 0.625"),
    pytest.param((51840, 200, 32, 12), 0.7, id="midpoint 0.675"),
    pytest.param((55680, 200, 32, 12), 0.7, id="midpoint 0.725"),
    pytest.param((59520, 200, 32, 12), 0.8, id="midpoint 0.775"),
    pytest.param((63360, 200, 32, 12), 0.8, id="midpoint 0.825"),
    # The 1e-9 band: 8e-10 nearer to 0.55 is still a tie ...
    pytest.param((574.9999996, 10, 10, 10), 0.6, id="inside tolerance band"),
    # ... 1e-9 nearer is not.
    pytest.param((574.999999, 10, 10, 10), 0.55, id="outside tolerance band"),
    pytest.param((300, 10, 10, 10), 0.55, id="below the table"),
    pytest.param((2500, 10, 10, 10), 0.85, id="above the table"),
    # Huge raw values: distances collapse onto each other in double precision.
    pytest.param((2.0**50, 1, 1, 1), 0.85, id="2**50 single candidate"),
    pytest.param((2.0**50 + 1, 1, 1, 1), 0.7, id="five candidates from 0.65"),
    pytest.param((2.0**51 + 1, 1, 1, 1), 0.8, id="three candidates from 0.75"),
    pytest.param((2.0**51 + 1.5, 1, 1, 1), 0.8, id="two candidates 0.8 0.85"),
    pytest.param((2.0**52 + 1, 1, 1, 1), 0.6, id="all seven from 2**52+1"),
    pytest.param((1e20, 1, 1, 1), 0.6, id="all seven at 1e20"),
]


@pytest.mark.parametrize(("particulars", "cb"), SNAPPING)
def test_block_coefficient_snaps_to_one_table_value(particulars, cb):
    displacement, length = particulars[0], particulars[1]
    vessel = NavCalc(*particulars)
    assert matching_block_coefficients(vessel, displacement, length) == [cb]


# --- infinite dimensions: raw 0.0, which still builds ------------------------

ZERO_RAW = [
    # particulars, a finite length with the same Froude number
    pytest.param((1000, INF, 10, 10), 2000, id="infinite length: q 0, fr 0.05"),
    pytest.param((1000, 10, INF, 10), 10, id="infinite breadth"),
    pytest.param((1000, 10, 10, INF), 10, id="infinite draught"),
    pytest.param((1000, 1e200, 1e200, 1), 2000, id="product overflows"),
    pytest.param((1, INF, INF, INF), 2000, id="all dimensions infinite"),
]


@pytest.mark.parametrize(("particulars", "same_fr_length"), ZERO_RAW)
def test_zero_raw_block_coefficient_snaps_to_lowest_row(particulars, same_fr_length):
    vessel = NavCalc(*particulars)
    displacement = particulars[0]
    assert matching_block_coefficients(vessel, displacement, same_fr_length) == [0.55]


# --- Froude number at the default speed --------------------------------------

# A length of 979.1239656666523 m makes q * 1000 exactly 52.5; rounding halves
# away from zero gives 0.053, rounding halves to even would give 0.052.
FROUDE_TIE_LENGTH = 979.1239656666523

FROUDE = [
    # length, fr it must give, the neighbouring values it must not give
    pytest.param(10, 0.35, (0.349,), id="519.49 clamped to 0.35"),
    pytest.param(1e-300, 0.35, (0.349,), id="tiny length clamped"),
    pytest.param(100, 0.164, (0.163, 0.165), id="164.27 rounds to 0.164"),
    pytest.param(2000, 0.05, (0.051,), id="36.73 clamped to 0.05"),
    pytest.param(FROUDE_TIE_LENGTH, 0.053, (0.052,), id="half rounds away from zero"),
]


@pytest.mark.parametrize(("length", "fr", "other_frs"), FROUDE)
@pytest.mark.parametrize("cb", [0.55, 0.85])
def test_froude_number_rounds_and_clamps(length, fr, other_frs, cb):
    displacement = 1000.0
    vessel = fingerprint(vessel_with(displacement, length, cb))
    assert vessel == fingerprint(vessel_with(displacement, length_for_froude(fr), cb))
    for other in other_frs:
        assert vessel != fingerprint(vessel_with(displacement, length_for_froude(other), cb))


def test_froude_tie_length_is_an_exact_half():
    # Guards the tie case above: the input really sits on the half.
    q = 10 * 1852 / 3600 / math.sqrt(9.80665 * FROUDE_TIE_LENGTH)
    assert q * 1000 == 52.5


# --- validation and the two construction stops ------------------------------

STOPS = [
    pytest.param((0, 1, 1, 1), PARAMETER_MUST_BE_POSITIVE, id="zero displacement"),
    pytest.param((-0.0, 1, 1, 1), PARAMETER_MUST_BE_POSITIVE, id="negative zero"),
    pytest.param((1, -5, 1, 1), PARAMETER_MUST_BE_POSITIVE, id="negative length"),
    pytest.param((1, 1, 0.0, 1), PARAMETER_MUST_BE_POSITIVE, id="zero breadth"),
    pytest.param((1, 1, 1, -0.0), PARAMETER_MUST_BE_POSITIVE, id="negative zero draught"),
    pytest.param((-INF, 1, 1, 1), PARAMETER_MUST_BE_POSITIVE, id="minus infinity"),
    pytest.param((1, 1, 1, -1e-300), PARAMETER_MUST_BE_POSITIVE, id="tiny negative"),
    # Validation looks at all four before any arithmetic: a NaN or an infinite
    # displacement ahead of a bad dimension does not reach the snapping.
    pytest.param((NAN, -1, 1, 1), PARAMETER_MUST_BE_POSITIVE, id="NaN then negative"),
    pytest.param((INF, 1, 1, 0), PARAMETER_MUST_BE_POSITIVE, id="infinity then zero"),
    pytest.param((NAN, 1, 1, 1), INVALID_BLOCK_COEFFICIENT, id="NaN displacement"),
    pytest.param((1, NAN, 1, 1), INVALID_BLOCK_COEFFICIENT, id="NaN length"),
    pytest.param((1, 1, NAN, 1), INVALID_BLOCK_COEFFICIENT, id="NaN breadth"),
    pytest.param((1, 1, 1, NAN), INVALID_BLOCK_COEFFICIENT, id="NaN draught"),
    pytest.param((INF, 1, 1, 1), INVALID_BLOCK_COEFFICIENT, id="infinite displacement"),
    pytest.param((INF, INF, 1, 1), INVALID_BLOCK_COEFFICIENT, id="inf over inf"),
    pytest.param((1e300, 1e-10, 1e-10, 1e-10), INVALID_BLOCK_COEFFICIENT, id="quotient overflows"),
    pytest.param((1, 1e-200, 1e-200, 1e-200), INVALID_BLOCK_COEFFICIENT, id="product underflows"),
]


@pytest.mark.parametrize(("particulars", "message"), STOPS)
def test_invalid_particulars_stop(particulars, message, stop_type, capfd):
    before = sys.getrefcount(NavCalc)
    with pytest.raises(stop_type) as info:
        NavCalc(*particulars)
    assert type(info.value) is stop_type
    assert info.value.args == (message,)
    # No object was made: none holds a reference to the type.
    del info
    assert sys.getrefcount(NavCalc) == before
    capfd.readouterr()


# --- what a new vessel starts with ------------------------------------------


@pytest.mark.parametrize("cb", [0.6, 0.8])
def test_new_vessel_is_at_ten_knots_laden(cb):
    # setup(10, True) restores the construction state bit for bit; any other
    # speed or the ballast condition does not (for 0.8 the ballast row differs,
    # for 0.6 only the form coefficient of compute does).
    fresh = fingerprint(vessel_with(50000, 200, cb))

    def after_setup(speed, laden):
        vessel = vessel_with(50000, 200, cb)
        vessel.setup(speed, laden)
        return fingerprint(vessel)

    assert fresh == after_setup(10, True)
    assert fresh != after_setup(10, False)
    assert fresh != after_setup(10.5, True)


def test_each_construction_makes_a_new_object():
    first = NavCalc(50000, 200, 32, 12)
    second = NavCalc(50000, 200, 32, 12)
    assert type(first) is NavCalc and type(second) is NavCalc
    assert first is not second
    assert fingerprint(first) == fingerprint(second)


# --- nothing is left behind ------------------------------------------------


class _FloatRaises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error()


class _FloatRaisesTypeErrorFrom:
    cause = KeyError("cause")

    def __float__(self):
        raise TypeError("no float here") from self.cause


class _Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class _UnprintableKey(str):
    def __str__(self):
        raise RuntimeError("no text")


# Stands for the stop exception type, which is known only once a stop has
# been caught (the stop_type fixture).
STOP = "stop"

LEAK_CASES = [
    pytest.param(lambda: NavCalc(50000, 200, 32, 12), (), id="created and dropped"),
    pytest.param(lambda: NavCalc(1, 2, 3, 4, 5), TypeError, id="too many"),
    pytest.param(lambda: NavCalc(1, 2, 3, 4, length=2), TypeError, id="multiple values"),
    pytest.param(lambda: NavCalc(1, 2, 3, 4, bogus=1), TypeError, id="unexpected keyword"),
    pytest.param(lambda: NavCalc(1, 2, 3, 4, **{"\udcff": 1}), TypeError, id="surrogate keyword"),
    pytest.param(
        lambda: NavCalc(1, 2, 3, 4, **{_UnprintableKey("k"): 1}),
        TypeError,
        id="unprintable keyword",
    ),
    pytest.param(lambda: NavCalc(1, 2, 3), TypeError, id="missing one"),
    pytest.param(lambda: NavCalc(1, 2), TypeError, id="missing two"),
    pytest.param(lambda: NavCalc(), TypeError, id="missing four"),
    pytest.param(lambda: NavCalc("x", 1, 1, 1), TypeError, id="conversion TypeError"),
    pytest.param(
        lambda: NavCalc(_FloatRaisesTypeErrorFrom(), 1, 1, 1),
        TypeError,
        id="conversion TypeError with cause",
    ),
    pytest.param(
        lambda: NavCalc(_FloatRaises(lambda: TypeError(_Unprintable())), 1, 1, 1),
        TypeError,
        id="conversion TypeError unprintable",
    ),
    pytest.param(lambda: NavCalc(10**400, 1, 1, 1), OverflowError, id="overflow"),
    pytest.param(lambda: NavCalc(_FloatRaises(ValueError), 1, 1, 1), ValueError, id="ValueError"),
    pytest.param(lambda: NavCalc(0, 1, 1, 1), STOP, id="stop 参数必须大于0"),
    pytest.param(lambda: NavCalc(NAN, 1, 1, 1), STOP, id="stop 无效的方形系数"),
]


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _malloc_in_use():
    """Bytes in use from the C heap (glibc), or None where that is unknown.

    sys.getallocatedblocks() sees only the interpreter's own allocator; this
    also sees native allocations such as message texts.
    """
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _Mallinfo2
    mallinfo2.argtypes = []
    return mallinfo2().uordblks


# Enough calls for a leak of a few bytes a call to show in the heap. The
# sanitizer run, which finds native leaks itself, sets HULLVEX_LEAK_CALLS to a
# few hundred, as for the leak loops: under it each call costs some 50 times
# as much.
ROUNDS = int(os.environ.get("HULLVEX_LEAK_CALLS", "100000"))


@pytest.mark.parametrize(("action", "expected"), LEAK_CASES)
def test_repeated_calls_leave_refcounts_and_memory_flat(
    action, expected, stop_type, capfd, monkeypatch
):
    if expected == STOP:
        expected = stop_type
    # Object text of an unprintable value reports through the unraisable hook.
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    # References that a failed call could keep: the type (each object holds
    # one) and the cause that a wrapped conversion error passes on.
    watched = (NavCalc, _FloatRaisesTypeErrorFrom.cause)

    def attempt():
        try:
            action()
        except expected:
            pass

    for _ in range(2000):
        attempt()
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    blocks = sys.getallocatedblocks()
    heap = _malloc_in_use()

    for _ in range(ROUNDS):
        attempt()
    gc.collect()

    assert [sys.getrefcount(obj) for obj in watched] == refs
    assert sys.getallocatedblocks() - blocks < 1000
    if heap is not None:
        assert _malloc_in_use() - heap < 1 << 20
    capfd.readouterr()


def test_many_live_objects_release_the_type_when_gone():
    refs = sys.getrefcount(NavCalc)
    vessels = [NavCalc(50000, 200, 32, 12) for _ in range(ROUNDS)]
    assert sys.getrefcount(NavCalc) - refs == ROUNDS
    del vessels
    assert sys.getrefcount(NavCalc) == refs
