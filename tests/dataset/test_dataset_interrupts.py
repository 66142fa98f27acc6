"""A KeyboardInterrupt wherever it lands in a read, as a Ctrl-C raises it, with its traceback
kept (as the interactive interpreter keeps the last one): the read's chunk readers are handed
back as the read unwinds, so another thread reads the same chunks at once; every interrupt
surfaces as KeyboardInterrupt; and an interrupted first load of the compiled engine leaves the
engine to the next read."""

import contextlib
import hashlib
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from childenv import child_env
from klvrkit import _locks
from klvrkit.dataset import cache
from klvrkit.dataset import dataset as dataset_module
from klvrkit.dataset.dataset import KLVRDataset
from tiled_cases import pixel_centres

# a pixel one in from each corner, in each chunk of `tiled_2x2`
POINTS = pixel_centres([1, 1, 10, 10], [1, 8, 1, 8])
# the pool, the dataset, the lock wrappers, and what the standard library's context managers
# add between them
MACHINERY = {module.__file__ for module in (cache, dataset_module, _locks, contextlib)}


class InterruptAt:
    """A trace function that raises KeyboardInterrupt where the `n`-th function of
    `MACHINERY` starts or a generator of it resumes (`n` = 0: never), one of the places where
    CPython runs a signal's handler; `places` counts them. Generator expressions are left out:
    one that `any` leaves is closed as it is dropped, where an exception is only reported."""

    def __init__(self, n):
        self.n, self.places = n, 0

    def __call__(self, frame, event, arg):
        code = frame.f_code
        if event == "call" and code.co_filename in MACHINERY and code.co_name != "<genexpr>":
            self.places += 1
            if self.places == self.n:
                raise KeyboardInterrupt
        return None


def read_beside(read):
    """`read()` on another thread; the join's bound only keeps a blocked read from hanging the
    test."""
    got = []
    th = threading.Thread(target=lambda: got.append(read()), daemon=True)
    th.start()
    th.join(60)
    assert not th.is_alive(), "a read on another thread blocked"
    return got[0]


@pytest.mark.parametrize("call", [
    lambda ds: ds.prefetch(points=POINTS, time=1),
    lambda ds: ds.query(points=POINTS, time=1),
    lambda ds: ds.series((1, 8)),
    lambda ds: ds.read(2, window=(4, 3, 5, 4)),
], ids=["prefetch", "query", "series", "window"])
def test_an_interrupt_anywhere_in_a_read_hands_its_readers_back(tiled_2x2, call):
    with KLVRDataset(tiled_2x2.path, mode="native_cpu") as ds:
        ds.prefetch(points=POINTS, time=0)
        want = ds.query(points=POINTS, time=1)
        count = InterruptAt(0)
        sys.settrace(count)
        try:
            call(ds)
        finally:
            sys.settrace(None)
        assert count.places > 5
        kept = []
        for n in range(1, count.places + 1):
            sys.settrace(InterruptAt(n))
            try:
                call(ds)
            except KeyboardInterrupt as e:
                kept.append(e)  # its traceback, with the frames it unwound, stays alive
            finally:
                sys.settrace(None)
            got = read_beside(lambda: ds.query(points=POINTS, time=1))
            np.testing.assert_array_equal(got, want, err_msg=f"interrupted at place {n}")
        assert len(kept) == count.places


CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "interrupt_child.py")


def run_child(*args, timeout=240):
    res = subprocess.run([sys.executable, CHILD, *map(str, args)], capture_output=True,
                         text=True, env=child_env(*sys.path), timeout=timeout)
    seen = dict(line.split(" ", 1) for line in res.stdout.splitlines() if " " in line)
    return seen, res.returncode, res.stderr


@pytest.mark.parametrize("scenario", ["dataset", "collection"])
def test_random_interrupts_of_warm_reads_leave_every_reader_free(tiled_2x2, tmp_path, scenario):
    seen, code, err = run_child(scenario, tiled_2x2.path, tmp_path, 1500)
    assert code == 0, err[-3000:]
    assert seen["blocked"] == "0" and seen["other"] == "none", seen
    assert int(seen["interrupts"]) > 100 and seen["equal"] == seen["runs"], seen


def test_an_interrupted_first_engine_load_leaves_the_engine_to_the_next_dataset(tiled_2x2):
    seen, code, err = run_child("first_load", tiled_2x2.path)
    assert code == 0, err[-3000:]
    with KLVRDataset(tiled_2x2.path, mode="native_cpu") as ds:
        want = np.ascontiguousarray(ds.query(points=POINTS, time=1))
    assert seen == {"first": "KeyboardInterrupt",
                    "digest": hashlib.sha256(want.tobytes()).hexdigest()}, seen
