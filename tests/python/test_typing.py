"""The installed type stub agrees with the module, and the examples type-check."""

import ast
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import hullvex

EXAMPLES = sorted((Path(__file__).resolve().parents[2] / "examples").glob("*.py"))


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

    def test_docstrings_match_the_module(self):
        # stubtest compares signatures but not docstrings; an editor shows the
        # stub's, so they must be the run-time ones (an empty one is absent).
        tree = ast.parse(installed_stubs()[0].read_text(encoding="utf-8"))
        (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef)]
        assert cls.name == "NavCalc"
        methods = {n.name: n for n in cls.body if isinstance(n, ast.FunctionDef)}
        assert set(methods) == {"__new__", "setup", "compute"}
        assert ast.get_docstring(cls, clean=False) is None and not hullvex.NavCalc.__doc__
        assert ast.get_docstring(methods["setup"], clean=False) == hullvex.NavCalc.setup.__doc__
        assert ast.get_docstring(methods["compute"], clean=False) is None
        assert not hullvex.NavCalc.compute.__doc__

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
        path.write_text("import hullvex_grid\nreveal_type(hullvex_grid.speed_change)\n"
                        "hullvex_grid.compute  # E\n")
        result = run_mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(path),
                          cwd=tmp_path)
        assert 'Revealed type is "numpy.ufunc"' in result.stdout, result.stdout
        errors = [line for line in result.stdout.splitlines() if ": error:" in line]
        assert len(errors) == 1 and "use.py:3:" in errors[0], result.stdout


class TestMypy:
    def test_examples_pass_strict(self, tmp_path):
        pytest.importorskip("matplotlib", reason="the polar diagram example imports matplotlib")
        assert EXAMPLES
        result = run_mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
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
        result = run_mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(path), cwd=tmp_path)
        errors = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
        expected = {n for n, line in enumerate(source.splitlines(), 1) if line.endswith("# E")}
        assert errors == expected, result.stdout
        notes = [line for line in result.stdout.splitlines() if "Revealed type" in line]
        assert len(notes) == 2, result.stdout
        # Older mypy versions spell the float type "builtins.float".
        assert notes[0].endswith(('"float"', '"builtins.float"')), notes[0]
        assert notes[1].endswith('"hullvex.NavCalc"'), notes[1]
