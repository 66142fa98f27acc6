"""Small generated inputs for the input-side tests: GeoTIFFs, Zarr stores, HLS granules."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
import rasterio
from rasterio.transform import from_origin

DEFAULT_TRANSFORM = from_origin(500000.0, 4000000.0, 30.0, 30.0)


def write_tif(
    path,
    data,
    *,
    dtype=None,
    crs="EPSG:32650",
    transform=DEFAULT_TRANSFORM,
    nodata=None,
    descriptions=None,
):
    """Write ``data`` ((bands, rows, cols) or (rows, cols)) as an uncompressed GeoTIFF."""
    data = np.asarray(data)
    if data.ndim == 2:
        data = data[np.newaxis]
    dtype = np.dtype(dtype or data.dtype).name
    count, h, w = data.shape
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with rasterio.open(
        path,
        "w",
        driver="GTiff",
        height=h,
        width=w,
        count=count,
        dtype=dtype,
        crs=crs,
        transform=transform,
        nodata=nodata,
    ) as ds:
        ds.write(data.astype(dtype))
        for i, d in enumerate(descriptions or (), start=1):
            if d:
                ds.set_band_description(i, d)
    return path


def frame_data(seed, bands=2, h=6, w=5, dtype="int16"):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 1000, size=(bands, h, w)).astype(dtype)


def make_zarr(path, values, times, lats, lons, *, name="v", attrs=None, extra=None):
    """A consolidated Zarr store with one (time, latitude, longitude) variable."""
    import xarray as xr

    data_vars = {name: (("time", "latitude", "longitude"), np.asarray(values), attrs or {})}
    for extra_name in extra or ():
        data_vars[extra_name] = (("time", "latitude", "longitude"), np.asarray(values))
    ds = xr.Dataset(
        data_vars, coords={"time": np.asarray(times), "latitude": lats, "longitude": lons}
    )
    ds.to_zarr(str(path), mode="w", consolidated=True)
    return str(path)


# HLS granules: 224 x 224 rasters (uint8 Fmask included) pass the 50000-byte completeness floor.
HLS_SIZE = 224
ASSET_VALUES = {
    "B02": 102, "B03": 103, "B04": 104, "B05": 105, "B06": 106, "B07": 107,
    "B08": 108, "B8A": 180, "B11": 111, "B12": 112,
}
L30_ASSETS = ["B02", "B03", "B04", "B05", "B06", "B07"]
S30_ASSETS = ["B02", "B03", "B04", "B8A", "B11", "B12", "B05", "B06", "B07", "B08"]


def make_granule(
    root,
    sensor="S30",
    when="2021032T101559",
    *,
    tile="T50TMK",
    suffix=".v2.0",
    fmask=None,
    band_nodata=None,
    skip=(),
    size=HLS_SIZE,
    transform=DEFAULT_TRANSFORM,
):
    """A granule folder whose band rasters hold ASSET_VALUES (plus the column index)."""
    gid = f"HLS.{sensor}.{tile}.{when}{suffix}"
    gdir = Path(root) / gid
    gdir.mkdir(parents=True, exist_ok=True)
    cols = np.arange(size, dtype=np.int16)[np.newaxis, :]
    for asset in (L30_ASSETS if sensor == "L30" else S30_ASSETS):
        if asset in skip:
            continue
        data = np.broadcast_to(ASSET_VALUES[asset] * 10 + cols, (size, size)).astype("int16")
        write_tif(gdir / f"{gid}.{asset}.tif", data, nodata=band_nodata, transform=transform)
    if "Fmask" not in skip:
        fm = np.zeros((size, size), dtype="uint8") if fmask is None else fmask
        write_tif(gdir / f"{gid}.Fmask.tif", fm, transform=transform)
    return gdir


class Gen:
    """The generators above, handed to tests through the ``gen`` fixture."""

    write_tif = staticmethod(write_tif)
    frame_data = staticmethod(frame_data)
    make_zarr = staticmethod(make_zarr)
    make_granule = staticmethod(make_granule)
    DEFAULT_TRANSFORM = DEFAULT_TRANSFORM
    ASSET_VALUES = ASSET_VALUES
    HLS_SIZE = HLS_SIZE


@pytest.fixture
def gen():
    return Gen
