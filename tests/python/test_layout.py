"""The shape of src/: modules over one model, no include running back up.

Each module has a folder of its own (src/hullvex/, src/grid/, ...) and
includes its own files, the pieces every binding shares (src/pyshared/) and
the model (src/model/), never another module. The shared pieces include
themselves and the model; the model includes only itself and never the
interpreter's or numpy's headers, nor does a module's core (a folder core/
inside it), which runs without the interpreter lock. Nothing lies at the root of src/. The
compiler accepts every one of these faults, so they are looked for here.
"""

from __future__ import annotations

import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
MODEL = "model"
SHARED = "pyshared"
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.MULTILINE)
INTERPRETER_HEADER = re.compile(r"^(Python\.h|numpy/)")


def reachable_folders(folder: str) -> set[str]:
    if folder == MODEL:
        return {MODEL}
    if folder == SHARED:
        return {SHARED, MODEL}
    return {folder, SHARED, MODEL}


def include_faults(path: Path) -> list[str]:
    relative = path.relative_to(SRC)
    folder = relative.parts[0]
    faults = []
    for delimiter, included in INCLUDE.findall(path.read_text()):
        if delimiter == '"' and included.split("/")[0] not in reachable_folders(folder):
            faults.append(f"{relative} includes {included}")
        if delimiter == "<" and folder == MODEL and INTERPRETER_HEADER.match(included):
            faults.append(f"{relative} includes <{included}> into the model")
        if "core" in relative.parts[1:-1]:
            if delimiter == "<" and INTERPRETER_HEADER.match(included):
                faults.append(f"{relative} includes <{included}> into a core")
            if delimiter == '"' and included.split("/")[0] == SHARED:
                faults.append(f"{relative} includes {included} into a core")
    return faults


def test_no_include_runs_back_up():
    faults = []
    for path in sorted(p for p in SRC.rglob("*") if p.is_file()):
        if path.parent == SRC:
            faults.append(f"{path.name} lies at the root of src/, in no module")
        elif path.suffix in (".cpp", ".hpp"):
            faults += include_faults(path)
    assert faults == []
