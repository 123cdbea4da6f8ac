"""Importing hullvex: the module, the NavCalc type, its objects' life, the
home-interpreter rule and the exported symbols."""

import gc
import importlib
import inspect
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import types
import weakref

import pytest

import hullvex
from _programs import program_environment

NavCalc = hullvex.NavCalc

Py_TPFLAGS_HEAPTYPE = 1 << 9
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


# --- the module ------------------------------------------------------------


def test_module_contents():
    assert hullvex.__name__ == "hullvex"
    assert type(hullvex.__doc__) is str and hullvex.__doc__ == ""
    assert type(hullvex.__all__) is list and hullvex.__all__ == ["NavCalc"]
    own = [name for name in vars(hullvex) if not (name.startswith("__") and name.endswith("__"))]
    assert own == ["NavCalc"]
    # No module-level functions: the class is the one callable.
    assert [name for name, value in vars(hullvex).items() if callable(value)] == ["NavCalc"]


def test_stop_type_is_not_in_the_namespace(stop_type):
    assert all(value is not stop_type for value in vars(hullvex).values())
    assert not hasattr(hullvex, stop_type.__name__)


@pytest.fixture
def restore_module():
    """Puts the imported module back, whatever a re-import left behind."""
    original = sys.modules["hullvex"]
    yield original
    sys.modules["hullvex"] = original


def test_import_after_removal_returns_the_same_module(restore_module):
    for _ in range(3):
        del sys.modules["hullvex"]
        again = importlib.import_module("hullvex")
        assert again is restore_module
        assert sys.modules["hullvex"] is restore_module
        # The module body did not run again.
        assert again.__all__ == ["NavCalc"]
        assert again.NavCalc is NavCalc
    NavCalc(60000, 200, 32, 12).compute(45, 5, 2.5, 45)


# --- the type -------------------------------------------------------------


def test_type_names_and_base():
    assert NavCalc.__name__ == "NavCalc"
    assert NavCalc.__qualname__ == "NavCalc"
    assert NavCalc.__module__ == "builtins"
    assert repr(NavCalc) == "<class 'builtins.NavCalc'>"
    assert type(NavCalc) is type
    assert NavCalc.__base__ is object
    assert NavCalc.__bases__ == (object,)
    assert NavCalc.__mro__ == (NavCalc, object)


def test_type_flags():
    flags = NavCalc.__flags__
    assert flags & Py_TPFLAGS_HEAPTYPE
    assert not flags & Py_TPFLAGS_BASETYPE
    assert not flags & Py_TPFLAGS_HAVE_GC


def test_type_defines_only_constructor_and_two_methods():
    # Everything else (init, repr, hash, comparisons, ...) is object's.
    assert set(vars(NavCalc)) == {"__new__", "setup", "compute", "__doc__", "__module__"}
    assert type(vars(NavCalc)["setup"]) is types.MethodDescriptorType
    assert type(vars(NavCalc)["compute"]) is types.MethodDescriptorType
    for name in ("__init__", "__repr__", "__hash__", "__eq__", "__lt__", "__getattribute__"):
        assert getattr(NavCalc, name) is getattr(object, name), name


def test_object_layout():
    # Header, ten record fields (nine doubles and one byte, padded), then the
    # borrow flag; no instance dict, no weak-reference list, no items.
    record = struct.calcsize("9d?0n")
    assert NavCalc.__basicsize__ == object.__basicsize__ + record + struct.calcsize("n")
    assert NavCalc.__itemsize__ == 0
    assert NavCalc.__dictoffset__ == 0
    assert NavCalc.__weakrefoffset__ == 0


def test_text_signatures_and_docs():
    assert NavCalc.__text_signature__ == "(displacement, length, breadth, draught)"
    assert not NavCalc.__doc__
    assert NavCalc.setup.__text_signature__ == "($self, speed_kts, laden)"
    assert NavCalc.setup.__doc__ == "动态设置：航速 + 装载状态\n会自动重新计算 fr / af 等依赖项"
    assert NavCalc.compute.__text_signature__ == (
        "($self, wind_beta, wind_scale, wave_height, wave_beta)"
    )
    assert not NavCalc.compute.__doc__


@pytest.mark.parametrize(
    ("callable_", "names"),
    [
        (NavCalc, ["displacement", "length", "breadth", "draught"]),
        (NavCalc.setup, ["self", "speed_kts", "laden"]),
        (NavCalc.compute, ["self", "wind_beta", "wind_scale", "wave_height", "wave_beta"]),
        (
            NavCalc(60000, 200, 32, 12).compute,
            ["wind_beta", "wind_scale", "wave_height", "wave_beta"],
        ),
    ],
    ids=["NavCalc", "setup", "compute", "bound compute"],
)
def test_inspect_signature(callable_, names):
    parameters = list(inspect.signature(callable_).parameters.values())
    assert [p.name for p in parameters] == names
    # "$self" makes the receiver positional-only; every named parameter can
    # be given either way and has no default.
    named = [p for p in parameters if p.name != "self"]
    assert {p.kind for p in named} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert all(p.default is inspect.Parameter.empty for p in named)


def test_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class Sub(NavCalc):
            pass

    with pytest.raises(TypeError):
        type("Sub", (NavCalc,), {})


# --- objects ---------------------------------------------------------------

RECORD_FIELDS = [
    "displacement",
    "length",
    "breadth",
    "draught",
    "cb",
    "speed_kts",
    "speed_ms",
    "fr",
    "af",
    "laden",
    "borrow_flag",
]


@pytest.mark.parametrize("name", RECORD_FIELDS + ["__dict__", "__weakref__"])
def test_record_is_not_readable(vessel, name):
    with pytest.raises(AttributeError):
        getattr(vessel, name)


@pytest.mark.parametrize("name", ["x", "fr", "cb", "setup", "__dict__"])
def test_objects_take_no_new_attributes(vessel, name):
    with pytest.raises(AttributeError):
        setattr(vessel, name, 1)


def test_objects_have_only_the_two_methods(vessel):
    assert [name for name in dir(vessel) if not name.startswith("_")] == ["compute", "setup"]


def test_objects_cannot_be_weakly_referenced(vessel):
    with pytest.raises(TypeError):
        weakref.ref(vessel)


def test_objects_are_not_tracked_by_the_collector(vessel):
    assert not gc.is_tracked(vessel)


def test_default_repr_names_the_full_type(vessel):
    assert re.fullmatch(r"<builtins\.NavCalc object at 0x[0-9a-f]+>", repr(vessel))


def test_object_dying_during_exception_unwinding():
    # The vessel on the evaluation stack dies while ZeroDivisionError is in
    # flight; that exception reaches the caller untouched.
    refs = sys.getrefcount(NavCalc)
    with pytest.raises(ZeroDivisionError) as info:
        (NavCalc(60000, 200, 32, 12), 1 / 0)
    assert info.value.args == ("division by zero",)
    assert info.value.__context__ is None
    del info
    assert sys.getrefcount(NavCalc) == refs


def test_dropping_objects_releases_the_type():
    refs = sys.getrefcount(NavCalc)
    vessel = NavCalc(60000, 200, 32, 12)
    assert sys.getrefcount(NavCalc) == refs + 1
    del vessel
    assert sys.getrefcount(NavCalc) == refs


# --- the home interpreter --------------------------------------------------

_SUBINTERPRETER_IMPORT = """
import sys
sys.path.insert(0, {directory!r})
try:
    import hullvex
    hullvex.NavCalc(60000, 200, 32, 12).compute(45, 5, 2.5, 45)
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
else:
    outcome = ["imported", ""]
outcome.append("hullvex" in sys.modules)
with open({report!r}, "w", encoding="utf-8") as report:
    report.write(repr(outcome))
"""

# Runs in a fresh process so that a crash, or a module left behind in the
# wrong interpreter, cannot touch this one.  The script prints one JSON line.
_DRIVER = """
import ast, json, sys
import _testcapi

directory, report = sys.argv[1], sys.argv[2]
sys.path.insert(0, directory)
code = {code!r}.format(directory=directory, report=report)

def in_subinterpreter():
    status = _testcapi.run_in_subinterp(code)
    with open(report, encoding="utf-8") as f:
        return [status] + ast.literal_eval(f.read())

def in_main():
    try:
        import hullvex
    except BaseException as error:
        return [type(error).__name__, str(error), "hullvex" in sys.modules]
    first = hullvex.NavCalc(60000, 200, 32, 12).compute(45, 5, 2.5, 45)
    del sys.modules["hullvex"]
    import hullvex as again
    return ["imported", repr(first), again is hullvex]

steps = {{"main": in_main, "sub": in_subinterpreter}}
print(json.dumps([[name, steps[name]()] for name in sys.argv[3:]]))
"""


def _run_interpreters(tmp_path, *order):
    pytest.importorskip("_testcapi")
    directory = os.path.dirname(os.path.abspath(hullvex.__file__))
    script = _DRIVER.format(code=_SUBINTERPRETER_IMPORT)
    done = subprocess.run(
        [sys.executable, "-c", script, directory, str(tmp_path / "report"), *order],
        capture_output=True,
        encoding="utf-8",
        env={**os.environ, "PYTHONUTF8": "1"},
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def _refused(outcome):
    return outcome[0] == "ImportError" and "does not support sub-interpreters" in outcome[1]


def test_second_interpreter_is_refused_after_the_main_one(tmp_path):
    steps = _run_interpreters(tmp_path, "main", "sub", "sub", "main")
    (_, main_first), (_, sub1), (_, sub2), (_, main_again) = steps
    assert main_first[0] == "imported" and main_first[2] is True
    for status, *outcome in (sub1, sub2):
        assert status == 0
        assert _refused(outcome), outcome
        assert outcome[2] is False  # no entry left in the refused interpreter
    # The main interpreter's module still works and is the same object.
    assert main_again == main_first


@pytest.mark.skipif(
    sys.version_info >= (3, 13),
    reason="from 3.13 the interpreter runs a single-phase initialisation in the "
    "main interpreter first, so a sub-interpreter can never be the first",
)
def test_main_interpreter_is_refused_after_a_subinterpreter(tmp_path):
    # The first interpreter to initialise the module is its home for the life
    # of the process, even after that interpreter has gone; the module it
    # cached must not be handed to anyone else.
    steps = _run_interpreters(tmp_path, "sub", "main", "main", "sub")
    (_, sub), (_, main1), (_, main2), (_, sub_again) = steps
    assert sub == [0, "imported", "", True]
    for outcome in (main1, main2):
        assert _refused(outcome), outcome
        assert outcome[2] is False
    # A new sub-interpreter is another interpreter again.
    assert sub_again[0] == 0 and _refused(sub_again[1:])


@pytest.mark.skipif(
    sys.version_info < (3, 13),
    reason="before 3.13 a sub-interpreter runs the initialisation itself",
)
def test_subinterpreter_import_first_makes_main_the_home(tmp_path):
    # Here the interpreter initialises the module in the main interpreter on
    # the sub-interpreter's behalf; that makes the main interpreter the home,
    # and the sub-interpreter's own initialisation is refused.
    steps = _run_interpreters(tmp_path, "sub", "main", "main")
    (_, sub), (_, main1), (_, main2) = steps
    assert sub[0] == 0 and _refused(sub[1:]) and sub[3] is False
    assert main1[0] == "imported" and main1 == main2


# --- the shared library ----------------------------------------------------


def test_only_the_init_function_is_exported():
    path = hullvex.__file__
    assert path.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    nm = shutil.which("nm")
    if nm is None:
        pytest.fail("nm (binutils) is needed to read the dynamic symbol table")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True,
        env=program_environment()).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_hullvex"]
