"""Every Python example of the README and the manual gives the output it shows.

Each page runs in a process of its own (_docs_run.py), in an empty temporary
directory, so that files its examples write land there and a cluster it
starts cannot outlive it. A page whose examples need an optional package
that is missing is skipped from that example on, and says which.
"""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
RUNNER = Path(__file__).resolve().parent / "_docs_run.py"
PAGE_TIMEOUT = 600  # seconds for one page, its cluster's start and shutdown included
NEEDS_PACKAGE = 3

sys.path.insert(0, str(RUNNER.parent))
from _docs_run import code_blocks  # noqa: E402

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def test_the_manual_is_here():
    # An sdist without the manual's pages would pass the page tests by having none.
    assert {page.name for page in PAGES} >= {"README.md", "index.md", "hullvex.md", "hullvex_grid.md"}


@pytest.mark.parametrize("page", PAGES, ids=[str(page.relative_to(ROOT)) for page in PAGES])
def test_page_examples(page, tmp_path):
    run = subprocess.run([sys.executable, str(RUNNER), str(page)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=PAGE_TIMEOUT)
    if run.returncode == NEEDS_PACKAGE:
        pytest.skip(run.stdout.strip())
    assert run.returncode == 0, run.stdout + run.stderr


# The cutting of blocks, on the layouts the pages use: a fence right after an
# output line (where doctest run on the Markdown file takes the fence for
# output), an indented block in a list, longer fences around shorter ones.
FENCED = """\
Text.

```python
>>> 1 + 1
2
```
```sh
echo no
```

1. A step:

   ```python
   >>> print("  kept")
     kept
   ```

````markdown
```python
>>> not a block of its own
```
````
"""


def test_blocks_are_cut_at_their_fences():
    blocks = [(block.line, block.language, block.text) for block in code_blocks(FENCED)]
    assert blocks == [
        (4, "python", ">>> 1 + 1\n2\n"),
        (8, "sh", "echo no\n"),
        (14, "python", '>>> print("  kept")\n  kept\n'),
        (19, "markdown", "```python\n>>> not a block of its own\n```\n"),
    ]


@pytest.mark.parametrize("example, expected", [
    ("```python\n>>> 1 + 1\n2\n```\n", 0),
    ("```python\n>>> 1 + 1\n3\n```\n", 1),
    ("```python\nprint('no session')\n```\n", 1),
    ("```python\n>>> import not_a_package_here\n```\n```python\n>>> 1\n2\n```\n", NEEDS_PACKAGE),
])
def test_runner_verdicts(example, expected, tmp_path):
    page = tmp_path / "page.md"
    page.write_text(example)
    run = subprocess.run([sys.executable, str(RUNNER), str(page)], cwd=tmp_path, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == expected, run.stdout + run.stderr
