"""A stand-in dataset for the export tests: frames made from their index, with the members the
export functions read, and a record of the frames read."""

import builtins
import os
import sys

import numpy as np
import pytest
from rasterio.transform import Affine

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "dataset"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "encoder"))


class FakeDataset:
    def __init__(self, T=3, H=4, W=5, C=2, *, timestamps=None, band_names=None,
                 crs="EPSG:32633", transform=Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4e6)):
        self.n_timestamps, self.height, self.width, self.n_bands = T, H, W, C
        self.timestamps = ([f"2024-03-0{t + 1}" for t in range(T)] if timestamps is None
                           else timestamps)
        self.band_names = [f"b{k}" for k in range(C)] if band_names is None else band_names
        self.crs, self.transform = crs, transform
        self.reads = []

    def frame(self, t):
        H, W, C = self.height, self.width, self.n_bands
        v = (np.arange(H * W * C, dtype=np.float32).reshape(H, W, C) + 100 * t) / 4
        v[0, 0] = np.nan
        return v

    def read(self, time=None, *, t=None, bands=None):
        t = time if time is not None else t
        self.reads.append((t, bands))
        v = self.frame(t)
        return v if bands is None else v[..., bands]


@pytest.fixture
def fake():
    return FakeDataset


@pytest.fixture(scope="session")
def tiled_export(tmp_path_factory):
    """3 frames of 8 x 6 pixels, 2 bands, 1 x 2 chunks with a halo of 1 pixel."""
    from tiled_cases import build_tiled_once

    return build_tiled_once(tmp_path_factory, "tiled_export", "cube.klvr", (3, 8, 6, 2),
                            cube_seed=8, x_cuts=[3], overlap=1, seed=60)


@pytest.fixture
def hide_module(monkeypatch):
    """hide_module(name): importing `name` raises ImportError for the rest of the test."""
    real_import = builtins.__import__

    def hide(hidden):
        def guarded(name, *a, **kw):
            if name == hidden:
                raise ImportError(f"no {hidden} here")
            return real_import(name, *a, **kw)
        monkeypatch.setattr(builtins, "__import__", guarded)
    return hide
