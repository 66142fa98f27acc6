"""Small tiled containers for the dataset tests: one cube cut into chunks with halos, each chunk
a tiny model trained on its widened sub-volume by the single-model encoder on the CPU, saved
with its NoData mask and a residual track, and written with a manifest built here."""

from __future__ import annotations

import io
import os
import sys
from contextlib import redirect_stdout
from dataclasses import dataclass
from datetime import datetime, timedelta
from unittest import mock

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "encoder"))

from fitforge_cases import meta_for, prepared  # noqa: E402
from klvrkit.encoder import _fitloop  # noqa: E402
from klvrkit.format import (AxisChunking, BandInfo, ChunkEntry, Manifest, Meta,  # noqa: E402
                            TimeInfo, encode_chunk_filename, write_container)
from klvrkit.format.affine import Affine  # noqa: E402

NETWORK = dict(
    xy_hash_size=8, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=2.0,
    xy_features_per_level=2, t_hash_size=8, t_base_resolution=4, t_n_levels=2,
    t_per_level_scale=2.0, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=16,
    n_hidden_layers=1,
)
TRANSFORM = [30.0, 0.0, 500000.0, 0.0, -30.0, 4000000.0]
START = datetime(2020, 1, 1, 10, 30)
THRESHOLD = 2.0


def smooth_cube(T, H, W, C, *, seed=0, nodata_fraction=0.1):
    """(values, nodata): a smooth (T, H, W, C) cube that changes from frame to frame, and a
    per-frame NoData mask with pixel (0, 0) always NoData."""
    rng = np.random.default_rng(seed)
    t = np.linspace(0, 1, T)[:, None, None, None]
    y = np.arange(H)[None, :, None, None]
    x = np.arange(W)[None, None, :, None]
    values = 500 + 300 * np.sin(4 * t + 0.4 * y + 0.3 * x + np.arange(C)) + 40 * y * t
    nodata = rng.random((T, H, W)) < nodata_fraction
    nodata[:, 0, 0] = True
    return values.astype(np.float32), nodata


def _splits(n, cuts):
    edges = [0, *cuts, n]
    return [(a, b) for a, b in zip(edges[:-1], edges[1:])]


def _widen(a, b, halo, n):
    return (max(a - halo, 0), min(b + halo, n)) if halo > 0 else (a, b)


@dataclass
class Tiled:
    path: str
    values: np.ndarray      # (T, H, W, C) truth
    nodata: np.ndarray      # (T, H, W)
    manifest: Manifest
    meta: Meta
    threshold: float


def train_chunk(volume, nodata, seed):
    """The blob of one chunk trained on `volume` with its mask and residuals."""
    import tempfile

    T, H, W, C = volume.shape
    torch.manual_seed(seed)
    # a short fit: the loop's step target is patched for this fit only
    with redirect_stdout(io.StringIO()), mock.patch.object(_fitloop, "_SMALL_DATA_TARGET_STEPS",
                                                           40):
        comp = prepared(volume.copy(), nodata.copy(), meta=meta_for(T, H, W, C, dates=[
            START + timedelta(days=t) for t in range(T)]))
        comp.train_backend = "torch"
        comp.build_klvr_model(**NETWORK)
        comp.fit(epochs=1, batch_size=64)
        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "c.klvrc")
            comp.save_chunk_blob(target, quantization_bit=16, mask_mode="dynamic",
                                 save_residuals=True, residual_threshold=THRESHOLD)
            with open(target, "rb") as f:
                return f.read()


def build_tiled(path, values, nodata, *, y_cuts=(), x_cuts=(), t_cuts=(), overlap=0,
                t_overlap=0, seed=0) -> Tiled:
    """A container of `values` cut at `y_cuts`, `x_cuts`, `t_cuts`, each chunk trained on its
    core bounds widened by the halos."""
    T, H, W, C = values.shape
    dates = [START + timedelta(days=t) for t in range(T)]
    entries, blobs = [], []
    for it, (t0, t1) in enumerate(_splits(T, list(t_cuts))):
        for iy, (y0, y1) in enumerate(_splits(H, list(y_cuts))):
            for ix, (x0, x1) in enumerate(_splits(W, list(x_cuts))):
                a, b = _widen(t0, t1, t_overlap, T)
                r0, r1 = _widen(y0, y1, overlap, H)
                c0, c1 = _widen(x0, x1, overlap, W)
                sub = values[a:b, r0:r1, c0:c1]
                sub_nodata = nodata[a:b, r0:r1, c0:c1]
                # each chunk's model keeps its own frame dates
                blob = train_chunk(sub, sub_nodata, seed + len(entries))
                cid = [it, iy, ix]
                name = encode_chunk_filename(cid, ["time", "y", "x"])
                entries.append(ChunkEntry(id=cid, bounds={"time": [t0, t1], "y": [y0, y1],
                                                          "x": [x0, x1]},
                                          file=name, size_bytes=len(blob)))
                blobs.append((name, blob))
    grid = {"time": AxisChunking(n=len(t_cuts) + 1, size=_splits(T, list(t_cuts))[0][1]),
            "y": AxisChunking(n=len(y_cuts) + 1, size=_splits(H, list(y_cuts))[0][1]),
            "x": AxisChunking(n=len(x_cuts) + 1, size=_splits(W, list(x_cuts))[0][1])}
    manifest = Manifest(chunk_grid=grid, chunks=entries, overlap=overlap, t_overlap=t_overlap)
    meta = Meta(shape=[T, H, W, C], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo(f"b{i}") for i in range(C)], crs="EPSG:32633",
                transform=Affine(*TRANSFORM),
                time=TimeInfo(values=[d.strftime("%Y-%m-%dT%H:%M:%SZ") for d in dates]))
    write_container(path, meta, manifest, blobs)
    return Tiled(str(path), values, nodata, manifest, meta, THRESHOLD)


def build_tiled_once(tmp_path_factory, name, file_name, shape, *, cube_seed, **cuts):
    """`build_tiled` of the `smooth_cube` of `shape` (T, H, W, C) and `cube_seed`, cut as
    `cuts` say, into a file `file_name`: built once per test run and shared by every test that
    asks for `name` (see tests/shared_builds.py)."""
    from shared_builds import build_once

    values, nodata = smooth_cube(*shape, seed=cube_seed)
    return build_once(tmp_path_factory, name,
                      lambda folder: build_tiled(folder / file_name, values, nodata, **cuts))


def pixel_centres(rows, cols):
    """Map (x, y) of pixel centres."""
    a, _, c, _, e, f = TRANSFORM
    return np.stack([c + a * (np.asarray(cols) + 0.5), f + e * (np.asarray(rows) + 0.5)], 1)
