"""A real tiled encode with its preview on bakes the overview: the container opens, holds the
sidecar as its last entry, and `read_overview` gives the full extent of the encoded frame."""

import os
import sys
import zipfile

import numpy as np
import pytest

from klvrkit.format.container import Container
from klvrkit.overview import SIDECAR_NAME, read_overview
from klvrkit.tiled.encoder import encode_tiled

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tiled"))
from readback import dates_for, smooth_cube, write_geotiff_folder  # noqa: E402

pytest.importorskip("klvrkit._native")

SMALL = {
    "xy_hash_size": 10, "xy_base_resolution": 4, "xy_n_levels": 4, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2, "t_hash_size": 8, "t_base_resolution": 2, "t_n_levels": 2,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
    "decoder_hidden": 16, "n_hidden_layers": 1, "disable_temporal": False,
    "epochs": 1, "lr": 0.01, "batch_size": 1024, "train_mode": "native_cpu",
    "early_stop": False,
}


def test_encode_with_preview_bakes_the_overview(tmp_path):
    cube = smooth_cube(2, 32, 24, 2, seed=9)
    folder = write_geotiff_folder(tmp_path / "tifs", cube, dates_for(2))
    out = encode_tiled(folder, tmp_path / "cube.klvr", xy_tile_size=16, overlap=2,
                       params_override=SMALL, save_residuals=True, residual_threshold=0.02,
                       bake_preview=True, preview_max_dim=16)
    with zipfile.ZipFile(out) as zf:
        assert zf.namelist()[-1] == SIDECAR_NAME
    with Container.open(out) as c:
        image, tr = read_overview(c)
    assert image.shape == (16, 12, 2) and image.dtype == np.float32
    assert tuple(tr)[:6] == pytest.approx((60.0, 0.0, 500000.0, 0.0, -60.0, 4200000.0))
    # NoData reads back as 0; the rest is the encoded frame within the residual bound
    rows, cols = np.round(np.linspace(0, 31, 16)).astype(int), np.round(
        np.linspace(0, 23, 12)).astype(int)
    truth = cube[0][np.ix_(rows, cols)]
    valid = np.isfinite(truth)
    assert np.abs(image[valid] - truth[valid]).max() <= 0.02 + 2.0 ** -10
    assert (image[~valid] == 0).all()
