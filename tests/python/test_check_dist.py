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


@pytest.fixture(scope="module")
def floor_policy(check_dist):
    pytest.importorskip("auditwheel", reason="auditwheel's policies come with the test extra")
    return check_dist.manylinux_policy(check_dist.GLIBC_FLOOR, "x86_64")


def test_the_floor_policy_is_auditwheels(floor_policy):
    assert floor_policy.name == "manylinux_2_31"
    assert "3.4.28" in floor_policy.versions["GLIBCXX"] and "3.4.29" not in floor_policy.versions["GLIBCXX"]


# Libraries that take what this build machine's glibc 2.36 and GCC 12 give
# (the versions of the voyage pool before it kept to the floor, and libgcc's
# when it is linked as a shared library).
C, CXX = ["cc"], ["c++", "-std=c++20"]
VERSIONED_LIBRARIES = {
    "old symbols only": (C, "#include <math.h>\n", "pow(x, 6.5)", []),
    "clock-selecting wait": (C, "#include <pthread.h>\n#include <time.h>\n"
                             "static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;\n"
                             "static pthread_cond_t c = PTHREAD_COND_INITIALIZER;\n",
                             "pthread_cond_clockwait(&c, &m, CLOCK_MONOTONIC, 0)",
                             ["needs pthread_cond_clockwait@GLIBC_2.34, above the glibc floor 2.31"]),
    "pthread_sigmask": (C, "#include <signal.h>\n", "pthread_sigmask(SIG_BLOCK, 0, 0)",
                        ["needs pthread_sigmask@GLIBC_2.32, above the glibc floor 2.31"]),
    "GCC 12's condition_variable::wait": (
        CXX, "#include <condition_variable>\nstatic std::mutex m; static std::condition_variable c;\n"
        "static int waits() { std::unique_lock<std::mutex> lock(m); c.wait(lock); return 0; }\n", "waits()",
        ["needs _ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE@GLIBCXX_3.4.30, beyond "
         "manylinux_2_31 (auditwheel's policy: GLIBCXX_3.4.28 at most)"]),
    "GCC 12's half-precision conversions": (
        [*C, "-shared-libgcc"], "", "(_Float16)x",
        [f"needs {name}@GCC_12.0.0, beyond manylinux_2_31 (auditwheel's policy: GCC_7.0.0 at most)"
         for name in ("__extendhfdf2", "__truncdfhf2")]),
}


@pytest.mark.parametrize("case", sorted(VERSIONED_LIBRARIES))
def test_symbol_versions_keep_to_the_floor(case, check_dist, floor_policy, needs_toolchain, tmp_path):
    compiler, head, call, expected = VERSIONED_LIBRARIES[case]
    source = tmp_path / ("probe.c" if compiler[0] == "cc" else "probe.cpp")
    linkage = 'extern "C" ' if compiler[0] == "c++" else ""
    source.write_text(f"""{head}
        {linkage}__attribute__((visibility("default"))) double PyInit_probe(double x) {{ return (double)({call}) + x; }}
    """)
    library = tmp_path / "probe.so"
    subprocess.run([*compiler, "-shared", "-fPIC", "-O1", "-fvisibility=hidden", "-o", str(library), str(source),
                    "-lm", "-lpthread"], check=True, env=program_environment())
    assert check_dist.symbol_version_faults(library, floor_policy, "w") == [f"w: {fault}" for fault in expected]


WHEEL_NAMES = {
    "hullvex-0.1.0-cp313-cp313-manylinux_2_31_x86_64.whl": [],
    "hullvex-0.1.0-cp313-cp313-manylinux_2_35_x86_64.whl": ["tagged manylinux_2_35_x86_64, not manylinux_2_31"],
    "hullvex-0.1.0-cp312-cp312-manylinux_2_28_x86_64.whl": ["tagged manylinux_2_28_x86_64, not manylinux_2_31"],
    "hullvex-0.1.0-cp312-cp312-linux_x86_64.whl": ["tagged linux_x86_64, not manylinux_2_31"],
}


@pytest.mark.parametrize("name", sorted(WHEEL_NAMES))
def test_the_wheel_is_tagged_for_the_floor(check_dist, name):
    expected = [f"{name}: {fault} (the glibc floor, 2.31)" for fault in WHEEL_NAMES[name]]
    assert check_dist.floor_tag_faults(Path(name)) == expected


STATED = {"README.md": "glibc 2.31 or later", "docs/install.md": "manylinux_2_31_x86_64.whl",
          "CHANGELOG.md": "(manylinux_2_31: glibc 2.31 or later)"}
FLOOR_TEXTS = {
    "each states the floor": ({}, []),
    "a newer floor in words": ({"README.md": "on Linux with glibc 2.35 or later"},
                               ["README.md states glibc 2.35, not the floor 2.31"]),
    "a newer tag in a file name": ({"docs/install.md": "pip install hullvex-0.1.0-cp313-cp313-manylinux_2_35_x86_64.whl"},
                                   ["docs/install.md states glibc 2.35, not the floor 2.31"]),
    "another page, another tag": ({"docs/figures.md": "wheels for manylinux_2_28"},
                                  ["docs/figures.md states glibc 2.28, not the floor 2.31"]),
    "the changelog silent": ({"CHANGELOG.md": "Wheels for Linux."},
                             ["CHANGELOG.md does not state the glibc floor (2.31)"]),
    "pow's version is no floor": ({"docs/figures.md": "glibc's `pow@GLIBC_2.29`, new in glibc 2.29"}, []),
}


@pytest.mark.parametrize("case", sorted(FLOOR_TEXTS))
def test_the_documents_state_one_floor(check_dist, case):
    changed, expected = FLOOR_TEXTS[case]
    assert check_dist.floor_statement_faults(STATED | changed) == expected


def test_a_document_that_states_the_floor_must_be_there(check_dist):
    pages = {name: text for name, text in STATED.items() if name != "docs/install.md"}
    assert check_dist.floor_statement_faults(pages) == ["docs/install.md is missing (it states the glibc floor)"]


def test_the_checkouts_documents_state_the_floor(check_dist, monkeypatch):
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("needs the git checkout")
    monkeypatch.chdir(ROOT)
    pages = {name: (ROOT / name).read_text(encoding="utf-8")
             for name in check_dist.tracked_files() if check_dist.is_floor_page(name)}
    assert set(check_dist.FLOOR_DOCUMENTS) <= set(pages)
    assert check_dist.floor_statement_faults(pages) == []


@pytest.mark.parametrize("module", ["hullvex", "hullvex_grid", "hullvex_voyage._core"])
def test_the_installed_modules_keep_to_the_floor(check_dist, floor_policy, needs_toolchain, module):
    extension = pytest.importorskip(module)
    assert check_dist.symbol_version_faults(Path(extension.__file__), floor_policy, module) == []


def test_the_installed_module_keeps_the_rules(check_dist, needs_toolchain):
    assert check_dist.extension_faults(Path(hullvex.__file__), "hullvex", "hullvex") == []
    voyage_core = pytest.importorskip("hullvex_voyage._core")
    assert check_dist.extension_faults(Path(voyage_core.__file__), "_core", "hullvex_voyage._core") == []
    versions = {version for name, defined, version in check_dist.dynamic_symbols(Path(hullvex.__file__))
                if name == "pow" and not defined}
    assert versions == {"GLIBC_2.29"}


def sdist(path: Path, names: list[str], metadata: str, pages: dict[str, str] | None = None) -> Path:
    """An sdist of empty files but for the Markdown pages, which hold the
    checkout's text (or `pages`'), and the changelog, which every sdist has."""
    texts = {name: (ROOT / name).read_text(encoding="utf-8")
             for name in [*names, "CHANGELOG.md"] if name.endswith(".md") and (ROOT / name).is_file()}
    texts |= pages or {}
    with tarfile.open(path, "w:gz") as archive:
        files = [(n, texts.get(n, "").encode()) for n in dict.fromkeys([*names, *texts])]
        for name, data in files + [("PKG-INFO", metadata.encode())]:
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


def test_sdist_pages_state_the_floor(check_dist, tmp_path, monkeypatch):
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("needs the git checkout")
    monkeypatch.chdir(ROOT)
    needed = sorted(check_dist.needed_in_sdist(check_dist.tracked_files()))
    path = sdist(tmp_path / "hullvex-0.1.0.tar.gz", ["LICENSE", *needed], GOOD_METADATA,
                 {"README.md": "# hullvex\n\nWheels for glibc 2.35 or later.\n"})
    faults = [fault for fault in check_dist.sdist_faults(path) if "glibc" in fault]
    assert faults == [f"{path.name}: README.md states glibc 2.35, not the floor 2.31"]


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
