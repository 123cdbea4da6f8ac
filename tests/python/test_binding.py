"""Argument binding and conversion, and how failures reach Python.

Messages are compared in full.  Where a message is the interpreter's own (a
string passed for a float, an int too large for a C long), the expected text
is obtained from the interpreter itself through the very C API call the
conversion uses, so the tests hold on every CPython version.
"""

import ctypes
import itertools
import math
import os
import re
import subprocess
import sys

import pytest

import hullvex
from _vessels import fingerprint, vessel_with
from conftest import bits

NavCalc = hullvex.NavCalc

NEW = "NavCalc.__new__()"
SETUP = "NavCalc.setup()"
COMPUTE = "NavCalc.compute()"

PARTICULARS = ("displacement", "length", "breadth", "draught")
WEATHER_NAMES = ("wind_beta", "wind_scale", "wave_height", "wave_beta")

_capi = ctypes.PyDLL(None)


def _capi_error(function, restype, obj):
    """The exception that a C API conversion raises for obj."""
    call = getattr(_capi, function)
    call.argtypes = [ctypes.py_object]
    call.restype = restype
    with pytest.raises(BaseException) as info:
        call(obj)
    return info.value


def float_error(obj):
    return _capi_error("PyFloat_AsDouble", ctypes.c_double, obj)


def long_error(obj):
    return _capi_error("PyLong_AsLong", ctypes.c_long, obj)


def lenient_text(text):
    """What a message shows for text that has no UTF-8 form (lone surrogates)."""
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


@pytest.fixture
def ship():
    """A vessel with cb 0.8, where laden and ballast compute differently."""
    return vessel_with(60000, 200, 0.8)


# --- binding: NavCalc(...) ---------------------------------------------------

NEW_BINDING = [
    # too many positional arguments comes before any keyword fault
    ((1, 2, 3, 4, 5), {}, f"{NEW} takes 4 positional arguments but 5 were given"),
    (
        (1, 2, 3, 4, 5, 6),
        {"length": 2, "bogus": 1},
        f"{NEW} takes 4 positional arguments but 6 were given",
    ),
    # a keyword for a filled slot
    ((1, 2, 3, 4), {"length": 2}, f"{NEW} got multiple values for argument 'length'"),
    (
        (1,),
        {"displacement": 1, "length": 2, "breadth": 3, "draught": 4},
        f"{NEW} got multiple values for argument 'displacement'",
    ),
    # reported although 'draught' is missing too
    ((1, 2, 3), {"length": 5}, f"{NEW} got multiple values for argument 'length'"),
    # keywords are looked at in call order; the first fault wins
    ((1, 2, 3, 4), {"bogus": 1}, f"{NEW} got an unexpected keyword argument 'bogus'"),
    ((1, 2, 3, 4), {"zz": 1, "length": 2}, f"{NEW} got an unexpected keyword argument 'zz'"),
    ((1, 2, 3, 4), {"length": 2, "zz": 1}, f"{NEW} got multiple values for argument 'length'"),
    ((1, 2, 3, 4), {"b": 1, "a": 2}, f"{NEW} got an unexpected keyword argument 'b'"),
    # an unknown keyword is reported instead of the missing arguments
    ((1,), {"lenght": 2}, f"{NEW} got an unexpected keyword argument 'lenght'"),
    # names match byte for byte: no case folding, trimming or normalisation
    ((1, 2, 3), {"Draught": 4}, f"{NEW} got an unexpected keyword argument 'Draught'"),
    ((1, 2, 3), {"draught ": 4}, f"{NEW} got an unexpected keyword argument 'draught '"),
    ((1, 2, 3), {"draugh": 4}, f"{NEW} got an unexpected keyword argument 'draugh'"),
    ((1, 2, 3), {"draughts": 4}, f"{NEW} got an unexpected keyword argument 'draughts'"),
    (
        (1, 2, 3),
        {"ｄｒａｕｇｈｔ": 4},
        f"{NEW} got an unexpected keyword argument 'ｄｒａｕｇｈｔ'",
    ),
    # an embedded NUL is part of the name, not its end
    ((1, 2, 3), {"draught\x00": 4}, f"{NEW} got an unexpected keyword argument 'draught\x00'"),
    ((1, 2, 3), {"größe": 4}, f"{NEW} got an unexpected keyword argument 'größe'"),
    # missing arguments, listed in parameter order
    ((1, 2, 3), {}, f"{NEW} missing 1 required positional argument: 'draught'"),
    (
        (1, 2),
        {},
        f"{NEW} missing 2 required positional arguments: 'breadth' and 'draught'",
    ),
    (
        (1,),
        {},
        f"{NEW} missing 3 required positional arguments: 'length', 'breadth', and 'draught'",
    ),
    (
        (),
        {},
        f"{NEW} missing 4 required positional arguments: "
        "'displacement', 'length', 'breadth', and 'draught'",
    ),
    (
        (1,),
        {"breadth": 3},
        f"{NEW} missing 2 required positional arguments: 'length' and 'draught'",
    ),
    (
        (),
        {"draught": 4},
        f"{NEW} missing 3 required positional arguments: 'displacement', 'length', and 'breadth'",
    ),
    (
        (),
        {"length": 2, "draught": 4},
        f"{NEW} missing 2 required positional arguments: 'displacement' and 'breadth'",
    ),
]


@pytest.mark.parametrize(("args", "kwargs", "message"), NEW_BINDING)
def test_construction_binding_errors(args, kwargs, message, capfd):
    with pytest.raises(TypeError) as info:
        NavCalc(*args, **kwargs)
    assert type(info.value) is TypeError
    assert info.value.args == (message,)
    assert info.value.__cause__ is None
    assert capfd.readouterr().err == ""


# --- binding: setup and compute ------------------------------------------------

METHOD_BINDING = [
    ("setup", (), {}, f"{SETUP} missing 2 required positional arguments: 'speed_kts' and 'laden'"),
    ("setup", (10,), {}, f"{SETUP} missing 1 required positional argument: 'laden'"),
    ("setup", (), {"laden": True}, f"{SETUP} missing 1 required positional argument: 'speed_kts'"),
    (
        "compute",
        (),
        {},
        f"{COMPUTE} missing 4 required positional arguments: "
        "'wind_beta', 'wind_scale', 'wave_height', and 'wave_beta'",
    ),
    (
        "compute",
        (1,),
        {"wave_beta": 2},
        f"{COMPUTE} missing 2 required positional arguments: 'wind_scale' and 'wave_height'",
    ),
    ("compute", (1, 2, 3), {}, f"{COMPUTE} missing 1 required positional argument: 'wave_beta'"),
    ("setup", (10, True, 3), {}, f"{SETUP} takes 2 positional arguments but 3 were given"),
    (
        "setup",
        (10, True, 3),
        {"speed_kts": 5},
        f"{SETUP} takes 2 positional arguments but 3 were given",
    ),
    ("compute", (1, 2, 3, 4, 5), {}, f"{COMPUTE} takes 4 positional arguments but 5 were given"),
    (
        "setup",
        (10, True),
        {"speed_kts": 5},
        f"{SETUP} got multiple values for argument 'speed_kts'",
    ),
    (
        "compute",
        (1, 2),
        {"wind_scale": 3},
        f"{COMPUTE} got multiple values for argument 'wind_scale'",
    ),
    ("setup", (10,), {"lade": True}, f"{SETUP} got an unexpected keyword argument 'lade'"),
    ("setup", (10,), {"Laden": True}, f"{SETUP} got an unexpected keyword argument 'Laden'"),
    ("setup", (10,), {"x": 1, "y": 2}, f"{SETUP} got an unexpected keyword argument 'x'"),
    # a repeated parameter and an unknown keyword: the first in call order
    (
        "setup",
        (10,),
        {"zz": 1, "speed_kts": 5},
        f"{SETUP} got an unexpected keyword argument 'zz'",
    ),
    (
        "setup",
        (10,),
        {"speed_kts": 5, "zz": 1},
        f"{SETUP} got multiple values for argument 'speed_kts'",
    ),
    (
        "compute",
        (1, 2, 3),
        {"wind": 1, "wave_height": 3},
        f"{COMPUTE} got an unexpected keyword argument 'wind'",
    ),
    (
        "compute",
        (1, 2, 3),
        {"wave_height": 3, "wind": 1},
        f"{COMPUTE} got multiple values for argument 'wave_height'",
    ),
    ("compute", (1, 2, 3), {"wave": 4}, f"{COMPUTE} got an unexpected keyword argument 'wave'"),
    (
        "compute",
        (1, 2, 3),
        {"wave_beta\x00": 4},
        f"{COMPUTE} got an unexpected keyword argument 'wave_beta\x00'",
    ),
]


@pytest.mark.parametrize(("method", "args", "kwargs", "message"), METHOD_BINDING)
def test_method_binding_errors(ship, method, args, kwargs, message, capfd):
    with pytest.raises(TypeError) as info:
        getattr(ship, method)(*args, **kwargs)
    assert type(info.value) is TypeError
    assert info.value.args == (message,)
    assert capfd.readouterr().err == ""


# --- keyword names that are not plain text ---------------------------------


class _ShownAs(str):
    """A keyword name whose str() differs from its text."""

    def __str__(self):
        return "shown"


class _Unprintable(str):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    ("call", "full_name"),
    [
        pytest.param(lambda kw: NavCalc(1, 2, 3, **kw), NEW, id="__new__"),
        pytest.param(
            lambda kw: vessel_with(1000, 100, 0.6).compute(1, 2, 3, **kw), COMPUTE, id="compute"
        ),
    ],
)
@pytest.mark.parametrize("name", ["\udcff", "wave_beta\udcff", "\ud800draught"])
def test_keyword_with_lone_surrogate_is_unexpected(call, full_name, name):
    # Such a name has no UTF-8 form, so it matches nothing, and the message
    # shows it with replacement characters.
    with pytest.raises(TypeError) as info:
        call({name: 4})
    assert info.value.args == (
        f"{full_name} got an unexpected keyword argument '{lenient_text(name)}'",
    )


def test_keyword_is_matched_by_its_text_and_shown_by_its_str():
    # The name is looked up by its text, so a str subclass spelling a
    # parameter binds ...
    assert fingerprint(NavCalc(60000, 200, 32, **{_ShownAs("draught"): 12})) == fingerprint(
        NavCalc(60000, 200, 32, 12)
    )
    # ... while an unknown one is shown through str().
    with pytest.raises(TypeError) as info:
        NavCalc(1, 2, 3, **{_ShownAs("draugth"): 4})
    assert str(info.value) == f"{NEW} got an unexpected keyword argument 'shown'"


def test_unprintable_keyword_is_reported_and_named_by_its_type(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    name = _Unprintable("nope")
    with pytest.raises(TypeError) as info:
        NavCalc(1, 2, 3, **{name: 4})
    assert str(info.value) == (
        f"{NEW} got an unexpected keyword argument '<unprintable _Unprintable object>'"
    )
    assert len(reports) == 1
    assert type(reports[0].exc_value) is RuntimeError
    assert reports[0].object is name


# --- binding: every mix of positions and keywords ----------------------------


def _mixes(names, values):
    """Each split into positional prefix and keywords, keywords in every order."""
    for count in range(len(names) + 1):
        rest = list(zip(names[count:], values[count:], strict=True))
        for order in itertools.permutations(rest):
            yield values[:count], dict(order)


def test_construction_binds_every_mix_alike():
    values = (60000, 200, 32, 12)
    expected = fingerprint(NavCalc(*values))
    for args, kwargs in _mixes(PARTICULARS, values):
        assert fingerprint(NavCalc(*args, **kwargs)) == expected, (args, kwargs)


def test_compute_binds_every_mix_alike(ship):
    values = (45.0, 5, 2.5, 45.0)
    expected = ship.compute(*values)
    for args, kwargs in _mixes(WEATHER_NAMES, values):
        assert bits(ship.compute(*args, **kwargs)) == bits(expected), (args, kwargs)


def test_setup_binds_every_mix_alike():
    def ballast_after(args, kwargs):
        vessel = vessel_with(60000, 200, 0.8)
        assert vessel.setup(*args, **kwargs) is None
        return fingerprint(vessel)

    expected = ballast_after((14, False), {})
    for args, kwargs in _mixes(("speed_kts", "laden"), (14, False)):
        assert ballast_after(args, kwargs) == expected, (args, kwargs)


# --- float conversion ------------------------------------------------------


class FloatSubclass(float):
    """Its own __float__ must not be consulted: the stored value counts."""

    def __float__(self):
        raise AssertionError("__float__ of a float subclass was called")


class HasFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)


class HasIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return int(self.value)


CONVERTIBLE = [int, float, FloatSubclass, HasFloat, HasIndex]


@pytest.mark.parametrize("kind", CONVERTIBLE, ids=lambda k: k.__name__)
@pytest.mark.parametrize("position", range(4), ids=PARTICULARS)
def test_particulars_accept_whatever_converts_to_float(kind, position):
    values = [60000, 200, 32, 12]
    args = list(map(float, values))
    args[position] = kind(values[position])
    assert fingerprint(NavCalc(*args)) == fingerprint(NavCalc(*map(float, values)))


def test_booleans_convert_to_one():
    assert fingerprint(NavCalc(True, True, True, True)) == fingerprint(NavCalc(1.0, 1.0, 1.0, 1.0))


class MinusOne:
    """-1.0 is also the C API's error marker; here it is a plain value."""

    def __float__(self):
        return -1.0


@pytest.mark.parametrize("value", [-1, -1.0, MinusOne()], ids=["int", "float", "__float__"])
@pytest.mark.parametrize("position", range(4), ids=PARTICULARS)
def test_minus_one_is_a_value_not_an_error(value, position, stop_type, capfd):
    # Conversion succeeds and validation refuses it.
    args = [1, 1, 1, 1]
    args[position] = value
    with pytest.raises(stop_type) as info:
        NavCalc(*args)
    assert info.value.args == ("参数必须大于0",)
    capfd.readouterr()


def test_setup_accepts_minus_one(ship):
    assert ship.setup(-1, False) is None
    assert ship.setup(MinusOne(), True) is None


class RaisesFrom:
    """__float__ that raises a given exception object."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class FloatReturnsInt:
    def __float__(self):
        return 5


class TypeErrorSubclass(TypeError):
    pass


class _NoText:
    def __str__(self):
        raise RuntimeError("no text")


# objects whose conversion fails with a TypeError, which gets the parameter name
WRAPPED = [
    pytest.param("60000", id="str"),
    pytest.param(None, id="None"),
    pytest.param([1.0], id="list"),
    pytest.param(1j, id="complex"),
    pytest.param(FloatReturnsInt(), id="__float__ returns int"),
    pytest.param(RaisesFrom(TypeError("user says no")), id="__float__ raises TypeError"),
    pytest.param(RaisesFrom(TypeError()), id="TypeError without text"),
    pytest.param(RaisesFrom(TypeError("a", 2)), id="TypeError with two args"),
]


@pytest.mark.parametrize("bad", WRAPPED)
@pytest.mark.parametrize("position", range(4), ids=PARTICULARS)
def test_type_error_of_conversion_is_named_after_the_argument(bad, position, capfd):
    args = [60000, 200, 32, 12]
    args[position] = bad
    interpreter = float_error(bad)
    with pytest.raises(TypeError) as info:
        NavCalc(*args)
    error = info.value
    assert type(error) is TypeError
    assert error.args == (f"argument '{PARTICULARS[position]}': {interpreter}",)
    assert error is not interpreter
    assert error.__cause__ is None
    assert error.__context__ is None
    assert capfd.readouterr().err == ""


def test_wrapped_type_error_keeps_the_original_cause():
    cause = KeyError("why")
    original = TypeError("user says no")
    original.__cause__ = cause
    with pytest.raises(TypeError) as info:
        NavCalc(60000, RaisesFrom(original), 32, 12)
    assert str(info.value) == "argument 'length': user says no"
    assert info.value.__cause__ is cause
    assert info.value is not original
    assert info.value.__context__ is not original


def test_wrapped_type_error_text_falls_back_when_unprintable(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    with pytest.raises(TypeError) as info:
        NavCalc(60000, 200, RaisesFrom(TypeError(_NoText())), 12)
    assert str(info.value) == "argument 'breadth': <unprintable TypeError object>"
    assert len(reports) == 1
    assert type(reports[0].exc_value) is RuntimeError


def test_wrapped_type_error_text_with_lone_surrogate():
    text = "bad \udcff"
    with pytest.raises(TypeError) as info:
        NavCalc(60000, 200, 32, RaisesFrom(TypeError(text)))
    assert str(info.value) == f"argument 'draught': {lenient_text(text)}"


def test_overflow_error_passes_unchanged():
    huge = 10**400
    with pytest.raises(OverflowError) as info:
        NavCalc(huge, 1, 1, 1)
    assert type(info.value) is OverflowError
    assert info.value.args == float_error(huge).args
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "error",
    [ValueError("not a number"), TypeErrorSubclass("subclass"), ZeroDivisionError()],
    ids=["ValueError", "TypeError subclass", "ZeroDivisionError"],
)
def test_other_conversion_errors_are_the_very_object_raised(error):
    with pytest.raises(type(error)) as info:
        NavCalc(60000, 200, RaisesFrom(error), 12)
    assert info.value is error
    assert str(error) == str(info.value)  # no parameter name added
    # The traceback still leads into the conversion that raised it.
    frames = []
    tb = info.value.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert frames[-1] == "__float__"


def test_setup_passes_a_value_error_of_speed_through(ship):
    error = ValueError("no speed")
    with pytest.raises(ValueError) as info:
        ship.setup(RaisesFrom(error), True)
    assert info.value is error


class Spy:
    """Records when it is converted."""

    def __init__(self, log, name, value):
        self.log, self.name, self.value = log, name, value

    def __float__(self):
        self.log.append(self.name)
        return self.value


def test_conversion_runs_in_parameter_order_whatever_the_call_order():
    log = []
    spies = {
        name: Spy(log, name, value)
        for name, value in zip(PARTICULARS, (6e4, 200.0, 32.0, 12.0), strict=True)
    }
    NavCalc(**dict(reversed(list(spies.items()))))
    assert log == list(PARTICULARS)


def test_conversion_stops_at_the_first_failure():
    log = []
    with pytest.raises(TypeError, match="^argument 'length': "):
        NavCalc(
            Spy(log, "displacement", 1.0), "x", Spy(log, "breadth", 1.0), Spy(log, "draught", 1.0)
        )
    assert log == ["displacement"]


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda s: NavCalc(*s, extra=1), id="unexpected keyword"),
        pytest.param(lambda s: NavCalc(*s, 5), id="too many"),
        pytest.param(lambda s: NavCalc(*s, displacement=s[0]), id="multiple values"),
        pytest.param(lambda s: NavCalc(*s[:3]), id="missing"),
    ],
)
def test_nothing_is_converted_when_binding_fails(call):
    log = []
    spies = [Spy(log, name, 1.0) for name in PARTICULARS]
    with pytest.raises(TypeError, match=r"^NavCalc\.__new__\(\) "):
        call(spies)
    assert log == []


@pytest.mark.parametrize(
    ("particulars", "error", "text"),
    [
        pytest.param((-1, "x", 1, 1), TypeError, "argument 'length': ", id="negative then str"),
        pytest.param((0, 1, 1, None), TypeError, "argument 'draught': ", id="zero then None"),
        pytest.param((math.nan, 1, [], 1), TypeError, "argument 'breadth': ", id="NaN then list"),
        pytest.param((0, 10**400, 1, 1), OverflowError, "", id="zero then huge int"),
    ],
)
def test_conversion_comes_before_validation(particulars, error, text, capfd):
    with pytest.raises(error) as info:
        NavCalc(*particulars)
    assert type(info.value) is error
    assert str(info.value).startswith(text)
    assert capfd.readouterr().err == ""


# --- integer conversion (wind_scale) ----------------------------------------

OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    ("scale", "same_as"),
    [(True, 1), (False, 0), (HasIndex(5), 5), (12, 12)],
    ids=["True", "False", "__index__", "twelve"],
)
def test_wind_scale_converts_to_int(ship, scale, same_as):
    for beta in (0.0, 45.0, 90.0, 170.0):
        assert bits(ship.compute(beta, scale, 1.0, 0.0)) == bits(
            ship.compute(beta, same_as, 1.0, 0.0)
        )


@pytest.mark.parametrize(
    "scale",
    [2147483647, -2147483648, 13, -1, HasIndex(-1), 2**30 - 1, -(2**30 - 1), 2**30, -(2**30)],
    ids=["int32 max", "int32 min", "13", "-1", "__index__ -1", "largest one-digit int",
         "smallest one-digit int", "smallest two-digit int", "largest negative two-digit int"],
)
def test_wind_scale_within_int32_reaches_the_model(ship, scale, stop_type, capfd):
    with pytest.raises(stop_type) as info:
        ship.compute(0, scale, 1, 0)
    assert info.value.args == ("蒲福风级必须在 0~12",)
    capfd.readouterr()


@pytest.mark.parametrize("scale", [2147483648, -2147483649, 2**62, -(2**62)])
def test_wind_scale_beyond_int32_overflows(ship, scale):
    with pytest.raises(OverflowError) as info:
        ship.compute(0, scale, 1, 0)
    assert type(info.value) is OverflowError
    assert info.value.args == (OUT_OF_RANGE,)


@pytest.mark.parametrize("scale", [2**63, -(2**63) - 1, 10**30])
def test_wind_scale_beyond_c_long_is_the_interpreters_overflow(ship, scale):
    with pytest.raises(OverflowError) as info:
        ship.compute(0, scale, 1, 0)
    assert info.value.args == long_error(scale).args


@pytest.mark.parametrize(
    "scale", [3.0, "5", None, FloatSubclass(3.0)], ids=["float", "str", "None", "float subclass"]
)
def test_wind_scale_refuses_non_integers(ship, scale):
    with pytest.raises(TypeError) as info:
        ship.compute(0, scale, 1, 0)
    assert info.value.args == (f"argument 'wind_scale': {long_error(scale)}",)


def test_arguments_after_a_failing_one_are_not_converted(ship):
    log = []
    with pytest.raises(TypeError, match="^argument 'wind_scale': "):
        ship.compute(Spy(log, "wind_beta", 0.0), 1.5, "x", Spy(log, "wave_beta", 0.0))
    assert log == ["wind_beta"]


def test_all_conversions_come_before_the_beaufort_check(ship):
    with pytest.raises(TypeError, match="^argument 'wave_beta': "):
        ship.compute(0, 13, 1, "x")


# --- boolean conversion (laden) ---------------------------------------------


def _numpy_like(name="bool_", module="numpy", **namespace):
    return type(name, (), {"__module__": module, **namespace})


class _Module(str):
    pass


def _laden_state(laden):
    """The fingerprint of the cb 0.8 ship after setup(14, laden)."""
    vessel = vessel_with(60000, 200, 0.8)
    vessel.setup(14, laden)
    return fingerprint(vessel)


LADEN, BALLAST = _laden_state(True), _laden_state(False)


def test_laden_and_ballast_differ():
    # Guards the tests below: the fingerprint tells the two conditions apart.
    assert LADEN != BALLAST


TRUTHY = _numpy_like(__bool__=lambda self: True)
FALSY = _numpy_like("bool", __bool__=lambda self: False)


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param(True, LADEN, id="True"),
        pytest.param(False, BALLAST, id="False"),
        pytest.param(TRUTHY(), LADEN, id="numpy-like bool_ true"),
        pytest.param(FALSY(), BALLAST, id="numpy-like bool false"),
        pytest.param(
            _numpy_like(module=_Module("numpy"), __bool__=lambda self: False)(),
            BALLAST,
            id="module name is a str subclass",
        ),
    ],
)
def test_laden_accepts_bools_and_numpy_booleans(value, expected):
    vessel = vessel_with(60000, 200, 0.8)
    assert vessel.setup(14, value) is None
    assert fingerprint(vessel) == expected


def test_laden_accepts_real_numpy_booleans():
    numpy = pytest.importorskip("numpy")
    assert _laden_state(numpy.True_) == LADEN
    assert _laden_state(numpy.False_) == BALLAST


class Outer:
    class Inner:
        pass


@pytest.mark.parametrize(
    ("value", "qualname"),
    [
        pytest.param(1, "int", id="1"),
        pytest.param(0, "int", id="0"),
        pytest.param(None, "NoneType", id="None"),
        pytest.param(1.0, "float", id="float"),
        pytest.param("True", "str", id="str"),
        pytest.param(Outer.Inner(), "Outer.Inner", id="qualified name"),
        pytest.param(
            _numpy_like(module="numpy.core", __bool__=lambda s: True)(), "bool_", id="other module"
        ),
        pytest.param(
            _numpy_like(module="numpy\x00", __bool__=lambda s: True)(),
            "bool_",
            id="module with NUL",
        ),
        pytest.param(
            _numpy_like(module=5, __bool__=lambda s: True)(), "bool_", id="module not a string"
        ),
        pytest.param(_numpy_like("bool8", __bool__=lambda s: True)(), "bool8", id="other name"),
    ],
)
def test_laden_refuses_everything_else(ship, value, qualname):
    before = fingerprint(ship)
    with pytest.raises(TypeError) as info:
        ship.setup(14, value)
    assert info.value.args == (
        f"argument 'laden': '{qualname}' object cannot be converted to 'PyBool'",
    )
    assert info.value.__cause__ is None
    # The record is untouched and the object is usable.
    assert fingerprint(ship) == before


def test_numpy_boolean_without_truth_value(ship):
    kind = _numpy_like()
    with pytest.raises(TypeError) as info:
        ship.setup(14, kind())
    assert info.value.args == (
        f"argument 'laden': object of type '{kind}' does not define a '__bool__' conversion",
    )


def _raise(error):
    raise error


def test_numpy_boolean_truth_value_errors(ship):
    value_error = ValueError("ambiguous")
    with pytest.raises(ValueError) as info:
        ship.setup(14, _numpy_like(__bool__=lambda s: _raise(value_error))())
    assert info.value is value_error

    with pytest.raises(TypeError) as info:
        ship.setup(14, _numpy_like(__bool__=lambda s: _raise(TypeError("no truth")))())
    assert info.value.args == ("argument 'laden': no truth",)

    # The interpreter's own complaint about a non-bool result is wrapped too.
    returns_int = _numpy_like(__bool__=lambda s: 2)()
    with pytest.raises(TypeError) as info:
        ship.setup(14, returns_int)
    with pytest.raises(TypeError) as plain:
        bool(returns_int)
    assert info.value.args == (f"argument 'laden': {plain.value}",)


# --- failures release the object --------------------------------------------

# None stands for the stop exception type.
FAILED_CALLS = [
    pytest.param(lambda v: v.compute(0, 13, 1, 0), None, id="compute stopped"),
    pytest.param(lambda v: v.compute(0, 3.0, 1, 0), TypeError, id="compute conversion"),
    pytest.param(lambda v: v.compute(0, 2**31, 1, 0), OverflowError, id="compute overflow"),
    pytest.param(lambda v: v.compute(0), TypeError, id="compute binding"),
    pytest.param(lambda v: v.setup("x", True), TypeError, id="setup speed conversion"),
    pytest.param(lambda v: v.setup(10, 1), TypeError, id="setup laden conversion"),
    pytest.param(
        lambda v: v.setup(RaisesFrom(ValueError()), True), ValueError, id="setup ValueError"
    ),
]


@pytest.mark.parametrize(("fail", "error"), FAILED_CALLS)
def test_failed_call_leaves_object_usable_and_unchanged(ship, fail, error, stop_type, capfd):
    before = fingerprint(ship)
    with pytest.raises(error or stop_type):
        fail(ship)
    # setup needs the object free of any borrow, compute of an exclusive one.
    assert fingerprint(ship) == before
    assert ship.setup(10, True) is None
    assert fingerprint(ship) == before
    capfd.readouterr()


# --- the stop exception type ------------------------------------------------


def _stop_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


STOP_SOURCES = [
    pytest.param(lambda: NavCalc(0, 1, 1, 1), "参数必须大于0", id="参数必须大于0"),
    pytest.param(lambda: NavCalc(math.nan, 1, 1, 1), "无效的方形系数", id="无效的方形系数"),
    pytest.param(
        lambda: vessel_with(1000, 100, 0.6).compute(0, 13, 1, 0),
        "蒲福风级必须在 0~12",
        id="蒲福风级",
    ),
]


@pytest.mark.parametrize(("call", "message"), STOP_SOURCES)
def test_stop_carries_exactly_its_message(call, message, stop_type, capfd):
    stop = _stop_of(call)
    assert type(stop) is stop_type
    assert stop.args == (message,)
    assert str(stop) == message
    assert stop.__cause__ is None and stop.__context__ is None
    capfd.readouterr()


def test_stop_type_derives_directly_from_base_exception(stop_type):
    assert stop_type.__bases__ == (BaseException,)
    assert not issubclass(stop_type, Exception)
    assert stop_type.__module__ == "hullvex"
    assert stop_type.__name__ == "NativeStop"
    assert stop_type.__doc__


def test_except_exception_does_not_catch_a_stop(stop_type, capfd):
    caught_by = None
    try:
        try:
            NavCalc(0, 1, 1, 1)
        except Exception:
            caught_by = "Exception"
    except BaseException:
        caught_by = "BaseException"
    assert caught_by == "BaseException"
    capfd.readouterr()


def test_uncaught_stop_ends_the_program():
    script = (
        "import hullvex\n"
        "try:\n"
        "    hullvex.NavCalc(0, 1, 1, 1)\n"
        "except Exception:\n"
        "    pass\n"
        "print('survived')\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        env={**os.environ, "PYTHONUTF8": "1"},
        encoding="utf-8",
    )
    assert done.returncode == 1
    assert "survived" not in done.stdout
    assert done.stderr.rstrip().endswith("hullvex.NativeStop: 参数必须大于0")


def test_every_stop_is_of_one_type(capfd):
    first, second = vessel_with(1000, 100, 0.6), vessel_with(2000, 50, 0.8)
    types = {
        type(_stop_of(lambda: NavCalc(0, 1, 1, 1))),
        type(_stop_of(lambda: NavCalc(1, 1, math.inf, math.nan))),
        type(_stop_of(lambda: first.compute(0, -1, 1, 0))),
        type(_stop_of(lambda: second.compute(0, 99, 1, 0))),
        type(_stop_of(lambda: NavCalc(1, 2, 3, -4))),
    }
    assert len(types) == 1
    capfd.readouterr()


REPORT = re.compile(r"hullvex: thread \S+ stopped at \S+:\d+ in .+: (?P<message>.+)\n")


@pytest.mark.parametrize(("call", "message"), STOP_SOURCES)
def test_stop_writes_one_report_line(call, message, capfd):
    capfd.readouterr()
    _stop_of(call)
    err = capfd.readouterr().err
    report = REPORT.fullmatch(err)
    assert report is not None, err
    assert report["message"] == message


def test_uncaught_stop_reports_before_the_traceback():
    done = subprocess.run(
        [sys.executable, "-c", "import hullvex; hullvex.NavCalc(1, 1, 1, 0)"],
        capture_output=True,
        env={**os.environ, "PYTHONUTF8": "1"},
        encoding="utf-8",
    )
    lines = done.stderr.splitlines()
    assert REPORT.fullmatch(lines[0] + "\n")
    assert lines[1] == "Traceback (most recent call last):"
