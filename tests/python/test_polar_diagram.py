"""The polar-diagram example writes a valid PNG of the asked size, or text and status 1 without matplotlib."""

import subprocess
import sys
from pathlib import Path

import pytest
from _png import png_size, png_text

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


def diagram_frames(path: Path) -> list[tuple[float, float, float, float, float]]:
    """Per diagram: centre x and y in pixels from the top left, radius in pixels, loss at the centre and rim."""
    return [tuple(map(float, frame.split())) for frame in png_text(path)["Diagram frames"].split("; ")]


def radial_labels(path: Path) -> list[tuple[str, tuple[float, float, float, float]]]:
    """The radial labels in drawing order, each with its box (left, top, right, bottom) in pixels."""
    labels = []
    for entry in png_text(path)["Radial labels"].split("; "):
        text, _, box = entry.rpartition(": ")
        left, top, right, bottom = map(float, box.split())
        labels.append((text, (left, top, right, bottom)))
    return labels


def near(pixels, colour: str, tolerance: int) -> "object":
    """Where the pixels are within `tolerance` (per channel, 0-255) of `colour`."""
    import matplotlib.colors
    import numpy as np

    want = np.rint(np.array(matplotlib.colors.to_rgb(colour)) * 255).astype(int)
    return np.abs(pixels - want).max(axis=-1) <= tolerance


@pytest.fixture(scope="module")
def default_diagram(tmp_path_factory):
    pytest.importorskip("matplotlib", reason="matplotlib is not installed (it comes with the test extra)")
    out = tmp_path_factory.mktemp("polar") / "default.png"
    result = run_example("--output", str(out), cwd=out.parent)
    assert result.returncode == 0, result.stderr
    import matplotlib.image
    import numpy as np

    return out, np.rint(matplotlib.image.imread(out)[..., :3] * 255).astype(int)


def load_example():
    if str(EXAMPLES) not in sys.path:
        sys.path.insert(0, str(EXAMPLES))
    import polar_diagram

    return polar_diagram


def test_coinciding_curves_each_stay_in_sight(default_diagram):
    # The default ship and Beaufort numbers, computed here point by point: at
    # 10 kn Beaufort 10 and 12 give the same loss from 30.5° to 60°, and
    # Beaufort 2 and 4 from 90.5° to 120°.
    import math

    import hullvex

    out, pixels = default_diagram
    example = load_example()
    from speed_table import WAVE_HEIGHT_BY_BEAUFORT
    numbers = [2, 4, 6, 8, 10, 12]
    ship = hullvex.NavCalc(60000.0, 200.0, 32.0, 12.0)
    checked = 0
    for speed, (cx, cy, radius, r_min, r_max) in zip((10.0, 14.0), diagram_frames(out)):
        ship.setup(speed, True)
        for first in range(len(numbers)):
            for second in range(first + 1, len(numbers)):
                shared = [d / 2 for d in range(0, 361) if
                          ship.compute(d / 2, numbers[first], WAVE_HEIGHT_BY_BEAUFORT[numbers[first]], d / 2)
                          == ship.compute(d / 2, numbers[second], WAVE_HEIGHT_BY_BEAUFORT[numbers[second]], d / 2)]
                if len(shared) < 40:
                    continue  # a stretch of 20° or more
                loss = -ship.compute(shared[len(shared) // 2], numbers[first],
                                     WAVE_HEIGHT_BY_BEAUFORT[numbers[first]], shared[len(shared) // 2])
                r = (loss - r_min) / (r_max - r_min) * radius
                # The pixels along the middle of the shared stretch, on both sides, at that radius.
                inner = shared[len(shared) // 4:3 * len(shared) // 4]
                along = set()
                for angle in inner:
                    for side in (1, -1):
                        x = cx + side * r * math.sin(math.radians(angle))
                        y = cy - r * math.cos(math.radians(angle))
                        along |= {(round(y) + dy, round(x) + dx) for dy in (-1, 0, 1) for dx in (-1, 0, 1)}
                rows, cols = zip(*sorted(along))
                seen = pixels[list(rows), list(cols)]
                for index in (first, second):
                    colour = example.COLOURS[index % len(example.COLOURS)]
                    assert near(seen, colour, 30).sum() >= 3, (speed, numbers[first], numbers[second], colour)
                checked += 1
    assert checked >= 2, "the default diagram should have curves that coincide"


def test_radial_labels_lie_off_the_curves(default_diagram):
    out, pixels = default_diagram
    example = load_example()
    labels = radial_labels(out)
    assert {text for text, _ in labels} >= {"0", "0.5", "2.0 kn loss"}
    for text, (left, top, right, bottom) in labels:
        box = pixels[int(top):int(bottom) + 1, int(left):int(right) + 1]
        for colour in example.COLOURS:
            assert not near(box, colour, 20).any(), (text, colour)


@pytest.mark.parametrize("args", [[], ["--speed", "12", "--second-speed", "16", "--ballast"]],
                         ids=["laden 10 and 14 kn", "ballast 12 and 16 kn"])
def test_radial_labels_say_what_they_mean(tmp_path, args):
    # Each label stands where its words put it: a gain inside the no-change
    # circle, a loss outside, and no label carries a sign that could read the
    # other way.
    import math

    pytest.importorskip("matplotlib", reason="matplotlib is not installed (it comes with the test extra)")
    out = tmp_path / "diagram.png"
    result = run_example("--output", str(out), *args, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    frames = diagram_frames(out)
    labels = radial_labels(out)
    per_diagram = len(labels) // len(frames)
    words = set()
    for n, (text, (left, top, right, bottom)) in enumerate(labels):
        cx, cy, radius, r_min, r_max = frames[n // per_diagram]
        at = r_min + math.hypot((left + right) / 2 - cx, (top + bottom) / 2 - cy) / radius * (r_max - r_min)
        assert "-" not in text and "\u2212" not in text and "+" not in text, text
        number, _, word = text.partition(" ")
        expected = -float(number) if word == "gain" else float(number)
        assert abs(at - expected) < 0.11, (text, at)  # nearer its circle than the quarter-knot ones
        words.add(word)
    assert "kn loss" in words
    if args:
        assert "gain" in words, "the ballast run has gains to label"
