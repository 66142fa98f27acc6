"""The environment a child Python process of the package needs, whatever started pytest: the
repository's python/ folder on its search path, so that a test runs the same with or without
PYTHONPATH set by the Makefile."""

from __future__ import annotations

import os
from pathlib import Path

PACKAGE_ROOT = str(Path(__file__).resolve().parents[1] / "python")


def child_env(*paths, base=None, **variables):
    """`base` (this process's environment when None) with PYTHONPATH the package's folder
    followed by `paths`, and `variables` set on top."""
    env = dict(os.environ if base is None else base)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT, *map(str, paths)])
    env.update(variables)
    return env
