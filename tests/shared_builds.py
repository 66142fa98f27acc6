"""Inputs that several test modules read, built once per test run: the first xdist worker that
asks for one builds it into a folder all workers of the run share, under a lock, and the others
read its result back. Tests may read what is built but not change it: a test that rewrites a
file works on its own copy."""

from __future__ import annotations

import os
import pickle
import shutil

try:
    import fcntl
except ImportError:  # no advisory locks here: each worker builds its own
    fcntl = None


def build_once(tmp_path_factory, name, build):
    """`build(folder)`'s result (it must pickle) for an empty `folder` made for `name`, built
    once per run and shared by every worker that asks for `name`."""
    base = tmp_path_factory.getbasetemp()
    if fcntl is not None and os.environ.get("PYTEST_XDIST_WORKER"):
        base = base.parent  # the run's folder, above each worker's own
    folder = base / f"shared-{name}"
    result = base / f"shared-{name}.pickle"
    with open(base / f"shared-{name}.lock", "w") as lock:
        if fcntl is not None:
            fcntl.flock(lock, fcntl.LOCK_EX)
        if not result.exists():
            shutil.rmtree(folder, ignore_errors=True)  # what a failed build left
            folder.mkdir()
            written = base / f"shared-{name}.part"
            written.write_bytes(pickle.dumps(build(folder)))
            os.replace(written, result)
        return pickle.loads(result.read_bytes())
