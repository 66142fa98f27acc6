"""Out-of-core training input: whole frames of one Zarr variable, served on demand.

`ZarrStreamingSource` opens a store once (consolidated metadata), selects one variable and a
time range by label, and reads only the frames asked for. Frames come back scaled to physical
units, clipped to the valid range and normalised to [0, 1] before the cast to the training
dtype, so float16 batches never overflow. Frames are always delivered north-up, west-left,
whatever order the store keeps its latitudes and longitudes in.
"""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np

from klvrkit._argcheck import type_error

__all__ = ["ZarrStreamingSource"]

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

        lons = np.asarray(self._da["longitude"].values, dtype=np.float64)
        lats = np.asarray(self._da["latitude"].values, dtype=np.float64)
        # the frames are served north-up, west-left; describe them in that order
        if self._flip_rows:
            lats = lats[::-1]
        if self._flip_cols:
            lons = lons[::-1]
        px = abs(float(lons[1] - lons[0])) if lons.size > 1 else 0.25
        py = abs(float(lats[0] - lats[1])) if lats.size > 1 else 0.25
        west, north = float(lons[0] - px / 2), float(lats[0] + py / 2)
        transform = [float(px), 0.0, west, 0.0, float(-py), north]
        bounds = [west, float(lats[-1] - py / 2), float(lons[-1] + px / 2), north]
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
