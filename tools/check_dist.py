"""Checks of the release files that ./run wheel builds.

    python tools/check_dist.py sdist DIST.tar.gz
    python tools/check_dist.py wheel WHEEL.whl [WHEEL.whl ...]

sdist: every file in it is tracked by git (or is the generated PKG-INFO), the
licence travels with it, and so does every tracked file that pytest run from
the unpacked sdist needs: the Python tests, the examples they run, and the
README and manual pages whose code examples they run.

Both: the description (the README) is Markdown and renders with the
package index's own renderer, readme_renderer (its md extra). twine check
does not render Markdown at all, so this is the only check that it does.
It shows no relative image: the README's pictures are the repository's
files, which the index page cannot reach.

wheel: `auditwheel show` accepts the wheel and gives the platform tag its
name carries; the licence is under dist-info/licenses and declared as a
licence expression; and every extension module in it exports only its
initialisation function, has its type stub beside it (in its package, for
one that lies in a package), and takes `pow` from
glibc 2.29 or later. The older `pow` symbol would lower the manylinux tag,
but its results differ in the last bit, and the model's results are defined
to the last bit.

Needs readme_renderer[md], and for wheels auditwheel (and patchelf) on PATH
and objdump from binutils. Exits 1 with one line per fault.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from email.parser import Parser
from fnmatch import fnmatch
from pathlib import Path, PurePosixPath
from typing import Any

LICENSE_EXPRESSION = "MIT"
# The first glibc whose pow no longer goes through the old error-handling
# wrapper; its symbol version is the one a build against today's glibc links.
POW_FLOOR = (2, 29)
# Tracked files that the sdist's own tests read (test_docs.py runs the pages'
# examples, the example tests run examples/): without them those tests would
# pass in the sdist by finding less to check.
SDIST_NEEDS = ("README.md", "docs/*.md", "docs/*.png", "tests/python/*.py", "examples/*.py")
# An extension module at the top (hullvex, hullvex_grid) or inside a package
# (hullvex_voyage/_core); its initialisation function is named after the
# module's own last part.
# An image in the rendered description, and a source that names its scheme
# (https:, data:): anything else is relative to a repository the index lacks.
IMAGE_SOURCE = re.compile(r"<img\b[^>]*?\bsrc=\"([^\"]*)\"")
ABSOLUTE_URL = re.compile(r"^[a-z][a-z0-9+.-]*:", re.IGNORECASE)
EXTENSION = re.compile(r"^(?:[A-Za-z_][A-Za-z0-9_]*/)*(?P<module>[A-Za-z_][A-Za-z0-9_]*)\.cpython-[^/]*\.so$")


def run_program(command: list[str], **options: Any) -> subprocess.CompletedProcess[Any]:
    """Runs a program of the toolchain without a sanitizer preload: the checks
    are imported by the test suite, which the sanitizer run starts with one."""
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    return subprocess.run(command, env=environment, **options)


def tracked_files() -> set[str]:
    listing = run_program(["git", "ls-files", "-z"], capture_output=True, check=True).stdout
    return {name.decode() for name in listing.split(b"\0") if name}


def needed_in_sdist(tracked: set[str]) -> set[str]:
    return {name for name in tracked if any(fnmatch(name, pattern) for pattern in SDIST_NEEDS)}


def license_faults(metadata_text: str, where: str) -> list[str]:
    metadata = Parser().parsestr(metadata_text)
    faults = []
    if metadata.get("License-Expression") != LICENSE_EXPRESSION:
        faults.append(f"{where}: License-Expression is {metadata.get('License-Expression')!r}, "
                      f"not {LICENSE_EXPRESSION!r}")
    if "LICENSE" not in metadata.get_all("License-File", []):
        faults.append(f"{where}: no License-File: LICENSE")
    return faults


def description_faults(metadata_text: str, where: str) -> list[str]:
    from readme_renderer.markdown import render

    metadata = Parser().parsestr(metadata_text)
    content_type = metadata.get_params(header="Description-Content-Type") or [("", "")]
    (kind, _), parameters = content_type[0], dict(content_type[1:])
    if kind != "text/markdown":
        return [f"{where}: Description-Content-Type is {kind or None!r}, not 'text/markdown'"]
    description = metadata.get_payload() or metadata.get("Description", "")
    variant = parameters.get("variant", "GFM")
    html = render(description, variant=variant)
    if html is None:
        return [f"{where}: the description does not render as Markdown ({variant})"]
    return [f"{where}: the description shows the relative image {source!r}, which the package index cannot show"
            for source in IMAGE_SOURCE.findall(html) if not ABSOLUTE_URL.match(source)]


def sdist_faults(path: Path) -> list[str]:
    with tarfile.open(path) as archive:
        members = [m for m in archive.getmembers() if m.isfile()]
        names = {str(PurePosixPath(*PurePosixPath(m.name).parts[1:])) for m in members}
        pkg_info = archive.extractfile(next(m for m in members if m.name.endswith("/PKG-INFO")))
        assert pkg_info is not None
        metadata_text = pkg_info.read().decode()
    tracked = tracked_files()
    faults = [f"{path.name}: {name} is not tracked by git" for name in sorted(names - tracked - {"PKG-INFO"})]
    faults += [f"{path.name}: {name} is missing (its tests need it)"
               for name in sorted(needed_in_sdist(tracked) - names)]
    if "LICENSE" not in names:
        faults.append(f"{path.name}: no LICENSE")
    return faults + license_faults(metadata_text, path.name) + description_faults(metadata_text, path.name)


def platform_tag(path: Path) -> str:
    """The platform part of a wheel's file name: name-version-python-abi-platform.whl."""
    return path.stem.split("-")[-1]


def auditwheel_faults(path: Path) -> list[str]:
    shown = run_program(["auditwheel", "show", str(path)], capture_output=True, text=True)
    if shown.returncode != 0:
        return [f"{path.name}: auditwheel show failed: {shown.stderr.strip() or shown.stdout.strip()}"]
    text = " ".join(shown.stdout.split())
    found = re.search(r'consistent with the following platform tag: "([^"]+)"', text)
    if found is None:
        return [f"{path.name}: auditwheel show names no platform tag: {text}"]
    tags = platform_tag(path).split(".")
    if found.group(1) not in tags:
        return [f"{path.name}: auditwheel gives {found.group(1)}, the name says {'.'.join(tags)}"]
    if not any(tag.startswith("manylinux_") for tag in tags):
        return [f"{path.name}: not a manylinux wheel"]
    return []


def dynamic_symbols(library: Path) -> list[tuple[str, bool, str]]:
    """(name, defined, version) for each dynamic symbol, from objdump -T."""
    listing = run_program(["objdump", "-T", str(library)], capture_output=True, text=True,
                             check=True).stdout
    symbols = []
    for line in listing.splitlines():
        # 0000000000000000      DF *UND*  0000000000000000 (GLIBC_2.29) pow
        fields = re.match(r"^[0-9a-f]{8,}\s.*?\s(\*UND\*|\.\S+)\s+[0-9a-f]+\s+(\S+\s+)?(\S+)$", line)
        if fields is None:
            continue
        section, version, name = fields.groups()
        symbols.append((name, section != "*UND*", (version or "").strip().strip("()")))
    return symbols


def glibc_version(version: str) -> tuple[int, ...] | None:
    found = re.fullmatch(r"GLIBC_(\d+(?:\.\d+)*)", version)
    return tuple(int(part) for part in found.group(1).split(".")) if found else None


def extension_faults(library: Path, module: str, where: str) -> list[str]:
    faults = []
    symbols = dynamic_symbols(library)
    exported = sorted(name for name, defined, _ in symbols if defined)
    if exported != [f"PyInit_{module}"]:
        faults.append(f"{where}: exports {exported}, not only PyInit_{module}")
    for name, defined, version in symbols:
        number = glibc_version(version)
        if name == "pow" and not defined and (number is None or number < POW_FLOOR):
            faults.append(f"{where}: links pow@{version or '(unversioned)'}, older than "
                          f"GLIBC_{'.'.join(map(str, POW_FLOOR))}")
    return faults


def wheel_faults(path: Path) -> list[str]:
    faults = auditwheel_faults(path)
    with zipfile.ZipFile(path) as archive, tempfile.TemporaryDirectory() as scratch:
        names = archive.namelist()
        (metadata_name,) = [n for n in names if re.fullmatch(r"[^/]+\.dist-info/METADATA", n)]
        dist_info = metadata_name.split("/")[0]
        metadata_text = archive.read(metadata_name).decode()
        faults += license_faults(metadata_text, path.name) + description_faults(metadata_text, path.name)
        if f"{dist_info}/licenses/LICENSE" not in names:
            faults.append(f"{path.name}: no {dist_info}/licenses/LICENSE")
        extensions = [(n, m.group("module")) for n in names if (m := EXTENSION.match(n))]
        if not extensions:
            faults.append(f"{path.name}: no extension module")
        for name, module in extensions:
            stub = str(PurePosixPath(name).with_name(f"{module}.pyi"))
            if stub not in names:
                faults.append(f"{path.name}: {name} has no stub {stub}")
            library = Path(archive.extract(name, scratch))
            faults += extension_faults(library, module, f"{path.name}: {name}")
    return faults


def markdown_renderer_present() -> bool:
    """readme_renderer with a Markdown engine: without its md extra it renders nothing."""
    try:
        from readme_renderer.markdown import variants
    except ImportError:
        return False
    return bool(variants)


def main(argv: list[str]) -> int:
    if len(argv) < 2 or argv[0] not in ("sdist", "wheel"):
        print("usage: check_dist.py sdist FILE | wheel FILE...", file=sys.stderr)
        return 2
    for tool in ("auditwheel", "objdump") if argv[0] == "wheel" else ("git",):
        if shutil.which(tool) is None:
            print(f"check_dist: {tool} is needed", file=sys.stderr)
            return 1
    if not markdown_renderer_present():
        print("check_dist: readme_renderer[md] is needed", file=sys.stderr)
        return 1
    check = sdist_faults if argv[0] == "sdist" else wheel_faults
    faults = [fault for name in argv[1:] for fault in check(Path(name))]
    for fault in faults:
        print(f"check_dist: {fault}", file=sys.stderr)
    if not faults:
        print(f"check_dist: {', '.join(Path(n).name for n in argv[1:])}: ok")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
