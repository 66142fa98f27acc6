"""Real tiled encodes on the native CPU trainer: a dated GeoTIFF folder and a Zarr store become
one container of 2 x 2 spatial chunks that the reader gives back within the residual threshold
on every chunk's core, NoData as NaN."""

from __future__ import annotations

import json

import numpy as np
import pytest

from readback import dates_for, errors, read_back, smooth_cube, write_geotiff_folder, write_zarr
from klvrkit.format.container import Container
from klvrkit.tiled.encoder import encode_tiled

pytest.importorskip("klvrkit._native")

SMALL = {
    "xy_hash_size": 12, "xy_base_resolution": 4, "xy_n_levels": 6, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2, "t_hash_size": 10, "t_base_resolution": 2, "t_n_levels": 3,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
    "decoder_hidden": 16, "n_hidden_layers": 1, "disable_temporal": False,
    "epochs": 3, "lr": 0.01, "batch_size": 1024, "train_mode": "native_cpu",
    "early_stop": False,
}
THRESHOLD = 0.02
# Slabs are float16 unless training asks for float32: the residuals bound the error against the
# rounded slab, which lies within half a float16 step (2**-11 for values below 2) of the input.
F16_SLACK = 2.0 ** -11


def encode(tmp_path, source, **train):
    return encode_tiled(source, tmp_path / "cube.klvr", xy_tile_size=16, overlap=2,
                        params_override=dict(SMALL, **train), save_residuals=True,
                        residual_threshold=THRESHOLD, bake_preview=False)


def check(out, cube, slack):
    with Container.open(out) as c:
        assert [e.id for e in c.manifest.chunks] == [[0, 0, 0], [0, 0, 1], [0, 1, 0], [0, 1, 1]]
        assert c.meta.shape == list(cube.shape)
    decoded = read_back(out, cube.shape)
    rmse, max_err, n = errors(cube, decoded)
    assert n == int(np.isfinite(cube).sum())
    assert max_err <= THRESHOLD * (1 + 1e-6) + slack, (rmse, max_err)
    assert np.isnan(decoded[np.isnan(cube)]).all()
    return rmse


def test_geotiff_folder_round_trip(tmp_path):
    cube = smooth_cube(4, 32, 32, 2, seed=3)
    folder = write_geotiff_folder(tmp_path / "tifs", cube, dates_for(4))
    out = encode(tmp_path, folder)
    check(out, cube, F16_SLACK)
    with Container.open(out) as c:
        assert c.meta.time.values[0] == "2021-01-01T10:30:00Z"
        assert c.meta.transform.to_list() == [30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0]
        metrics = json.loads(c.read_sidecar("metrics.json"))
        assert [b["band"] for b in metrics["bands"]] == ["B1", "B2"]


def test_zarr_store_round_trip(tmp_path):
    cube = smooth_cube(5, 32, 32, 1, seed=4)
    store = write_zarr(tmp_path / "cube.zarr", cube, dates_for(5))
    out = encode(tmp_path, store, train_dtype="float32")
    check(out, cube, 0.0)
    with Container.open(out) as c:
        assert [b.name for b in c.meta.bands] == ["v"]
