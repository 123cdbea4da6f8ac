from collections.abc import Sequence
from types import EllipsisType
from typing import (Any, Generic, Literal, LiteralString, Never, NoReturn, Protocol, TypeAlias, TypedDict, TypeVar,
                    Unpack, overload, type_check_only)

import numpy as np
from numpy.typing import NDArray

__version__: str

# What one input of an element-wise ufunc takes, by the kind of its loops'
# type code. A scalar is what numpy casts safely to that code: the float
# inputs take float64 and anything narrower (not longdouble, complex, str or
# objects such as Decimal); laden takes only booleans; wind_scale takes
# integers (and booleans), never floats. numpy's scalars are named by
# classes that numpy 1.26's stubs have too.
_FloatScalar: TypeAlias = float | np.float64 | np.float32 | np.float16 | np.integer[Any] | np.bool_
_BoolScalar: TypeAlias = bool | np.bool_
_IntScalar: TypeAlias = int | np.integer[Any] | np.bool_

# numpy arrays of those kinds.
_FloatNumpy: TypeAlias = NDArray[np.float64 | np.float32 | np.float16 | np.integer[Any] | np.bool_]
_BoolNumpy: TypeAlias = NDArray[np.bool_]
_IntNumpy: TypeAlias = NDArray[np.integer[Any] | np.bool_]

_S = TypeVar("_S")

# Nested lists and tuples, spelled out to a fixed depth: a str is a sequence
# of strs, which a recursive alias would take for a nested sequence of
# anything.
_Nested: TypeAlias = _S | Sequence[_S] | Sequence[Sequence[_S]] | Sequence[Sequence[Sequence[_S]]]
_FloatArray: TypeAlias = _Nested[_FloatScalar] | _FloatNumpy
_BoolArray: TypeAlias = _Nested[_BoolScalar] | _BoolNumpy
_IntArray: TypeAlias = _Nested[_IntScalar] | _IntNumpy

# Dask arrays and xarray's DataArray and Dataset, recognised by what they
# have and numpy's arrays lack, so that this stub needs neither package: a
# class imported from a package that is missing would be Any, and Any would
# let every argument through. A call returns the class of the object passed
# (the type variable), as that object's own __array_ufunc__ does. xarray's
# objects have a __getattr__, through which mypy finds any attribute on
# them; what keeps them out of the Dask protocol is their chunks, which are
# None for data in memory (a DataArray) or a mapping (a Dataset).
@type_check_only
class _DaskArrayLike(Protocol):
    def __dask_graph__(self) -> object: ...
    @property
    def numblocks(self) -> object: ...
    @property
    def chunks(self) -> tuple[tuple[float, ...], ...]: ...

@type_check_only
class _Labelled(Protocol):
    @property
    def dims(self) -> object: ...
    @property
    def coords(self) -> object: ...

_D = TypeVar("_D", bound=_DaskArrayLike)
_X = TypeVar("_X", bound=_Labelled)

# Dask takes whatever numpy takes beside its arrays. xarray takes numpy's
# arrays and scalars and Dask arrays beside its own objects (the result is
# then xarray's, holding a Dask array), but no lists.
_FloatOrDask: TypeAlias = _FloatArray | _D
_BoolOrDask: TypeAlias = _BoolArray | _D
_IntOrDask: TypeAlias = _IntArray | _D
_FloatOrXarray: TypeAlias = _FloatScalar | _FloatNumpy | _DaskArrayLike | _X
_BoolOrXarray: TypeAlias = _BoolScalar | _BoolNumpy | _DaskArrayLike | _X
_IntOrXarray: TypeAlias = _IntScalar | _IntNumpy | _DaskArrayLike | _X

# The result's type: only float64 has a loop.
_ResultDType: TypeAlias = type[float] | type[np.float64] | np.dtype[np.float64] | Literal["d", "f8", "float64", "double"]

# The ufunc keywords that numpy itself honours. Dask and xarray pass on only
# dtype= (Dask refuses the rest, and where= on Dask chunks leaves garbage in
# the masked elements), so their overloads take dtype= alone.
@type_check_only
class _UfuncOptions(TypedDict, total=False):
    where: _BoolArray | None
    casting: Literal["no", "equiv", "safe", "same_kind", "unsafe"]
    order: Literal["K", "A", "C", "F"] | None
    subok: bool
    signature: str | tuple[str | np.dtype[Any] | type[np.generic] | None, ...] | None

@type_check_only
class _NumpyOptions(_UfuncOptions, total=False):
    dtype: _ResultDType | None

# out=: an array to write into, which is then the result (numpy casts the
# float64 results into any inexact type). A float64 array in a 1-tuple, or
# ... for an array result even from scalars, go with the array overload.
_O = TypeVar("_O", bound=NDArray[np.inexact[Any]])

_NameT = TypeVar("_NameT", bound=LiteralString)
_NinT = TypeVar("_NinT", bound=int)

# A ufunc of this module: one output, no identity. numpy's stubs mark ufunc
# final and subclass it themselves for the same purpose; the suppressions
# below are for that.
@type_check_only
class _Ufunc(np.ufunc, Generic[_NameT, _NinT]):  # type: ignore[misc]  # pyright: ignore[reportGeneralTypeIssues]
    @property
    def __name__(self) -> _NameT: ...
    @property
    def nin(self) -> _NinT: ...
    @property
    def nout(self) -> Literal[1]: ...
    @property
    def identity(self) -> None: ...
    @property
    def signature(self) -> None: ...

# Inputs that are not two: numpy refuses reduce, accumulate, reduceat and
# outer with ValueError, and at too beyond two inputs.
@type_check_only
class _NoReductions(_Ufunc[_NameT, _NinT]):  # type: ignore[misc]
    def reduce(self, *args: Never, **kwargs: Never) -> NoReturn: ...  # type: ignore[override]
    def accumulate(self, *args: Never, **kwargs: Never) -> NoReturn: ...  # type: ignore[override]
    def reduceat(self, *args: Never, **kwargs: Never) -> NoReturn: ...  # type: ignore[override]
    def outer(self, *args: Never, **kwargs: Never) -> NoReturn: ...  # type: ignore[override]

@type_check_only
class _ElementwiseUfunc(_NoReductions[_NameT, _NinT]):  # type: ignore[misc]
    def at(self, *args: Never, **kwargs: Never) -> NoReturn: ...  # type: ignore[override]

# Each ufunc of this module is such a class with the overloads of
# _SpeedChange, in this order: scalars give a numpy float64; array-likes (or
# out=) a float64 array; then one overload per input position holding a
# Dask array, and one per position holding an xarray object, with the
# plain inputs beside it. One overload per position, not one whose every
# input may be either, so that a call without such an object matches only
# the array overload: mypy makes the result Any when an argument holding
# Any (an NDArray[Any], as numpy.array gives) matches several overloads
# with different results.
@type_check_only
class _SpeedChange(_ElementwiseUfunc[Literal["speed_change"], Literal[10]]):  # type: ignore[misc]
    @overload
    def __call__(  # type: ignore[overload-overlap]  # pyright: ignore[reportOverlappingOverload]
        self, displacement: _FloatScalar, length: _FloatScalar, breadth: _FloatScalar, draught: _FloatScalar,
        speed_kts: _FloatScalar, laden: _BoolScalar, wind_beta: _FloatScalar, wind_scale: _IntScalar,
        wave_height: _FloatScalar, wave_beta: _FloatScalar,
        /, out: None = None, **options: Unpack[_NumpyOptions],
    ) -> np.float64: ...
    @overload
    def __call__(
        self, displacement: _FloatArray, length: _FloatArray, breadth: _FloatArray, draught: _FloatArray,
        speed_kts: _FloatArray, laden: _BoolArray, wind_beta: _FloatArray, wind_scale: _IntArray,
        wave_height: _FloatArray, wave_beta: _FloatArray,
        /, out: tuple[NDArray[np.float64]] | EllipsisType | None = None, **options: Unpack[_NumpyOptions],
    ) -> NDArray[np.float64]: ...
    @overload
    def __call__(
        self, displacement: _FloatArray, length: _FloatArray, breadth: _FloatArray, draught: _FloatArray,
        speed_kts: _FloatArray, laden: _BoolArray, wind_beta: _FloatArray, wind_scale: _IntArray,
        wave_height: _FloatArray, wave_beta: _FloatArray,
        /, out: _O, **options: Unpack[_NumpyOptions],
    ) -> _O: ...
    @overload
    def __call__(
        self, displacement: _D, length: _FloatOrDask[_D], breadth: _FloatOrDask[_D],
        draught: _FloatOrDask[_D], speed_kts: _FloatOrDask[_D], laden: _BoolOrDask[_D],
        wind_beta: _FloatOrDask[_D], wind_scale: _IntOrDask[_D], wave_height: _FloatOrDask[_D],
        wave_beta: _FloatOrDask[_D],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, displacement: _FloatOrDask[_D], length: _D, breadth: _FloatOrDask[_D],
        draught: _FloatOrDask[_D], speed_kts: _FloatOrDask[_D], laden: _BoolOrDask[_D],
        wind_beta: _FloatOrDask[_D], wind_scale: _IntOrDask[_D], wave_height: _FloatOrDask[_D],
        wave_beta: _FloatOrDask[_D],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, displacement: _FloatOrDask[_D], length: _FloatOrDask[_D], breadth: _D,
        draught: _FloatOrDask[_D], speed_kts: _FloatOrDask[_D], laden: _BoolOrDask[_D],
        wind_beta: _FloatOrDask[_D], wind_scale: _IntOrDask[_D], wave_height: _FloatOrDask[_D],
        wave_beta: _FloatOrDask[_D],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, displacement: _FloatOrDask[_D], length: _FloatOrDask[_D], breadth: _FloatOrDask[_D],
        draught: _D, speed_kts: _FloatOrDask[_D], laden: _BoolOrDask[_D], wind_beta: _FloatOrDask[_D],
        wind_scale: _IntOrDask[_D], wave_height: _FloatOrDask[_D], wave_beta: _FloatOrDask[_D],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, displacement: _FloatOrDask[_D], length: _FloatOrDask[_D], breadth: _FloatOrDask[_D],
        draught: _FloatOrDask[_D], speed_kts: _D, laden: _BoolOrDask[_D], wind_beta: _FloatOrDask[_D],
        wind_scale: _IntOrDask[_D], wave_height: _FloatOrDask[_D], wave_beta: _FloatOrDask[_D],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, displacement: _FloatOrDask[_D], length: _FloatOrDask[_D], breadth: _FloatOrDask[_D],
        draught: _FloatOrDask[_D], speed_kts: _FloatOrDask[_D], laden: _D, wind_beta: _FloatOrDask[_D],
        wind_scale: _IntOrDask[_D], wave_height: _FloatOrDask[_D], wave_beta: _FloatOrDask[_D],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, displacement: _FloatOrDask[_D], length: _FloatOrDask[_D], breadth: _FloatOrDask[_D],
        draught: _FloatOrDask[_D], speed_kts: _FloatOrDask[_D], laden: _BoolOrDask[_D], wind_beta: _D,
        wind_scale: _IntOrDask[_D], wave_height: _FloatOrDask[_D], wave_beta: _FloatOrDask[_D],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, displacement: _FloatOrDask[_D], length: _FloatOrDask[_D], breadth: _FloatOrDask[_D],
        draught: _FloatOrDask[_D], speed_kts: _FloatOrDask[_D], laden: _BoolOrDask[_D],
        wind_beta: _FloatOrDask[_D], wind_scale: _D, wave_height: _FloatOrDask[_D],
        wave_beta: _FloatOrDask[_D],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, displacement: _FloatOrDask[_D], length: _FloatOrDask[_D], breadth: _FloatOrDask[_D],
        draught: _FloatOrDask[_D], speed_kts: _FloatOrDask[_D], laden: _BoolOrDask[_D],
        wind_beta: _FloatOrDask[_D], wind_scale: _IntOrDask[_D], wave_height: _D, wave_beta: _FloatOrDask[_D],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, displacement: _FloatOrDask[_D], length: _FloatOrDask[_D], breadth: _FloatOrDask[_D],
        draught: _FloatOrDask[_D], speed_kts: _FloatOrDask[_D], laden: _BoolOrDask[_D],
        wind_beta: _FloatOrDask[_D], wind_scale: _IntOrDask[_D], wave_height: _FloatOrDask[_D], wave_beta: _D,
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, displacement: _X, length: _FloatOrXarray[_X], breadth: _FloatOrXarray[_X],
        draught: _FloatOrXarray[_X], speed_kts: _FloatOrXarray[_X], laden: _BoolOrXarray[_X],
        wind_beta: _FloatOrXarray[_X], wind_scale: _IntOrXarray[_X], wave_height: _FloatOrXarray[_X],
        wave_beta: _FloatOrXarray[_X],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...
    @overload
    def __call__(
        self, displacement: _FloatOrXarray[_X], length: _X, breadth: _FloatOrXarray[_X],
        draught: _FloatOrXarray[_X], speed_kts: _FloatOrXarray[_X], laden: _BoolOrXarray[_X],
        wind_beta: _FloatOrXarray[_X], wind_scale: _IntOrXarray[_X], wave_height: _FloatOrXarray[_X],
        wave_beta: _FloatOrXarray[_X],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...
    @overload
    def __call__(
        self, displacement: _FloatOrXarray[_X], length: _FloatOrXarray[_X], breadth: _X,
        draught: _FloatOrXarray[_X], speed_kts: _FloatOrXarray[_X], laden: _BoolOrXarray[_X],
        wind_beta: _FloatOrXarray[_X], wind_scale: _IntOrXarray[_X], wave_height: _FloatOrXarray[_X],
        wave_beta: _FloatOrXarray[_X],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...
    @overload
    def __call__(
        self, displacement: _FloatOrXarray[_X], length: _FloatOrXarray[_X], breadth: _FloatOrXarray[_X],
        draught: _X, speed_kts: _FloatOrXarray[_X], laden: _BoolOrXarray[_X], wind_beta: _FloatOrXarray[_X],
        wind_scale: _IntOrXarray[_X], wave_height: _FloatOrXarray[_X], wave_beta: _FloatOrXarray[_X],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...
    @overload
    def __call__(
        self, displacement: _FloatOrXarray[_X], length: _FloatOrXarray[_X], breadth: _FloatOrXarray[_X],
        draught: _FloatOrXarray[_X], speed_kts: _X, laden: _BoolOrXarray[_X], wind_beta: _FloatOrXarray[_X],
        wind_scale: _IntOrXarray[_X], wave_height: _FloatOrXarray[_X], wave_beta: _FloatOrXarray[_X],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...
    @overload
    def __call__(
        self, displacement: _FloatOrXarray[_X], length: _FloatOrXarray[_X], breadth: _FloatOrXarray[_X],
        draught: _FloatOrXarray[_X], speed_kts: _FloatOrXarray[_X], laden: _X, wind_beta: _FloatOrXarray[_X],
        wind_scale: _IntOrXarray[_X], wave_height: _FloatOrXarray[_X], wave_beta: _FloatOrXarray[_X],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...
    @overload
    def __call__(
        self, displacement: _FloatOrXarray[_X], length: _FloatOrXarray[_X], breadth: _FloatOrXarray[_X],
        draught: _FloatOrXarray[_X], speed_kts: _FloatOrXarray[_X], laden: _BoolOrXarray[_X], wind_beta: _X,
        wind_scale: _IntOrXarray[_X], wave_height: _FloatOrXarray[_X], wave_beta: _FloatOrXarray[_X],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...
    @overload
    def __call__(
        self, displacement: _FloatOrXarray[_X], length: _FloatOrXarray[_X], breadth: _FloatOrXarray[_X],
        draught: _FloatOrXarray[_X], speed_kts: _FloatOrXarray[_X], laden: _BoolOrXarray[_X],
        wind_beta: _FloatOrXarray[_X], wind_scale: _X, wave_height: _FloatOrXarray[_X],
        wave_beta: _FloatOrXarray[_X],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...
    @overload
    def __call__(
        self, displacement: _FloatOrXarray[_X], length: _FloatOrXarray[_X], breadth: _FloatOrXarray[_X],
        draught: _FloatOrXarray[_X], speed_kts: _FloatOrXarray[_X], laden: _BoolOrXarray[_X],
        wind_beta: _FloatOrXarray[_X], wind_scale: _IntOrXarray[_X], wave_height: _X,
        wave_beta: _FloatOrXarray[_X],
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...
    @overload
    def __call__(
        self, displacement: _FloatOrXarray[_X], length: _FloatOrXarray[_X], breadth: _FloatOrXarray[_X],
        draught: _FloatOrXarray[_X], speed_kts: _FloatOrXarray[_X], laden: _BoolOrXarray[_X],
        wind_beta: _FloatOrXarray[_X], wind_scale: _IntOrXarray[_X], wave_height: _FloatOrXarray[_X],
        wave_beta: _X,
        /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...

speed_change: _SpeedChange

# The conversions of forecast fields. beaufort_number gives int8 for float32
# and float64 speeds (and what casts to them safely, as for the float inputs
# above); the pairs give float64. Their overloads follow _SpeedChange's
# pattern: scalars, array-likes, out=, then Dask and xarray objects by
# position.
_Int8DType: TypeAlias = type[np.int8] | np.dtype[np.int8] | Literal["b", "i1", "int8", "byte"]

@type_check_only
class _Int8Options(_UfuncOptions, total=False):
    dtype: _Int8DType | None

# out= for an int8 result: any signed integer or inexact array it casts into.
_OI = TypeVar("_OI", bound=NDArray[np.signedinteger[Any] | np.inexact[Any]])

@type_check_only
class _BeaufortNumber(_NoReductions[Literal["beaufort_number"], Literal[1]]):  # type: ignore[misc]
    # In place: each indexed element replaced by its number, cast into a's type.
    def at(self, a: NDArray[np.signedinteger[Any] | np.inexact[Any]], indices: _IntArray, /) -> None: ...  # type: ignore[override]
    @overload
    def __call__(  # type: ignore[overload-overlap]  # pyright: ignore[reportOverlappingOverload]
        self, wind_speed: _FloatScalar, /, out: None = None, **options: Unpack[_Int8Options],
    ) -> np.int8: ...
    @overload
    def __call__(
        self, wind_speed: _FloatArray, /, out: tuple[NDArray[np.int8]] | EllipsisType | None = None,
        **options: Unpack[_Int8Options],
    ) -> NDArray[np.int8]: ...
    @overload
    def __call__(self, wind_speed: _FloatArray, /, out: _OI, **options: Unpack[_Int8Options]) -> _OI: ...
    @overload
    def __call__(self, wind_speed: _D, /, out: None = None, *, dtype: _Int8DType | None = None) -> _D: ...
    @overload
    def __call__(self, wind_speed: _X, /, out: None = None, *, dtype: _Int8DType | None = None) -> _X: ...

# Two float inputs, a float64 result: relative_direction(course,
# from_direction), wind_from_direction(u, v) and wind_speed(u, v). With two
# inputs numpy's reduce, accumulate, reduceat and at run (chaining the
# conversion, which means nothing here); outer gives every pair.
@type_check_only
class _PairToFloat64(_Ufunc[_NameT, Literal[2]]):  # type: ignore[misc]
    def outer(self, x1: _FloatArray, x2: _FloatArray, /, **options: Unpack[_NumpyOptions]) -> NDArray[np.float64]: ...  # type: ignore[override]
    @overload
    def __call__(  # type: ignore[overload-overlap]  # pyright: ignore[reportOverlappingOverload]
        self, x1: _FloatScalar, x2: _FloatScalar, /, out: None = None, **options: Unpack[_NumpyOptions],
    ) -> np.float64: ...
    @overload
    def __call__(
        self, x1: _FloatArray, x2: _FloatArray,
        /, out: tuple[NDArray[np.float64]] | EllipsisType | None = None, **options: Unpack[_NumpyOptions],
    ) -> NDArray[np.float64]: ...
    @overload
    def __call__(self, x1: _FloatArray, x2: _FloatArray, /, out: _O, **options: Unpack[_NumpyOptions]) -> _O: ...
    @overload
    def __call__(
        self, x1: _D, x2: _FloatOrDask[_D], /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, x1: _FloatOrDask[_D], x2: _D, /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _D: ...
    @overload
    def __call__(
        self, x1: _X, x2: _FloatOrXarray[_X], /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...
    @overload
    def __call__(
        self, x1: _FloatOrXarray[_X], x2: _X, /, out: None = None, *, dtype: _ResultDType | None = None,
    ) -> _X: ...

beaufort_number: _BeaufortNumber
relative_direction: _PairToFloat64[Literal["relative_direction"]]
wind_from_direction: _PairToFloat64[Literal["wind_from_direction"]]
wind_speed: _PairToFloat64[Literal["wind_speed"]]
