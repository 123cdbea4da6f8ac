"""The release checks of tools/check_dist.py on libraries and archives made to break them."""

import importlib.util
import io
import re
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

import hullvex
from _programs import program_environment

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "check_dist.py"

if not TOOL.is_file():
    pytest.skip("tools/check_dist.py is not in this tree (an sdist)", allow_module_level=True)


@pytest.fixture(scope="module")
def check_dist():
    spec = importlib.util.spec_from_file_location("check_dist", TOOL)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def needs_toolchain():
    for tool in ("cc", "objdump"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is needed to build and read the test libraries")


# A module-shaped library per case: the init function, maybe another export,
# and pow as the current glibc gives it or pinned to the pre-2.29 version.
LIBRARIES = {
    "current pow, init only": ("", "", []),
    "old pow": ('__asm__(".symver pow,pow@GLIBC_2.2.5");', "", ["links pow@GLIBC_2.2.5, older than GLIBC_2.29"]),
    "second export": ("", "__attribute__((visibility(\"default\"))) int helper(void) { return 1; }",
                      ["exports ['PyInit_probe', 'helper'], not only PyInit_probe"]),
}


@pytest.mark.parametrize(("name", "module"), [
    ("hullvex.cpython-312-x86_64-linux-gnu.so", "hullvex"),
    ("hullvex_voyage/_core.cpython-313-x86_64-linux-gnu.so", "_core"),
    ("hullvex_voyage/_core.py", None),
    ("hullvex-0.1.0.dist-info/x.so", None),
])
def test_extension_modules_are_found_at_the_top_and_in_packages(check_dist, name, module):
    found = check_dist.EXTENSION.match(name)
    assert (found and found.group("module")) == module


@pytest.mark.parametrize("case", sorted(LIBRARIES))
def test_extension_rules(case, check_dist, needs_toolchain, tmp_path):
    pin, extra, expected = LIBRARIES[case]
    source = tmp_path / "probe.c"
    source.write_text(f"""
        #include <math.h>
        {pin}
        __attribute__((visibility("default"))) double PyInit_probe(double x) {{ return pow(x, 6.5); }}
        {extra}
    """)
    library = tmp_path / "probe.cpython-312-x86_64-linux-gnu.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-fvisibility=hidden", "-o", str(library), str(source), "-lm"],
                   check=True, env=program_environment())
    assert check_dist.extension_faults(library, "probe", "w") == [f"w: {fault}" for fault in expected]


def test_the_installed_module_keeps_the_rules(check_dist, needs_toolchain):
    assert check_dist.extension_faults(Path(hullvex.__file__), "hullvex", "hullvex") == []
    voyage_core = pytest.importorskip("hullvex_voyage._core")
    assert check_dist.extension_faults(Path(voyage_core.__file__), "_core", "hullvex_voyage._core") == []
    versions = {version for name, defined, version in check_dist.dynamic_symbols(Path(hullvex.__file__))
                if name == "pow" and not defined}
    assert versions == {"GLIBC_2.29"}


def sdist(path: Path, names: list[str], metadata: str) -> Path:
    with tarfile.open(path, "w:gz") as archive:
        for name, data in [(n, b"") for n in names] + [("PKG-INFO", metadata.encode())]:
            member = tarfile.TarInfo(f"hullvex-0.1.0/{name}")
            member.size = len(data)
            archive.addfile(member, io.BytesIO(data))
    return path


DESCRIPTION = "Description-Content-Type: text/markdown\n\n# hullvex\n\nSpeed change in *wind* and waves.\n"
GOOD_METADATA = "Metadata-Version: 2.4\nName: hullvex\nLicense-Expression: MIT\nLicense-File: LICENSE\n" + DESCRIPTION
SDISTS = {
    "tracked files": (["LICENSE", "pyproject.toml", "src/hullvex/module.cpp"], GOOD_METADATA, []),
    "scratch file": (["LICENSE", "scratch.txt", "build/examples/polar_diagram.png"], GOOD_METADATA,
                     ["build/examples/polar_diagram.png is not tracked by git", "scratch.txt is not tracked by git"]),
    "no licence": (["pyproject.toml"], "Metadata-Version: 2.4\nName: hullvex\nLicense: MIT\n" + DESCRIPTION,
                   ["no LICENSE", "License-Expression is None, not 'MIT'", "no License-File: LICENSE"]),
}


@pytest.mark.parametrize("case", sorted(SDISTS))
def test_sdist_rules(case, check_dist, markdown_renderer, tmp_path, monkeypatch):
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("needs the git checkout")
    names, metadata, expected = SDISTS[case]
    monkeypatch.chdir(ROOT)
    needed = sorted(check_dist.needed_in_sdist(check_dist.tracked_files()))
    path = sdist(tmp_path / "hullvex-0.1.0.tar.gz", names + needed, metadata)
    assert check_dist.sdist_faults(path) == [f"{path.name}: {fault}" for fault in expected]


def test_sdist_must_hold_what_its_tests_read(check_dist, tmp_path, monkeypatch):
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("needs the git checkout")
    monkeypatch.chdir(ROOT)
    needed = check_dist.needed_in_sdist(check_dist.tracked_files())
    assert {"README.md", "docs/hullvex.md", "docs/polar_diagram.png", "tests/python/test_docs.py"} <= needed
    left_out = ["docs/hullvex.md", "tests/python/test_docs.py"]
    path = sdist(tmp_path / "hullvex-0.1.0.tar.gz", ["LICENSE", *sorted(needed - set(left_out))], GOOD_METADATA)
    assert check_dist.sdist_faults(path) == [f"{path.name}: {name} is missing (its tests need it)"
                                             for name in left_out]


# The description as the metadata carries it: the README in the body, its
# type in a header. twine check passes all of these.
DESCRIPTIONS = {
    "markdown": (DESCRIPTION, []),
    "markdown, CommonMark": ("Description-Content-Type: text/markdown; variant=CommonMark\n\n# hullvex\n", []),
    "empty": ("Description-Content-Type: text/markdown\n\n", ["the description does not render as Markdown (GFM)"]),
    "unknown variant": ("Description-Content-Type: text/markdown; variant=Wiki\n\n# hullvex\n",
                        ["the description does not render as Markdown (Wiki)"]),
    "no type": ("\n# hullvex\n", ["Description-Content-Type is None, not 'text/markdown'"]),
    "a relative image": ("Description-Content-Type: text/markdown\n\n# hullvex\n\n![map](docs/map.png)\n",
                         ["the description shows the relative image 'docs/map.png', which the package index "
                          "cannot show"]),
    "an absolute image": ("Description-Content-Type: text/markdown\n\n![map](https://example.org/map.png)\n",
                          []),
    "reStructuredText": ("Description-Content-Type: text/x-rst\n\nhullvex\n=======\n",
                         ["Description-Content-Type is 'text/x-rst', not 'text/markdown'"]),
}


@pytest.fixture(scope="module")
def markdown_renderer(check_dist):
    if not check_dist.markdown_renderer_present():
        pytest.skip("readme_renderer[md] is not installed (it comes with the test extra)")


@pytest.mark.parametrize("case", sorted(DESCRIPTIONS))
def test_description_rules(case, check_dist, markdown_renderer):
    description, expected = DESCRIPTIONS[case]
    metadata = "Metadata-Version: 2.4\nName: hullvex\n" + description
    assert check_dist.description_faults(metadata, "d") == [f"d: {fault}" for fault in expected]


def test_the_installed_description_renders_without_the_readmes_pictures(check_dist, markdown_renderer):
    # The README shows its pictures to a reader of the repository; the
    # description built from it leaves them out and is otherwise the README.
    import importlib.metadata

    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    pictures = re.findall(r"(?m)^!\[[^\]]*\]\(docs/[^)]*\.png\)\n", readme)
    assert pictures, "the README should show a picture to a reader of the repository"
    metadata = importlib.metadata.metadata("hullvex")
    assert metadata.get_payload() == re.sub(r"(?m)^!\[[^\]]*\]\(docs/[^)]*\.png\)\n", "", readme)
    assert check_dist.description_faults(str(metadata), "hullvex") == []
