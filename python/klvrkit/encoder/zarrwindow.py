"""A Zarr variable as a windowed input source, for the tiled encoder and the one-call
compressor: `ZarrWindowSource`.

It lives apart from `klvrkit.encoder.cubeflow`, whose streaming source must load without the
raster library that every `DataSource` brings along.
"""

from __future__ import annotations

import os

import numpy as np

from klvrkit._argcheck import type_error
from klvrkit.encoder.cubeflow import (
    WGS84_WKT,
    ZarrStreamingSource,
    check_grid_layout,
    north_up_geometry,
)
from klvrkit.encoder.windowed import DataSource, check_frame, window_args

__all__ = ["ZarrWindowSource"]

# the one route that opens a store: encode_tiled (compress hands it data.layout)
_NAME_ONE = (
    "layout={{'variable': {0}}} (data.layout in a configuration file): run "
    "encode_tiled(store, out, dataset_mode='zarr', layout={{'variable': {0}}})"
)


class ZarrWindowSource(DataSource):
    """One (time, latitude, longitude) variable of a Zarr store as a windowed `DataSource`:
    physical values (the variable's "scale_factor" and "add_offset" applied), north-up and
    west-left, dated by its time coordinate, on the WGS 84 grid of its coordinates. NaN and the
    store's fill value come back as NaN."""

    name = "zarr"

    def __init__(self, zarr_path, variable: str | None = None, global_start_date=None,
                 global_end_date=None):
        if not isinstance(zarr_path, (str, os.PathLike)):
            raise type_error("zarr_path", str, zarr_path)
        if variable is not None and not isinstance(variable, str):
            raise type_error("variable", (str, type(None)), variable)
        import pandas as pd
        import xarray as xr

        self._ds = xr.open_zarr(os.fspath(zarr_path), consolidated=None)
        self.variable = ZarrStreamingSource._resolve_variable(self._ds, variable, _NAME_ONE)
        da = self._ds[self.variable]
        self._flip_rows, self._flip_cols = check_grid_layout(da, self.variable)
        self.transform, _ = north_up_geometry(da, self._flip_rows, self._flip_cols)
        self._da = ZarrStreamingSource._time_slice(da, global_start_date, global_end_date)
        self.T, self.H, self.W = (int(n) for n in self._da.shape)
        self.C = 1
        if self.T == 0:
            raise ValueError(f"Zarr variable {self.variable!r} has no frame in the time range")
        self.dtype = str(da.dtype)
        self._scale = float(da.attrs.get("scale_factor", 1.0))
        self._offset = float(da.attrs.get("add_offset", 0.0))
        self.crs = WGS84_WKT
        self.band_names = [self.variable]
        self.dates = [pd.Timestamp(t).to_pydatetime() for t in self._da["time"].values]

    def read_window(self, t, r0, r1, c0, c1) -> np.ndarray:
        ti, r0, r1, c0, c1 = window_args(t, r0, r1, c0, c1)
        check_frame(t, ti, self.T)
        if not (0 <= r0 <= r1 <= self.H and 0 <= c0 <= c1 <= self.W):
            raise IndexError(
                f"window rows [{r0}, {r1}) x columns [{c0}, {c1}) outside the {self.H} x "
                f"{self.W} grid"
            )
        rows = slice(self.H - r1, self.H - r0) if self._flip_rows else slice(r0, r1)
        cols = slice(self.W - c1, self.W - c0) if self._flip_cols else slice(c0, c1)
        values = np.asarray(self._da.isel(time=ti, latitude=rows, longitude=cols).values)
        if self._flip_rows:
            values = values[::-1, :]
        if self._flip_cols:
            values = values[:, ::-1]
        out = values.astype(np.float32)
        if self._scale != 1.0 or self._offset != 0.0:
            out = out * np.float32(self._scale) + np.float32(self._offset)
        return np.ascontiguousarray(out[:, :, np.newaxis])

    def close(self) -> None:
        ds = self.__dict__.get("_ds")
        if ds is not None:
            ds.close()
