"""The single-model encoder's residual bound on what a reader gives back: with the loaded
values kept (`keep_source_values`), a "-rectified.klvr" companion reads back (frames, pixel
series, map points) within the threshold of every valid source value, in float64 from the
float32 values, for values built to sit just beyond it; and its after-correction record gives
the largest error such a value has."""

from __future__ import annotations

import contextlib
import os
import signal
import sys

import numpy as np
import pytest
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tiled"))
from readback import beyond, edge_threshold, just_beyond, user_reads  # noqa: E402
from fitforge_cases import loaded, meta_for
from fitforge_state import TINY_NETWORK
from klvrkit.encoder import _fitloop, _fitprep, _fitsave
from klvrkit.encoder._fitprep import ParkedArray
from klvrkit.encoder.compressor import KLVRCompressor
from klvrkit.format.blobcodec import read_chunk_bytes
from klvrkit.format.container import Container

pytest.importorskip("klvrkit._native")

T, H, W = 3, 12, 14
LO, HI = -5.0, 5.0


def _save(tmp_path, name, cube, threshold, block, keep=True,
          preparing=contextlib.nullcontext):
    """Train nothing (the seeded initial weights stay: the values depend on the range only),
    save with residuals and return the rectified container, or the standard one when no
    value needed a residual. The data are prepared inside the context `preparing()`."""
    nodata = ~np.isfinite(cube).all(axis=-1)
    comp = loaded(KLVRCompressor("float32", train_mode="native_cpu"), cube.copy(), nodata,
                  meta_for(*cube.shape))
    comp.keep_source_values = keep
    with preparing():
        comp.prepare_training_data_optimized(block_size=block)
    comp.build_klvr_model(block_size=block, **TINY_NETWORK)
    comp.fit(epochs=1, batch_size=256, lr=0.0)
    path = tmp_path / f"{name}.klvr"
    comp.save_klvr(str(path), mask_mode="dynamic", save_residuals=True,
                   residual_threshold=threshold)
    rectified = tmp_path / f"{name}-rectified.klvr"
    return rectified if rectified.exists() else path


def _anchored(cube):
    cube = np.clip(cube, LO, HI).astype(np.float32)
    cube[0, 0, 0], cube[0, 0, 1] = LO, HI
    return cube


@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_values_just_beyond_the_threshold_read_back_within_it(tmp_path, monkeypatch, block):
    monkeypatch.setattr(_fitloop, "_ETA_MIN", 0.0)
    rng = np.random.default_rng(2)
    first = _anchored(rng.normal(0.0, 0.5, (T, H, W, 2)))
    first[1, 4:7, 3:6] = np.nan
    base = user_reads(_save(tmp_path, "first", first, 1e9, block))["read"]
    # the same range, so the same network values: valid values just beyond them
    threshold = edge_threshold(base)
    edge = just_beyond(base, threshold)
    inside = (edge >= LO) & (edge <= HI)
    assert inside[np.isfinite(first)].mean() > 0.5
    cube = _anchored(np.where(inside, edge, first))
    out = _save(tmp_path, "edge", cube, threshold, block)
    reads = user_reads(out)
    for how, values in reads.items():
        largest, n_beyond, lost = beyond(cube, values, threshold)
        assert (n_beyond, lost) == (0, 0), (how, largest, threshold)
    # the chunk's after-correction record gives the largest error a reader's value has
    with Container.open(str(out)) as c:
        record = read_chunk_bytes(c.read_chunk(c.manifest.chunks[0].file)).chunk_meta.extras
    err = np.abs(reads["read"].astype(np.float64) - cube.astype(np.float64))
    assert [b["max"] for b in record["quality_metrics"]["bands"]] == [
        float(np.nanmax(err[..., b])) for b in range(2)]


@contextlib.contextmanager
def files_cannot_grow_past(n_bytes):
    """A write of this process past `n_bytes` into any file fails (EFBIG), as it would in a
    folder that fills up. Prints must go to memory meanwhile (capsys)."""
    resource = pytest.importorskip("resource")
    if not hasattr(signal, "SIGXFSZ"):
        pytest.skip("no file size limit here")
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (n_bytes, limit[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
        signal.signal(signal.SIGXFSZ, handler)


@pytest.mark.parametrize("spill", ["a folder", "no folder", "a full folder"])
@pytest.mark.parametrize("dtype", [np.float16, np.float32])
def test_source_values_are_the_loaded_values_with_nodata_as_nan(tmp_path, monkeypatch, capsys,
                                                                 spill, dtype):
    # parked in a file of the spill folder while training runs, in memory when no file can be
    # written there whole; with them the rows take the training type (float16), whatever the
    # cube's
    folder = tmp_path / "spill"
    if spill != "no folder":
        folder.mkdir()
    monkeypatch.setenv("KLVRKIT_TMPDIR", str(folder))
    rng = np.random.default_rng(3)
    cube = rng.uniform(0, 10, (2, 3, 4, 2)).astype(dtype)
    nodata = np.zeros((2, 3, 4), bool)
    nodata[0, 1, 1] = True
    cube[1, 2, 3, 1] = np.nan  # a NaN band makes its pixel NoData
    for keep in (False, True):
        comp = loaded(KLVRCompressor("float16", train_mode="native_cpu"), cube.copy(),
                      nodata.copy(), meta_for(2, 3, 4, 2))
        comp.keep_source_values = keep
        with (files_cannot_grow_past(100) if spill == "a full folder"
              else contextlib.nullcontext()):
            comp.prepare_training_data_optimized(force_zero_training=True)
        if not keep:
            assert comp.source_values is None
            assert comp.cpu_values.dtype == torch.from_numpy(cube).dtype
            continue
        assert comp.cpu_values.dtype == torch.float16
        assert isinstance(comp.source_values, ParkedArray) == (spill == "a folder")
        if spill == "a folder":
            assert list(folder.iterdir()) == []  # a file without a name, gone when closed
        want = cube.astype(np.float32).reshape(-1, 2)
        want[[5, 23]] = np.nan
        source = _fitsave.source_of(comp)
        assert source.dtype == np.float32 and comp.source_values is source
        np.testing.assert_array_equal(source, want)


def test_a_spill_folder_that_fills_up_leaves_the_encode_its_bound(tmp_path, monkeypatch,
                                                                   capsys):
    # the parked values (4 KiB) are cut short at 2 KiB: they stay in memory, and the encode
    # ends with every value read back within the threshold
    monkeypatch.setenv("KLVRKIT_TMPDIR", str(tmp_path))
    parked, park = [], _fitprep.park_source
    monkeypatch.setattr(_fitprep, "park_source",
                        lambda *args: parked.append(park(*args)) or parked[-1])
    cube = _anchored(np.random.default_rng(4).normal(0.0, 1.0, (T, H, W, 2)))
    threshold = 0.01
    out = _save(tmp_path, "full", cube, threshold, (1, 1),
                preparing=lambda: files_cannot_grow_past(2048))
    assert [type(p) for p in parked] == [np.ndarray]
    for how, values in user_reads(out).items():
        largest, n_beyond, lost = beyond(cube, values, threshold)
        assert (n_beyond, lost) == (0, 0), (how, largest, threshold)
