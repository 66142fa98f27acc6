"""Phases of the tiled encoder on their own: the run record of a source that is never read, the
resume decision over a staged folder, and the slab's hand-over to the chunk's training."""

from __future__ import annotations

import dataclasses
import inspect
import sys
import threading
import types
import weakref
from datetime import datetime, timedelta

import numpy as np
import pytest

from chunk_cases import CubeSource, RecordingCompressor, ramp_cube
from encode_fakes import MODEL, FakeSource, Harness, blob_bytes
import klvrkit.tiled.encoder as enc
# the real ones: the harness replaces enc's
from klvrkit.tiled.encoder import _prefetch_chunk_volumes, _train_chunk


def plan(tmp_path, src, **kwargs):
    """The run record of ``src`` (a source without pixels: it has no window reads)."""
    bound = inspect.signature(enc.encode_tiled).bind(tmp_path / "in",
                                                     tmp_path / "out" / "cube.klvr", **kwargs)
    bound.apply_defaults()
    settings = enc._settings(bound.arguments)
    return enc._plan(settings, tmp_path / "in", tmp_path / "out" / "cube.klvr", src)


def test_the_run_record_lays_out_every_cell_before_anything_is_read_or_staged(tmp_path,
                                                                             capsys):
    run = plan(tmp_path, FakeSource(T=24, H=10, W=9, C=2), xy_tile_size=4, overlap=1,
               t_tile_size=10, t_overlap=2, only_tiles=[[0, 2], (1, 0)])
    assert capsys.readouterr().out.splitlines()[3] == "[encode_tiled]   t  sizes: [10, 10, 4]"
    cells = list(run.cells())
    assert [c.ident for c in cells] == [(0, 0, 2), (0, 1, 0), (1, 0, 2), (1, 1, 0), (2, 0, 2),
                                        (2, 1, 0)]
    # core (t, rows, columns), read window widened by the halo and clipped, names
    assert [(c.core, c.window) for c in cells[2:4]] == [
        ((10, 20, 0, 4, 8, 9), (8, 22, 0, 5, 7, 9)),
        ((10, 20, 4, 8, 0, 4), (8, 22, 3, 9, 0, 5)),
    ]
    assert cells[3].chunk_file == "chunks/t0001_y0001_x0000.klvrc"
    assert cells[3].blob_path == run.parts_dir / "t0001_y0001_x0000.klvrc"
    day0 = datetime(2025, 1, 1)
    seg = cells[3].seg
    assert seg.dates == [day0 + timedelta(days=d) for d in range(8, 22)]
    assert (seg.start, seg.end) == (day0 + timedelta(days=8), day0 + timedelta(days=21))
    assert cells[0].record(5).bounds == {"time": [0, 10], "y": [0, 4], "x": [8, 9]}
    assert not run.parts_dir.exists()


@pytest.fixture
def staged(tmp_path, capsys):
    """A run record over a 2 x 2 grid whose staging folder an earlier run left: the blob of
    cell (0, 0, 1) finished, the one of (0, 1, 0) cut short."""
    run = plan(tmp_path, FakeSource(T=2, H=8, W=8, C=1), xy_tile_size=4)
    run.parts_dir.mkdir(parents=True)
    enc._stage(run, True)
    (run.parts_dir / "t0000_y0000_x0001.klvrc").write_bytes(blob_bytes())
    (run.parts_dir / "t0000_y0001_x0000.klvrc").write_bytes(blob_bytes()[:20])
    return run


@pytest.mark.parametrize("skip_existing, to_read", [
    (True, [(0, 0, 0), (0, 1, 0), (0, 1, 1)]),
    (False, [(0, 0, 0), (0, 0, 1), (0, 1, 0), (0, 1, 1)]),
])
def test_staging_gives_a_read_job_to_every_cell_without_a_finished_blob(staged, skip_existing,
                                                                       to_read):
    before = sorted((p.name, p.read_bytes()) for p in staged.parts_dir.iterdir())
    run = dataclasses.replace(
        staged, settings=dataclasses.replace(staged.settings, skip_existing=skip_existing))
    staging = enc._stage(run, True)
    assert [ident for ident, _ in staging.read_jobs] == to_read
    assert staging.read_jobs[0] == ((0, 0, 0), (0, 2, 0, 4, 0, 4))
    assert list(staging.losses) == to_read
    # the cell of the finished blob is taken over; the cut-short one is trained again
    assert staging.taken == ({(0, 0, 1)} if skip_existing else set())
    # the folder is left as the earlier run left it: a later resume still finds its blobs
    assert sorted((p.name, p.read_bytes()) for p in run.parts_dir.iterdir()) == before


# ---- the slab's hand-over ------------------------------------------------------------------

@pytest.fixture
def pooled(monkeypatch):
    """The real slab reader and chunk trainer over a 2 x 8 x 8 ramp, with a compressor that
    pools each slab (a copy) and lets go of it, as the front's does. ``slabs`` holds weak
    references to every (slab, mask) read, in read order; ``alive`` gets, as each chunk trains,
    whether its slab and its mask are still held anywhere."""
    Harness(monkeypatch, CubeSource(ramp_cube(T=2, H=8, W=8, C=1)))
    monkeypatch.setattr(enc, "_prefetch_chunk_volumes", _prefetch_chunk_volumes)
    monkeypatch.setattr(enc, "_train_chunk", _train_chunk)
    slabs, alive = [], []
    read = enc._read_chunk_volume

    def reading(*args, **kwargs):
        pair = read(*args, **kwargs)
        slabs.append(tuple(weakref.ref(a) for a in pair))
        return pair

    class Pooling(RecordingCompressor):
        instances = []

        def prepare_training_data_optimized(self, **kwargs):
            self.pool = np.array(self.volume, dtype=np.float32)
            del self.volume, self.nodata_mask_vol

        def fit(self, **kwargs):
            alive.append(tuple(ref() is not None for ref in slabs[len(alive)]))

        def save_chunk_blob(self, filename, **kwargs):
            with open(filename, "wb") as f:
                f.write(blob_bytes())

    front = types.ModuleType("klvrkit.encoder.compressor")
    front.KLVRCompressor = Pooling
    monkeypatch.setitem(sys.modules, "klvrkit.encoder.compressor", front)
    monkeypatch.setattr(enc, "_read_chunk_volume", reading)
    return types.SimpleNamespace(slabs=slabs, alive=alive)


@pytest.mark.parametrize("prefetch", [True, False])
def test_a_chunk_trains_with_its_slab_freed_once_pooled(tmp_path, pooled, prefetch):
    enc.encode_tiled(tmp_path / "in", tmp_path / "cube.klvr", xy_tile_size=4,
                     params_override=dict(MODEL), bake_preview=False, prefetch_chunks=prefetch)
    assert len(pooled.slabs) == 4
    assert pooled.alive == [(False, False)] * 4


@pytest.mark.parametrize("prefetch", [True, False])
def test_each_chunk_trains_on_the_slab_and_mask_read_for_it(tmp_path, monkeypatch, prefetch):
    h = Harness(monkeypatch, CubeSource(ramp_cube(T=2, H=8, W=8, C=1)))
    monkeypatch.setattr(enc, "_prefetch_chunk_volumes", _prefetch_chunk_volumes)
    read, pairs, given = enc._read_chunk_volume, [], []

    def reading(*args, **kwargs):
        pairs.append(read(*args, **kwargs))
        return pairs[-1]

    def training(vol, mask, *args, **kwargs):
        given.append((vol, mask))
        return h._train(vol, mask, *args, **kwargs)

    monkeypatch.setattr(enc, "_read_chunk_volume", reading)
    monkeypatch.setattr(enc, "_train_chunk", training)
    enc.encode_tiled(tmp_path / "in", tmp_path / "cube.klvr", xy_tile_size=4,
                     params_override=dict(MODEL), bake_preview=False, prefetch_chunks=prefetch)
    assert len(given) == len(pairs) == 4
    for (vol, mask), (read_vol, read_mask) in zip(given, pairs):
        assert vol is read_vol and mask is read_mask


class TwoOperations:
    """A slab sequence with only the two operations the chunk loop may use: the next item, and
    close."""

    def __init__(self, jobs, src, data_scale, valid_range, enabled=True, dtype=np.float16, *,
                 lost=None):
        self._items = ((ident, enc._read_chunk_volume(src, *extent, data_scale, valid_range,
                                                      dtype=dtype))
                       for ident, extent in jobs)

    def __next__(self):
        return next(self._items)

    def close(self):
        self._items.close()


# A blob taken over by staging and gone when the loop comes to its cell ends the run: no slab
# is read for that cell, only the jobs' windows are, and a resume trains the cell.
@pytest.mark.parametrize("prefetch, sequence", [
    (True, _prefetch_chunk_volumes),
    (False, _prefetch_chunk_volumes),
    (True, TwoOperations),
], ids=["prefetch", "in-turn", "two-operations"])
def test_a_blob_gone_after_staging_ends_the_run_with_only_the_jobs_read(
        tmp_path, monkeypatch, prefetch, sequence):
    cube = ramp_cube(T=2, H=8, W=8, C=1)
    h = Harness(monkeypatch, CubeSource(cube))
    monkeypatch.setattr(enc, "_prefetch_chunk_volumes", sequence)
    parts_dir = tmp_path / "cube.klvr.parts"
    gone = parts_dir / "t0000_y0000_x0001.klvrc"

    def encode():
        enc.encode_tiled(tmp_path / "in", tmp_path / "cube.klvr", xy_tile_size=4,
                         params_override=dict(MODEL), bake_preview=False,
                         prefetch_chunks=prefetch)

    h.fail_at = 3
    with pytest.raises(RuntimeError, match="training interrupted"):
        encode()
    # (0, 0, 0) trains again; (0, 0, 1) is taken over, then goes before the loop comes to it
    (parts_dir / "t0000_y0000_x0000.klvrc").unlink()
    stage = enc._stage

    def staging(run, *args):
        staged = stage(run, *args)
        gone.unlink()
        return staged

    monkeypatch.setattr(enc, "_stage", staging)
    h.calls.clear()
    h.fail_at = None
    h.source.reads.clear()
    h.source.threads.clear()
    with pytest.raises(RuntimeError) as err:
        encode()
    assert str(err.value) == (
        f"the staged blob {str(gone)!r} this run took over is gone; the staging folder "
        f"{str(parts_dir)!r} is kept for a resume, which trains chunk [0, 0, 1]")
    assert h.trained == ["t0000_y0000_x0000"]
    # rows and columns of (0, 0, 0), and of (0, 1, 0) when its read ahead started before the
    # reader was closed
    read = {r[1:] for r in h.source.reads}
    assert (0, 4, 0, 4) in read and read <= {(0, 4, 0, 4), (4, 8, 0, 4)}
    # one window at a time: every read on the reader's worker, or every one on the caller's
    # thread
    assert len(h.source.threads) == 1
    on_worker = prefetch and sequence is _prefetch_chunk_volumes
    assert (threading.get_ident() in h.source.threads) is not on_worker
    assert sorted(p.name for p in parts_dir.glob("*.klvrc")) == ["t0000_y0000_x0000.klvrc"]
    monkeypatch.setattr(enc, "_stage", stage)
    h.calls.clear()
    encode()
    assert h.trained == ["t0000_y0000_x0001", "t0000_y0001_x0000", "t0000_y0001_x0001"]
    windows = [cube[:, :4, 4:], cube[:, 4:, :4], cube[:, 4:, 4:]]
    for (args, _), window in zip(h.calls, windows):
        np.testing.assert_array_equal(args[0], window)
