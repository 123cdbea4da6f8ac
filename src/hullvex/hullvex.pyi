from typing import Literal, Protocol, SupportsFloat, SupportsIndex, TypeAlias, final, type_check_only

__all__ = ["NavCalc"]

# What the module converts with the interpreter's float conversion: floats,
# ints, numpy's floating and integer scalars, anything with __float__ or
# __index__. Not str.
_Float: TypeAlias = SupportsFloat | SupportsIndex

# numpy's boolean scalar, described by its members so that this stub needs
# no numpy: a scalar has no dimensions and item() gives a bool. Python ints,
# numpy's integer scalars and arrays do not match.
@type_check_only
class _NumpyBool(Protocol):
    @property
    def ndim(self) -> Literal[0]: ...
    def item(self) -> bool: ...
    def __bool__(self) -> bool: ...

@final
class NavCalc:
    """A vessel for quick estimates of its speed change in wind and waves.

    Built from its hull particulars, it starts at 10 knots, laden; setup()
    changes the speed and loading, compute() gives the speed change in knots
    for one wind and sea. Invalid particulars raise the module's stop
    exception, which derives from BaseException, not Exception.
    """

    def __new__(cls, displacement: _Float, length: _Float, breadth: _Float, draught: _Float) -> NavCalc:
        """Build a vessel from its hull particulars.

        displacement: displacement volume in m³ (a mass in tonnes divided by
            the water density, about 1.025 t/m³ in sea water), > 0, finite.
        length, breadth, draught: metres, each > 0.

        The block coefficient displacement / (length × breadth × draught) is
        snapped to the nearest of 0.55, 0.6, ..., 0.85 (values outside take
        the end rows; ties go to 0.6, 0.7 or 0.8). The vessel starts at
        10 knots, laden.
        """

    def setup(self, /, speed_kts: _Float, laden: bool | _NumpyBool) -> None:
        """Set the speed through the water and the loading condition.

        speed_kts: knots; not checked (the Froude number is held within
            0.05 to 0.35).
        laden: True laden, False ballast; a bool or numpy boolean, not 0 or 1.

        The last call wins; setup(10, True) restores the state at
        construction. Refused with RuntimeError while the vessel is in use
        by a call that is converting its arguments.
        """

    def compute(self, /, wind_beta: _Float, wind_scale: SupportsIndex, wave_height: _Float,
                wave_beta: _Float) -> float:
        """Speed change in knots for one wind and sea; negative is a loss.

        wind_beta, wave_beta: degrees, the direction the wind or waves come
            from relative to the heading: 0 from ahead, 90 on the beam, 180
            from astern. Not folded: fold a bearing to 0 ... 180 first
            (values above 180 count as a head sea for the waves).
        wind_scale: Beaufort number 0 to 12, an int (not a float); outside
            0 to 12 raises the module's stop exception.
        wave_height: metres; the model uses an effective height of at
            least 0.2 m (so calm water costs a little) and at most 9 m.

        The result is in hundredths of a knot; changes beyond ±2 knots are
        compressed to a tenth of the excess. The vessel is not changed.
        """
