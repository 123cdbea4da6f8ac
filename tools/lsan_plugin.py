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

Under pytest-xdist each worker process checks itself after its share of the
suite and hands the outcome to the controlling process, which reports it.
The workers inherit the controller's environment, so the controller leaves
leak checking on there for them; each worker turns it off for its own
children.
"""

import ctypes
import gc
import os

import pytest

WORKER_LEAKED = "lsan_leaked"
leaked_in_workers = []


def starts_workers(config):
    return not hasattr(config, "workerinput") and bool(getattr(config.option, "numprocesses", None))


def pytest_configure(config):
    if starts_workers(config):
        return
    options = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [options, "detect_leaks=0"]))


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    # A worker that died has no outcome; the run fails for it anyway.
    leaked_in_workers.append(getattr(node, "workeroutput", {}).get(WORKER_LEAKED, False))


def leak_check():
    try:
        check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:
        raise RuntimeError("the sanitizer runtime is not loaded (LD_PRELOAD)") from None
    for _ in range(3):
        gc.collect()
    return bool(check())


def pytest_sessionfinish(session, exitstatus):
    leaked = leak_check()
    if hasattr(session.config, "workeroutput"):
        session.config.workeroutput[WORKER_LEAKED] = leaked
        return
    leaked = leaked or any(leaked_in_workers)
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if leaked:
        reporter.write_line("LeakSanitizer: leaks found in the live interpreter (report above)",
                            red=True)
        session.exitstatus = 1
    else:
        reporter.write_line("LeakSanitizer: no leak in the live interpreter after the suite")
