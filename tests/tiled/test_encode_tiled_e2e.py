"""Real tiled encodes on the native CPU trainer: a dated GeoTIFF folder and a Zarr store become
one container of 2 x 2 spatial chunks that the reader gives back within the residual threshold
on every chunk's core, NoData as NaN."""

from __future__ import annotations

import contextlib
import json
import os
import threading
import types
import warnings
from pathlib import Path

import numpy as np
import pytest

from readback import (HOLED_TILE, SMALL, beyond, dates_for, encode_holed, errors, read_back,
                      smooth_cube, user_reads, write_geotiff_folder, write_zarr)
from childenv import child_env
from klvrkit.encoder import _fitloop
from klvrkit.format import tempfiles
from klvrkit.format.container import Container
from klvrkit.overview import SIDECAR_NAME
from klvrkit.tiled import encoder as enc
from klvrkit.tiled.encoder import encode_tiled

pytest.importorskip("klvrkit._native")

THRESHOLD = 0.02
# every assertion here holds whatever the fit's quality (the residual track bounds the reads,
# the rest compares encodes with each other), so each chunk trains for this many steps
SHORT_FIT_STEPS = 200


@pytest.fixture(autouse=True)
def short_fit(monkeypatch):
    monkeypatch.setattr(_fitloop, "_SMALL_DATA_TARGET_STEPS", SHORT_FIT_STEPS)


def encode(tmp_path, source, dataset_mode=None, **train):
    return encode_tiled(source, tmp_path / "cube.klvr", xy_tile_size=16, overlap=2,
                        params_override=dict(SMALL, **train), save_residuals=True,
                        residual_threshold=THRESHOLD, bake_preview=False,
                        dataset_mode=dataset_mode)


def check(out, cube):
    with Container.open(out) as c:
        assert [e.id for e in c.manifest.chunks] == [[0, 0, 0], [0, 0, 1], [0, 1, 0], [0, 1, 1]]
        assert c.meta.shape == list(cube.shape)
    decoded = read_back(out, cube.shape)
    rmse, max_err, n = errors(cube, decoded)
    assert n == int(np.isfinite(cube).sum())
    assert beyond(cube, decoded, THRESHOLD)[1:] == (0, 0), (rmse, max_err)
    for how, values in user_reads(out).items():
        assert beyond(cube, values, THRESHOLD)[1:] == (0, 0), how
    assert np.isnan(decoded[np.isnan(cube)]).all()
    return rmse


def test_geotiff_folder_round_trip(tmp_path):
    cube = smooth_cube(4, 32, 32, 2, seed=3)
    folder = write_geotiff_folder(tmp_path / "tifs", cube, dates_for(4))
    out = encode(tmp_path, folder)
    check(out, cube)
    with Container.open(out) as c:
        assert c.meta.time.values[0] == "2021-01-01T10:30:00Z"
        assert c.meta.transform.to_list() == [30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0]
        metrics = json.loads(c.read_sidecar("metrics.json"))
        assert [b["band"] for b in metrics["bands"]] == ["B1", "B2"]


def test_zarr_store_round_trip(tmp_path):
    cube = smooth_cube(5, 32, 32, 1, seed=4)
    store = write_zarr(tmp_path / "cube.zarr", cube, dates_for(5))
    out = encode(tmp_path, store, dataset_mode="zarr", train_dtype="float32")
    check(out, cube)
    with Container.open(out) as c:
        assert [b.name for b in c.meta.bands] == ["v"]


# Values near 300 K, where float16 rounds by up to 0.125, and a threshold far finer: the
# residual track bounds what a reader returns against the input itself, and says nothing of
# float16.
@pytest.mark.parametrize("bands, grid, train", [
    (1, {}, {}),
    (3, {}, {}),
    (1, {"block_size": (2, 2)}, {}),
    (2, {"t_tile_size": 2, "t_overlap": 1}, {}),
    (1, {}, {"use_log": True}),
])
def test_residual_threshold_holds_on_values_near_300(tmp_path, monkeypatch, capsys, bands, grid,
                                                     train):
    monkeypatch.setattr(_fitloop, "_SMALL_DATA_TARGET_STEPS", 40)  # a rough fit: more outliers
    threshold = 0.01
    cube = 290.0 + 20.0 * smooth_cube(4, 16, 16, bands, seed=5)
    folder = write_geotiff_folder(tmp_path / "tifs", cube, dates_for(4))
    out = encode_tiled(folder, tmp_path / "cube.klvr", xy_tile_size=8, overlap=2,
                       params_override=dict(SMALL, **train), save_residuals=True,
                       residual_threshold=threshold, bake_preview=False, **grid)
    out_text = capsys.readouterr().out
    assert "float16 would round" not in out_text and "float16 cannot hold" not in out_text
    for how, values in user_reads(out).items():
        largest, n_beyond, lost = beyond(cube, values, threshold)
        assert (n_beyond, lost) == (0, 0), (how, largest)


# ---- reproducibility -------------------------------------------------------------------------

# A cube whose top-right tile is NoData in every frame, encoded in 2 x 2 tiles: that cell is
# left out, as is every cell `only_tiles` does not choose. The container opens, each chosen cell
# reads back within the residual threshold and every other pixel reads NoData.
@pytest.mark.parametrize("kwargs, ids", [
    ({}, [[0, 0, 0], [0, 1, 0], [0, 1, 1]]),
    ({"only_tiles": [[0, 0], [1, 1]]}, [[0, 0, 0], [0, 1, 1]]),
    ({"only_tiles": []}, []),
])
def test_cells_left_out_read_as_nodata_and_the_rest_within_the_threshold(tmp_path, kwargs, ids):
    import klvrkit

    path, cube = encode_holed(tmp_path, "holed.klvr", save_residuals=True,
                              residual_threshold=THRESHOLD, **kwargs)
    with klvrkit.open(path, mode="native_cpu") as ds:
        assert [e.id for e in ds.manifest.chunks] == ids
        decoded = np.stack([ds.read(t) for t in range(ds.n_timestamps)])
    chosen = np.zeros(cube.shape[:3], bool)
    tile = HOLED_TILE
    for _, ri, ci in ids:
        chosen[:, ri * tile:(ri + 1) * tile, ci * tile:(ci + 1) * tile] = True
    assert np.isnan(decoded[~chosen]).all()
    truth = np.where(chosen[..., None], cube, np.nan)
    _, n_beyond, n_lost = beyond(truth, decoded, THRESHOLD)
    assert (n_beyond, n_lost) == (0, 0)


_PINNED_ENCODE = """
import os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # one thread for the engine's pool
from klvrkit.encoder import _fitloop
from klvrkit.tiled.encoder import encode_tiled
import json
_fitloop._SMALL_DATA_TARGET_STEPS = int(sys.argv[4])
encode_tiled(sys.argv[1], sys.argv[2], xy_tile_size=16, overlap=2,
             params_override=json.loads(sys.argv[3]), bake_preview=False)
"""


def test_an_encode_is_reproducible_and_takes_no_seed(tmp_path):
    import os
    import subprocess
    import sys

    cube = smooth_cube(4, 32, 32, 2, seed=3)
    folder = write_geotiff_folder(tmp_path / "tifs", cube, dates_for(4))

    def run(name, **train):
        return encode_tiled(folder, tmp_path / name, xy_tile_size=16, overlap=2,
                            params_override=dict(SMALL, **train), bake_preview=False).read_bytes()

    first = run("a.klvr")
    assert run("b.klvr") == first
    if len(os.sched_getaffinity(0)) > 1:
        pinned = tmp_path / "pinned.klvr"
        res = subprocess.run(
            [sys.executable, "-c", _PINNED_ENCODE, str(folder), str(pinned), json.dumps(SMALL),
             str(SHORT_FIT_STEPS)],
            capture_output=True, text=True, env=child_env(*sys.path))
        assert res.returncode == 0, res.stderr[-2000:]
        assert pinned.read_bytes() == first
    # a "seed" is no training option: every chunk is seeded from its place alone
    assert run("c.klvr", seed=1) == first


@pytest.fixture
def encodes(tmp_path):
    """Encode one dated GeoTIFF folder in 2 x 2 chunks as `tmp_path` / name; the path."""
    folder = write_geotiff_folder(tmp_path / "tifs", smooth_cube(4, 32, 32, 2, seed=3),
                                  dates_for(4))

    def run(name, **kw):
        kw.setdefault("bake_preview", False)
        return encode_tiled(folder, tmp_path / name, xy_tile_size=16, params_override=SMALL,
                            **kw)

    return run


def _cut_short(blob):
    blob.write_bytes(blob.read_bytes()[:100])


# What another writer does to a staged blob after the resume has been decided: once staging
# took it over, a removed blob fails the chunk loop at its cell and a cut-short one fails the
# assembly; once the loop recorded it, a removed one fails the assembly. A failed run leaves
# the folder to a later resume.
@pytest.mark.parametrize("phase, damage, error", [
    (None, None, None),
    ("_stage", Path.unlink,
     (RuntimeError, r"staged blob '.*/t0000_y0000_x0000\.klvrc' this run took over is gone")),
    ("_stage", _cut_short, (ValueError, "blob chunks/t0000_y0000_x0000.klvrc does not parse")),
    ("_chunk_loop", Path.unlink, (FileNotFoundError, "t0000_y0000_x0000.klvrc")),
], ids=["nothing", "removed-after-staging", "cut-short-after-staging", "removed-after-loop"])
def test_a_resumed_encode_gives_the_container_of_an_uninterrupted_one(tmp_path, monkeypatch,
                                                                      encodes, phase, damage,
                                                                      error):
    fresh = encodes("fresh.klvr").read_bytes()
    trained = []
    real = enc._train_chunk

    def fails_third(*args, **kwargs):
        trained.append(1)
        if len(trained) == 3:
            raise RuntimeError("interrupted")
        return real(*args, **kwargs)

    monkeypatch.setattr(enc, "_train_chunk", fails_third)
    with pytest.raises(RuntimeError, match="interrupted"):
        encodes("resumed.klvr")
    monkeypatch.setattr(enc, "_train_chunk", real)
    if phase is not None:
        done = getattr(enc, phase)

        def then_damage(run, *args):
            result = done(run, *args)
            damage(run.parts_dir / "t0000_y0000_x0000.klvrc")
            return result

        monkeypatch.setattr(enc, phase, then_damage)
    if error is not None:
        with pytest.raises(error[0], match=error[1]):
            encodes("resumed.klvr")
        assert not (tmp_path / "resumed.klvr").exists()
        monkeypatch.setattr(enc, phase, done)
    assert encodes("resumed.klvr").read_bytes() == fresh


@contextlib.contextmanager
def first_chunk_held(monkeypatch, encode, stops: bool):
    """`encode()` on a thread of its own, held in its first chunk's training from the start of
    the context to its end; when `stops`, its second chunk's training raises. The namespace
    yielded gets the encode's `out` or `error` once the context is left."""
    ended = types.SimpleNamespace(out=None, error=None)
    training, release, calls = threading.Event(), threading.Event(), []
    real = enc._train_chunk

    def held(*args, **kwargs):
        if threading.current_thread() is thread:
            calls.append(1)
            if len(calls) == 1:
                training.set()
                release.wait()
            elif stops:
                raise RuntimeError("interrupted")
        return real(*args, **kwargs)

    def first():
        try:
            ended.out = encode()
        except BaseException as e:  # noqa: BLE001 - looked at by the test
            ended.error = e
        finally:
            training.set()  # one that fails before it trains does not hold the test

    monkeypatch.setattr(enc, "_train_chunk", held)
    thread = threading.Thread(target=first)
    thread.start()
    try:
        training.wait()
        yield ended
    finally:
        release.set()
        thread.join()


# A second encode of the output while a first (with 16-bit weights) trains its first chunk is
# refused at once, leaving the first one's record, and the first ends as it would alone: with
# its container, or, stopped after its first chunk, with a folder the second one's settings
# still refuse and its own resume finishes.
@pytest.mark.parametrize("client", ["local", "nfs"])
@pytest.mark.parametrize("second, stops", [
    ({}, False),
    ({"skip_existing": False}, False),
    ({"quantization_bit": 16}, False),
    ({}, True),
], ids=["default-settings", "no-resume", "same-settings", "first-stops"])
def test_a_second_encode_is_refused_while_the_first_runs(request, monkeypatch, encodes, second,
                                                        stops, client):
    if client == "nfs":
        request.getfixturevalue("nfs_locks")
    fresh = encodes("fresh.klvr", quantization_bit=16).read_bytes()
    with first_chunk_held(monkeypatch, lambda: encodes("cube.klvr", quantization_bit=16),
                          stops) as first:
        with pytest.raises(enc.StagingFolderError) as err:
            encodes("cube.klvr", **second)
        parts_dir = err.value.parts_dir
        assert str(err.value) == (f"staging folder {str(parts_dir)!r} is in use by a running "
                                  f"encode; let that encode finish, or write this one to "
                                  f"another output path")
        assert json.loads((parts_dir / enc.SIGNATURE_FILE).read_text())["quantization_bit"] == 16
    if stops:
        assert str(first.error) == "interrupted"
        with pytest.raises(enc.StagingFolderError, match="quantization_bit: staged 16, now 8"):
            encodes("cube.klvr", **second)
        out = encodes("cube.klvr", quantization_bit=16)
    else:
        assert first.error is None
        out = first.out
    assert out.read_bytes() == fresh


def test_an_encode_writes_where_only_a_file_open_for_writing_can_be_locked(tmp_path, encodes,
                                                                            nfs_locks):
    # a fresh container, then one over it, each with its overview baked in by a rewrite
    for _ in range(2):
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)
            out = encodes("cube.klvr", bake_preview=True)
        with Container.open(out) as c:
            assert len(c.manifest.chunks) == 4 and c.has_sidecar(SIDECAR_NAME)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["cube.klvr", "tifs"]


def test_another_writers_sweep_leaves_a_blob_being_staged_alone(monkeypatch, encodes):
    # as each blob is moved into place, another writer of that name clears its stale
    # temporary files
    fresh = encodes("fresh.klvr").read_bytes()
    commit, swept = tempfiles.TempBeside.commit, []

    def sweep_first(self):
        if self.target.endswith(".klvrc"):
            swept.append(tempfiles.remove_stale_temps(self.target))
        commit(self)

    monkeypatch.setattr(tempfiles.TempBeside, "commit", sweep_first)
    assert encodes("swept.klvr").read_bytes() == fresh
    assert swept == [[]] * 4


def test_a_chunk_trains_alike_whatever_its_temporary_file_is_named(monkeypatch, encodes):
    fresh = encodes("fresh.klvr").read_bytes()
    init, named = tempfiles.TempBeside.__init__, []

    def fixed_name(self, target, *args, **kwargs):
        if os.fspath(target).endswith(".klvrc"):
            named.append(target)
            kwargs["name"] = "pending.tmp"
        init(self, target, *args, **kwargs)

    monkeypatch.setattr(tempfiles.TempBeside, "__init__", fixed_name)
    assert encodes("renamed.klvr").read_bytes() == fresh
    assert len(named) == 4


def test_an_interrupted_blob_write_leaves_no_staged_blob(tmp_path, monkeypatch, encodes):
    commit = tempfiles.TempBeside.commit

    def interrupted(self):
        if self.target.endswith(".klvrc"):
            raise KeyboardInterrupt
        commit(self)

    monkeypatch.setattr(tempfiles.TempBeside, "commit", interrupted)
    with pytest.raises(KeyboardInterrupt):
        encodes("cube.klvr")
    assert os.listdir(tmp_path / "cube.klvr.parts") == [enc.SIGNATURE_FILE]


@pytest.mark.parametrize("force_zero, prefetch, use_log",
                         [(False, True, False), (True, False, False), (False, False, True)])
def test_a_training_chunk_holds_its_slab_once(tmp_path, monkeypatch, force_zero, prefetch,
                                              use_log):
    # While a chunk's pool trains, neither the encoder nor the compressor keeps the slab it was
    # read into (the pool holds its values; the residual pass compares with a copy of the
    # values as read, parked in a file meanwhile): the only slab alive is the next chunk's,
    # read ahead. The pool goes as training ends, and the rows are not rebuilt: no pass after
    # training reads them.
    import weakref

    import torch

    from klvrkit.encoder import compressor, learnbridge
    from klvrkit.tiled import encoder as tiled

    slabs, alive, rows, rebuilt = [], [], [], []
    read = tiled._read_chunk_volume

    def reading(*args, **kwargs):
        slab, mask = read(*args, **kwargs)
        slabs.append(weakref.ref(slab))
        return slab, mask

    step = learnbridge.NativeTrainer.train_step_from_pool_range

    def stepping(self, *args):
        alive.append(sum(ref() is not None for ref in slabs))
        return step(self, *args)

    pool_source = compressor._pool_source

    def sourcing(enc):
        rows.append(enc.cpu_values.clone())
        return pool_source(enc)

    restore = compressor.KLVRCompressor._restore_rows

    def restoring(self, trainer, released):
        restore(self, trainer, released)
        rebuilt.append(torch.equal(self.cpu_values, rows[-1]))

    monkeypatch.setattr(tiled, "_read_chunk_volume", reading)
    monkeypatch.setattr(learnbridge.NativeTrainer, "train_step_from_pool_range", stepping)
    monkeypatch.setattr(compressor, "_pool_source", sourcing)
    monkeypatch.setattr(compressor.KLVRCompressor, "_restore_rows", restoring)
    cube = smooth_cube(3, 32, 32, 2, seed=5)
    folder = write_geotiff_folder(tmp_path / "tifs", cube, dates_for(3))
    out = encode_tiled(folder, tmp_path / "cube.klvr", xy_tile_size=16, overlap=2,
                       params_override=dict(SMALL, force_zero_training=force_zero,
                                            use_log=use_log),
                       save_residuals=True, residual_threshold=THRESHOLD, bake_preview=False,
                       prefetch_chunks=prefetch)
    assert len(rows) == 4 and alive and max(alive) == (1 if prefetch else 0)
    assert rebuilt == []
    if not force_zero:
        check(out, cube)


def test_metrics_from_the_pool_match_those_from_the_rows(tmp_path, monkeypatch):
    # without a residual track each chunk's metrics pass reads its rows from the training pool;
    # the same pass over the rows rebuilt from it gives the same record
    from klvrkit.encoder import fitforge

    passes = fitforge.KLVRCompressor.compute_quality_metrics
    compared = []

    def twice(self, *args, **kwargs):
        assert self.cpu_values is None and self._pooled_rows is not None
        record = passes(self, *args, **kwargs)
        self.rows_from_pool()
        assert self.cpu_values is not None and self._pooled_rows is None
        again = passes(self, *args, **kwargs)
        assert record["n_valid"] == again["n_valid"] > 0
        for ra, rb in zip(record["bands"], again["bands"]):
            assert ra == pytest.approx(rb, rel=1e-12)
        compared.append(record["n_valid"])
        return record

    monkeypatch.setattr(fitforge.KLVRCompressor, "compute_quality_metrics", twice)
    cube = smooth_cube(3, 32, 32, 2, seed=6)
    folder = write_geotiff_folder(tmp_path / "tifs", cube, dates_for(3))
    encode_tiled(folder, tmp_path / "cube.klvr", xy_tile_size=16, overlap=2, params_override=SMALL,
                 bake_preview=False)
    assert len(compared) == 4


def _run_route(route, folder, out, **setting):
    from klvrkit.encoder.oneshot import compress, estimate_config

    if route == "encode_tiled":
        return encode_tiled(folder, out, xy_tile_size=-1, params_override=SMALL, **setting)
    cfg = estimate_config(folder, out)
    for name, value in setting.items():
        setattr(cfg, "input_valid_range" if name == "valid_range" else name, value)
    return compress(cfg)


@pytest.mark.parametrize("route", ["encode_tiled", "compress"])
def test_a_range_no_value_passes_is_refused_before_training(tmp_path, monkeypatch, route):
    folder = write_geotiff_folder(tmp_path / "tifs", smooth_cube(3, 16, 16, 3), dates_for(3))
    trained = []
    monkeypatch.setattr(enc, "_train_chunk", lambda *a, **k: trained.append(a))
    out = tmp_path / "cube.klvr"
    with pytest.raises(ValueError, match=r"valid_range \(5, 1\) is reversed"):
        _run_route(route, folder, out, valid_range=(5, 1))
    assert not trained and not out.exists()


@pytest.mark.parametrize("route", ["encode_tiled", "compress"])
def test_a_threshold_for_two_of_three_bands_fails_in_the_residual_pass(tmp_path, route):
    folder = write_geotiff_folder(tmp_path / "tifs", smooth_cube(3, 16, 16, 3), dates_for(3))
    out = tmp_path / "cube.klvr"
    with pytest.raises(ValueError,
                       match=r"'threshold' must hold 3 values \(one per column\), got 2"):
        _run_route(route, folder, out, save_residuals=True, residual_threshold=[0.1, 0.2])
    assert not out.exists()
    assert not list(Path(f"{out}.parts").glob("*.klvrc"))
    # the folder it leaves stages nothing: the corrected run takes it over
    _run_route(route, folder, out, save_residuals=True, residual_threshold=[0.1, 0.2, 0.3])
    assert out.is_file()
