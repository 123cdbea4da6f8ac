"""Sphinx configuration of the hullvex manual: ./run docs builds it into build/docs."""

from __future__ import annotations

import ast
import importlib
import importlib.metadata
from pathlib import Path

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

ROOT = Path(__file__).resolve().parent.parent

project = "hullvex"
author = "the hullvex developers"
copyright = "the hullvex developers, MIT licence"
release = importlib.metadata.version("hullvex")
version = release

extensions = ["myst_parser"]
source_suffix = {".md": "markdown"}
myst_heading_anchors = 3
exclude_patterns = ["_build"]
html_theme = "alabaster"
html_title = f"hullvex {release}"
# The docstrings' blocks are 80 columns wide, as editors show them: the text
# column is made wide enough for them, and a longer code line (a command, a
# signature) wraps inside its block instead of running past its right edge
# (docs/_static/code-blocks.css).
html_theme_options = {"page_width": "1120px", "body_max_width": "none"}
html_static_path = ["_static"]
html_css_files = ["code-blocks.css"]

# The build has no network, so there is no inventory of the interpreter's,
# numpy's or xarray's manuals to link against; these names from them stay
# plain text.
nitpicky = True
nitpick_ignore = [
    ("py:class", name)
    for name in ("SupportsFloat", "SupportsIndex", "Literal", "Protocol", "TypeAlias", "NDArray",
                 "EllipsisType")
]
nitpick_ignore_regex = [("py:class", r"np\..*"), ("py:class", r"datetime\..*"), ("py:class", r"xarray\..*")]


def type_variables() -> list[str]:
    """The names the stubs bind to TypeVar(...): a signature names them, but
    a type variable is no class that a reference could lead to."""
    names = []
    for stub in sorted(ROOT.glob("src/**/*.pyi")):
        for node in ast.parse(stub.read_text(encoding="utf-8")).body:
            if is_type_variable(node):
                names += [target.id for target in node.targets if isinstance(target, ast.Name)]
    return names


def is_type_variable(node: ast.stmt) -> bool:
    return (isinstance(node, ast.Assign) and isinstance(node.value, ast.Call)
            and ast.unparse(node.value.func) in ("TypeVar", "typing.TypeVar"))


nitpick_ignore += [("py:class", name) for name in type_variables()]


def leading_comment(source_lines: list[str], node: ast.stmt) -> list[str]:
    """The block of # lines right above a statement, without the #."""
    comment: list[str] = []
    first = min([node.lineno] + [decorator.lineno for decorator in getattr(node, "decorator_list", [])])
    line = first - 2
    while line >= 0 and source_lines[line].lstrip().startswith("#"):
        comment.insert(0, source_lines[line].lstrip()[1:].strip())
        line -= 1
    return comment


def literal(text: str | None) -> list[str]:
    """A docstring as a literal block: the stubs' docstrings are the plain text editors show."""
    if not text:
        return []
    return [".. code-block:: text", ""] + ["   " + line if line.strip() else "" for line in text.splitlines()] + [""]


def signature(function: ast.FunctionDef) -> str:
    """The call's signature, without self or cls (and the / that only marks them)."""
    arguments = function.args
    if arguments.posonlyargs:
        arguments.posonlyargs = arguments.posonlyargs[1:]
    else:
        arguments.args = arguments.args[1:]
    text = f"({ast.unparse(arguments)})"
    return text + (f" -> {ast.unparse(function.returns)}" if function.returns else "")


def runtime_doc(module: str, name: str) -> str | None:
    """The installed object's own docstring, for stub names that carry none."""
    try:
        return getattr(importlib.import_module(module), name).__doc__
    except (ImportError, AttributeError) as error:
        # A warning, so that the build fails rather than drop the text.
        logger.warning("stub-api: no docstring for %s.%s: %s", module, name, error)
        return None


def is_docstring(node: ast.stmt | None) -> bool:
    """A bare string statement: the docstring of the name assigned right above it."""
    return isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str)


def stub_path(module: str) -> Path:
    """The module's stub in the source tree: src/<directory>/<module>.pyi, or a
    package's src/<directory>/<module>/__init__.pyi."""
    found = sorted(ROOT.glob(f"src/**/{module}.pyi")) + sorted(ROOT.glob(f"src/**/{module}/__init__.pyi"))
    if len(found) != 1:
        raise ValueError(f"stub-api: {len(found)} stubs named {module}.pyi under src/: {found}")
    return found[0]


def is_helper(node: ast.stmt) -> bool:
    """A name of the stub's own (a type alias, type variable, protocol, the
    type of a ufunc): private, and not a dunder such as __version__."""
    if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
        names = [node.name]
    elif isinstance(node, ast.AnnAssign):
        names = [ast.unparse(node.target)]
    elif isinstance(node, ast.Assign):
        names = [ast.unparse(target) for target in node.targets]
    else:
        return False
    return all(name.startswith("_") and not name.endswith("__") for name in names)


def without_index_entries(lines: list[str]) -> list[str]:
    """The entry's directives (its nested ones too) kept out of the general
    index; they stay targets of the signatures' references."""
    marked: list[str] = []
    in_signature = False
    for line in lines:
        stripped = line.lstrip()
        if in_signature and (not stripped or stripped.startswith(":") or stripped.startswith(".. ")):
            marked.append(signature_indent + "   :no-index-entry:")
            in_signature = False
        marked.append(line)
        if stripped.startswith(".. py:"):
            signature_indent = line[: len(line) - len(stripped)]
            in_signature = True
    if in_signature:
        marked.append(signature_indent + "   :no-index-entry:")
    return marked


class StubApi(SphinxDirective):
    """`.. stub-api:: hullvex` (in an eval-rst block): the module as its stub declares it.

    Classes with the signatures and docstrings of their stub (the
    constructor's from __new__), module-level names with their types and
    their own docstrings, and after them the stub's private helpers with the
    comment above them, so that every type a signature names is explained;
    the helpers stay out of the general index, which lists what a caller
    can import.
    """

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        module = self.arguments[0]
        path = stub_path(module)
        self.env.note_dependency(str(path))
        source = path.read_text(encoding="utf-8")
        source_lines = source.splitlines()
        self.module_nodes = ast.parse(source).body
        self.functions_done: set[str] = set()
        public: list[str] = []
        helpers: list[str] = []
        for node, after in zip(self.module_nodes, self.module_nodes[1:] + [None]):
            entry = self.entry(module, node, source_lines, after)
            if is_helper(node):
                helpers += without_index_entries(entry)
            else:
                public += entry
        text = [f".. py:module:: {module}", ""] + public
        if helpers:
            text += [".. rubric:: The stub's helper types", ""] + helpers
        content = nodes.section()
        self.state.nested_parse(StringList(text, str(path)), self.content_offset, content)
        return content.children

    def entry(self, module: str, node: ast.stmt, source_lines: list[str], after: ast.stmt | None) -> list[str]:
        if isinstance(node, ast.ClassDef):
            return self.class_entry(node, source_lines)
        if isinstance(node, ast.FunctionDef):
            return self.function_entry(node, source_lines)
        if is_type_variable(node):
            assert isinstance(node, ast.Assign)
            described = leading_comment(source_lines, node)
            lines = []
            for target in node.targets:
                lines += [f".. py:data:: {ast.unparse(target)}", f"   :value: {ast.unparse(node.value)}", ""]
            return lines + (["   " + " ".join(described), ""] if described else [])
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
            lines = [f".. py:data:: {name}"]
            if node.value is not None:
                lines.append(f"   :value: {ast.unparse(node.value)}")
            else:
                lines.append(f"   :type: {ast.unparse(node.annotation)}")
            lines.append("")
            if name.startswith("_"):
                # The stub's own helpers: the module has no such names, and
                # the comment above them is what explains them.
                described = leading_comment(source_lines, node)
                body = [" ".join(described), ""] if described else []
            elif is_docstring(after):
                # The stub's own string below the name, as for a class's fields.
                assert isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant)
                body = literal(after.value.value)
            else:
                body = literal(runtime_doc(module, name))
            return lines + ["   " + line if line else "" for line in body]
        return []

    def function_entry(self, node: ast.FunctionDef, source_lines: list[str]) -> list[str]:
        """A module-level function; its overloads, one after the other in the
        stub, become one entry with a signature each (the first overload's
        docstring is the entry's)."""
        name = node.name
        if name in self.functions_done:
            return []
        overloads = [n for n in self.module_nodes if isinstance(n, ast.FunctionDef) and n.name == name]
        self.functions_done.add(name)
        directive = ".. py:function:: "
        arguments = [f"({ast.unparse(f.args)})" + (f" -> {ast.unparse(f.returns)}" if f.returns else "")
                     for f in overloads]
        lines = [directive + name + arguments[0]] + [" " * len(directive) + name + a for a in arguments[1:]] + [""]
        docstring = next((ast.get_docstring(f) for f in overloads if ast.get_docstring(f)), None)
        body = literal(docstring) or [" ".join(leading_comment(source_lines, overloads[0])), ""]
        return lines + ["   " + line if line else "" for line in body]

    def class_entry(self, node: ast.ClassDef, source_lines: list[str]) -> list[str]:
        methods = [item for item in node.body if isinstance(item, ast.FunctionDef)]
        constructor = next((m for m in methods if m.name in ("__new__", "__init__")), None)
        final = any(ast.unparse(d) in ("final", "typing.final") for d in node.decorator_list)
        header = f".. py:class:: {node.name}{signature(constructor).split(' -> ')[0] if constructor else ''}"
        lines = [header] + (["   :final:"] if final else []) + [""]
        described = leading_comment(source_lines, node)
        body = literal(ast.get_docstring(node)) or ([" ".join(described), ""] if described else [])
        if constructor is not None:
            body += literal(ast.get_docstring(constructor))
        # Fields (of a named tuple or dataclass) and an enumeration's members,
        # each with the string right below it, if any.
        for item, after in zip(node.body, node.body[1:] + [None]):
            if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                body += [f".. py:attribute:: {item.target.id}", f"   :type: {ast.unparse(item.annotation)}", ""]
            elif isinstance(item, ast.Assign) and len(item.targets) == 1 and isinstance(item.targets[0], ast.Name):
                body += [f".. py:attribute:: {item.targets[0].id}", f"   :value: {ast.unparse(item.value)}", ""]
            else:
                continue
            if is_docstring(after):
                assert isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant)
                body += ["   " + after.value.value.strip(), ""]
        # The overloads of a method are one entry with a signature each.
        by_name: dict[str, list[ast.FunctionDef]] = {}
        for method in methods:
            if method is not constructor:
                by_name.setdefault(method.name, []).append(method)
        for name, overloads in by_name.items():
            first = overloads[0]
            is_property = any(ast.unparse(d) == "property" for d in first.decorator_list)
            if is_property:
                body += [f".. py:property:: {name}",
                         f"   :type: {ast.unparse(first.returns)}" if first.returns else "", ""]
            else:
                directive = ".. py:method:: "
                body += [directive + name + signature(overloads[0])]
                body += [" " * len(directive) + name + signature(method) for method in overloads[1:]]
                body += [""]
            docstring = next((ast.get_docstring(method) for method in overloads if ast.get_docstring(method)), None)
            body += ["   " + line if line else "" for line in literal(docstring)]
        return lines + ["   " + line if line else "" for line in body]


def setup(app):
    app.add_directive("stub-api", StubApi)
