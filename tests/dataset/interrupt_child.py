"""Child side of the interrupt tests: a SIGALRM handler raises KeyboardInterrupt at random
moments of the main thread's reads, as a Ctrl-C does, and each traceback is kept, as the
interactive interpreter keeps the last one. ``interrupt_child.py NAME ARGS...`` runs one
scenario and prints what it saw, one ``key value`` pair a line; the parent test judges it.

- ``dataset CONTAINER FOLDER RUNS``, ``collection CONTAINER FOLDER RUNS``: `RUNS` interrupted
  prefetches and queries of a warm dataset, or of a collection of two members, each followed
  by a read on another thread: how many runs, how many interrupts surfaced as KeyboardInterrupt,
  the first other exception ("none"), how many reads beside blocked, and how many answered as
  a fresh object does.
- ``first_load CONTAINER``: the process's first prefetch, whose load of the compiled engine is
  interrupted, then a read through a new dataset.
"""

from __future__ import annotations

import hashlib
import os
import signal
import statistics
import sys
import threading
import time

import numpy as np

BLOCKED_AFTER = 5.0  # a read beside still running then has blocked for good


def say(key, value) -> None:
    os.write(1, f"{key} {value}\n".encode())


def corner_points(path) -> np.ndarray:
    """Map (x, y) of the pixels one in from the image's corners, which lie in its corner
    chunks."""
    from klvrkit.dataset.dataset import KLVRDataset

    with KLVRDataset(path, mode="native_cpu") as ds:
        tr, h, w = ds._meta.transform, ds.height, ds.width
    return np.array([[tr.c + tr.a * (c + 0.5), tr.f + tr.e * (r + 0.5)]
                     for r in (1, h - 2) for c in (1, w - 2)])


def dataset_case(path, _folder):
    """(make, calls, read beside) of a warm dataset."""
    from klvrkit.dataset.dataset import KLVRDataset

    points = corner_points(path)

    def make():
        ds = KLVRDataset(path, mode="native_cpu")
        ds.prefetch(points=points, time=0)
        return ds

    calls = [lambda ds: ds.prefetch(points=points, time=1),
             lambda ds: ds.query(points=points, time=1),
             lambda ds: ds.prefetch(bbox=(-1e18, -1e18, 1e18, 1e18), time=2),
             lambda ds: ds.query(points=points, time=2)]
    return make, calls, lambda ds: ds.query(points=points, time=1)


def collection_case(path, folder):
    """(make, calls, read beside) of a collection of two members, copies of the container: the
    calls run their member work on the calling thread, the read beside on worker threads."""
    import shutil

    from klvrkit.dataset.collection import KLVRCollection

    members = [shutil.copy(path, os.path.join(folder, name)) for name in ("a.klvr", "b.klvr")]
    points = corner_points(path)

    def make():
        c = KLVRCollection(mode="native_cpu", workers=2)
        c.add(members)
        c.prefetch(points=points)
        return c

    calls = [lambda c: c.prefetch(points=points, time=1, workers=1)] + [
        lambda c: c.query(points=points, time=1, workers=1)] * 3
    return make, calls, lambda c: c.query(points=points, time=1, workers=2)


def beside(read):
    """(answer, blocked) of `read()` on another thread."""
    got = []
    th = threading.Thread(target=lambda: got.append(read()), daemon=True)
    th.start()
    th.join(BLOCKED_AFTER)
    return (got[0] if got else None), th.is_alive()


def interrupted(case, path, folder, runs) -> None:
    make, calls, read = case(path, folder)
    fresh = make()
    want = read(fresh)
    armed = [False]

    def interrupt(*_):
        if armed[0]:  # inside a call only, one interrupt a call
            armed[0] = False
            raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    subject = make()
    spans = []
    for k in range(20):
        t0 = time.perf_counter()
        calls[k % len(calls)](subject)
        spans.append(time.perf_counter() - t0)
    span = statistics.median(spans)
    rng = np.random.default_rng(11)
    kept, other, blocked, equal, done = [], [], 0, 0, 0
    for k in range(int(runs)):
        try:
            armed[0] = True
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(1e-5, 1.2 * span))
            calls[k % len(calls)](subject)
            armed[0] = False
        except KeyboardInterrupt as e:
            kept.append(e)
        except Exception as e:  # noqa: BLE001 - counted below
            other.append(e)
        finally:
            armed[0] = False
            signal.setitimer(signal.ITIMER_REAL, 0)
        done += 1
        answer, stuck = beside(lambda: read(subject))
        if stuck:
            blocked += 1
            say("first_block", done)
            break
        equal += int(np.array_equal(answer, want, equal_nan=True))
    say("runs", done)
    say("interrupts", len(kept))
    say("other", repr(other[0]) if other else "none")
    say("blocked", blocked)
    say("equal", equal)
    sys.stdout.flush()
    # a blocked reader thread may hold what the exit would wait for
    os._exit(0)


def dataset(path, folder, runs):
    interrupted(dataset_case, path, folder, runs)


def collection(path, folder, runs):
    interrupted(collection_case, path, folder, runs)


def first_load(path):
    """The first prefetch loads the compiled engine, whose initialisation reports a
    KeyboardInterrupt raised inside it as ImportError "initialization failed"; a new dataset
    then reads."""
    import importlib.abc

    from klvrkit.dataset.dataset import KLVRDataset

    class InterruptedOnce(importlib.abc.MetaPathFinder):
        def find_spec(self, name, target_path=None, target=None):
            if name == "klvrkit._native":
                sys.meta_path.remove(self)
                raise ImportError("initialization failed") from KeyboardInterrupt()
            return None

    points = corner_points(path)
    sys.meta_path.insert(0, InterruptedOnce())
    try:
        KLVRDataset(path, mode="native_cpu").prefetch(points=points, time=0)
        say("first", "none")
    except BaseException as e:  # noqa: BLE001 - reported
        say("first", type(e).__name__)
    with KLVRDataset(path, mode="native_cpu") as ds:
        values = ds.query(points=points, time=1)
    say("digest", hashlib.sha256(np.ascontiguousarray(values).tobytes()).hexdigest())


if __name__ == "__main__":
    # what the library prints goes to the error output, so that no buffered part of a line
    # comes between the lines `say` writes
    sys.stdout = sys.stderr
    globals()[sys.argv[1]](*sys.argv[2:])
