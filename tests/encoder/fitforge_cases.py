"""Shared by the fitforge tests: a compressor that runs on the CPU, and small generated cubes.

`CpuCompressor` is the test seam. `KLVRCompressor` only trains with tiny-cuda-nn on CUDA, so
on a machine without them its constructor raises; `CpuCompressor` runs that same constructor
with the training-mode resolution swapped for one that validates the mode name exactly as the
real one does, takes tiny-cuda-nn and CUDA as present, and resolves the device to "cpu"
(mode "tcnn_cpu"). Nothing else of the constructor or of the class is replaced.

    comp = CpuCompressor()                      # any constructor arguments, as KLVRCompressor
    comp = loaded(CpuCompressor(), volume, nodata, meta_for(...))   # state as the tiled encoder sets it
"""

from __future__ import annotations

from contextlib import contextmanager
from datetime import datetime, timedelta
from unittest import mock

import numpy as np
import torch

from klvrkit.encoder import fitforge
from klvrkit.encoder.fitforge import KLVRCompressor

_REAL_RESOLVE = fitforge._resolve_train_mode

#: The geotransform of the generated rasters: 30 m cells, north up.
TRANSFORM = [30.0, 0.0, 500000.0, 0.0, -30.0, 4000000.0]
#: A 1-degree grid (longitude, latitude) for the sphere modes.
DEGREE_TRANSFORM = [1.0, 0.0, 10.0, 0.0, -1.0, 50.0]
START = datetime(2020, 1, 1, 10, 30)


def resolve_on_cpu(train_mode="tcnn_cuda"):
    """The real mode resolution with tiny-cuda-nn and CUDA taken as present; device "cpu"."""
    with mock.patch.object(fitforge, "_has_tinycudann", lambda: True), mock.patch.object(
        torch.cuda, "is_available", lambda: True
    ):
        mode = _REAL_RESOLVE(train_mode)
    backend, _ = mode.split("_", 1)
    return backend + "_cpu"


@contextmanager
def cpu_train_mode():
    """Within the block, constructors of `KLVRCompressor` resolve their device to the CPU."""
    with mock.patch.object(fitforge, "_resolve_train_mode", resolve_on_cpu):
        yield


class CpuCompressor(KLVRCompressor):
    """`KLVRCompressor` built with its device resolved to the CPU (see the module docstring)."""

    def __init__(self, train_dtype="auto", global_start_date=None, global_end_date=None,
                 train_mode="tcnn_cuda"):
        with cpu_train_mode():
            super().__init__(train_dtype, global_start_date, global_end_date, train_mode)


# --- small cubes ---------------------------------------------------------------------------


def frame_dates(T, start=START, days=1):
    return [start + timedelta(days=days * t) for t in range(T)]


def cube(T, H, W, C, *, seed=0, dtype=np.float32, lo=0.0, hi=100.0):
    """A (T, H, W, C) cube of distinct values in [lo, hi)."""
    rng = np.random.default_rng(seed)
    return rng.uniform(lo, hi, size=(T, H, W, C)).astype(dtype)


def meta_for(T, H, W, C, *, transform=TRANSFORM, dates=None):
    """The smallest metadata record preparation and the block reshape need."""
    dates = frame_dates(T) if dates is None else dates
    t_norms = [t / max(T - 1, 1) for t in range(T)]
    return {
        "timestamps": [d.strftime("%Y-%m-%d %H:%M:%S") for d in dates],
        "t_norms": t_norms,
        "height": H,
        "width": W,
        "n_bands": C,
        "trans_matrix": list(transform),
        "transform": list(transform),
    }


def loaded(comp, volume, nodata, meta):
    """``comp`` holding a cube as the tiled encoder sets it: volume, mask, record, transform."""
    comp.volume = volume
    comp.nodata_mask_vol = nodata
    comp.meta_info = meta
    comp.trans_matrix = meta.get("trans_matrix")
    return comp


def prepared(volume, nodata=None, *, meta=None, train_dtype="float32", **prepare_kw):
    """A `CpuCompressor` loaded with ``volume`` and prepared with ``prepare_kw``."""
    T, H, W, C = volume.shape
    nodata = np.zeros((T, H, W), bool) if nodata is None else nodata
    comp = loaded(CpuCompressor(train_dtype), volume, nodata, meta or meta_for(T, H, W, C))
    comp.prepare_training_data_optimized(**prepare_kw)
    return comp


def write_dated_folder(gen, root, volume, nodata=None, *, dates=None, fill=-9999.0,
                       transform=TRANSFORM, dtype="float32"):
    """One GeoTIFF per frame, named by its position and date ("a_20200101.tif", ...); NoData
    pixels hold ``fill`` in every band."""
    T = volume.shape[0]
    dates = frame_dates(T) if dates is None else dates
    paths = []
    for t in range(T):
        frame = np.array(volume[t], dtype=np.float64)
        if nodata is not None:
            frame[nodata[t]] = fill
        paths.append(
            gen.write_tif(
                root / f"{chr(97 + t)}_{dates[t]:%Y%m%d}.tif",
                np.moveaxis(frame, -1, 0),
                dtype=dtype,
                nodata=fill,
                transform=_affine(transform),
            )
        )
    return paths


def _affine(transform):
    from rasterio.transform import Affine

    return Affine(*transform[:6])


def write_year_files(gen, folder, values_by_year, *, fill=-1.0, transform=TRANSFORM):
    """HiGLASS-style year files: ``values_by_year[year]`` is (bands, H, W), one band per frame."""
    for year, values in values_by_year.items():
        gen.write_tif(
            folder / f"GLASS_{year}.tif", values, dtype="float32", nodata=fill,
            transform=_affine(transform),
        )


def write_zarr(gen, path, values, *, start="2020-01-01", lat0=10.0, lon0=0.0, step=0.25,
               **kw):
    """A one-variable store over (time, latitude, longitude), latitudes descending."""
    import pandas as pd

    T, H, W = values.shape
    times = pd.date_range(start, periods=T, freq="D")
    lats = [lat0 - step * i for i in range(H)]
    lons = [lon0 + step * j for j in range(W)]
    return gen.make_zarr(path, values, times, lats, lons, **kw)
