"""Reads valgrind memcheck's XML report for tools/memcheck.sh.

Fails (exit 1) on any memcheck error other than a leak, and on every
definitely lost block whose allocation stack passes through the module's
shared object. Definitely lost blocks allocated wholly by the interpreter
(and the libraries it loads) are what CPython leaves unfreed at exit; they
are counted and listed by their innermost interpreter function, not failed.

    python tools/memcheck_report.py build/memcheck-3.12.xml
"""

import collections
import sys
import xml.etree.ElementTree as ET

OURS = "hullvex"


def frames(error):
    stack = error.find("stack")
    return [] if stack is None else stack.findall("frame")


def is_ours(frame):
    obj = frame.findtext("obj") or ""
    directory = frame.findtext("dir") or ""
    return OURS in obj.rsplit("/", 1)[-1] or "/src/" in directory + "/"


def describe(error):
    lines = [error.findtext("kind")]
    what = error.find("xwhat")
    lines.append(what.findtext("text") if what is not None else error.findtext("what"))
    for frame in frames(error)[:12]:
        lines.append("    %s %s %s:%s" % (frame.findtext("fn"), frame.findtext("obj"),
                                         frame.findtext("file"), frame.findtext("line")))
    return "\n".join(line or "" for line in lines)


def main(path):
    root = ET.parse(path).getroot()
    errors = root.findall("error")
    bad = []
    interpreter_leaks = collections.Counter()
    lost_bytes = 0
    for error in errors:
        kind = error.findtext("kind") or ""
        if not kind.startswith("Leak_"):
            bad.append(describe(error))
            continue
        if kind != "Leak_DefinitelyLost":
            continue
        if any(is_ours(f) for f in frames(error)):
            bad.append(describe(error))
            continue
        first = next((f.findtext("fn") for f in frames(error)[1:] if f.findtext("fn")), "?")
        interpreter_leaks[first] += 1
        what = error.find("xwhat")
        lost_bytes += int(what.findtext("leakedbytes") or 0) if what is not None else 0

    print("memcheck: %d error(s) or leak(s) of ours" % len(bad))
    print("memcheck: %d definitely lost record(s), %d bytes, all allocated by the interpreter"
          % (sum(interpreter_leaks.values()), lost_bytes))
    for fn, count in interpreter_leaks.most_common(8):
        print("    %4d  %s" % (count, fn))
    for text in bad:
        print(text)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
