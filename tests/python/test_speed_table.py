"""The speed-table example: its figures, and its answer to particulars the model refuses."""

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "speed_table.py"


def run_table(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(SCRIPT), *args], cwd=cwd, capture_output=True, text=True)


def cell(output: str, beaufort: int, column: int) -> str:
    """The printed value for a Beaufort number and direction column (0 = 0°, ..., 6 = 180°)."""
    rows = [line for line in output.splitlines() if "|" in line][1:]
    return rows[beaufort].split("|")[1].split()[column]


@pytest.mark.parametrize("speed, sign", [("10", "+0.0"), ("9.5", "-0.0")])
def test_no_change_prints_as_zero_without_sign(tmp_path, speed, sign):
    # At these speeds Beaufort 5 from 120° rounds to a zero of the given sign.
    import hullvex

    vessel = hullvex.NavCalc(60000.0, 200.0, 32.0, 12.0)
    vessel.setup(float(speed), True)
    assert repr(vessel.compute(120, 5, 2.0, 120)) == sign.lstrip("+")
    result = run_table("--speed", speed, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert cell(result.stdout, 5, 4) == "0.00"
    assert "-0.00" not in result.stdout and "+0.00" not in result.stdout
    assert cell(result.stdout, 5, 0).startswith("-") and cell(result.stdout, 0, 6).startswith("+")


@pytest.mark.parametrize("args, reason", [
    (["--draught", "0"], "must all be greater than 0"),
    (["--length", "-200"], "must all be greater than 0"),
    (["--displacement", "-1"], "must all be greater than 0"),
    (["--breadth", "nan"], "is not a finite number"),
    (["--displacement", "inf"], "is not a finite number"),
])
def test_refused_particulars_end_in_one_line_and_status_2(tmp_path, args, reason):
    result = run_table(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "Traceback" not in result.stderr
    # The module's own stop report comes first, then the example's one line.
    lines = result.stderr.splitlines()
    assert len(lines) == 2 and lines[0].startswith("hullvex: thread "), result.stderr
    assert lines[1].startswith("speed_table.py: error: invalid ship particulars") and lines[1].endswith(reason)
