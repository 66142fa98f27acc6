"""Handing rasters to other geospatial tools: frames as GeoTIFF files or in-memory GeoTIFFs
(rasterio), a whole series as a folder of GeoTIFFs, and a dataset as an xarray `Dataset`.

rasterio and xarray are imported per call, so the module loads without them.
"""

from __future__ import annotations

import contextlib
import contextvars
import errno
import math
import numbers
import os
import stat
from typing import TYPE_CHECKING

import numpy as np

from klvrkit._argcheck import check_exact_type
from klvrkit.format.tempfiles import TempBeside

if TYPE_CHECKING:  # pragma: no cover - the result type only
    import xarray

__all__ = ["frame_to_rasterio", "save_frame_as_tif", "save_all_tifs", "dataset_to_xarray"]

_NAN = float("nan")


def _as_hwc(frame) -> np.ndarray:
    frame = np.asarray(frame)
    if frame.ndim == 2:
        frame = frame[:, :, np.newaxis]
    if frame.ndim != 3:
        raise ValueError(f"a frame is (rows, columns) or (rows, columns, bands), got shape "
                         f"{frame.shape}")
    return frame


def _clip_to(frame: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """`frame` clipped into the range of the integer `dtype` (infinities to its bounds), so the
    conversion cannot wrap."""
    info = np.iinfo(dtype)
    if frame.dtype.kind == "f":
        if frame.dtype.itemsize < 8:
            # float32 rounds 2**31 - 1 up to 2**31, and float16 holds no int32 bound at all
            frame = frame.astype(np.float64)
        lo, hi = float(info.min), float(info.max)
        # float(2**63 - 1) rounds up to 2**63, which no longer converts
        if hi > info.max:
            hi = float(np.nextafter(hi, 0.0))
        return np.clip(frame, lo, hi)
    if frame.dtype.kind in "iu":
        have = np.iinfo(frame.dtype)
        lo, hi = max(info.min, have.min), min(info.max, have.max)
        if lo > have.min or hi < have.max:
            return np.clip(frame, frame.dtype.type(lo), frame.dtype.type(hi))
    return frame


def _write_bands(dst, data: np.ndarray) -> None:
    for b in range(data.shape[2]):
        dst.write(data[:, :, b], b + 1)


def frame_to_rasterio(frame, crs, transform, nodata=_NAN):
    """An open rasterio `MemoryFile` holding `frame` ((H, W) or (H, W, C)) as one GeoTIFF in
    its own element type, with `crs`, `transform` and `nodata`; the caller closes it."""
    if not isinstance(nodata, numbers.Real):
        raise TypeError(f"nodata must be a real number, got {type(nodata).__name__}")
    nodata = float(nodata)
    from rasterio.io import MemoryFile

    frame = _as_hwc(frame)
    H, W, C = frame.shape
    mem = MemoryFile()
    try:
        with mem.open(driver="GTiff", height=H, width=W, count=C, dtype=frame.dtype,
                      crs=crs, transform=transform, nodata=nodata) as dst:
            _write_bands(dst, frame)
    except BaseException:
        mem.close()
        raise
    return mem


class _OnNodata:
    """Valid values an export wrote as its NoData value, over one frame or a series."""

    def __init__(self) -> None:
        self.n_on_nodata = self.n_valid = 0
        self.lo, self.hi = math.inf, -math.inf

    def add(self, frame: np.ndarray, valid, data: np.ndarray) -> None:
        on_nodata = data == 0
        if valid is not None:
            on_nodata &= valid
        self.n_on_nodata += int(np.count_nonzero(on_nodata))
        n_valid = frame.size if valid is None else int(np.count_nonzero(valid))
        if n_valid:
            self.n_valid += n_valid
            self.lo = min(self.lo, float(np.nanmin(frame)))
            self.hi = max(self.hi, float(np.nanmax(frame)))

    def warn(self, where: str, out_dtype: str) -> None:
        if not self.n_on_nodata:
            return
        import warnings

        warnings.warn(
            f"{self.n_on_nodata} of {self.n_valid} valid values {where} are written as 0, the "
            f"NoData value of {out_dtype} exports, and read back as NoData; the valid values "
            f"run from {self.lo:.6g} to {self.hi:.6g} (an integer export truncates fractions: "
            f"values in scaled units need dividing by their scale and rounding first)",
            UserWarning, stacklevel=3)


def _to_file_type(frame: np.ndarray, out_dtype: str, on_nodata: _OnNodata):
    """(`frame` converted to `out_dtype`, the NoData value); valid values that come out as
    the NoData value are counted in `on_nodata`."""
    nodata = _NAN if "float" in out_dtype else 0
    target = np.dtype(out_dtype)
    valid = ~np.isnan(frame) if frame.dtype.kind in "fc" else None
    values = frame
    if "int" in out_dtype and valid is not None:
        values = np.where(valid, values, 0)
    if target.kind in "iu":
        values = _clip_to(values, target)
    # toward an integer type the conversion truncates fractions toward zero
    data = values.astype(target)
    if nodata == 0:
        on_nodata.add(frame, valid, data)
    return data, nodata


def _write_frame(frame, path: str, crs, transform, out_dtype: str,
                 on_nodata: _OnNodata) -> None:
    import rasterio

    frame = _as_hwc(frame)
    H, W, C = frame.shape
    data, nodata = _to_file_type(frame, out_dtype, on_nodata)
    profile = {
        # rasterio takes only full type names ("float32", not "f4")
        "driver": "GTiff", "height": H, "width": W, "count": C, "dtype": data.dtype.name,
        "crs": crs, "transform": transform, "compress": "lzw", "nodata": nodata,
        "bigtiff": "YES",
    }
    path = os.path.abspath(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with contextlib.suppress(FileNotFoundError):
        if stat.S_ISDIR(os.lstat(path).st_mode):
            # the system's own error for writing a folder, not the temporary file's refusal
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    with TempBeside(path) as tmp:
        with rasterio.open(tmp.own_path, "w", **profile) as dst:
            _write_bands(dst, data)
        tmp.commit()


# The tally of the series export running in this thread: its frames add to it, and the series
# warns once instead of each frame.
_series_on_nodata: contextvars.ContextVar[_OnNodata | None] = contextvars.ContextVar(
    "_series_on_nodata", default=None)


def save_frame_as_tif(frame, path, crs, transform, out_dtype="float32"):
    """Write `frame` ((H, W) or (H, W, C)) to `path` as an LZW-compressed BigTIFF GeoTIFF of
    `out_dtype`, NoData NaN for float types and 0 otherwise. Toward an integer type NaN becomes
    0, fractions are truncated toward zero (2.7 is written as 2, -2.7 as -2) and values beyond
    the type's range are clipped to it; a warning counts the valid values that end up on the
    NoData value. Values are written as given, never rescaled. The file appears complete or not
    at all; whatever else holds `path` is replaced by it, and a folder there raises
    `IsADirectoryError`."""
    check_exact_type(path, str, "path")
    check_exact_type(out_dtype, str, "out_dtype")
    series = _series_on_nodata.get()
    on_nodata = _OnNodata() if series is None else series
    _write_frame(frame, path, crs, transform, out_dtype, on_nodata)
    if series is None:
        on_nodata.warn(f"of {path!r}", out_dtype)


def _frame_names(timestamps, n_frames: int, name_prefix: str) -> list[str]:
    """One file name per frame from the text of its timestamp before the first blank, "-"
    removed and path separators made "_" (the frame index without one); a name already taken gets "_" and the frame
    index, then "_" and a count while that too is taken, so no frame overwrites another."""
    names, seen = [], set()
    for t_idx in range(n_frames):
        if t_idx < len(timestamps):
            ts = timestamps[t_idx]
            ts_str = ts if isinstance(ts, str) else str(ts)
        else:
            ts_str = str(t_idx)
        # a container's text must not name a folder: separators become "_"
        safe_date = ts_str.split(" ", 1)[0].replace("-", "").replace("/", "_").replace("\\", "_")
        stem = f"{name_prefix}_{safe_date}"
        name = f"{stem}.tif"
        if name in seen:
            # A date part may itself end in "_<index>", so a fallback can be taken as well.
            name = f"{stem}_{t_idx}.tif"
            count = 1
            while name in seen:
                name = f"{stem}_{t_idx}_{count}.tif"
                count += 1
        seen.add(name)
        names.append(name)
    return names


def save_all_tifs(ds, output_dir, out_dtype="float32", progress=True, name_prefix="Frame"):
    """Export every frame of `ds` as one GeoTIFF in `output_dir` (see `save_frame_as_tif`),
    named `name_prefix`_date.tif, one frame in memory at a time."""
    progress = bool(progress)
    check_exact_type(output_dir, str, "output_dir")
    check_exact_type(out_dtype, str, "out_dtype")
    check_exact_type(name_prefix, str, "name_prefix")
    os.makedirs(output_dir, exist_ok=True)
    timestamps = ds.timestamps
    n_frames = ds.n_timestamps
    names = _frame_names(timestamps, n_frames, name_prefix)
    indices = range(n_frames)
    if progress:
        try:
            from tqdm import tqdm

            indices = tqdm(indices, desc="Exporting TIFs")
        except ImportError:
            pass
    on_nodata = _OnNodata()
    token = _series_on_nodata.set(on_nodata)
    try:
        for t_idx in indices:
            frame = ds.read(t=t_idx)
            save_frame_as_tif(frame, os.path.join(output_dir, names[t_idx]), ds.crs,
                              ds.transform, out_dtype)
    finally:
        _series_on_nodata.reset(token)
    on_nodata.warn(f"in the files of {output_dir!r}", out_dtype)


def _frame_indices(times) -> list[int] | None:
    if times is not None and type(times) is not list:
        raise TypeError(f"Argument 'times' has incorrect type (expected list or None, got "
                        f"{type(times).__name__})")
    if times is None:
        return None
    out = []
    for i in times:
        if not isinstance(i, numbers.Real):
            raise TypeError(f"times holds {i!r}, which is not a frame index")
        out.append(int(i))
    return out


def dataset_to_xarray(ds, times=None) -> "xarray.Dataset":
    """An xarray `Dataset` of `ds` (the frames `times`, all by default): one (time, y, x)
    variable per band, pixel-centre map coordinates and the CRS text as attribute "crs". The
    "time" coordinate holds the frames' time stamps; an index beyond them (any index of a
    container that stores none) raises the `IndexError` of `ds.timestamps`."""
    times = _frame_indices(times)
    try:
        import xarray as xr
    except ImportError as e:
        raise ImportError("xarray is required for to_xarray(). Install the xarray package "
                          "(Debian: python3-xarray).") from e
    n_frames = ds.n_timestamps
    if times is None:
        times = list(range(n_frames))
    timestamps = ds.timestamps
    time_coord = [timestamps[i] for i in times]
    tr = ds.transform
    if tr is not None:
        x = tr.c + (np.arange(ds.width, dtype=np.float64) + 0.5) * tr.a
        y = tr.f + (np.arange(ds.height, dtype=np.float64) + 0.5) * tr.e
    else:
        x = np.arange(ds.width, dtype=np.float64)
        y = np.arange(ds.height, dtype=np.float64)
    n_bands = ds.n_bands
    names = ds.band_names
    if not names:
        names = [f"band_{k}" for k in range(n_bands)]
    variables = {}
    for k, name in enumerate(names):
        cube = np.stack([ds.read(t=i, bands=[k])[:, :, 0] for i in times])
        variables[name] = xr.DataArray(cube, dims=["time", "y", "x"],
                                       coords={"time": time_coord, "y": y, "x": x})
    out = xr.Dataset(variables)
    if ds.crs is not None:
        crs = ds.crs
        out.attrs["crs"] = crs if isinstance(crs, str) else str(crs)
    return out
