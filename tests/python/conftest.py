import struct

import pytest

import hullvex


def bits(x: float) -> bytes:
    """The exact bit pattern of a double, so that -0.0 != 0.0 and NaN == NaN."""
    return struct.pack("<d", x)


@pytest.fixture(scope="session")
def stop_type():
    """The module's stop exception type, reachable only through a caught stop."""
    with pytest.raises(BaseException) as info:
        hullvex.NavCalc(0, 1, 1, 1)
    return type(info.value)


@pytest.fixture
def vessel():
    """The worked-example vessel: cb 0.65, 10 knots, laden."""
    return hullvex.NavCalc(50000, 200, 32, 12)
