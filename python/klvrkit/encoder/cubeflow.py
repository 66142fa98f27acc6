"""Out-of-core training input: whole frames of one Zarr variable, served on demand.

`ZarrStreamingSource` opens a store once (consolidated metadata), selects one variable and a
time range by label, and reads only the frames asked for. Frames come back scaled to physical
units, clipped to the valid range and normalised to [0, 1] before the cast to the training
dtype, so float16 batches never overflow. Frames are always delivered north-up, west-left,
whatever order the store keeps its latitudes and longitudes in.
"""

from __future__ import annotations

import numbers
import os
from typing import Any

import numpy as np

from klvrkit._argcheck import type_error
from klvrkit.encoder.windowed import DataSource, check_frame, window_args

__all__ = ["ZarrStreamingSource", "ZarrWindowSource"]

_WGS84_WKT = (
    'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],'
    'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433],AUTHORITY["EPSG","4326"]]'
)


def _axis_direction(da, coord: str, dim_pos: int) -> int:
    """+1 ascending, -1 descending, 0 unknown (coordinate absent, 1-D of one value)."""
    if coord not in da.coords:
        return 0
    c = da.coords[coord]
    if c.ndim != 1 or c.sizes[c.dims[0]] < 2:
        return 0
    if c.dims[0] != da.dims[dim_pos]:
        raise ValueError(
            f"variable dimensions {tuple(da.dims)!r} do not run (time, latitude, longitude); "
            f"{coord!r} lies along {c.dims[0]!r}"
        )
    step = np.diff(np.asarray(c.values, dtype=np.float64))
    if np.all(step > 0):
        return 1
    if np.all(step < 0):
        return -1
    raise ValueError(f"{coord} coordinate is not strictly monotonic; cannot lay frames out north-up")


def _north_up_geometry(da, flip_rows: bool, flip_cols: bool) -> tuple[list, list]:
    """The geotransform and (west, south, east, north) bounds of frames served north-up,
    west-left, from the variable's latitude and longitude coordinates."""
    lons = np.asarray(da["longitude"].values, dtype=np.float64)
    lats = np.asarray(da["latitude"].values, dtype=np.float64)
    if flip_rows:
        lats = lats[::-1]
    if flip_cols:
        lons = lons[::-1]
    px = abs(float(lons[1] - lons[0])) if lons.size > 1 else 0.25
    py = abs(float(lats[0] - lats[1])) if lats.size > 1 else 0.25
    west, north = float(lons[0] - px / 2), float(lats[0] + py / 2)
    transform = [float(px), 0.0, west, 0.0, float(-py), north]
    bounds = [west, float(lats[-1] - py / 2), float(lons[-1] + px / 2), north]
    return transform, bounds


class ZarrStreamingSource:
    """One variable of a Zarr store as normalised frames, read only when asked for."""

    def __init__(
        self,
        zarr_path: str,
        variable: str | None,
        global_start_date: Any,
        global_end_date: Any,
        scale_factor: float | None = None,
        valid_range=None,
        dtype_np=np.float16,
    ):
        if type(zarr_path) is not str:
            raise type_error("zarr_path", str, zarr_path)
        if variable is not None and not isinstance(variable, str):
            raise type_error("variable", (str, type(None)), variable)
        if scale_factor is not None:
            if not isinstance(scale_factor, numbers.Real):
                raise type_error("scale_factor", (float, type(None)), scale_factor)
            scale_factor = float(scale_factor)

        import xarray as xr

        self._zarr_path = zarr_path
        self._dtype_np = np.dtype(dtype_np)
        self._ds = xr.open_zarr(zarr_path, consolidated=True)
        self._variable = self._resolve_variable(self._ds, variable)
        da = self._ds[self._variable]
        self._add_offset = float(da.attrs.get("add_offset", 0.0))
        attr_scale = da.attrs.get("scale_factor")
        if scale_factor is not None:
            self._scale_factor = scale_factor
        elif attr_scale is not None:
            self._scale_factor = float(attr_scale)
        else:
            self._scale_factor = 1.0
        self._da = self._time_slice(da, global_start_date, global_end_date)
        n = int(self._da.sizes["time"])
        if n == 0:
            raise ValueError(
                f"Empty time slice for variable {self._variable!r} between "
                f"{global_start_date} and {global_end_date}"
            )
        from klvrkit.utils.timeaid import frame_time_range

        times = self._da["time"].values
        first, last = frame_time_range(times)
        self._global_start_date = global_start_date if global_start_date is not None else first
        self._global_end_date = global_end_date if global_end_date is not None else last
        self._N = n
        self._H = int(self._da.shape[-2])
        self._W = int(self._da.shape[-1])
        self._C = 1
        self._valid_range = (
            None if valid_range is None else (float(valid_range[0]), float(valid_range[1]))
        )
        # south-first rows or east-first columns are mirrored on read
        self._flip_rows = _axis_direction(self._da, "latitude", -2) > 0
        self._flip_cols = _axis_direction(self._da, "longitude", -1) < 0

    @staticmethod
    def _resolve_variable(ds, variable: str | None) -> str:
        names = list(ds.data_vars)
        if variable is not None:
            if variable not in names:
                raise KeyError(f"Variable {variable!r} not in Zarr store; available: {names!r}")
            return variable
        if len(names) != 1:
            raise ValueError(
                f"Zarr store contains {len(names)} data variables {names!r}; "
                "specify zarr_variable in the config."
            )
        name = names[0]
        if not isinstance(name, str):
            raise type_error("variable", str, name)
        return name

    @staticmethod
    def _time_slice(da, start, end):
        import pandas as pd

        if start is None and end is None:
            return da
        lo = None if start is None else pd.Timestamp(start)
        end_inclusive = None if end is None else pd.Timestamp(end) - pd.Timedelta(hours=1)
        return da.sel(time=slice(lo, end_inclusive))

    @property
    def n_timesteps(self) -> int:
        return self._N

    @property
    def height(self) -> int:
        return self._H

    @property
    def width(self) -> int:
        return self._W

    @property
    def n_bands(self) -> int:
        return self._C

    @property
    def valid_range(self):
        return self._valid_range

    @property
    def scale_factor(self) -> float:
        return self._scale_factor

    def read_timesteps(self, time_indices) -> np.ndarray:
        """Frames at the given positions of the time slice: (K, H, W, 1), values in [0, 1]."""
        idx = np.asarray(time_indices, dtype=np.int64)
        if idx.ndim != 1:
            raise ValueError("time_indices must be 1-D")
        if idx.size and (int(idx.min()) < 0 or int(idx.max()) >= self._N):
            raise IndexError(f"time_indices out of range [0, {self._N})")
        if self._valid_range is None:
            raise ValueError(
                "read_timesteps requires valid_range to be set (used as normalisation "
                "endpoints to keep values within fp16 range)."
            )
        values = np.asarray(self._da.isel(time=idx).values)
        if self._flip_rows:
            values = values[:, ::-1, :]
        if self._flip_cols:
            values = values[:, :, ::-1]
        arr = values.astype(np.float32, copy=False)
        if self._scale_factor != 1.0 or self._add_offset != 0.0:
            arr = arr * np.float32(self._scale_factor) + np.float32(self._add_offset)
        elif arr is values and not arr.flags.writeable:
            arr = arr.copy()
        vmin, vmax = self._valid_range
        np.clip(arr, vmin, vmax, out=arr)
        denom = (vmax - vmin) + 1e-6
        np.subtract(arr, np.float32(vmin), out=arr)
        np.divide(arr, np.float32(denom), out=arr)
        out = arr[..., np.newaxis].astype(self._dtype_np, copy=False)
        return np.ascontiguousarray(out)

    def build_meta_info(self) -> dict:
        """The encoder's metadata record: timestamps, normalised times, WGS 84 georeference."""
        import pandas as pd

        from klvrkit.utils.timeaid import frame_time_norms

        raw_times = self._da["time"].values
        timestamps = [pd.Timestamp(t).strftime("%Y-%m-%d %H:%M:%S") for t in raw_times]
        t_norms = frame_time_norms(raw_times, self._global_start_date, self._global_end_date)

        transform, bounds = _north_up_geometry(self._da, self._flip_rows, self._flip_cols)
        attrs = self._da.attrs
        return {
            "timestamps": timestamps,
            "t_norms": t_norms,
            "crs": _WGS84_WKT,
            "transform": transform,
            "trans_matrix": transform,
            "width": self._W,
            "height": self._H,
            "n_bands": self._C,
            "bounds": bounds,
            "scale_factor": self._scale_factor,
            "source_units": str(attrs.get("units", "")),
            "source_long_name": str(attrs.get("long_name", "")),
            "source_variable": self._variable,
            "source_zarr_path": str(self._zarr_path),
        }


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
        self.variable = ZarrStreamingSource._resolve_variable(self._ds, variable)
        da = self._ds[self.variable]
        if da.ndim != 3:
            raise ValueError(
                f"Zarr variable {self.variable!r} has dimensions {tuple(da.dims)!r}; "
                "(time, latitude, longitude) is read"
            )
        self._da = ZarrStreamingSource._time_slice(da, global_start_date, global_end_date)
        self.T, self.H, self.W = (int(n) for n in self._da.shape)
        self.C = 1
        if self.T == 0:
            raise ValueError(f"Zarr variable {self.variable!r} has no frame in the time range")
        self.dtype = str(da.dtype)
        self._scale = float(da.attrs.get("scale_factor", 1.0))
        self._offset = float(da.attrs.get("add_offset", 0.0))
        self._flip_rows = _axis_direction(self._da, "latitude", -2) > 0
        self._flip_cols = _axis_direction(self._da, "longitude", -1) < 0
        self.transform, _ = _north_up_geometry(self._da, self._flip_rows, self._flip_cols)
        self.crs = _WGS84_WKT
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
