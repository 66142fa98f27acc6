"""Containers for the dialog tests, written by the project: a tiled encode (2 x 2 chunks with
residual tracks, so its "metrics.json" has a pre-residual section) and copies of it without the
sidecar or with the sidecar replaced; and a bare viewer for tests that need no main window."""

from __future__ import annotations

import io
import os
import sys
from contextlib import redirect_stdout
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tiled"))

SMALL = {
    "xy_hash_size": 8, "xy_base_resolution": 4, "xy_n_levels": 2, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2, "t_hash_size": 8, "t_base_resolution": 2, "t_n_levels": 2,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
    "decoder_hidden": 16, "n_hidden_layers": 1, "disable_temporal": False,
    "epochs": 1, "lr": 0.01, "batch_size": 1024, "train_mode": "native_cpu",
    "early_stop": False,
}
SHAPE = (3, 16, 16, 2)
_built: dict[str, str] = {}


def encoded(folder) -> str:
    """The tiled encoder's container of a small smooth cube (built once per session)."""
    if "encoded" in _built:
        return _built["encoded"]
    from readback import dates_for, smooth_cube, write_geotiff_folder

    from klvrkit.encoder import _fitloop
    from klvrkit.tiled.encoder import encode_tiled

    cube = smooth_cube(*SHAPE, seed=3)
    tifs = write_geotiff_folder(os.path.join(folder, "tifs"), cube, dates_for(SHAPE[0]))
    with redirect_stdout(io.StringIO()), mock.patch.object(_fitloop, "_SMALL_DATA_TARGET_STEPS",
                                                           40):
        out = encode_tiled(tifs, os.path.join(folder, "cube.klvr"), xy_tile_size=8, overlap=1,
                           params_override=SMALL, save_residuals=True, residual_threshold=0.02,
                           bake_preview=False)
    _built["encoded"] = str(out)
    return str(out)


def rewritten(src, dst, sidecars) -> str:
    """A copy of container `src` whose sidecars are `sidecars` (a name-to-bytes map)."""
    from klvrkit.format.container import Container, write_container

    with Container.open(src) as c:
        blobs = [(e.file, c.read_chunk(e.file)) for e in c.manifest.chunks]
        write_container(dst, c.meta, c.manifest, blobs, sidecars=sidecars)
    return str(dst)
