"""The argument and result types of the public functions, for their annotations.

The functions' annotations name the stub's aliases (__init__.pyi), so that
help() and inspect.signature show the types the stub checks, and
typing.get_type_hints resolves them. Type checkers take the aliases from
the stub itself; at run time they are `type` statements of the same values
(test_typing compares them), each evaluated only when asked for
(alias.__value__), so that importing the package costs nothing for them.
The values of _Dataset, _SpeedChangeResult and _Land name xarray and Dask,
which are optional and not imported here: only their names serve at run time.
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from . import _Bools as _Bools
    from . import _Dataset as _Dataset
    from . import _DatetimeIndexLike as _DatetimeIndexLike
    from . import _Departure as _Departure
    from . import _Field as _Field
    from . import _Group as _Group
    from . import _Land as _Land
    from . import _Moment as _Moment
    from . import _Nested as _Nested
    from . import _Progress as _Progress
    from . import _Real as _Real
    from . import _RealArray as _RealArray
    from . import _SpeedChangeResult as _SpeedChangeResult
    from . import _Step as _Step
    from . import _Times as _Times
    from . import _Vessel as _Vessel
    from . import _Workers as _Workers
else:
    import datetime
    from collections.abc import Callable, Sequence
    from typing import Any, Literal, Protocol

    import numpy as np
    from numpy.typing import NDArray

    class _DatetimeIndexLike(Protocol):
        def __array__(self) -> np.ndarray[Any, Any]: ...
        @property
        def tz(self) -> datetime.tzinfo | None: ...

    type _Nested[_S] = _S | Sequence[_S] | Sequence[Sequence[_S]] | Sequence[Sequence[Sequence[_S]]]
    type _Real = float | np.float64 | np.float32 | np.float16 | np.integer[Any]
    type _RealArray = _Nested[_Real] | NDArray[np.float64 | np.float32 | np.float16 | np.integer[Any]]
    type _Field = NDArray[np.float32] | NDArray[np.float64] | _Nested[float]
    type _Times = NDArray[np.datetime64] | Sequence[np.datetime64]
    type _Moment = np.datetime64 | datetime.datetime | str
    type _Departure = _Nested[_Moment] | NDArray[np.datetime64] | NDArray[np.str_] | NDArray[np.object_] | _DatetimeIndexLike
    type _Bools = bool | np.bool_ | NDArray[np.bool_]
    type _Vessel = tuple[_RealArray, _RealArray, _RealArray, _RealArray]
    type _Dataset = xarray.Dataset
    type _SpeedChangeResult = NDArray[np.float64] | dask.array.Array | xarray.DataArray
    type _Group = tuple[_Times, _RealArray, _RealArray, _Field, _Field]
    type _Step = np.timedelta64 | datetime.timedelta
    type _Workers = int | np.integer[Any] | None
    type _Land = Literal["forecast"] | xarray.DataArray | tuple[_RealArray, _RealArray, NDArray[np.bool_]] | None
    type _Progress = Callable[[int, int], object] | None
