"""Ctrl-C for the tests of long calls: presses until the call ends."""

from __future__ import annotations

import _thread
import contextlib
import signal
import threading
from collections.abc import Iterator


@contextlib.contextmanager
def pressing_ctrl_c(every: float = 0.05) -> Iterator[None]:
    """Presses Ctrl-C every `every` seconds while the block runs, the first press raising
    KeyboardInterrupt. SIGINT is taken here (a process started in the background
    inherits it ignored, and then no press arrives); the presses that come after the
    first, while the presser stops, are let go."""
    done = threading.Event()
    presses = []

    def first_press_only(signum, frame):
        presses.append(signum)
        if len(presses) == 1:
            raise KeyboardInterrupt

    def press():
        while not done.wait(every):
            _thread.interrupt_main()

    previous = signal.signal(signal.SIGINT, first_press_only)
    presser = threading.Thread(target=press)
    presser.start()
    try:
        yield
    finally:
        done.set()
        presser.join()
        signal.signal(signal.SIGINT, previous)
