"""Run the Python code blocks of one Markdown page as a doctest session.

    python _docs_run.py PAGE.md

The page's fenced blocks marked `python` are its examples, every one written
as an interactive session (`>>>` and `...` lines, each followed by what it
prints). They run in page order in one namespace, in the current directory
(test_docs.py gives each page an empty one), and every output is compared.
The blocks are cut out of the Markdown here, so a closing fence is never
taken for expected output. Other blocks (`sh`, `text`, directives) are not
run.

Exit status 0 when every example gives its shown output (or the page has
none), 1 with doctest's
report otherwise, and 3 when a block imports an optional package that is not
installed: the report names it, and that block and the rest of the page
(which may build on it) are not run.
"""

from __future__ import annotations

import doctest
import importlib.util
import re
import sys
from dataclasses import dataclass
from pathlib import Path

FENCE = re.compile(r"^(?P<indent> *)(?P<fence>`{3,}|~{3,})(?P<info>[^`]*)$")
IMPORT = re.compile(r"^\s*(?:>>>|\.\.\.)\s+(?:import|from)\s+([A-Za-z_]\w*)")
NEEDS_PACKAGE = 3


@dataclass
class Block:
    line: int  # the first line of the code, 1-based
    language: str
    text: str


def code_blocks(markdown: str) -> list[Block]:
    """Every fenced block of the page with its language and dedented text."""
    blocks = []
    lines = markdown.splitlines()
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        index += 1
        if opening is None:
            continue
        indent, fence = opening["indent"], opening["fence"]
        closing = re.compile(rf"^ *{fence[0]}{{{len(fence)},}}\s*$")
        start = index
        while index < len(lines) and not closing.match(lines[index]):
            index += 1
        body = [line.removeprefix(indent) for line in lines[start:index]]
        info = opening["info"].split()
        blocks.append(Block(start + 1, info[0] if info else "", "\n".join(body) + "\n"))
        index += 1  # past the closing fence
    return blocks


def missing_package(block: Block) -> str | None:
    for line in block.text.splitlines():
        found = IMPORT.match(line)
        if found and importlib.util.find_spec(found.group(1)) is None:
            return found.group(1)
    return None


def main(page: Path) -> int:
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    # The page's examples run as a script would: their functions belong to
    # __main__, which is what pickling by value (Dask, multiprocessing) expects.
    namespace: dict[str, object] = {"__name__": "__main__"}
    for block in code_blocks(page.read_text(encoding="utf-8")):
        if block.language != "python":
            continue
        if ">>>" not in block.text:
            print(f"{page}:{block.line}: a python block with no >>> example", file=sys.stderr)
            return 1
        package = missing_package(block)
        if package is not None:
            if runner.summarize(verbose=False)[0]:
                return 1
            print(f"{page}:{block.line}: needs {package}, which is not installed")
            return NEEDS_PACKAGE
        test = parser.get_doctest(block.text, namespace, f"{page.name}:{block.line}", str(page), block.line - 1)
        runner.run(test, clear_globs=False)
        namespace = test.globs  # a doctest runs in a copy of the namespace it is given
    return 1 if runner.summarize(verbose=False).failed else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))
