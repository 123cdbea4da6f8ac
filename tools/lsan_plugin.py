"""pytest plugin for the sanitizer run: a leak check of the live interpreter.

LeakSanitizer's usual check runs at process exit, after the interpreter has
finalised. CPython deliberately leaves memory behind then (interned strings,
static types, caches that are never freed), so an at-exit report lists
thousands of the interpreter's blocks and says nothing about ours. Instead,
once the whole suite has run, this plugin collects garbage and asks the
sanitizer for a leak check of the process while the interpreter is still
alive: everything the interpreter keeps is then reachable from its globals,
and what is reported is memory that nothing points to any more - a native
block the module lost, or a non-container object whose reference it leaked.

Child interpreters that tests start (subprocess tests) get leak checking
turned off: they are short scripts whose only at-exit memory is the
interpreter's own, and a leak report there would change their exit status,
which those tests inspect.
"""

import ctypes
import gc
import os


def pytest_configure(config):
    options = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [options, "detect_leaks=0"]))


def pytest_sessionfinish(session, exitstatus):
    try:
        check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:
        raise RuntimeError("the sanitizer runtime is not loaded (LD_PRELOAD)") from None
    for _ in range(3):
        gc.collect()
    leaked = check()
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if leaked:
        reporter.write_line("LeakSanitizer: leaks found in the live interpreter (report above)",
                            red=True)
        session.exitstatus = 1
    else:
        reporter.write_line("LeakSanitizer: no leak in the live interpreter after the suite")
