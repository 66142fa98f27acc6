"""Out-of-core training input: whole frames of one Zarr variable, served on demand.

`ZarrStreamingSource` opens a store once (consolidated metadata), selects one variable and a
time range by label, and reads only the frames asked for. Frames come back scaled to physical
units, clipped to the valid range and normalised to [0, 1] before the cast to the training
dtype, so float16 batches never overflow. Frames are always delivered north-up, west-left,
whatever order the store keeps its latitudes and longitudes in.

Loading this module loads NumPy only; xarray and pandas are loaded when a store is opened. The
grid checks and the georeference of a store live here too, for the windowed Zarr source of
`klvrkit.encoder.zarrwindow`.
"""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np

from klvrkit._argcheck import type_error

__all__ = ["WGS84_WKT", "ZarrStreamingSource", "check_grid_layout", "north_up_geometry"]

#: The CRS of every Zarr store: its latitudes and longitudes are WGS 84 degrees.
WGS84_WKT = (
    'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],'
    'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433],AUTHORITY["EPSG","4326"]]'
)


_GRID_DIMS = ("time", "latitude", "longitude")


def _axis_direction(da, coord: str) -> int:
    """+1 ascending, -1 descending, 0 for an axis of one value."""
    values = np.asarray(da[coord].values, dtype=np.float64)
    if values.size < 2:
        return 0
    step = np.diff(values)
    if np.all(step > 0):
        return 1
    if np.all(step < 0):
        return -1
    raise ValueError(f"{coord} coordinate is not strictly monotonic; cannot lay frames out north-up")


def check_grid_layout(da, variable) -> tuple[bool, bool]:
    """Refuse a variable that is not laid out (time, latitude, longitude) with a coordinate on
    each grid axis, naming what the store holds; return whether rows (south first) and columns
    (east first) are mirrored to serve frames north-up, west-left."""
    dims = tuple(da.dims)
    missing = [c for c in _GRID_DIMS[1:] if c not in da.coords]
    if dims != _GRID_DIMS or missing:
        coords = sorted(str(c) for c in da.coords)
        raise ValueError(
            f"Zarr variable {variable!r} has dimensions {dims!r} and coordinates {coords!r}: "
            "they do not run (time, latitude, longitude), which is needed, with a 1-D "
            "latitude and longitude coordinate on the two grid dimensions; rename the "
            "dimensions of the store (xarray's rename) or write it with those names"
        )
    return _axis_direction(da, "latitude") > 0, _axis_direction(da, "longitude") < 0


def _regular_step(values, axis: str) -> float:
    """The pixel size of a coordinate axis of pixel centres: its span over its count less one.

    An affine describes a regular grid only, so an axis whose steps differ by more than its
    coordinates' own rounding explains (0.1% of the mean step, or eight units in the last place
    of the coordinate type at its largest value when that is more) is refused.
    """
    raw = np.asarray(values)
    if raw.size < 2:
        return 0.25
    x = raw.astype(np.float64)
    step = abs(float(x[-1] - x[0])) / (x.size - 1)
    steps = np.abs(np.diff(x))
    smallest, largest = float(steps.min()), float(steps.max())
    tolerance = 1e-3 * step
    if raw.dtype.kind == "f":
        tolerance = max(tolerance, 8.0 * float(np.spacing(np.abs(raw).max())))
    if largest - smallest > tolerance:
        raise ValueError(
            f"{axis} coordinate is not evenly spaced: its steps run from {smallest:.9g} to "
            f"{largest:.9g}, and a georeference describes a regular grid only; resample the "
            "store onto a regular grid"
        )
    return step


def north_up_geometry(da, flip_rows: bool, flip_cols: bool) -> tuple[list, list]:
    """The geotransform and (west, south, east, north) bounds of frames served north-up,
    west-left, from the variable's latitude and longitude coordinates (pixel centres)."""
    lon_values = da["longitude"].values
    lat_values = da["latitude"].values
    px = _regular_step(lon_values, "longitude")
    py = _regular_step(lat_values, "latitude")
    lons = np.asarray(lon_values, dtype=np.float64)
    lats = np.asarray(lat_values, dtype=np.float64)
    if flip_rows:
        lats = lats[::-1]
    if flip_cols:
        lons = lons[::-1]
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
        # a store laid out otherwise, or on an irregular grid, is refused where it is opened,
        # not once training is over; south-first rows or east-first columns are mirrored on read
        self._flip_rows, self._flip_cols = check_grid_layout(da, self._variable)
        self._geometry = north_up_geometry(da, self._flip_rows, self._flip_cols)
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

    @staticmethod
    def _resolve_variable(ds, variable: str | None, how: str = "the argument variable={}") -> str:
        """The data variable to serve; ``how`` is the caller's way of naming one, "{}" standing
        for a name."""
        names = list(ds.data_vars)
        if variable is not None:
            if variable not in names:
                raise KeyError(f"Variable {variable!r} not in Zarr store; available: {names!r}")
            return variable
        if len(names) != 1:
            hint = f"; name the one to read with {how.format(repr(names[0]))}" if names else ""
            raise ValueError(f"Zarr store contains {len(names)} data variables {names!r}{hint}.")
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
        # from the stamps kept, which hold whole seconds: the frames are read at those times
        t_norms = frame_time_norms(timestamps, self._global_start_date, self._global_end_date)

        transform, bounds = (list(v) for v in self._geometry)
        attrs = self._da.attrs
        return {
            "timestamps": timestamps,
            "t_norms": t_norms,
            "crs": WGS84_WKT,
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


def __getattr__(name: str):
    # the windowed source moved to its own module; loaded only when asked for by its old name
    if name == "ZarrWindowSource":
        from klvrkit.encoder.zarrwindow import ZarrWindowSource

        return ZarrWindowSource
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
