"""The environment a child Python process of the package needs, whatever started pytest: the
repository's python/ folder on its search path, so that a test runs the same with or without
PYTHONPATH set by the Makefile; and forked children that only wait, with what they may hold."""

from __future__ import annotations

import contextlib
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


@contextlib.contextmanager
def sleeping_forks():
    """`fork()`: a child of this process that does nothing but wait, alive until the context
    ends, as a process forked by a server or a pool in the middle of a write would be. It
    returns once the child runs, past what a fork does in the child."""
    ends, pids = [], []

    def fork():
        ready, up = os.pipe()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(w)
            os.write(up, b"!")
            os.read(r, 1)  # until the parent closes its end
            os._exit(0)
        os.close(r)
        os.close(up)
        ends.append(w)
        pids.append(pid)
        os.read(ready, 1)
        os.close(ready)
    try:
        yield fork
    finally:
        for w in ends:
            os.close(w)
        for pid in pids:
            os.waitpid(pid, 0)


def lock_taken_at_once(path) -> bool:
    """Whether another open of the file at `path` takes its exclusive advisory lock without
    waiting (opened for writing, as an NFS client needs it)."""
    import fcntl

    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)
