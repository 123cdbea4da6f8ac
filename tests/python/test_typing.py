"""The installed type stub agrees with the module, and the examples type-check."""

import ast
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import typing
from pathlib import Path

import pytest

import hullvex
from _programs import program_environment

EXAMPLES = sorted((Path(__file__).resolve().parents[2] / "examples").glob("*.py"))

# mypy's cache, shared by this file's runs of the same kind: numpy's, xarray's
# and Dask's stubs are read once, not in every test. A checked file always
# comes from a new directory, so mypy checks it afresh.
MYPY_CACHES: dict[str, Path] = {}


@pytest.fixture(scope="module", autouse=True)
def _mypy_caches(tmp_path_factory):
    for kind in ("site", "stub-only"):
        MYPY_CACHES[kind] = tmp_path_factory.mktemp(f"mypy-cache-{kind}")
    yield
    MYPY_CACHES.clear()


def installed_stubs() -> list[Path]:
    """The stub beside the extension and its copy in the stub-only package."""
    site = Path(hullvex.__file__).parent
    return [site / "hullvex.pyi", site / "hullvex-stubs" / "__init__.pyi"]


def run_mypy(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True)


class TestInstalledStub:
    def test_both_copies_are_installed_and_identical(self):
        beside, package = installed_stubs()
        assert beside.is_file(), "no stub beside the extension"
        assert package.is_file(), "no stub-only package for mypy"
        assert beside.read_bytes() == package.read_bytes()

    def test_every_name_is_documented_for_editors(self):
        # stubtest compares signatures, not docstrings. The stub's own
        # docstrings are what an editor shows on hover, with units; the
        # module keeps its own (checked in test_module).
        tree = ast.parse(installed_stubs()[0].read_text(encoding="utf-8"))
        (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "NavCalc"]
        methods = {n.name: n for n in cls.body if isinstance(n, ast.FunctionDef)}
        assert set(methods) == {"__new__", "setup", "compute"}
        units = {"__new__": ("m³", "metres"), "setup": ("knots",), "compute": ("knots", "degrees", "Beaufort", "metres")}
        assert ast.get_docstring(cls)
        for name, node in methods.items():
            doc = ast.get_docstring(node) or ""
            assert all(unit in doc for unit in units[name]), (name, doc)
            for parameter in node.args.args[1:]:
                assert parameter.arg in doc, (name, parameter.arg)

    def test_stubtest_agrees_with_the_module(self, tmp_path):
        # Run away from the checkout so that only the installed stub is seen.
        result = run_mypy("mypy.stubtest", "hullvex", cwd=tmp_path)
        assert result.returncode == 0, result.stdout + result.stderr


class TestGridStub:
    """hullvex_grid's stub: speed_change is a numpy ufunc."""

    def test_installed_beside_the_module_and_as_a_stub_package(self):
        grid = pytest.importorskip("hullvex_grid", reason="the grid module needs numpy")
        site = Path(grid.__file__).parent
        beside, package = site / "hullvex_grid.pyi", site / "hullvex_grid-stubs" / "__init__.pyi"
        assert beside.is_file() and package.is_file()
        assert beside.read_bytes() == package.read_bytes()

    def test_stubtest_agrees_with_the_module(self, tmp_path):
        pytest.importorskip("hullvex_grid", reason="the grid module needs numpy")
        result = run_mypy("mypy.stubtest", "hullvex_grid", cwd=tmp_path)
        assert result.returncode == 0, result.stdout + result.stderr

    def test_speed_change_is_a_ufunc_to_mypy(self, tmp_path):
        pytest.importorskip("hullvex_grid", reason="the grid module needs numpy")
        path = tmp_path / "use.py"
        path.write_text("import numpy as np\nimport hullvex_grid\n"
                        "u: np.ufunc = hullvex_grid.speed_change\n"
                        "reveal_type(hullvex_grid.speed_change.nin)\n"
                        "reveal_type(hullvex_grid.__version__)\n"
                        "hullvex_grid.compute  # E\n")
        result = run_mypy("mypy", "--strict", "--cache-dir", str(MYPY_CACHES["site"]), str(path),
                          cwd=tmp_path)
        notes = [line for line in result.stdout.splitlines() if "Revealed type" in line]
        assert len(notes) == 2 and notes[0].endswith('"Literal[10]"'), result.stdout
        assert notes[1].endswith(('"str"', '"builtins.str"')), result.stdout
        errors = [line for line in result.stdout.splitlines() if ": error:" in line]
        assert len(errors) == 1 and "use.py:6:" in errors[0], result.stdout

    def test_needs_numpy_alone(self):
        # A class imported from xarray or Dask would be Any wherever that
        # package is missing (the grid extra installs numpy only), and Any
        # would let a str or a Decimal through.
        grid = pytest.importorskip("hullvex_grid", reason="the grid module needs numpy")
        tree = ast.parse((Path(grid.__file__).parent / "hullvex_grid.pyi").read_text(encoding="utf-8"))
        imported = {alias.name.split(".")[0] for node in ast.walk(tree) if isinstance(node, ast.Import)
                    for alias in node.names}
        imported |= {node.module.split(".")[0] for node in ast.walk(tree)
                     if isinstance(node, ast.ImportFrom) and node.module}
        assert imported - set(sys.stdlib_module_names) == {"numpy"}

    @pytest.mark.parametrize("checker", ["mypy", "pyright"])
    def test_checks_clean_on_its_own(self, checker, tmp_path):
        # The stub's own suppressions (it subclasses numpy's final ufunc, as
        # numpy's stubs do, and its scalar overload overlaps the array one)
        # are each needed and hide nothing else.
        grid = pytest.importorskip("hullvex_grid", reason="the grid module needs numpy")
        pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")
        if checker == "pyright" and not basedpyright().is_file():
            pytest.skip("basedpyright is not installed (it comes with the test extra)")
        path = tmp_path / "hullvex_grid_stub.pyi"
        shutil.copy(Path(grid.__file__).parent / "hullvex_grid.pyi", path)
        command, env = CHECKERS[checker](tmp_path, path, True)
        result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, env=env)
        assert result.returncode == 0, result.stdout + result.stderr


class TestMypy:
    def test_examples_pass_strict(self, tmp_path):
        pytest.importorskip("matplotlib", reason="the polar diagram example imports matplotlib")
        assert EXAMPLES
        result = run_mypy("mypy", "--strict", "--cache-dir", str(MYPY_CACHES["site"]),
                          *map(str, EXAMPLES), cwd=tmp_path)
        assert result.returncode == 0, result.stdout + result.stderr

    def test_misuse_is_reported(self, tmp_path):
        # What the stub must rule out: each marked line is one expected error.
        source = textwrap.dedent("""\
            import hullvex

            v = hullvex.NavCalc(50000, 200, 32, 12)
            a: float = v.compute(45, 5, 2.5, 45)
            b: str = v.compute(45, 5, 2.5, 45)  # E
            v.compute(45, 5.0, 2.5, 45)  # E
            v.setup(12, 1)  # E
            c: int = v.setup(12, True)  # E
            v.setup(speed_kts=12, loaded=True)  # E
            hullvex.NavCalc(1, 2, 3)  # E
            v.fr  # E
            class Sub(hullvex.NavCalc): ...  # E
            hullvex.NativeStop  # E
            reveal_type(v.compute(0, 6, 2, 0))
            reveal_type(hullvex.NavCalc(50000, 200, 32, 12))
        """)
        path = tmp_path / "misuse.py"
        path.write_text(source)
        result = run_mypy("mypy", "--strict", "--cache-dir", str(MYPY_CACHES["site"]), str(path), cwd=tmp_path)
        errors = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
        expected = {n for n, line in enumerate(source.splitlines(), 1) if line.endswith("# E")}
        assert errors == expected, result.stdout
        notes = [line for line in result.stdout.splitlines() if "Revealed type" in line]
        assert len(notes) == 2, result.stdout
        # Older mypy versions spell the float type "builtins.float".
        assert notes[0].endswith(('"float"', '"builtins.float"')), notes[0]
        assert notes[1].endswith('"hullvex.NavCalc"'), notes[1]


# One call per line after a common prelude: what the module accepts at run
# time the stub must accept, and what it refuses with TypeError the stub must
# reject. Each line is checked three ways: run, by mypy --strict and by
# pyright. The lines without numpy are checked again by mypy with no numpy
# to be found, since the stub must not need it.
PRELUDE = """\
from decimal import Decimal
from fractions import Fraction
import numpy as np
import hullvex
v = hullvex.NavCalc(50000, 200, 32, 12)
"""
CALLS = [
    # (accepted, call)
    (True, "v.compute(45.0, 5, 2.5, 45.0)"),
    (True, "v.compute(45, True, 0, 180)"),
    (True, "v.compute(45.0, np.int64(5), np.float32(2.5), 45.0)"),
    (True, "v.compute(np.float64(45), np.int8(5), np.int32(2), np.float16(45))"),
    (True, "v.compute(wave_beta=np.uint16(10), wave_height=Decimal('1.5'), wind_scale=np.int64(3), wind_beta=Fraction(1, 2))"),
    (True, "hullvex.NavCalc(Decimal('50000.5'), Fraction(401, 2), 32, 12.0).compute(0, 0, 0, 0)"),
    (True, "v.setup(14.0, True)"),
    (True, "v.setup(speed_kts=np.float64(14), laden=np.True_)"),
    (True, "v.setup(np.int64(14), np.bool_(False))"),
    (True, "v.setup(14, (np.arange(3) > 1)[0])"),
    (True, "v.setup(14, bool(np.int64(1)))"),
    (True, "hullvex.NavCalc(np.float64(50000), np.int32(200), Fraction(32), Decimal(12))"),
    (False, "v.compute('45', 5, 2.5, 45)"),
    (False, "v.compute(45, 5.0, 2.5, 45)"),
    (False, "v.compute(45, np.float64(5), 2.5, 45)"),
    (False, "v.compute(45, '5', 2.5, 45)"),
    (False, "v.compute(45, 5, None, 45)"),
    (False, "v.setup(12, 1)"),
    (False, "v.setup(12, np.int64(1))"),
    (False, "v.setup(12, np.float64(1))"),
    (False, "v.setup(12, np.array(True))"),
    (False, "v.setup(12, None)"),
    (False, "v.setup('12', True)"),
    (False, "v.setup(12j, True)"),
    (False, "hullvex.NavCalc(b'1', 2, 3, 4)"),
]


def snippet(calls: list[tuple[bool, str]], prelude: str = PRELUDE) -> tuple[str, set[int]]:
    """The source with one call per line, and the lines that must be errors."""
    first = prelude.count("\n") + 1
    source = prelude + "".join(call + "\n" for _, call in calls)
    return source, {first + i for i, (accepted, _) in enumerate(calls) if not accepted}


def error_lines(output: str, path: Path) -> set[int]:
    """Line numbers of the errors in a checker's output (mypy's and pyright's forms)."""
    lines = set()
    for line in output.splitlines():
        found = re.match(rf"^\s*(?:.*/)?{re.escape(path.name)}:(\d+):(?:\d+:?)?\s*-?\s*error", line)
        if found:
            lines.add(int(found.group(1)))
    return lines


def numpy_free(calls: list[tuple[bool, str]]) -> tuple[str, list[tuple[bool, str]]]:
    prelude = "".join(line + "\n" for line in PRELUDE.splitlines() if "numpy" not in line)
    return prelude, [(accepted, call) for accepted, call in calls if "np." not in call]


def basedpyright() -> Path:
    """pyright as the package index ships it with its own Node.js runtime."""
    return Path(sys.executable).parent / "basedpyright"


def stub_only(directory: Path) -> Path:
    """A folder holding only the installed stub, for a checker that must not see site-packages."""
    stubs = directory / "stubs"
    stubs.mkdir()
    shutil.copy(installed_stubs()[0], stubs / "hullvex.pyi")
    return stubs


def mypy_command(directory: Path, path: Path, numpy: bool) -> tuple[list[str], dict[str, str]]:
    command = [sys.executable, "-m", "mypy", "--strict", "--cache-dir"]
    if numpy:
        return [*command, str(MYPY_CACHES["site"]), str(path)], dict(os.environ)
    # The standard library and the stub alone.
    return ([*command, str(MYPY_CACHES["stub-only"]), "--no-site-packages", str(path)],
            {**os.environ, "MYPYPATH": str(stub_only(directory))})


def pyright_command(directory: Path, path: Path, numpy: bool) -> tuple[list[str], dict[str, str]]:
    config: dict[str, object] = {"typeCheckingMode": "strict"}
    python = sys.executable
    if not numpy:
        # An empty environment of this Python, so site-packages holds nothing.
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(directory / "bare")], check=True)
        python = str(directory / "bare" / "bin" / "python")
        config["extraPaths"] = [str(stub_only(directory))]
    (directory / "pyrightconfig.json").write_text(json.dumps(config))
    return [str(basedpyright()), "--pythonpath", python, str(path)], program_environment()


CHECKERS = {"mypy": mypy_command, "pyright": pyright_command}


class TestNumbersTheModuleAccepts:
    def test_the_module_itself(self, tmp_path):
        pytest.importorskip("numpy")
        namespace: dict[str, object] = {}
        exec(PRELUDE, namespace)
        for accepted, call in CALLS:
            if accepted:
                exec(call, namespace)
            else:
                with pytest.raises(TypeError):
                    exec(call, namespace)

    @pytest.mark.parametrize("numpy", [True, False], ids=["with numpy", "without numpy"])
    @pytest.mark.parametrize("checker", sorted(CHECKERS))
    def test_the_stub_agrees(self, checker, numpy, tmp_path):
        pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")
        if checker == "pyright" and not basedpyright().is_file():
            pytest.skip("basedpyright is not installed (it comes with the test extra)")
        if numpy:
            pytest.importorskip("numpy")
            source, expected = snippet(CALLS)
        else:
            prelude, calls = numpy_free(CALLS)
            source, expected = snippet(calls, prelude)
        path = tmp_path / "calls.py"
        path.write_text(source)
        command, env = CHECKERS[checker](tmp_path, path, numpy)
        result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, env=env)
        found = error_lines(result.stdout, path)
        numbered = dict(enumerate(source.splitlines(), 1))
        wrong = {numbered[n]: ("accepted" if n in expected else "rejected") for n in found ^ expected}
        assert not wrong, result.stdout
        assert result.returncode == (1 if expected else 0), result.stdout + result.stderr


# The same three ways for hullvex_grid.speed_change, with numpy (and xarray
# and Dask) installed. An accepted call gives its result's type: the class
# of what it returns at run time, and what both checkers reveal (the class,
# and for numpy a float64 or float32 dtype). A rejected one raises TypeError
# at run time and is an error to both checkers.
GRID_PRELUDE = """\
from decimal import Decimal
from fractions import Fraction
import numpy as np
import xarray as xr
from dask.array import Array
from hullvex_grid import beaufort_number, relative_direction, speed_change, wind_from_direction, wind_speed
ship = (50000.0, 200.0, 32.0, 12.0, 10.0, True)
betas = np.array([45.0, 170.0])
# Not betas * 1000: newer numpy types arithmetic on arrays as Any, and this
# line is about a fleet beside labelled weather, not about numpy's operators.
displacements = np.array([45000.0, 170000.0])
scales = np.arange(2) + 5
out = np.empty(2)
out32 = np.empty(2, dtype=np.float32)
field = xr.DataArray(betas, dims="point")
forecast = xr.Dataset({"wind_beta": field})
lazy: Array = field.chunk(1).data  # pyright: ignore[reportUnknownMemberType]
"""
GRID_CALLS = [
    # (result type, or None for a TypeError; call)
    ("float64", "speed_change(50000.0, 200.0, 32.0, 12.0, 10.0, True, 45.0, 5, 2.5, 45.0)"),
    ("float64", "speed_change(50000, 200, np.float32(32), np.int64(12), np.float16(10), np.True_, np.float64(45), np.int8(5), 2, np.uint16(45))"),
    ("float64", "speed_change(*ship, 45.0, True, 2.5, 45.0)"),
    ("float64", "speed_change(*ship, 45.0, np.uint64(5), 2.5, 45.0)"),
    ("float64", "speed_change(*ship, 45.0, 5, 2.5, 45.0, signature='ddddd?dldd->d', casting='no')"),
    ("ndarray float64", "speed_change(*ship, betas, scales, 2.5, betas)"),
    ("ndarray float64", "speed_change(*ship, [45.0, 170.0], [[5], [6]], (2.5, 3.0), 45)"),
    ("ndarray float64", "speed_change(50000.0, 200.0, 32.0, 12.0, 10.0, np.array([True, False]), 45.0, 5, 2.5, 45.0)"),
    ("ndarray float64", "speed_change(scales + 50000, out32, 32.0, 12.0, 10.0, [True, False], betas, 5, 2.5, 45.0)"),
    ("ndarray float64", "speed_change(*ship, betas, 5, 2.5, 45.0, out=out)"),
    ("ndarray float64", "speed_change(*ship, betas, 5, 2.5, 45.0, out)"),
    ("ndarray float64", "speed_change(*ship, 45.0, 5, 2.5, 45.0, out=...)"),
    ("ndarray float64", "speed_change(*ship, betas, 5, 2.5, 45.0, out=(out,), where=betas > 90.0)"),
    ("ndarray float64", "speed_change(*ship, betas, 5, 2.5, 45.0, dtype=np.float64, casting='same_kind', order='C', subok=False)"),
    ("ndarray float32", "speed_change(*ship, betas, 5, 2.5, 45.0, out=out32)"),
    ("Array", "speed_change(*ship, lazy, 5, 2.5, 45.0)"),
    ("Array", "speed_change(*ship, lazy, [5, 6], betas, lazy, dtype='f8')"),
    ("DataArray", "speed_change(*ship, field, 5, 2.5, 45.0)"),
    ("DataArray", "speed_change(displacements, 200.0, 32.0, 12.0, 10.0, True, field, scales, 2.5, field, dtype=float)"),
    ("DataArray", "speed_change(*ship, lazy, 5, field, 45.0)"),
    ("Dataset", "speed_change(*ship, forecast, 5, 2.5, 45.0)"),
    (None, "speed_change(*ship, 45.0, 5, 2.5)"),
    (None, "speed_change(*ship, 45.0, 5, 2.5, wave_beta=45.0)"),
    (None, "speed_change(displacement=50000.0, length=200.0, breadth=32.0, draught=12.0, speed_kts=10.0, laden=True, wind_beta=45.0, wind_scale=5, wave_height=2.5, wave_beta=45.0)"),
    (None, "speed_change(*ship, '45', 5, 2.5, 45.0)"),
    (None, "speed_change(*ship, Decimal('45'), 5, 2.5, 45.0)"),
    (None, "speed_change(*ship, Fraction(45), 5, 2.5, 45.0)"),
    (None, "speed_change(*ship, None, 5, 2.5, 45.0)"),
    (None, "speed_change(*ship, 45.0, 5, 2.5, 45j)"),
    (None, "speed_change(np.longdouble(50000), 200.0, 32.0, 12.0, 10.0, True, 45.0, 5, 2.5, 45.0)"),
    (None, "speed_change(50000.0, 200.0, 32.0, 12.0, 10.0, 1, 45.0, 5, 2.5, 45.0)"),
    (None, "speed_change(50000.0, 200.0, 32.0, 12.0, 10.0, np.int64(1), 45.0, 5, 2.5, 45.0)"),
    (None, "speed_change(50000.0, 200.0, 32.0, 12.0, 10.0, scales, 45.0, 5, 2.5, 45.0)"),
    (None, "speed_change(*ship, 45.0, 5.0, 2.5, 45.0)"),
    (None, "speed_change(*ship, 45.0, np.float64(5), 2.5, 45.0)"),
    (None, "speed_change(*ship, betas, out, 2.5, 45.0)"),
    (None, "speed_change(*ship, betas, 5, 2.5, 45.0, out=scales)"),
    (None, "speed_change(*ship, lazy, 5, 2.5, 45.0, casting='same_kind')"),
    (None, "speed_change(*ship, field, [5, 6], 2.5, 45.0)"),
    # The conversions: float inputs as above; the Beaufort number is int8.
    ("int8", "beaufort_number(5.0)"),
    ("int8", "beaufort_number(np.float32(5))"),
    ("int8", "beaufort_number(7)"),
    ("ndarray int8", "beaufort_number(betas)"),
    ("ndarray int8", "beaufort_number([3.0, 40.0], dtype=np.int8, casting='same_kind')"),
    ("ndarray int8", "beaufort_number(5.0, out=...)"),
    ("ndarray float64", "beaufort_number(betas, out=out)"),
    ("ndarray int16", "beaufort_number(betas, out=np.empty(2, dtype=np.int16))"),
    ("Array", "beaufort_number(lazy)"),
    ("DataArray", "beaufort_number(field)"),
    ("Dataset", "beaufort_number(forecast)"),
    ("float64", "relative_direction(90.0, np.float32(270))"),
    ("float64", "wind_speed(3, np.int16(4))"),
    ("ndarray float64", "relative_direction(betas, 45)"),
    ("ndarray float64", "wind_from_direction([1.0, -2.0], (3.0, 4.0))"),
    ("ndarray float64", "relative_direction.outer(betas, [0.0, 90.0])"),
    ("ndarray float32", "wind_speed(betas, betas, out=out32)"),
    ("Array", "wind_speed(lazy, 2.0)"),
    ("Array", "wind_speed(betas, lazy, dtype=np.float64)"),
    ("DataArray", "wind_from_direction(field, field)"),
    ("DataArray", "relative_direction(0.0, field)"),
    ("DataArray", "wind_speed(lazy, field)"),
    (None, "beaufort_number(5.0, 6.0)"),
    (None, "beaufort_number('5')"),
    (None, "beaufort_number(Decimal('5'))"),
    (None, "beaufort_number(5j)"),
    (None, "beaufort_number(betas, dtype=np.float64)"),
    (None, "beaufort_number(betas, out=np.empty(2, dtype=np.uint8))"),
    (None, "relative_direction(45.0)"),
    (None, "relative_direction(45.0, '90')"),
    (None, "relative_direction(x1=45.0, x2=90.0)"),
    (None, "wind_speed(betas, np.longdouble(1))"),
    (None, "wind_speed(lazy, 2.0, casting='same_kind')"),
    (None, "wind_from_direction(field, [1.0, 2.0])"),
]


def revealed_types(output: str, path: Path) -> dict[int, str]:
    """The type each checker reveals, by line, in one spelling: without module paths (mypy's
    numpy.float64 is pyright's float64) and with numpy's sized names (mypy's floating[_32Bit],
    signedinteger[_8Bit])."""
    revealed = {}
    for line in output.splitlines():
        found = re.match(rf"^\s*(?:.*/)?{re.escape(path.name)}:(\d+):(?:\d+)?.*(?:Revealed type is|Type of .* is) \"(.*)\"$",
                         line)
        if found:
            plain = re.sub(r"\b(?:\w+\.)+(\w+)", r"\1", found.group(2))
            plain = re.sub(r"signedinteger\[_(\d+)Bit\]", r"int\1", plain)
            revealed[int(found.group(1))] = re.sub(r"floating\[_(\d+)Bit\]", r"float\1", plain)
    return revealed


def grid_snippet() -> tuple[str, dict[int, str | None]]:
    """The table as source, accepted calls inside reveal_type, and what each line must give."""
    first = GRID_PRELUDE.count("\n") + 1
    source = GRID_PRELUDE + "".join((f"reveal_type({call})" if result else call) + "\n" for result, call in GRID_CALLS)
    return source, {first + i: result for i, (result, _) in enumerate(GRID_CALLS)}


def checked_snippet(checker: str, path: Path, source: str,
                    expected: dict[int, str | None]) -> tuple[dict[int, str], dict[int, str]]:
    """Runs the checker on `source` written to `path`, asserts that it rejects exactly the
    lines expected to be rejected (None), and returns the source's lines by number and the
    types the checker revealed by line."""
    pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")
    if checker == "pyright" and not basedpyright().is_file():
        pytest.skip("basedpyright is not installed (it comes with the test extra)")
    path.write_text(source)
    command, env = CHECKERS[checker](path.parent, path, True)
    result = subprocess.run(command, cwd=path.parent, capture_output=True, text=True, env=env)
    numbered = dict(enumerate(source.splitlines(), 1))
    errors = error_lines(result.stdout, path)
    wrong = {numbered[n]: "accepted" if expected.get(n, "") is None else "rejected"
             for n in errors ^ {n for n, r in expected.items() if r is None}}
    assert not wrong, result.stdout
    return numbered, revealed_types(result.stdout, path)


class TestGridCalls:
    @pytest.fixture(autouse=True)
    def _needs_the_forecast_packages(self):
        pytest.importorskip("hullvex_grid", reason="the grid module needs numpy")
        pytest.importorskip("xarray")
        pytest.importorskip("dask.array")

    def test_the_module_itself(self):
        np = pytest.importorskip("numpy")
        namespace: dict[str, object] = {}
        exec(GRID_PRELUDE, namespace)
        with np.errstate(invalid="ignore"):
            for result, call in GRID_CALLS:
                if result is None:
                    with pytest.raises(TypeError):
                        exec(call, namespace)
                        pytest.fail(f"accepted: {call}")
                    continue
                value = eval(call, namespace)
                assert type(value).__name__ == result.split()[0], call
                if type(value) is np.ndarray:
                    assert value.dtype.name == result.split()[1], call

    @pytest.mark.parametrize("checker", sorted(CHECKERS))
    def test_the_stub_agrees(self, checker, tmp_path):
        source, expected = grid_snippet()
        numbered, revealed = checked_snippet(checker, tmp_path / "grid_calls.py", source, expected)
        for line, want in expected.items():
            if want is None:
                continue
            got = revealed.get(line, "nothing")
            kind, *dtype = want.split()
            assert got.split("[")[0] == kind and all(f"dtype[{d}" in got for d in dtype), (numbered[line], got)


class TestVoyageStub:
    """hullvex_voyage's stub, inside the package with py.typed (no stub-only package)."""

    def test_installed_in_the_package(self):
        package = Path(voyage_module().__file__).parent
        assert (package / "__init__.pyi").is_file() and (package / "py.typed").is_file()

    def test_stubtest_agrees_with_the_module(self, tmp_path):
        if not voyage_core_is_built():
            pytest.skip("hullvex_voyage's compiled core is not built in this checkout")
        result = run_mypy("mypy.stubtest", "hullvex_voyage", cwd=tmp_path)
        assert result.returncode == 0, result.stdout + result.stderr

    def test_every_public_name_has_the_stubs_docstring(self):
        # One text for editors (the stub), help() (the module) and the API
        # reference (generated from the stub): the module's docstrings are
        # the stub's, word for word.
        module = voyage_module()
        definitions = stub_definitions(voyage_stub())
        assert {"sail", "required_speed", "Forecast.from_xarray", "Forecast.speed_change", "Samples",
                "Voyages", "RequiredSpeed", "Status", "SpeedStatus"} <= set(definitions)
        for name, node in definitions.items():
            stub_doc = ast.get_docstring(node)
            assert stub_doc, f"{name} has no docstring in the stub"
            runtime = runtime_object(module, name)
            assert inspect.cleandoc(runtime.__doc__ or "") == stub_doc, name

    def test_the_modules_annotations_are_the_stubs(self):
        # Parameter by parameter, the annotation text of the function's stub
        # (of an overloaded one, its last, most general overload) and of the
        # module; the return's too where the stub does not overload.
        module = voyage_module()
        tree = voyage_stub()
        for name, node in stub_definitions(tree).items():
            if not isinstance(node, ast.FunctionDef):
                continue
            overloads = stub_overloads(tree, name) or [node]
            general = overloads[-1]
            function = runtime_object(module, name)
            runtime = inspect.signature(function.fget if isinstance(function, property) else function)
            stub_parameters = {a.arg: a.annotation for a in (*general.args.posonlyargs, *general.args.args,
                                                             *general.args.kwonlyargs)}
            if general.args.kwarg is not None:
                stub_parameters[general.args.kwarg.arg] = general.args.kwarg.annotation
            for parameter in runtime.parameters.values():
                want = stub_parameters[parameter.name]
                if want is None or parameter.name in ("self", "cls"):
                    continue   # the stub may spell self out for the type checker alone
                assert ast.unparse(ast.parse(parameter.annotation)) == ast.unparse(want), (name, parameter.name)
            if len(overloads) == 1 and general.returns is not None:
                assert ast.unparse(ast.parse(runtime.return_annotation)) == ast.unparse(general.returns), name

    def test_the_modules_aliases_are_the_stubs(self):
        # hullvex_voyage._types spells the stub's aliases as `type`
        # statements (evaluated only on use); the values are the same text.
        source = Path(voyage_module().__file__).parent / "_types.py"
        runtime = {node.name.id: ast.unparse(node.value) for node in ast.walk(ast.parse(source.read_text()))
                   if isinstance(node, ast.TypeAlias)}
        stub = {node.target.id: ast.unparse(node.value) for node in voyage_stub().body
                if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)
                and ast.unparse(node.annotation) == "TypeAlias"}
        named = {n for node in voyage_stub().body if isinstance(node, ast.FunctionDef | ast.ClassDef)
                 for n in re.findall(r"\b_[A-Z]\w*", ast.unparse(node))}
        assert set(runtime) <= set(stub) and named & set(stub) <= set(runtime)
        for name, value in runtime.items():
            assert value == stub[name], name

    def test_signatures_and_hints_resolve(self):
        import numpy as np
        from numpy.typing import NDArray

        module = voyage_module()
        for function in (module.sail, module.required_speed, module.route, module.Forecast.__init__,
                         module.Forecast.from_groups,
                         module.Forecast.from_xarray, module.Forecast.speed_change):
            hints = typing.get_type_hints(function)
            assert all(hint is not typing.Any for hint in hints.values()), function
        vessel = typing.get_type_hints(module.sail)["vessel"]
        assert str(vessel) == "_Vessel" and typing.get_args(vessel.__value__)[0].__name__ == "_RealArray"
        assert "vessel: '_Vessel'" in str(inspect.signature(module.sail))
        assert typing.get_type_hints(module.Voyages)["arrival"] == NDArray[np.datetime64]


def voyage_stub() -> ast.Module:
    return ast.parse((Path(voyage_module().__file__).parent / "__init__.pyi").read_text(encoding="utf-8"))


def stub_definitions(tree: ast.Module) -> dict[str, ast.FunctionDef | ast.ClassDef]:
    """The stub's public classes, functions and methods by qualified name; of a
    function's overloads, the first that has a docstring, else the first."""
    found: dict[str, ast.FunctionDef | ast.ClassDef] = {}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if not isinstance(node, ast.FunctionDef | ast.ClassDef):
                continue
            if node.name.startswith("_") and node.name != "__init__":
                continue
            name = prefix + node.name
            if name not in found or (ast.get_docstring(node) and not ast.get_docstring(found[name])):
                found[name] = node
            if isinstance(node, ast.ClassDef):
                visit(node.body, name + ".")

    visit(tree.body, "")
    return found


def runtime_object(module: object, qualified: str) -> object:
    value = module
    for part in qualified.split("."):
        value = getattr(value, part)
    return value


def stub_overloads(tree: ast.Module, name: str) -> list[ast.FunctionDef]:
    return [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name]


def voyage_core_is_built() -> bool:
    """Whether the compiled core is installed (the stand-in may be imported in its place)."""
    import importlib.util

    spec = importlib.util.find_spec("hullvex_voyage")
    locations = spec.submodule_search_locations or [] if spec is not None else []
    return any(True for location in locations for _ in Path(location).glob("_core.*.so"))


def voyage_module():
    """hullvex_voyage, with the stand-in core where the compiled one is not built yet."""
    if not voyage_core_is_built():
        import _fake_voyage_core

        sys.modules["hullvex_voyage._core"] = _fake_voyage_core
    import hullvex_voyage

    return hullvex_voyage


# The same three ways for hullvex_voyage: an accepted call gives what both
# checkers reveal (a class, an ndarray's dtype, or what samples= makes of
# the samples field); a rejected one raises TypeError at run time and is an
# error to both checkers.
VOYAGE_PRELUDE = """\
import datetime
from decimal import Decimal
import numpy as np
import pandas as pd  # type: ignore[import-untyped]  # pyright: ignore[reportMissingTypeStubs]
import hullvex_voyage as hv
from hullvex_voyage import Forecast, Samples, Status, Voyages, required_speed, sail
times = np.array(["2026-03-01T00", "2026-03-03T00"], dtype="datetime64[h]")
lat = np.array([0.0, 1.0])
lon = np.array([0.0, 1.0])
field = np.zeros((2, 2, 2))
field32 = np.zeros((2, 2, 2), dtype=np.float32)
forecast = Forecast(times, lat, lon, wind_u=field, wind_v=field, wave_height=field, wave_direction=field)
ship = (50000.0, 200.0, 32.0, 12.0)
route = [(0.2, 0.2), (0.8, 0.8)]
start = np.datetime64("2026-03-01T01")
index = pd.DatetimeIndex(["2026-03-01T01", "2026-03-01T02"])
def first_status(result: Voyages[Samples]) -> Status:
    return Status(int(result.status[0]))
"""
VOYAGE_CALLS = [
    ("Status", "first_status(sail(forecast, ship, route, [start], 12.0, samples=True))"),
    ("Forecast", "Forecast(times, lat, lon, wind_u=field, wind_v=field, wave_height=field32, wave_direction=field32)"),
    ("Forecast", "Forecast(times, [0, 1], (0.0, 1.0), wind_u=field, wind_v=field, wave_height=field, wave_direction=field, current_u=field32, current_v=field32)"),
    ("Forecast", "Forecast.from_groups((times, lat, lon, field, field), (times, lat, lon, field32, field32))"),
    ("Forecast", "Forecast.from_groups(wind=(times, lat, lon, field, field), waves=(times, lat, lon, field, field), current=(times, lat, lon, field, field))"),
    ("None", "sail(forecast, ship, route, start, 12.0).samples"),
    ("Samples", "sail(forecast, ship, route, start, 12, samples=True).samples"),
    ("Samples | None", "sail(forecast, ship, route, start, 12.0, samples=bool(len(route))).samples"),
    ("ndarray int8", "sail(forecast, ship, route, [start, start], np.float32(12), laden=np.array([True, False]), step=np.timedelta64(30, 'm'), workers=2).status"),
    ("ndarray float64", "sail(forecast, (np.float64(5e4), 200, 32, np.array([12.0, 8.0])), np.array(route), start, 12.0, step=datetime.timedelta(minutes=20)).hours"),
    ("ndarray datetime64", "sail(forecast, ship, route, datetime.datetime(2026, 3, 1, 1), 12.0, laden=False, workers=None).arrival"),
    ("ndarray int64", "sail(forecast, ship, route, start, 12.0, samples=True).samples.count"),
    ("ndarray datetime64", "sail(forecast, ship, route, start, 12.0, samples=True).samples.time"),
    ("ndarray datetime64", "sail(forecast, ship, route, index, 12.0).arrival"),
    ("ndarray datetime64", "sail(forecast, ship, route, [[start], [start]], 12.0).arrival"),
    ("ndarray float64", "required_speed(forecast, ship, route, index, index[1:]).speed_kts"),
    ("ndarray datetime64", "sail(forecast, ship, route, '2026-03-01T01', 12.0).arrival"),
    ("ndarray datetime64", "sail(forecast, ship, route, ['2026-03-01T01', '2026-03-01T02'], 12.0).arrival"),
    ("ndarray datetime64", "sail(forecast, ship, route, np.array(['2026-03-01T01', '2026-03-01T02']), 12.0).arrival"),
    ("ndarray datetime64", "sail(forecast, ship, route, [datetime.datetime(2026, 3, 1, 1), datetime.datetime(2026, 3, 1, 2)], 12.0).arrival"),
    ("ndarray int8", "required_speed(forecast, ship, route, datetime.datetime(2026, 3, 1, 1), '2026-03-02T12').status"),
    ("Dataset", "sail(forecast, ship, route, start, 12.0).to_dataset()"),
    ("Dataset", "sail(forecast, ship, route, [start], 12.0, samples=True).to_dataset(dims=['departure'])"),
    ("Dataset", "sail(forecast, ship, route, [start], 12.0).to_dataset(('departure',))"),
    ("tuple", "forecast.members"),
    ("datetime64", "forecast.epoch"),
    ("ndarray int8", "hv.route(forecast, ship, (0.2, 0.2), (0.8, 0.8), start, 12.0).status"),
    ("None", "hv.route(forecast, ship, [0.2, 0.2], np.array([(0.8, 0.8)]), [start], 12, resolution=np.int64(2)).isochrones"),
    ("ndarray float64", "hv.route(forecast, ship, (0.2, 0.2), (0.8, 0.8), start, 12.0, isochrones=True).isochrones.position"),
    ("ndarray datetime64", "hv.route(forecast, ship, (0.2, 0.2), (0.8, 0.8), start, 12.0, isochrones=True).isochrones.time"),
    ("ndarray float64", "hv.route(forecast, ship, (0.2, 0.2), (0.8, 0.8), '2026-03-01T01', 12.0, land=None, max_wave_height=4, max_wind_scale=8, progress=lambda done, total: None).voyage.hours"),
    ("ndarray float64", "hv.route(forecast, ship, (0.2, 0.2), (0.8, 0.8), start, 12.0, land=(lat, lon, field[0] > 1.0), isochrones=bool(len(route))).waypoints"),
    ("Dataset", "hv.route(forecast, ship, (0.2, 0.2), (0.8, 0.8), start, 12.0, step=datetime.timedelta(minutes=20), workers=1).to_dataset(dims=None)"),
    (None, "Forecast(times, lat, lon, field, field, field, field)"),
    (None, "Forecast(times, lat, lon, wind_u=field, wind_v=field, wave_height=field)"),
    (None, "Forecast(times, lat, lon, wind_u=field.astype(np.int64), wind_v=field, wave_height=field, wave_direction=field)"),
    (None, "Forecast(times, ['0', '1'], lon, wind_u=field, wind_v=field, wave_height=field, wave_direction=field)"),
    (None, "Forecast([0.0, 1.0], lat, lon, wind_u=field, wind_v=field, wave_height=field, wave_direction=field)"),
    (None, "Forecast.from_groups((times, lat, lon, field), (times, lat, lon, field, field))"),
    (None, "sail(forecast, ship[:3], route, start, 12.0)"),
    (None, "sail(forecast, list(ship), route, start, 12.0)"),
    (None, "sail(forecast, ship, route, 0.0, 12.0)"),
    (None, "sail(forecast, ship, route, [3600.0], 12.0)"),
    (None, "sail(forecast, ship, route, np.arange(2.0), 12.0)"),
    (None, "required_speed(forecast, ship, route, start, 3600)"),
    (None, "sail(forecast, ship, route, start, Decimal('12'))"),
    (None, "sail(forecast, ship, route, start, 12.0, laden=1)"),
    (None, "sail(forecast, ship, route, start, 12.0, step=600)"),
    (None, "sail(forecast, ship, route, start, 12.0, samples=1)"),
    (None, "sail(forecast, ship, route, start, 12.0, workers=2.0)"),
    (None, "sail(ship, forecast, route, start, 12.0)"),
    (None, "sail(forecast, ship, route, start)"),
    (None, "sail(forecast, ship, route, start, 12.0, True)"),
    (None, "sail(forecast, ship, route, start, 12.0).to_dataset(dims=[1])"),
    (None, "hv.route(forecast, ship, (0.2, 0.2), (0.8, 0.8), start, 12.0, resolution=1.5)"),
    (None, "hv.route(forecast, ship, (0.2, 0.2), (0.8, 0.8), start, 12.0, progress=5)"),
    (None, "hv.route(forecast, ship, (0.2, 0.2), (0.8, 0.8), start, 12.0, max_wind_scale=5.0)"),
    (None, "hv.route(forecast, ship, (0.2, 0.2), (0.8, 0.8), start, 12.0, isochrones=1)"),
    (None, "hv.route(forecast, ship, (0.2, 0.2), (0.8, 0.8), start)"),
    (None, "sail(forecast, ship, route, start, 12.0).to_dataset(dims=('voyage',), samples=True)"),
]


# Departures and arrivals as ISO strings and as datetime.datetime objects
# in lists and arrays: the stub takes them, the run-time conversion of
# departure and arrive_by is being extended to them.
def voyage_snippet() -> tuple[str, dict[int, str | None]]:
    first = VOYAGE_PRELUDE.count("\n") + 1
    source = VOYAGE_PRELUDE + "".join((f"reveal_type({call})" if result else call) + "\n"
                                      for result, call in VOYAGE_CALLS)
    return source, {first + i: result for i, (result, _) in enumerate(VOYAGE_CALLS)}


def reveals(got: str, want: str) -> bool:
    kind, *dtype = want.split() if want.startswith("ndarray ") else (want,)
    if want == "Samples | None":
        return got in ("Samples | None", "Union[Samples, None]")
    return (got == kind or got.split("[")[0] == kind) and all(f"dtype[{d}" in got for d in dtype)


class TestVoyageCalls:
    def test_the_module_itself(self):
        namespace: dict[str, object] = {}
        voyage_module()
        exec(VOYAGE_PRELUDE, namespace)
        for result, call in VOYAGE_CALLS:
            if result is None:
                with pytest.raises(TypeError):
                    exec(call, namespace)
                    pytest.fail(f"accepted: {call}")
                continue
            value = eval(call, namespace)
            if result.startswith("ndarray"):
                assert type(value).__name__ == "ndarray" and value.dtype.name.startswith(result.split()[1]), call
            elif result == "None":
                assert value is None, call
            elif result != "Samples | None":
                assert type(value).__name__ == result, call

    @pytest.mark.parametrize("checker", sorted(CHECKERS))
    def test_the_stub_agrees(self, checker, tmp_path):
        source, expected = voyage_snippet()
        numbered, revealed = checked_snippet(checker, tmp_path / "voyage_calls.py", source, expected)
        for line, want in expected.items():
            if want is not None:
                got = revealed.get(line, "nothing")
                assert reveals(got, want), (numbered[line], got)
