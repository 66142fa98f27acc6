"""The chunk reader pool and the dataset's life: LRU by bytes, one load per key, leases,
invalidation and closing; opening refuses bad manifests; threads share readers safely."""

import errno
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import traceback
import zipfile

import numpy as np
import pytest

import klvrkit
from childenv import child_env
from klvrkit.dataset.cache import ChunkReaderPool, path_key, source_key
from klvrkit.dataset.collection import KLVRCollection
from klvrkit.dataset.dataset import KLVRDataset
from klvrkit.format import Container, write_container
from klvrkit.reader.reader import KLVRReader
from tiled_cases import pixel_centres


class FakeReader:
    def __init__(self, name, nbytes=100):
        self.name = name
        self.estimated_resident_bytes = nbytes


def lease_once(pool, cid, loads, source="s", nbytes=100):
    def load():
        loads.append(cid)
        return FakeReader(cid, nbytes)
    return pool.lease(source, (cid,), load, lambda reader: reader)


def test_pool_keeps_recent_readers_within_its_byte_budget():
    pool, loads = ChunkReaderPool(250), []
    for cid in ["a", "b", "c", "b", "d"]:
        lease_once(pool, cid, loads)
    assert loads == ["a", "b", "c", "d"]
    assert pool.source_keys("s") == [("b",), ("d",)]
    info = pool.info()
    assert (info["resident_bytes"], info["hits"], info["misses"], info["loads"],
            info["evictions"]) == (200, 1, 4, 4, 2)


def test_readers_in_use_are_not_evicted_and_go_when_handed_back():
    pool, loads = ChunkReaderPool(0), []
    def hold(held):
        lease_once(pool, "b", loads)
        assert pool.source_keys("s") == [("a",)]
        assert held.name == "a"
    pool.lease("s", ("a",), lambda: FakeReader("a"), hold)
    assert pool.source_keys("s") == [] and pool.info()["resident_bytes"] == 0


def test_threads_missing_one_key_together_load_it_once():
    pool, started, gate = ChunkReaderPool(10**6), threading.Event(), threading.Event()
    loads, got = [], []

    def slow():
        loads.append(1)
        started.set()
        gate.wait(10)
        return FakeReader("a")

    def worker():
        pool.lease("s", ("a",), slow, got.append)

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(4)]
    for th in threads:
        th.start()
    started.wait(10)
    time.sleep(0.05)
    gate.set()
    for th in threads:
        th.join(10)
    assert not any(th.is_alive() for th in threads)
    info = pool.info()
    assert loads == [1] and len({id(r) for r in got}) == 1 and len(got) == 4
    assert (info["misses"], info["loads"], info["hits"], info["waits"]) == (1, 1, 3, 3)


def test_a_failed_load_leaves_nothing_and_is_retried():
    pool = ChunkReaderPool(10**6)

    def broken():
        raise RuntimeError("blob damaged")

    with pytest.raises(RuntimeError, match="blob damaged"):
        pool.lease("s", ("a",), broken, lambda reader: None)
    assert pool.source_keys("s") == []
    assert lease_once(pool, "a", []).name == "a"


def test_invalidate_pop_close_and_entry_limit():
    pool, loads = ChunkReaderPool(10**6), []
    # the file at one path before and after it was replaced, and another file
    one_old = source_key("/data/one.klvr", (1, 7, 100, 5))
    one_new = source_key("/data/one.klvr", (1, 8, 120, 6))
    two = source_key("/data/two.klvr", (1, 9, 100, 5))
    for cid, source in [("a", one_old), ("b", one_old), ("c", one_new), ("a", two)]:
        lease_once(pool, cid, loads, source=source)
    def hold(held):
        assert pool.invalidate_source("/data/./one.klvr") == 3
        assert held.name == "a"  # still usable until handed back
    pool.lease(one_old, ("a",), None, hold)
    assert pool.source_keys(one_old) == pool.source_keys(one_new) == []
    assert pool.pop(two, ("a",)).name == "a"
    assert pool.pop(two, ("a",)) is None
    for cid in "xyz":
        lease_once(pool, cid, loads)
    assert pool.set_max_entries(1) == 2 and pool.source_keys("s") == [("z",)]
    pool.close()
    assert pool.info()["entries"] == 0 and pool.info()["resident_bytes"] == 0
    assert lease_once(pool, "q", loads).name == "q"  # usable after close
    assert pool.info()["entries"] == 1


@pytest.mark.parametrize("raw, want", [
    ("/a/b/../c//d.klvr", "/a/c/d.klvr"),
    ("/a/./b/", "/a/b"),
])
def test_path_key_is_lexical(raw, want):
    assert path_key(raw) == want


def test_path_key_keeps_symbolic_links(tmp_path):
    target = tmp_path / "real.klvr"
    target.write_bytes(b"")
    link = tmp_path / "link.klvr"
    link.symlink_to(target)
    assert path_key(link) == str(link)
    assert path_key(os.path.relpath(link)) == str(link)


# ---- dataset life ------------------------------------------------------------------------

def test_prefetched_models_outlive_the_dataset_in_a_shared_pool(tiled_2x2):
    pool = ChunkReaderPool(1 << 30)
    with KLVRDataset(tiled_2x2.path, mode="native_cpu", reader_pool=pool) as ds:
        assert ds.prefetch(points=pixel_centres([0, 1], [0, 1])) == 1
        assert ds.prefetch(bbox=(500000.0, 4000000.0 - 360.0, 500300.0, 4000000.0)) == 4
        assert ds.prefetch(bbox=(400000.0, 3000000.0, 400010.0, 3000010.0)) == 0
        assert ds.prefetch(bbox=(-np.inf, -np.inf, np.inf, np.inf)) == 4
    loads = pool.info()["loads"]
    assert loads == 4 and pool.info()["entries"] == 4
    with KLVRDataset(tiled_2x2.path, mode="native_cpu", reader_pool=pool) as ds:
        ds.read(t=0)
        assert ds.chunk_reader_cache_info()["entries"] == 4
    assert pool.info()["loads"] == loads
    assert pool.invalidate_source(tiled_2x2.path) == 4 and pool.info()["entries"] == 0


def _swapped_chunks(src, dst):
    """A copy of container `src` whose first two chunks, of one shape, hold each other's
    models: another file of the same layout and other values."""
    with Container.open(src) as c:
        meta, manifest = c.meta, c.manifest
        blobs = [(e.file, c.read_chunk(e.file)) for e in manifest.chunks]
    (first, a), (second, b) = blobs[:2]
    blobs[:2] = [(first, b), (second, a)]
    manifest.chunks[0].size_bytes, manifest.chunks[1].size_bytes = len(b), len(a)
    write_container(dst, meta, manifest, blobs)
    return str(dst)


@pytest.fixture
def replaced(tiled_2x2, tmp_path):
    """(path of a copy of `tiled_2x2`, a replacement of other values for it, each file's
    frames as read alone)."""
    path = str(tmp_path / "member.klvr")
    shutil.copy(tiled_2x2.path, path)
    replacement = _swapped_chunks(tiled_2x2.path, tmp_path / "replacement.klvr")
    frames = {}
    for name, source in [("old", path), ("new", replacement)]:
        with KLVRDataset(source, mode="native_cpu") as alone:
            frames[name] = np.stack([alone.read(t=t) for t in range(alone.n_timestamps)])
    assert not np.array_equal(frames["old"], frames["new"], equal_nan=True)
    return path, replacement, frames


@pytest.mark.parametrize("first", ["old", "new"])
def test_datasets_of_a_file_and_of_its_replacement_read_their_own_values_from_one_pool(
        replaced, first):
    path, replacement, want = replaced
    pool = ChunkReaderPool(None)
    with KLVRDataset(path, mode="native_cpu", reader_pool=pool) as old:
        os.replace(replacement, path)
        with KLVRDataset(path, mode="native_cpu", reader_pool=pool) as new:
            datasets = {"old": old, "new": new}
            for name in [first, *({"old", "new"} - {first})]:
                ds = datasets[name]
                got = np.stack([ds.read(t=t) for t in range(ds.n_timestamps)])
                np.testing.assert_array_equal(got, want[name], err_msg=name)
    assert pool.info()["loads"] == 8


def test_a_collection_refreshed_while_a_thread_reads_the_old_file_answers_the_new_values(
        replaced):
    path, replacement, want = replaced
    c = KLVRCollection(mode="native_cpu", workers=1)
    try:
        c.add(path)
        holding, refreshed, loaded = threading.Event(), threading.Event(), threading.Event()

        def read(old):
            holding.set()
            refreshed.wait(30)
            # loads the old file's chunks after the refresh dropped them
            old.prefetch(bbox=(-1e18, -1e18, 1e18, 1e18), time=None)

        def read_the_old_file():
            c._with_dataset(c._current_roster().members[0], read)
            loaded.set()

        threading.Thread(target=read_the_old_file, daemon=True).start()
        assert holding.wait(30)
        os.replace(replacement, path)
        assert c.add(path) == 1
        refreshed.set()
        assert loaded.wait(30)
        np.testing.assert_array_equal(c.query(bbox=c.bounds), want["new"])
    finally:
        c.close()


@pytest.mark.parametrize("mode", ["native_cpu", "native_wgpu"])
def test_prefetched_readers_read_like_lazily_loaded_ones(tiled_2x2, monkeypatch, mode):
    from klvrkit.reader import preparation

    prepared = []
    real = preparation.prepare_chunk

    def counting(blob, budget, **kw):
        out = real(blob, budget, **kw)
        prepared.append(isinstance(out, preparation.PreparedChunk))
        return out

    monkeypatch.setattr(preparation, "prepare_chunk", counting)
    pool = ChunkReaderPool(1 << 30)
    with KLVRDataset(tiled_2x2.path, mode=mode, reader_pool=pool) as ds:
        assert ds.prefetch(bbox=(4e5, 3e6, 6e5, 5e6), time=None) == 4
        warm = [ds.read(t=t) for t in range(4)]
    assert prepared == [True] * 4 and pool.info()["loads"] == 4
    with KLVRDataset(tiled_2x2.path, mode="native_cpu") as ds:
        for t in range(4):
            np.testing.assert_array_equal(warm[t], ds.read(t=t))


@pytest.mark.parametrize("time_, interpolate, want", [
    (4, False, 2), (None, False, 4), ([0, 1], False, 2), (0.9, True, 2), (0.0, True, 2),
])
def test_prefetch_touches_the_chunks_of_the_requested_frames(tiled_time, time_, interpolate,
                                                             want):
    with KLVRDataset(tiled_time.path, mode="native_cpu") as ds:
        points = pixel_centres([1, 2], [1, 6])
        assert ds.prefetch(points=points, time=time_, interpolate=interpolate) == want


def test_own_readers_limits_handover_and_close(tiled_2x2):
    ds = KLVRDataset(tiled_2x2.path, mode="native_cpu", max_cached_readers=2)
    ds.read(t=0)
    info = ds.chunk_reader_cache_info()
    assert info["entries"] == 2 and info["estimated_resident_bytes"] > 0
    assert info["decoder_pool"] is None
    ds.set_max_cached_readers(4)
    ds.read(t=0)
    assert ds.set_max_cached_readers(1) == 3
    entry = ds.manifest.chunks[0]
    reader = ds._chunk_reader(entry)
    assert tuple(entry.id) in ds._chunk_readers
    assert ds._chunk_readers.pop(tuple(entry.id), None) is reader
    assert ds._chunk_readers.pop(tuple(entry.id), None) is None
    assert ds._chunk_reader(entry) is not reader
    ds.close()
    ds.close()
    assert ds._pool.info()["entries"] == 0
    with pytest.raises(ValueError, match="closed"):
        ds.read(t=0)


def test_cache_info_reports_the_wgpu_decoder_pool(tiled_2x2):
    from klvrkit.reader.inferbridge import NativeWgpuDecoderPool

    decoders = NativeWgpuDecoderPool(max_slots=2)
    with KLVRDataset(tiled_2x2.path, decoder_pool=decoders) as ds, \
            KLVRDataset(tiled_2x2.path, mode="native_cpu") as cpu:
        np.testing.assert_array_equal(ds.read(t=1), cpu.read(t=1))
        info = ds.chunk_reader_cache_info()
    assert info["entries"] == 4
    assert {"slots", "max_slots", "resident_weight_bytes", "uploads", "hits"} <= set(
        info["decoder_pool"])


def _fd_count():
    return len(os.listdir("/proc/self/fd"))


def _rewrite(src, dst, edit, edit_meta=lambda meta: None):
    """A copy of container `src` with its manifest changed by `edit(manifest)` and its meta by
    `edit_meta(meta)`."""
    with Container.open(src) as c:
        meta, manifest = c.meta, c.manifest
        blobs = [(e.file, c.read_chunk(e.file)) for e in manifest.chunks]
    edit(manifest)
    edit_meta(meta)
    write_container(dst, meta, manifest, blobs)
    return dst


def _drop_member(src, dst, name):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w") as zout:
        for info in zin.infolist():
            if info.filename != name:
                zout.writestr(info, zin.read(info))
    return dst


def _without_chunks(src, dst, indices, edit=lambda manifest: None,
                    edit_meta=lambda meta: None):
    """A copy of container `src` without the chunks at `indices`, its manifest then changed by
    `edit(manifest)` and its meta by `edit_meta(meta)`."""
    with Container.open(src) as c:
        meta, manifest = c.meta, c.manifest
        blobs = [(e.file, c.read_chunk(e.file)) for e in manifest.chunks]
    keep = [i for i in range(len(blobs)) if i not in indices]
    manifest.chunks = [manifest.chunks[i] for i in keep]
    edit(manifest)
    edit_meta(meta)
    write_container(dst, meta, manifest, [blobs[i] for i in keep])
    return dst


def _grid(axis, **chunking):
    """An edit of a manifest that sets `chunking` on its grid of `axis`; without any, that
    axis leaves the grid."""
    def edit(manifest):
        if not chunking:
            del manifest.chunk_grid[axis]
        for key, value in chunking.items():
            setattr(manifest.chunk_grid[axis], key, value)
    return edit


def _rebound(chunks, **bounds):
    for chunk in chunks:
        chunk.bounds.update(bounds)


@pytest.mark.parametrize("make, text", [
    (lambda src, dst: _rewrite(src, dst, lambda m: None,
                               lambda meta: meta.shape.__setitem__(0, 10**9)),
     "its chunks do not tile the time axis of 1000000000: they end at 4, and its chunk grid "
     "(n=1, size=4) does not cut it"),
    (lambda src, dst: _rewrite(src, dst, lambda m: _rebound(m.chunks[2:], y=[7, 12])),
     "chunk 'chunks/t0000_y0001_x0000.klvrc' has y bounds [7, 12), which are not a piece of "
     "the chunk grid's cut of that axis (2 pieces of 6 over 12)"),
    # cells without a chunk: what the chunks do not cover, the chunk grid must cut
    (lambda src, dst: _without_chunks(src, dst, [1, 3], _grid("x", size=4)),
     "chunk 'chunks/t0000_y0000_x0000.klvrc' has x bounds [0, 5), which are not a piece of "
     "the chunk grid's cut of that axis (2 pieces of 4 over 10)"),
    (lambda src, dst: _without_chunks(src, dst, [1, 3], _grid("x", n=3)),
     "its chunks do not tile the x axis of 10: they end at 5, and its chunk grid (n=3, "
     "size=5) does not cut it"),
    (lambda src, dst: _without_chunks(src, dst, [1, 3], _grid("x", n=1)),
     "its chunks do not tile the x axis of 10: they end at 5, and its chunk grid (n=1, "
     "size=5) does not cut it"),
    (lambda src, dst: _without_chunks(src, dst, [0, 2], _grid("x")),
     "its chunks do not tile the x axis of 10: nothing covers [0, 5), and its chunk grid "
     "declares no cut of it"),
    (lambda src, dst: _without_chunks(src, dst, [0, 1, 2, 3],
                                      edit_meta=lambda meta: meta.shape.__setitem__(0, 10**9)),
     "its chunks do not tile the time axis of 1000000000: they end at 0, and its chunk grid "
     "(n=1, size=4) does not cut it"),
    (lambda src, dst: _without_chunks(src, dst, [0, 1, 2, 3],
                                      edit_meta=lambda meta: meta.shape.__setitem__(3, 5)),
     "declares 5 bands, but no chunk's model states its band count and it lists 2 band "
     "records"),
    (lambda src, dst: _rewrite(src, dst, lambda m: None,
                               lambda meta: meta.time.values.__setitem__(1, None)),
     "cannot read its time axis: time.values[1] is null, not a date-time"),
    (lambda src, dst: _rewrite(src, dst, lambda m: _rebound(m.chunks[2:], y=[5, 12])),
     "its chunks do not tile the y axis of 12: [5, 12) overlaps the chunk ending at 6"),
    (lambda src, dst: _rewrite(src, dst, lambda m: _rebound(m.chunks[3:], x=[0, 5])),
     "chunks 'chunks/t0000_y0001_x0000.klvrc' and 'chunks/t0000_y0001_x0001.klvrc' have the "
     "same bounds"),
    (lambda src, dst: _rewrite(src, dst, lambda m: m.chunks[3].bounds.update(y=[6, 13])),
     "chunks/t0000_y0001_x0001.klvrc' has y bounds [6, 13) beyond the image's 12"),
    (lambda src, dst: _rewrite(src, dst, lambda m: m.chunks[1].bounds.update(time=[0, 5])),
     "t0000_y0000_x0001.klvrc' has time bounds"),
    (lambda src, dst: _rewrite(src, dst, lambda m: setattr(m.chunks[2], "id", [0, 0, 0])),
     "chunk 'chunks/t0000_y0001_x0000.klvrc' has the id [0, 0, 0]"),
    (lambda src, dst: _drop_member(src, dst, "chunks/t0000_y0000_x0001.klvrc"),
     "t0000_y0000_x0001.klvrc"),
    (lambda src, dst: _rewrite(src, dst, lambda m: None,
                               lambda meta: meta.time.values.__setitem__(2, "someday")),
     "cannot read its time axis"),
])
def test_bad_containers_are_refused_naming_what_is_wrong(tiled_2x2, tmp_path, make, text):
    path = make(tiled_2x2.path, str(tmp_path / "bad.klvr"))
    before = _fd_count()
    with pytest.raises(ValueError) as info:
        KLVRDataset(path, mode="native_cpu")
    assert text in str(info.value)
    assert _fd_count() == before


def _damaged_first_chunk(src, dst):
    with Container.open(src) as c:
        meta, manifest = c.meta, c.manifest
        blobs = [(e.file, c.read_chunk(e.file)) for e in manifest.chunks]
    blobs[0] = (blobs[0][0], blobs[0][1][:-7])
    manifest.chunks[0].size_bytes -= 7
    write_container(dst, meta, manifest, blobs)
    return dst


# each route that reads the first chunk of `tiled_2x2`
READS_OF_THE_FIRST_CHUNK = pytest.mark.parametrize("read", [
    lambda ds: ds.read(t=0),
    lambda ds: ds.query(points=pixel_centres([0], [0]), time=1),
    lambda ds: ds.series((1, 1)),
    lambda ds: ds.prefetch(bbox=(-1e9, -1e9, 1e9, 1e9)),
], ids=["read", "query", "series", "prefetch"])
FIRST_CHUNK = "chunks/t0000_y0000_x0000.klvrc"


# chunks left out -> (rows, columns) of the cells without a chunk
@pytest.mark.parametrize("left_out, empty", [
    ([3], [(slice(6, 12), slice(5, 10))]),
    ([1, 3], [(slice(0, 12), slice(5, 10))]),
    ([0, 1, 2, 3], [(slice(0, 12), slice(0, 10))]),
])
def test_cells_without_a_chunk_read_as_nodata(tiled_2x2, tmp_path, left_out, empty):
    path = _without_chunks(tiled_2x2.path, tmp_path / "holes.klvr", left_out)
    with KLVRDataset(path, mode="native_cpu") as ds, \
            KLVRDataset(tiled_2x2.path, mode="native_cpu") as whole:
        for t in range(ds.n_timestamps):
            got, want = ds.read(t=t), whole.read(t=t)
            hole = np.zeros(got.shape[:2], bool)
            for rows, cols in empty:
                hole[rows, cols] = True
            assert np.isnan(got[hole]).all()
            # the halo of the chunk left out no longer blends in; further off nothing changes
            near = np.zeros_like(hole)
            for rows, cols in empty:
                near[max(rows.start - 2, 0):rows.stop + 2, max(cols.start - 2, 0):cols.stop + 2] \
                    = True
            np.testing.assert_array_equal(got[~near], want[~near])


def _bz2_damaged_first_chunk(src, dst):
    """A copy of container `src` whose first chunk is stored bz2-compressed, the magic of its
    compressed stream changed: a change further in may still decompress, to bytes that only
    the member's CRC tells wrong, as the trained chunk's bytes happen to be."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w") as zout:
        for info in zin.infolist():
            data = zin.read(info)
            if info.filename == FIRST_CHUNK:
                info.compress_type = zipfile.ZIP_BZIP2
            zout.writestr(info, data)
    with zipfile.ZipFile(dst) as z:
        info = z.getinfo(FIRST_CHUNK)
    with open(dst, "r+b") as f:
        f.seek(info.header_offset + 26)
        name_len, extra_len = struct.unpack("<HH", f.read(4))
        f.seek(info.header_offset + 30 + name_len + extra_len)
        byte = f.read(1)[0]
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte ^ 0xFF]))
    return dst


def disk_error():
    raise OSError(errno.EIO, "Input/output error")


def out_of_memory():
    raise MemoryError("cannot allocate the weights")


def weight_scale_of_zero():
    raise ZeroDivisionError("float division by zero")


def unequal_widths():
    raise AssertionError("latent mode: unequal widths")


class LibraryTimeout(AssertionError):
    """What a timeout library's signal handler raises (timeout-decorator's TimeoutError is an
    AssertionError)."""


def signal_handler_raises():
    """A signal arrives on this thread mid-load and its handler raises."""
    def handler(*_):
        raise LibraryTimeout("Timed Out")

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
    finally:
        signal.signal(signal.SIGUSR1, previous)


# (a copy of the container with its first chunk damaged, or where a fault is raised while
# the first chunk loads and the fault; the error a read raises; where it is raised)
@READS_OF_THE_FIRST_CHUNK
@pytest.mark.parametrize("damage, fault, error, text, raised_in", [
    (_damaged_first_chunk, None, ValueError, "truncated", "read_chunk_bytes"),
    (_bz2_damaged_first_chunk, None, ValueError, "Invalid data stream", "_read_member"),
    (None, ("read", disk_error), OSError, "Input/output error", "disk_error"),
    (None, ("load", out_of_memory), MemoryError, "cannot allocate", "out_of_memory"),
    (None, ("load", weight_scale_of_zero), ZeroDivisionError, "division by zero",
     "weight_scale_of_zero"),
    (None, ("load", unequal_widths), AssertionError, "unequal widths", "unequal_widths"),
    (None, ("load", signal_handler_raises), LibraryTimeout, "Timed Out", "handler"),
], ids=["truncated", "bz2 damaged", "disk", "memory", "weight scale 0", "latent widths",
        "signal handler"])
def test_a_chunk_that_fails_to_load_fails_again_with_its_own_error(
        tiled_2x2, tmp_path, monkeypatch, read, damage, fault, error, text, raised_in):
    path = tiled_2x2.path if damage is None else damage(tiled_2x2.path, tmp_path / "bad.klvr")
    site, fail = fault or (None, None)
    reads, broken = [], [True]
    real_read, real_init = Container.read_chunk, KLVRReader._init_model

    def read_chunk(self, name):
        if name == FIRST_CHUNK:
            reads.append(name)
            if site == "read" and broken[0]:
                fail()
        return real_read(self, name)

    def init_model(self, *args, **kwargs):
        # the first chunk is the first that each of the reads loads
        if site == "load" and broken[0]:
            fail()
        return real_init(self, *args, **kwargs)

    monkeypatch.setattr(Container, "read_chunk", read_chunk)
    monkeypatch.setattr(KLVRReader, "_init_model", init_model)
    with KLVRDataset(path, mode="native_cpu") as ds:
        for _ in range(2):
            before = len(reads)
            with pytest.raises(error, match=text) as info:
                read(ds)
            # read again, and failed in a load of its own, not told what failed before
            assert len(reads) > before
            assert raised_in in [f.name for f in traceback.extract_tb(info.value.__traceback__)]
        if damage is None:
            broken[0] = False
            got = read(ds)
            with KLVRDataset(tiled_2x2.path, mode="native_cpu") as healthy:
                want = read(healthy)
            if isinstance(want, np.ndarray):
                np.testing.assert_array_equal(got, want)
            else:
                assert got == want
        # the other chunks answer all along
        assert np.isfinite(ds._extract(window=(8, 9, 2, 3), t_idx=0)).any()


@pytest.mark.parametrize("kwargs, error, text", [
    ({"mode": "gpu"}, ValueError, "Invalid mode 'gpu'"),
    ({"max_cached_readers": 0}, ValueError, "max_cached_readers"),
    ({"mode": "native_cpu", "decoder_pool": object()}, ValueError, "decoder_pool"),
    ({"reader_pool": {}}, TypeError, "reader_pool"),
])
def test_bad_construction(tiled_2x2, kwargs, error, text):
    with pytest.raises(error, match=text):
        KLVRDataset(tiled_2x2.path, **kwargs)


def test_missing_and_foreign_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        klvrkit.open(tmp_path / "none.klvr")
    (tmp_path / "x.klvr").write_bytes(b"not a zip")
    with pytest.raises(ValueError, match="not a klvr container"):
        klvrkit.open(tmp_path / "x.klvr")


def test_importing_the_package_stays_light():
    code = ("import sys, klvrkit; print(any(m in sys.modules for m in "
            "('numpy', 'klvrkit.dataset.dataset', 'klvrkit.reader.reader')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=child_env(), check=True, timeout=60)
    assert out.stdout.strip() == "False"


# ---- threads -----------------------------------------------------------------------------

class ExclusiveReader(KLVRReader):
    """A reader whose queries fail when two threads are inside one at once."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._inside = threading.Lock()

    def _exclusive(name):
        def query(self, *args, **kwargs):
            if not self._inside.acquire(blocking=False):
                raise AssertionError(f"reader entered twice at once in {name}")
            try:
                time.sleep(0.001)
                return getattr(KLVRReader, name)(self, *args, **kwargs)
            finally:
                self._inside.release()
        return query

    reconstruct_window = _exclusive("reconstruct_window")
    reconstruct_points = _exclusive("reconstruct_points")
    reconstruct_points_times = _exclusive("reconstruct_points_times")
    reconstruct_pixel_series = _exclusive("reconstruct_pixel_series")


def _work(ds, seed):
    rng = np.random.default_rng(seed)
    points = pixel_centres(rng.integers(0, 12, 20), rng.integers(0, 10, 20))
    return [ds.read(t=seed % 4), ds.query(points=points), ds.query(points=points, time=1),
            ds.series((int(rng.integers(0, 12)), int(rng.integers(0, 10)))),
            ds._extract(window=(2, 3, 6, 7), t_norm=0.4)]


def test_threads_share_a_tiny_pool_safely(tiled_2x2, monkeypatch):
    monkeypatch.setattr(KLVRDataset, "_new_reader",
                        lambda self: ExclusiveReader(self.mode, decoder_pool=self.decoder_pool))
    pool = ChunkReaderPool(1)
    shared = KLVRDataset(tiled_2x2.path, mode="native_cpu", reader_pool=pool)
    with KLVRDataset(tiled_2x2.path, mode="native_cpu") as serial_ds:
        serial = [_work(serial_ds, seed) for seed in range(16)]
    results, errors = {}, []

    def worker(k):
        try:
            for round_ in range(2):
                seed = 2 * k + round_
                if k % 2:
                    with KLVRDataset(tiled_2x2.path, mode="native_cpu", reader_pool=pool) as ds:
                        results[seed] = _work(ds, seed)
                else:
                    results[seed] = _work(shared, seed)
        except BaseException as e:  # noqa: BLE001 - reported by the test thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(120)
    assert not any(th.is_alive() for th in threads), "a reader thread did not finish"
    shared.close()
    assert not errors, errors
    for seed in range(16):
        for got, want in zip(results[seed], serial[seed]):
            np.testing.assert_array_equal(got, want)
    info = pool.info()
    assert info["loads"] == info["misses"] and info["misses"] > 4 and info["evictions"] > 0
