"""One real chunk through the native CPU trainer: slab read, parameters resolved, model
trained and written, blob parsed back, metrics folded."""

from __future__ import annotations

import json
from datetime import datetime, timedelta

import numpy as np
import pytest

from chunk_cases import CubeSource
from klvrkit.format.blobcodec import read_chunk_bytes
from klvrkit.tiled import encoder as tiled

pytest.importorskip("klvrkit._native")

TINY = dict(
    xy_hash_size=8, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=2.0,
    xy_features_per_level=2, t_hash_size=8, t_base_resolution=4, t_n_levels=2,
    t_per_level_scale=2.0, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=16,
    n_hidden_layers=1, disable_temporal=False,
)


def _cube(peak):
    t, y, x = np.meshgrid(np.arange(3), np.arange(8), np.arange(8), indexing="ij")
    smooth = (np.sin(x / 3.0) + np.cos(y / 4.0) + 0.1 * t + 2.0) / 4.0
    cube = np.stack([smooth * peak, smooth[::-1] * 10.0], axis=-1).astype(np.float32)
    cube[1, 2, 3] = -1.0  # one NoData pixel
    return cube


# Values beyond the float16 range must reach training as they are, not as 65504.
@pytest.mark.parametrize("peak", [100.0, 2.0e5])
def test_one_chunk_trains_and_its_blob_parses(tmp_path, peak):
    cube = _cube(peak)
    src = CubeSource(cube, nodata=-1.0)
    ((ident, (vol, mask)),) = list(
        tiled._prefetch_chunk_volumes([((0, 0, 0), (0, 3, 0, 8, 0, 8))], src, None, None)
    )
    assert vol.dtype == (np.float16 if peak < 65504 else np.float32)
    override = {**TINY, "epochs": 2, "lr": 0.01, "train_mode": "native_cpu",
                "batch_size": 256, "early_stop": False}
    mp, epochs, lr, opts = tiled._resolve_chunk_model_params(3, 8, 8, 2, override, None, (1, 1))
    d0 = datetime(2021, 1, 1)
    dates = [d0 + timedelta(days=5 * i) for i in range(3)]
    blob_path = tmp_path / "t0000_y0000_x0000.klvrc"
    size = tiled._train_chunk(
        vol, mask, dates, dates[0], dates[-1], mp, epochs, lr, 16, "static", True, 0.01,
        "int16", (1, 1), [30.0, 0.0, 0.0, 0.0, -30.0, 0.0], "EPSG:32650", ["a", "b"],
        blob_path, train_opts=opts, band_scales=[1.0, 1.0], src_dtype="float32",
    )
    blob = blob_path.read_bytes()
    assert size == len(blob) > 0
    meta = read_chunk_bytes(blob).chunk_meta
    (lo, hi), _ = meta.train_data_range
    assert hi == pytest.approx(float(cube[..., 0].max()), rel=1e-3)
    assert "quality_metrics" in meta.extras

    doc = json.loads(tiled._aggregate_metrics_sidecar([("chunks/x.klvrc", blob)], ["a", "b"])
                     ["metrics.json"])
    assert [b["band"] for b in doc["bands"]] == ["a", "b"]
    assert all(b["n_valid"] == 3 * 64 - 1 for b in doc["bands"])
