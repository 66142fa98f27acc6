"""Reads from many threads at once: sixteen threads get the answers one thread gets, a reader is
never entered by two threads at once, threads sharing a dataset do not queue for its chunk
readers, the composite facade uses a chunk reader only while it holds its lease, a read inside
a read on one thread goes in, a reader's mask getters take no lock of their own, a
collection's axes stay set while the removal of its last member rebuilds its index, and the
locks that order the threads, with what they owe the process: a normal exit, forks, signals,
and the callers' CPU affinity left alone."""

import os
import platform
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from childenv import child_env
from klvrkit.dataset.cache import ChunkReaderPool
from klvrkit.dataset.dataset import KLVRDataset
from klvrkit.reader.reader import KLVRReader
from klvrkit.viewer.tilefacade import MultiChunkReaderShim
import lock_child
from tiled_cases import pixel_centres

THREADS = 16


def run_threads(calls, n=THREADS):
    """Each call's answer, the calls split round-robin over `n` threads that start together."""
    out, errors = [None] * len(calls), []
    start = threading.Barrier(n)

    def worker(k):
        start.wait()
        try:
            for i in range(k, len(calls), n):
                out[i] = calls[i]()
        except BaseException as e:  # noqa: BLE001 - reported by the test thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(n)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(120)
    assert not any(th.is_alive() for th in threads), "a thread did not finish"
    assert not errors, errors
    return out


def dataset_calls(ds, kind, rng, n=64):
    if kind == "series":
        return [lambda r=int(r), c=int(c): ds.series((r, c))
                for r, c in zip(rng.integers(0, 12, n), rng.integers(0, 10, n))]
    if kind == "query":
        return [lambda p=pixel_centres(rng.integers(0, 12, 5), rng.integers(0, 10, 5)),
                t=int(t): ds.query(points=p, time=t) for t in rng.integers(0, 4, n)]
    if kind == "window":
        return [lambda r=int(r), c=int(c), t=int(t): ds._extract(window=(c, r, 4, 5), t_idx=t)
                for r, c, t in zip(rng.integers(0, 7, n), rng.integers(0, 6, n),
                                   rng.integers(0, 4, n))]
    raise AssertionError(kind)


def reader_calls(reader, rng, n=96):
    _, h, w, _ = reader.dataset_meta["shape"]
    calls = []
    for i in range(n):
        r, c, t = int(rng.integers(0, h - 2)), int(rng.integers(0, w - 2)), i % 4
        rows, cols = rng.integers(0, h, 5), rng.integers(0, w, 5)
        calls.append([lambda r=r, c=c: reader.reconstruct_pixel_series(r, c),
                      lambda rows=rows, cols=cols, t=t: reader.reconstruct_points(rows, cols,
                                                                                  t_idx=t),
                      lambda r=r, c=c, t=t: reader.reconstruct_window(
                          t_idx=t, row_off=r, col_off=c, height=2, width=2)][i % 3])
    return calls


class OneThreadReader(KLVRReader):
    """A reader whose decoder calls fail when two threads are inside the reader at once."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._inside = threading.Lock()

    def _note_device(self):
        if not self._inside.acquire(blocking=False):
            raise AssertionError("two threads inside one reader")
        try:
            time.sleep(0.0005)
        finally:
            self._inside.release()
        super()._note_device()


@pytest.mark.parametrize("kind", ["series", "query", "window"])
def test_sixteen_threads_answer_as_one_does(tiled_2x2, kind):
    with KLVRDataset(tiled_2x2.path, mode="native_cpu") as ds:
        calls = dataset_calls(ds, kind, np.random.default_rng(3))
        want = [call() for call in calls]
        got = run_threads(calls)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


def test_threads_on_one_reader_without_a_pool_enter_it_one_at_a_time(tiled_2x2, monkeypatch):
    monkeypatch.setattr(KLVRDataset, "_new_reader",
                        lambda self: OneThreadReader(self.mode, decoder_pool=self.decoder_pool))
    with KLVRDataset(tiled_2x2.path, mode="native_cpu") as ds:
        reader = ds._loader(ds._places[0])()  # a reader of its own, outside the pool
    calls = reader_calls(reader, np.random.default_rng(4))
    want = [call() for call in calls]
    got = run_threads(calls)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


class TakenLock:
    """A lock whose taking fails: a call that takes it is found out at once."""

    def acquire(self, *args, **kwargs):
        raise AssertionError("the reader's lock was taken")

    __enter__ = acquire

    def release(self):
        raise AssertionError("the reader's lock was released")

    def __exit__(self, *exc):
        self.release()


ROWS, COLS = [0, 1], [2, 3]


@pytest.mark.parametrize("loaded, getter, args, want", [
    # a reader without a mask
    (False, "get_mask", (0,), None),
    (False, "get_mask_decimated", (0, [0, 1], [0, 1, 2]), np.zeros((2, 3), bool)),
    (False, "get_mask_points", (0, ROWS, COLS), np.zeros(2, bool)),
    (False, "get_pixel_mask_series", (0, 0), np.zeros(1, bool)),
    (False, "get_point_mask_series", (ROWS, COLS), np.zeros((2, 1), bool)),
    # a masked reader asked at a time past its frames, or for no pixel
    (True, "get_mask_points", (99, ROWS, COLS), np.zeros(2, bool)),
    (True, "get_point_mask_series", ([], []), np.zeros((0, 4), bool)),
], ids=lambda v: v if isinstance(v, str) else None)
def test_mask_getters_take_no_lock_of_their_own(tiled_2x2, monkeypatch, loaded, getter, args,
                                                want):
    reader = KLVRReader("native_cpu")
    if loaded:
        reader.load(tiled_2x2.path)
        assert reader.mask_vol is not None
    monkeypatch.setattr(reader, "_lock", TakenLock())
    got = getattr(reader, getter)(*args)
    if want is None:
        assert got is None
    else:
        np.testing.assert_array_equal(got, want)
        assert got.dtype == bool


def test_threads_sharing_a_dataset_do_not_queue_for_its_readers(tiled_2x2, monkeypatch):
    monkeypatch.setattr(KLVRDataset, "_new_reader",
                        lambda self: OneThreadReader(self.mode, decoder_pool=self.decoder_pool))
    pool = ChunkReaderPool(None)
    with KLVRDataset(tiled_2x2.path, mode="native_cpu", reader_pool=pool) as ds:
        ds.prefetch(bbox=(-1e18, -1e18, 1e18, 1e18), time=None)
        rng = np.random.default_rng(5)
        calls = [call for kind in ("series", "query", "window")
                 for call in dataset_calls(ds, kind, rng, 32)]
        before = pool.info()
        run_threads(calls)
        after = pool.info()
    assert after["hits"] > before["hits"]
    assert after["waits"] == before["waits"]


# ---- the facade ----------------------------------------------------------------------------

class LeaseTrackingPool(ChunkReaderPool):
    """A pool that marks each reader with the thread holding its lease."""

    def lease(self, source, chunk_id, loader, work, flavour=None):
        def marked(reader):
            reader.holder = threading.get_ident()
            try:
                return work(reader)
            finally:
                reader.holder = None
        return super().lease(source, chunk_id, loader, marked, flavour)


def _leased(name):
    def method(self, *args, **kwargs):
        if getattr(self, "holder", threading.get_ident()) != threading.get_ident():
            raise AssertionError(f"{name} called on a chunk reader whose lease has ended")
        return getattr(KLVRReader, name)(self, *args, **kwargs)
    return method


class LeasedOnlyReader(KLVRReader):
    """A reader that, once loaded, refuses to be used by a thread that does not hold its
    lease."""

    get_mask = _leased("get_mask")
    get_mask_decimated = _leased("get_mask_decimated")
    get_pixel_mask_series = _leased("get_pixel_mask_series")
    get_residual = _leased("get_residual")

    @property
    def model(self):
        # no holder yet: the pool is still loading it
        if getattr(self, "holder", threading.get_ident()) != threading.get_ident():
            raise AssertionError("the decoder of a chunk reader whose lease has ended")
        return self._model

    @model.setter
    def model(self, value):
        self._model = value

    @model.deleter
    def model(self):
        self._model = None


@pytest.mark.parametrize("read", [
    lambda shim: shim.get_mask(1),
    lambda shim: shim.get_mask_decimated(2, np.arange(0, 12, 2), np.arange(0, 10, 3)),
    lambda shim: shim.get_pixel_mask_series(6, 5),
    lambda shim: shim.get_residual(3),
    lambda shim: shim.render_decimated_window(None, 1, np.arange(0, 12, 2),
                                              np.arange(0, 10, 3)),
    lambda shim: shim.render_decimated_window(0.5, None, np.arange(12), np.arange(10)),
], ids=["mask", "decimated mask", "mask series", "residual", "render frame", "render time"])
def test_the_facade_decodes_only_under_a_lease(tiled_2x2, monkeypatch, read):
    with KLVRDataset(tiled_2x2.path, mode="native_cpu") as plain:
        want = read(MultiChunkReaderShim(plain))
    monkeypatch.setattr(KLVRDataset, "_new_reader",
                        lambda self: LeasedOnlyReader(self.mode, decoder_pool=self.decoder_pool))
    with KLVRDataset(tiled_2x2.path, mode="native_cpu",
                     reader_pool=LeaseTrackingPool(None)) as ds:
        got = read(MultiChunkReaderShim(ds))
    np.testing.assert_array_equal(got, want)


def test_a_collection_keeps_its_axes_while_the_last_removal_rebuilds_its_index(tiled_2x2,
                                                                              monkeypatch):
    from klvrkit.dataset import collection as col

    c = col.KLVRCollection(mode="native_cpu")
    c.add(tiled_2x2.path)

    def axes():
        return c.crs, c.resolution, c.band_names, c.timestamps

    before = axes()
    assert before[0] is not None and before[2]
    build, rebuilding, go = col._Roster.of.__func__, threading.Event(), threading.Event()

    def held(cls, *args, **kwargs):
        rebuilding.set()
        assert go.wait(30), "never let go"
        return build(cls, *args, **kwargs)

    monkeypatch.setattr(col._Roster, "of", classmethod(held))
    removed = []
    remover = threading.Thread(target=lambda: removed.append(c.remove(tiled_2x2.path)),
                               daemon=True)
    remover.start()
    assert rebuilding.wait(30), "the removal rebuilt no index"
    during = axes()
    go.set()
    remover.join(30)
    assert removed == [True]
    assert during == before
    assert axes() == (None, None, [], [])


def test_a_reader_in_use_is_not_popped_and_goes_when_handed_back():
    pool = ChunkReaderPool(None)
    def in_use(reader):
        assert pool.pop("s", ("a",)) is None
        assert not pool.holds("s", ("a",))
    pool.lease("s", ("a",), lambda: KLVRReader("native_cpu"), in_use)
    assert pool.info()["entries"] == 0 and pool.info()["resident_bytes"] == 0


# ---- the lock ------------------------------------------------------------------------------

class ReadAgainReader(KLVRReader):
    """A reader whose pixel series, the first time, first reads the series of its dataset
    again on the same thread, as a signal handler does that runs inside a read."""

    again = nested = None

    def reconstruct_pixel_series(self, *args, **kwargs):
        again = type(self).again
        if again:
            type(self).again = None
            type(self).nested = again()
        return super().reconstruct_pixel_series(*args, **kwargs)


def test_a_read_inside_a_read_on_the_same_thread_goes_in(tiled_2x2, monkeypatch):
    monkeypatch.setattr(KLVRDataset, "_new_reader",
                        lambda self: ReadAgainReader(self.mode, decoder_pool=self.decoder_pool))
    with KLVRDataset(tiled_2x2.path, mode="native_cpu") as plain:
        want = plain.series((1, 1))
    with KLVRDataset(tiled_2x2.path, mode="native_cpu") as ds:
        ReadAgainReader.again = lambda: ds.series((1, 1))
        got = []
        th = threading.Thread(target=lambda: got.append(ds.series((1, 1))), daemon=True)
        th.start()
        th.join(30)
        assert not th.is_alive(), "a read inside a read waited for itself"
        # the reader the outer read holds stays in the pool; the inner one had its own
        assert ds.chunk_reader_cache_info()["entries"] == 1
    np.testing.assert_array_equal(ReadAgainReader.nested, want)
    np.testing.assert_array_equal(got[0], want)


# ---- the lock and the process: exit, fork, signals, affinity ---------------------------------

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lock_child.py")


def start_child(scenario, *args):
    return subprocess.Popen([sys.executable, CHILD, scenario, *map(str, args)],
                            env=child_env(*sys.path),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish_child(proc, timeout=90):
    """The `key value` lines the child said, its exit code and its error output."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError(f"the child hung: {out}\n{err}") from None
    seen = dict(m.groups() for m in re.finditer(r"^([a-z_]+) (.*)$", out, re.M))
    return seen, proc.returncode, err


def run_child(scenario, *args):
    return finish_child(start_child(scenario, *args))


def test_threads_reading_a_dataset_let_the_process_end_normally(tiled_2x2):
    # Six exits at a time, 24 in all: when a binding ran Python code, a fifth of the exits
    # went wrong, so 24 miss it in fewer than one run in a hundred.
    bad, n_exits = [], 0
    for _ in range(4):
        for seen, code, err in map(finish_child, [start_child("exit_dataset", tiled_2x2.path)
                                                  for _ in range(6)]):
            n_exits += 1
            if (code != 0 or "Fatal Python error" in err or "terminate" in err
                    or seen.get("exiting") != "1"):
                bad.append((code, [line for line in err.splitlines()
                                   if "Fatal Python error" in line or "terminate" in line]))
                continue
            reads = [int(pair.split("=")[1]) for pair in seen["reads"].split()]
            assert seen["errors"] == "none" and reads and min(reads) >= 2, seen
    assert not bad, f"{len(bad)} of {n_exits} exits went wrong, the first: {bad[0]}"


@pytest.mark.parametrize("scenario, check", [
    # a thread holds the dataset's lock for good and another waits for it
    ("fork_held", lambda seen: seen["child"] == "ok"),
    # threads read, loading chunks all the time, while the parent forks
    ("fork_dataset", lambda seen: seen["children"] == " ".join(["ok"] * lock_child.FORKS)),
    # a thread loads a chunk reader that never finishes
    ("fork_loading", lambda seen: seen["child"] == "ok"),
    # a thread reads residuals from a standalone reader while the parent forks
    ("fork_residuals", lambda seen: seen["children"] == " ".join(["ok"] * lock_child.FORKS)),
    # a thread holds the lock of a collection, of the HTTP registry or one of its entries, of a
    # WGPU decoder pool (which the child finds without slots) or of a rate limiter
    ("fork_named_locks", lambda seen: seen == dict.fromkeys(lock_child.NAMED_LOCKS, "ok")),
    # threads decode outside any dataset or reader
    ("fork_engine", lambda seen: seen["children"] == " ".join(["ok"] * lock_child.ENGINE_FORKS)),
    # a thread decodes, and the child decodes, trains and encodes as the parent did
    ("fork_engine_values", lambda seen: seen["child"] == "ok"),
])
def test_a_child_forked_while_threads_read_reads(tiled_2x2, scenario, check):
    seen, code, err = run_child(scenario, tiled_2x2.path)
    assert code == 0 and check(seen), (seen, code, err[-2000:])


@pytest.mark.parametrize("scenario, check", [
    # SIGINT: the main thread's wait ends at once, and the thread queued behind it and the
    # main thread itself go in afterwards
    ("signal_raises", lambda seen: float(seen["interrupt_s"]) < 2
     and (seen["behind_in"], seen["again"]) == ("1", "1")),
    # a handler that does not raise runs during the wait, which goes on
    ("signal_handled", lambda seen: float(seen.get("handler_s", "inf")) < 2
     and seen["entered"] == "1"),
    # a handler that reads the dataset while the main thread and others read it
    ("signal_reads", lambda seen: int(seen["handled"]) > 10 and seen["wrong"] == "0"
     and int(seen["own"]) > 0 and seen["others_went_on"] == "1"),
    # KeyboardInterrupt at any moment of the main thread's reads, many times: no chunk reader
    # is left leased or loading, so the pool keeps its one reader and another thread reads
    ("interrupted_reads", lambda seen: seen["interrupts"] == str(lock_child.INTERRUPTS)
     and int(seen["entries"]) <= 1 and seen["held"] == "0" and seen["other_read"] == "ok"),
])
def test_signal_handlers_run_on_the_main_thread_while_it_reads_or_waits(tiled_2x2, scenario,
                                                                        check):
    seen, code, err = run_child(scenario, tiled_2x2.path)
    assert code == 0 and check(seen), (seen, code, err[-2000:])


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2 or platform.machine() != "x86_64",
                    reason="needs two cores and x86-64 system call numbers")
def test_hand_overs_leave_every_callers_affinity_alone(tiled_2x2):
    seen, code, err = run_child("affinity", tiled_2x2.path)
    if "seccomp filter refused" in seen.get("errors", ""):
        pytest.skip("no seccomp filters here")
    assert code != -signal.SIGSYS, "a read changed a calling thread's CPU affinity"
    assert code == 0 and seen == {"errors": "none", "kept": "60/60"}, (seen, code, err)
