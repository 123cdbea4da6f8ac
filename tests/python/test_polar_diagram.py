"""The polar-diagram example writes a valid PNG of the asked size, or text and status 1 without matplotlib."""

import subprocess
import sys
from pathlib import Path

import pytest
from _png import png_size

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SCRIPT = EXAMPLES / "polar_diagram.py"


def run_example(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(SCRIPT), *args], cwd=cwd, capture_output=True, text=True)


def run_without_matplotlib(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    # As a script runs (its directory first on the path), with every import of
    # matplotlib failing.
    code = (f"import sys, runpy; sys.modules['matplotlib'] = None; sys.path.insert(0, {str(EXAMPLES)!r}); "
            f"sys.argv = [{str(SCRIPT)!r}, *{list(args)!r}]; "
            f"runpy.run_path({str(SCRIPT)!r}, run_name='__main__')")
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True)


class TestPng:
    @pytest.fixture(autouse=True)
    def _needs_matplotlib(self):
        pytest.importorskip("matplotlib", reason="matplotlib is not installed (it comes with the test extra)")

    def test_default_size_and_place(self, tmp_path):
        # By default the image goes under build/, which git ignores and the
        # sdist leaves out.
        result = run_example(cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert png_size(tmp_path / "build" / "examples" / "polar_diagram.png") == (1100, 560)
        assert [p.name for p in tmp_path.iterdir()] == ["build"]
        assert result.stderr == ""

    def test_asked_size_and_beaufort_numbers(self, tmp_path):
        # Sizes that are no whole number of inches at the drawing resolution.
        out = tmp_path / "new dir" / "odd.png"  # made by the example
        result = run_example("--output", str(out), "--width", "777", "--height", "333",
                             "--beaufort", "0", "12", "--speed", "14", "--second-speed", "6",
                             "--ballast",
                             cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert png_size(out) == (777, 333)

    def test_bad_arguments_write_nothing(self, tmp_path):
        out = tmp_path / "none.png"
        for args in (["--beaufort", "13"], ["--width", "10"], ["--beaufort", "2.5"]):
            result = run_example("--output", str(out), *args, cwd=tmp_path)
            assert result.returncode == 2, result.stderr
            assert not out.exists()

    def test_refused_particulars_write_nothing(self, tmp_path):
        out = tmp_path / "none.png"
        result = run_example("--output", str(out), "--length", "0", cwd=tmp_path)
        assert result.returncode == 2
        assert "Traceback" not in result.stderr
        assert result.stderr.splitlines()[-1].startswith("polar_diagram.py: error: invalid ship particulars")
        assert not out.exists()


class TestTextFallback:
    def test_without_matplotlib_prints_the_table(self, tmp_path):
        # No image is a failure for the caller (exit 1), even with the table.
        out = tmp_path / "diagram.png"
        result = run_without_matplotlib("--output", str(out), cwd=tmp_path)
        assert result.returncode == 1, result.stderr
        assert not out.exists()
        assert "matplotlib is not installed" in result.stderr
        # The terminal output is the speed table of the same ship.
        table = subprocess.run([sys.executable, str(EXAMPLES / "speed_table.py")], cwd=tmp_path,
                               capture_output=True, text=True, check=True)
        assert result.stdout == table.stdout
        rows = [line for line in result.stdout.splitlines() if "|" in line][1:]
        assert [int(row.split()[0]) for row in rows] == list(range(13))

    def test_fallback_keeps_the_ship(self, tmp_path):
        args = ["--displacement", "50000", "--speed", "14"]
        result = run_without_matplotlib("--output", str(tmp_path / "x.png"), *args, cwd=tmp_path)
        table = subprocess.run([sys.executable, str(EXAMPLES / "speed_table.py"), *args], cwd=tmp_path,
                               capture_output=True, text=True, check=True)
        assert result.returncode == 1, result.stderr
        assert result.stdout == table.stdout
