"""A collection shared by threads: queries from many threads at once over more members than
`max_open` answer as one thread does, also while members are added and removed; a member
dataset in use is closed only once its read ends, and a member whose file was replaced and
added again is read anew."""

import contextlib
import os
import threading
from dataclasses import replace

import numpy as np
import pytest

import klvrkit
from collection_cases import (CRS, RecordingPool, StandInDataset, _case, cell_centres,
                              grid_transform, held_by_a_read, write_members)
from klvrkit.dataset import collection as col
from klvrkit.dataset.collection import KLVRCollection
from klvrkit.dataset.dataset import KLVRDataset
from klvrkit.format.container import file_identity

ON_ALL = cell_centres(0, 0, 20, 12)


@pytest.fixture(scope="module")
def members(tmp_path_factory):
    return write_members(tmp_path_factory.mktemp("members"))


@pytest.mark.parametrize("max_open", [1, 2])
def test_threads_share_a_collection_with_fewer_open_slots_than_members(members, max_open):
    c = KLVRCollection(mode="native_cpu", workers=1, max_open=max_open)
    c.add([members["a"], members["b"], members["c"]])
    with KLVRCollection(mode="native_cpu", workers=1) as alone:
        alone.add([members["a"], members["b"], members["c"]])
        points, window = alone.query(points=ON_ALL), alone.query(bbox=alone.bounds, time=1)
    failures, start = [], threading.Barrier(16)

    def run(k):
        start.wait()
        try:
            for _ in range(3):
                np.testing.assert_array_equal(c.query(points=ON_ALL), points)
                np.testing.assert_array_equal(
                    c.query(bbox=c.bounds, time=1, chunk_shape=(1, 4 + k % 3, 7)), window)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    # nothing is left in use, and the collection still answers
    assert len(c._open_files) <= max_open and not any(f.users for f in c._open_files.values())
    np.testing.assert_array_equal(c.query(points=ON_ALL), points)
    c.close()


@pytest.fixture
def stand_ins(members, monkeypatch):
    StandInDataset.opened = []
    monkeypatch.setattr(col, "KLVRDataset", StandInDataset)
    c = KLVRCollection(max_open=1)
    c.add([members["a"], members["b"]])
    c._reader_pool = RecordingPool()
    return c


@pytest.mark.parametrize("meanwhile, forgets_a", [
    # a read of b that outlasts a's: a is evicted once its read ends
    (lambda c, later: later.enter_context(held_by_a_read(c, c._roster.members[1])), False),
    (lambda c, later: c.remove("a"), True),
    (lambda c, later: c.add(c._roster.members[0].href), True),  # refreshed
    (lambda c, later: c.close(), False),
])
def test_a_dataset_in_use_is_closed_once_its_read_ends(stand_ins, meanwhile, forgets_a):
    c = stand_ins
    a = c._roster.members[0]
    with contextlib.ExitStack() as later:
        # two reads of the same member, one inside the other
        with held_by_a_read(c, a, reads=2) as held:
            meanwhile(c, later)
            assert held.closes == 0
        assert held.closes == 1
    assert not any(f.users for f in c._open_files.values())
    assert held not in c._datasets.values()
    assert c._reader_pool.invalidated == ([c._path_key(a.href)] if forgets_a else [])


def _write_on_a(path, k):
    """A container on member a's place whose model differs with `k`."""
    case = _case(k)
    replace(case, meta=replace(case.meta, crs=CRS, transform=grid_transform(0, 0))).write(path)


@pytest.mark.parametrize("workers", [1, 2])  # through the open dataset, through pooled jobs
def test_a_refreshed_member_is_read_from_its_new_file(members, tmp_path, workers):
    path = str(tmp_path / "a.klvr")
    _write_on_a(path, 0)
    c = KLVRCollection(mode="native_cpu", workers=workers)
    c.add([path, members["b"]])
    before = c.query(points=ON_ALL)
    _write_on_a(str(tmp_path / "new.klvr"), 2)
    os.replace(tmp_path / "new.klvr", path)
    assert c.add(path) == 1
    got = c.query(points=ON_ALL)
    with klvrkit.open(path, mode="native_cpu") as ds:
        on_a = c._member_indices_for_points(ON_ALL) == 0
        np.testing.assert_array_equal(got[on_a], ds.query(points=ON_ALL[on_a]))
    assert not np.array_equal(got[on_a], before[on_a])
    np.testing.assert_array_equal(got[~on_a], before[~on_a])  # b is as it was
    c.close()


def _other_values_on_a(tmp_path) -> bytes:
    """The bytes of a container like `_write_on_a(.., 0)`'s, of the same size, whose values
    differ (another data range of its first band)."""
    case = _case(0)
    case = replace(case, blob=case.blob.replace(b"[-1.0, 2.0]", b"[-1.0, 9.0]"))
    path = tmp_path / "other.klvr"
    replace(case, meta=replace(case.meta, crs=CRS, transform=grid_transform(0, 0))).write(path)
    return path.read_bytes()


def _replace(c, path, new):
    with open(path + ".new", "wb") as f:
        f.write(new)
    os.replace(path + ".new", path)
    c.add(path)


def _rewrite_keeping_mtime(c, path, new):
    before = os.stat(path)
    with open(path, "r+b") as f:
        f.write(new)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert os.stat(path).st_size == before.st_size
    c.add(path)


def _remove_then_replace(c, path, new):
    c.remove(path)
    _replace(c, path, new)


@pytest.mark.parametrize("origin", ["added", "loaded"])
@pytest.mark.parametrize("refresh", [_replace, _rewrite_keeping_mtime, _remove_then_replace])
def test_a_file_opened_before_a_refresh_serves_only_the_query_that_opened_it(
        tmp_path, monkeypatch, origin, refresh):
    """A query opens a's old file; before it takes it into the open set, a's file changes and
    `add` (or `remove` and `add`) runs: every query after that reads the new file."""
    path = str(tmp_path / "a.klvr")
    _write_on_a(path, 0)
    new = _other_values_on_a(tmp_path)
    on_a = cell_centres(0, 0, 10, 8)
    c = KLVRCollection(mode="native_cpu", workers=1)
    c.add(path)
    if origin == "loaded":
        c = KLVRCollection.load(c.save(tmp_path / "c.json"), mode="native_cpu", workers=1)
    stalled, opened, go = [], threading.Event(), threading.Event()

    def open_and_wait(*args, **kwargs):
        dataset = KLVRDataset(*args, **kwargs)
        if not stalled:
            stalled.append(dataset)
            opened.set()
            go.wait(30)
        return dataset

    monkeypatch.setattr(col, "KLVRDataset", open_and_wait)

    def query_first():
        # begun before the refresh, it may answer from either file, or fail where the bytes
        # of its file changed under it
        with contextlib.suppress(ValueError):
            c.query(points=on_a)

    first = threading.Thread(target=query_first)
    first.start()
    assert opened.wait(30)
    refresh(c, path, new)
    go.set()
    first.join(30)
    assert not first.is_alive()
    with KLVRDataset(path, mode="native_cpu") as fresh:
        want = fresh.query(points=on_a)
    np.testing.assert_array_equal(c.query(points=on_a), want)
    assert stalled[0]._closed  # it served its own query alone
    assert [d.file_identity for d in c._datasets.values()] == [file_identity(os.stat(path))]
    c.close()


@pytest.mark.parametrize("workers", [1, 3])  # members read here, members read by pool jobs
def test_queries_beside_add_and_remove_answer_from_one_membership(members, workers):
    """Each answer is the one of a collection of the members at some moment: a point's value
    is its owner's, whatever `add` and `remove` change meanwhile."""
    with KLVRCollection(mode="native_cpu") as whole:
        whole.add([members[n] for n in "abc"])
        box = whole.bounds
    answers = []
    for held in ("abc", "ac", "ab"):  # the memberships the changes below go through
        with KLVRCollection(mode="native_cpu") as alone:
            alone.add([members[n] for n in held])
            answers.append((alone.query(points=ON_ALL), alone.query(bbox=box, time=1)))
    c = KLVRCollection(mode="native_cpu", workers=workers, max_open=2)
    c.add([members[n] for n in "abc"])
    changes = [lambda: c.remove("b"), lambda: c.add(members["b"]),
               lambda: c.remove("c"), lambda: c.add(members["c"])]
    done, failures = threading.Event(), []

    def change():
        try:
            for k in range(40):
                changes[k % len(changes)]()
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)
        finally:
            done.set()

    def query():
        try:
            while not done.is_set():
                points = c.query(points=ON_ALL)
                window = c.query(bbox=box, time=1, chunk_shape=(1, 5, 7))
                assert any(np.array_equal(points, p, equal_nan=True) for p, _ in answers), \
                    "points answered by no membership"
                assert any(np.array_equal(window, w, equal_nan=True) for _, w in answers), \
                    "window answered by no membership"
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)
            done.set()

    threads = [threading.Thread(target=change)] + [threading.Thread(target=query)
                                                  for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    c.close()
    assert failures == []
