"""Containers for the frame display tests, written by the project: a smooth cube cut into
chunks (tiled_cases.build_tiled), its bands optionally named by common name, an overview baked
in."""

from __future__ import annotations

import io
import os
import sys
from contextlib import redirect_stdout
from dataclasses import replace

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "dataset"))

from tiled_cases import build_tiled, smooth_cube  # noqa: E402

from klvrkit.format import BandInfo, write_container  # noqa: E402
from klvrkit.format.container import Container  # noqa: E402


def name_bands(path, common_names) -> None:
    """Give the container's bands these common names (its chunks unchanged)."""
    with Container.open(path) as c:
        meta, manifest = c.meta, c.manifest
        blobs = [(e.file, c.read_chunk(e.file)) for e in manifest.chunks]
    bands = [BandInfo(n or f"b{i}", common_name=n) for i, n in enumerate(common_names)]
    write_container(path, replace(meta, bands=bands), manifest, blobs)


def build_case(path, *, T=3, H=24, W=20, C=3, common_names=None, overview=True, seed=0,
               nodata_fraction=0.1):
    """A 2 x 2 chunk container; the `Tiled` record of build_tiled (truth values included)."""
    from klvrkit.overview import bake_overview

    values, nodata = smooth_cube(T, H, W, C, seed=seed, nodata_fraction=nodata_fraction)
    case = build_tiled(path, values, nodata, y_cuts=[H // 2], x_cuts=[W // 2], seed=seed)
    if common_names is not None:
        name_bands(path, common_names)
    if overview:
        with redirect_stdout(io.StringIO()):
            bake_overview(str(path), verbose=False)
    return case
