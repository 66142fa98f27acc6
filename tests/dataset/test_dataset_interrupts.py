"""A KeyboardInterrupt wherever it lands in a read, as a Ctrl-C raises it, with its traceback
kept (as the interactive interpreter keeps the last one): the read's chunk readers, and a
collection's member datasets, are handed back as the read unwinds, so another thread reads the
same chunks at once; every interrupt surfaces as KeyboardInterrupt; and an interrupted first
load of the compiled engine leaves the engine to the next read."""

import contextlib
import gc
import hashlib
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from childenv import child_env
from klvrkit import _locks
from klvrkit.dataset import cache
from klvrkit.dataset import collection as collection_module
from klvrkit.dataset import dataset as dataset_module
from klvrkit.dataset.collection import KLVRCollection
from klvrkit.dataset.dataset import KLVRDataset
from signal_places import read_beside, sweep
from tiled_cases import pixel_centres

# a pixel one in from each corner, in each chunk of `tiled_2x2`
POINTS = pixel_centres([1, 1, 10, 10], [1, 8, 1, 8])
# the pool, the dataset, the lock wrappers, and what the standard library's context managers
# add between them
MACHINERY = {module.__file__ for module in (cache, dataset_module, _locks, contextlib)}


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

        def check(where):
            got = read_beside(lambda: ds.query(points=POINTS, time=1))
            np.testing.assert_array_equal(got, want, err_msg=f"interrupted {where}")

        interrupted, places = sweep(lambda: call(ds), MACHINERY, check)
        assert places > 5 and interrupted == places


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


COLLECTION_MACHINERY = {module.__file__ for module in (collection_module, _locks, contextlib)}


@pytest.fixture
def two_members(tiled_2x2, tmp_path):
    """A collection, holding one member open at a time, of two copies of the container."""
    members = [shutil.copy(tiled_2x2.path, tmp_path / name) for name in ("a.klvr", "b.klvr")]
    with KLVRCollection(mode="native_cpu", workers=1, max_open=1) as c:
        c.add(members)
        yield c
    gc.collect()  # in this test, where a dataset left to the collector is expected


# A KeyboardInterrupt wherever a signal's handler can run in the collection's machinery: the
# member dataset a read held is given back as the read unwinds (none is left counted in use,
# so each can be closed), and another thread's query answers at once. One that lands between
# an idle dataset's eviction and its close, or inside the close, leaves that dataset's file to
# the collector.
@pytest.mark.filterwarnings("ignore:Exception ignored in. <_io.FileIO")
@pytest.mark.parametrize("call", [
    lambda c: c.query(points=POINTS, time=1),
    lambda c: c.query(bbox=c.bounds, time=2, bands=[1]),
    lambda c: c._open_dataset(c._roster.members[1]),
], ids=["points", "window", "open-dataset"])
def test_an_interrupt_anywhere_in_a_collection_read_gives_its_dataset_back(two_members, call):
    c = two_members
    want = c.query(points=POINTS, time=1)

    def check(where):
        assert not any(f.users for f in c._open_files.values()), f"in use after {where}"
        got = read_beside(lambda: c.query(points=POINTS, time=1))
        np.testing.assert_array_equal(got, want, err_msg=f"interrupted {where}")

    interrupted, places = sweep(lambda: call(c), COLLECTION_MACHINERY, check)
    assert interrupted > 10, (interrupted, places)


# A member whose file another version replaced on disk (a new inode), refreshed or removed
# with the old version's dataset open: after an interrupt anywhere in that call, queries answer
# the old file's values under the old record and the new file's under the new one, and once
# the path is added again, the new file's.
@pytest.mark.filterwarnings("ignore:Exception ignored in. <_io.FileIO")
@pytest.mark.parametrize("call", [
    lambda c, path: c.add(path),
    lambda c, path: c.remove(path),
], ids=["refresh", "remove"])
def test_an_interrupt_anywhere_in_a_refresh_or_removal_keeps_each_record_to_its_file(
        tiled_2x2, tiled_2x2_reseeded, tmp_path, call):
    path = str(tmp_path / "member.klvr")
    # the records tell the versions apart by their times of modification
    versions = {1_600_000_000_000_000_000: tiled_2x2.path,
                1_700_000_000_000_000_000: tiled_2x2_reseeded.path}
    old, new = sorted(versions)

    def put(modified_ns):
        incoming = shutil.copy(versions[modified_ns], tmp_path / "incoming.klvr")
        os.utime(incoming, ns=(modified_ns, modified_ns))
        os.replace(incoming, path)

    with KLVRCollection(mode="native_cpu", workers=1) as c:
        want = {}
        for modified_ns in (old, new):
            put(modified_ns)
            c.add(path)
            want[modified_ns] = c.query(points=POINTS, time=1)
        assert not np.array_equal(want[old], want[new])

        def prepare():
            put(old)
            c.add(path)
            np.testing.assert_array_equal(c.query(points=POINTS, time=1), want[old])
            put(new)

        def check(where):
            record = next((m for m in c.members if m["id"] == "member"), None)
            if record is not None:
                got = read_beside(lambda: c.query(points=POINTS, time=1))
                np.testing.assert_array_equal(
                    got, want[record["modified_ns"]],
                    err_msg=f"record of {record['modified_ns']} after an interrupt {where}")
            c.add(path)
            got = read_beside(lambda: c.query(points=POINTS, time=1))
            np.testing.assert_array_equal(got, want[new],
                                          err_msg=f"added again after an interrupt {where}")

        interrupted, places = sweep(lambda: call(c, path), COLLECTION_MACHINERY, check,
                                    prepare=prepare)
        assert interrupted > 10, (interrupted, places)
    gc.collect()  # in this test, where a dataset left to the collector is expected
