"""The environment for programs that tests start which are not the interpreter under test.

The sanitizer run starts the interpreter with the sanitizer runtime preloaded
(LD_PRELOAD), and every child process inherits it. A child interpreter is the
interpreter under test again and needs it; a compiler, binutils or the type
checker's Node are not, and some programs hang or fail under a foreign
runtime, so they get the environment without it.
"""

import os
from collections.abc import Mapping


def program_environment(base: Mapping[str, str] | None = None) -> dict[str, str]:
    """`base` (default: this process's environment) without the sanitizer preload."""
    environment = dict(os.environ if base is None else base)
    environment.pop("LD_PRELOAD", None)
    return environment
