"""Windowed input sources: every raster input layout behind one `read_window` contract.

A `DataSource` exposes the dataset's metadata as plain attributes and returns one frame over
one half-open pixel window as a new float32 array (h, w, C), channels last. `open_source`
builds the right source for a path, a dataset mode and an optional layout map.
"""

from __future__ import annotations

import glob
import json
import math
import os
from collections.abc import Mapping
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np
import rasterio

from klvrkit._argcheck import type_error
from klvrkit.encoder.geotiff import read_geotiff_header
from klvrkit.encoder.npyformat import FORMAT_NAME, FORMAT_VERSION, LAYOUT, METADATA_FILENAME
from klvrkit.encoder.windowed import DataSource, check_frame, raster_window, window_args

__all__ = [
    "DataSource",
    "SingleImageSource",
    "FolderSeriesSource",
    "MultibandTimeSource",
    "DualVarMultibandSource",
    "NpySeriesSource",
    "open_source",
    "source_to_probe",
]

def _read_meta(path):
    """Header of one GeoTIFF: rows, columns, bands, dtype, CRS text, transform a..f, NoData."""
    h = read_geotiff_header(path)
    return (h.height, h.width, h.count, h.dtype, h.crs, h.transform.to_list(), h.nodata)


def _read_all_bands(path, r0: int, r1: int, c0: int, c1: int) -> np.ndarray:
    with rasterio.open(path) as ds:
        data = ds.read(window=raster_window(r0, r1, c0, c1))
    return data.transpose(1, 2, 0).astype(np.float32)


def _check_dates(dates, name: str = "dates") -> None:
    if dates is not None and not isinstance(dates, list):
        raise type_error(name, (list, type(None)), dates)


def _is_str_map(value) -> bool:
    return isinstance(value, Mapping) and all(isinstance(k, str) for k in value)


class SingleImageSource(DataSource):
    """One GeoTIFF read as a single frame whose channels are all of its bands, named by their
    descriptions ("B" and the position where a band has none)."""

    name = "single"

    def __init__(self, path, dates=None):
        _check_dates(dates)
        self.path = Path(path)
        h = read_geotiff_header(self.path)
        self.H, self.W, self.C, self.dtype = h.height, h.width, h.count, h.dtype
        self.crs, self.transform, self.nodata = h.crs, h.transform.to_list(), h.nodata
        self.band_names = h.band_names
        self.T = 1
        self.dates = dates

    def read_window(self, t, r0, r1, c0, c1) -> np.ndarray:
        _, r0, r1, c0, c1 = window_args(t, r0, r1, c0, c1)
        return _read_all_bands(self.path, r0, r1, c0, c1)


class FolderSeriesSource(DataSource):
    """A list of per-date GeoTIFFs sharing one grid and band set, one frame per file."""

    name = "folder"

    def __init__(self, files, dates, H, W, C, dtype, crs, transform, nodata=None,
                 band_names=None):
        if not isinstance(files, list):
            raise type_error("files", list, files)
        if not isinstance(dates, list):
            raise type_error("dates", list, dates)
        self.files = list(files)
        self.dates = list(dates)
        self.T = len(self.files)
        self.H, self.W, self.C = H, W, C
        self.dtype, self.crs, self.transform = dtype, crs, transform
        self.nodata = nodata
        self.band_names = None if band_names is None else list(band_names)

    def read_window(self, t, r0, r1, c0, c1) -> np.ndarray:
        ti, r0, r1, c0, c1 = window_args(t, r0, r1, c0, c1)
        check_frame(t, ti, self.T)
        return _read_all_bands(self.files[ti], r0, r1, c0, c1)


class MultibandTimeSource(DataSource):
    """One GeoTIFF whose bands are the frames: band k + 1 is frame k, one channel."""

    name = "multiband_time"

    def __init__(self, path, dates=None):
        _check_dates(dates)
        self.path = Path(path)
        (self.H, self.W, self.T, self.dtype, self.crs, self.transform, self.nodata) = _read_meta(
            self.path
        )
        self.C = 1
        self.dates = dates

    def read_window(self, t, r0, r1, c0, c1) -> np.ndarray:
        ti, r0, r1, c0, c1 = window_args(t, r0, r1, c0, c1)
        check_frame(t, ti, self.T)
        band = self._ds(self.path).read(ti + 1, window=raster_window(r0, r1, c0, c1))
        return band[:, :, np.newaxis].astype(np.float32)


def _year_from_name(name) -> int | None:
    """The first ``20xx`` token of a file's base name (tokens split at "." and "_"), else None."""
    if not isinstance(name, str):
        raise type_error("name", str, name)
    base = name.rsplit(os.sep, 1)[-1]
    if os.altsep:
        base = base.rsplit(os.altsep, 1)[-1]
    for token in base.replace(".", "_").split("_"):
        if len(token) == 4 and token.isascii() and token.isdigit() and token.startswith("20"):
            return int(token)
    return None


class DualVarMultibandSource(DataSource):
    """N variable folders of multi-band year files woven into one cube, one channel each.

    Frame t is band (t mod bands_per_file) + 1 of every variable's file for year
    ``years[t // bands_per_file]``; each file's own NoData becomes NaN and values are scaled.
    """

    name = "dual_var_multiband"

    def __init__(self, root, layout):
        if not _is_str_map(layout):
            raise type_error("layout", dict, layout)
        self.root = Path(root)
        self.variables = layout["variables"]
        self.bands_per_file = int(layout.get("bands_per_file", 1))
        self.step_days = int(layout.get("step_days", 5))
        self.scales = [float(v.get("scale", 1.0)) for v in self.variables]
        self._files = []
        for var in self.variables:
            folder = str(self.root / var["subdir"])
            pattern = os.path.join(folder, "*.tif")
            # the folder part is literal text: "[", "*" or "?" in it must not act as wildcards;
            # sorted, so that of two files of one year the same one wins on every machine
            matches = sorted(glob.glob(os.path.join(glob.escape(folder), "*.tif")))
            by_year = {}
            for m in matches:
                year = _year_from_name(m)
                if year is not None:
                    by_year[year] = Path(m)
            if not by_year:
                raise FileNotFoundError(f"no dated .tif under {pattern}")
            self._files.append(by_year)
        self.years = sorted(set.intersection(*(set(m) for m in self._files)))
        if not self.years:
            raise FileNotFoundError("no common years across variables")
        self.C = len(self.variables)
        self.T = len(self.years) * self.bands_per_file
        (self.H, self.W, _, self.dtype, self.crs, self.transform, self.nodata) = _read_meta(
            self._files[0][self.years[0]]
        )
        self.dates = [
            datetime(year, 1, 1) + timedelta(days=b * self.step_days)
            for year in self.years
            for b in range(self.bands_per_file)
        ]

    def read_window(self, t, r0, r1, c0, c1) -> np.ndarray:
        ti, r0, r1, c0, c1 = window_args(t, r0, r1, c0, c1)
        check_frame(t, ti, self.T)
        year_pos, band = divmod(ti, self.bands_per_file)
        year = self.years[year_pos]
        window = raster_window(r0, r1, c0, c1)
        out = np.zeros((r1 - r0, c1 - c0, self.C), dtype=np.float32)
        for k in range(self.C):
            ds = self._ds(self._files[k][year])
            values = ds.read(band + 1, window=window).astype(np.float32)
            nd = ds.nodata
            if nd is not None and not math.isnan(nd):
                values[values == np.float32(nd)] = np.nan
            np.multiply(values, np.float32(self.scales[k]), out=out[:, :, k])
        return out


class NpySeriesSource(DataSource):
    """An NPY frame folder ("metadata.json" plus one (H, W, C) ``.npy`` per frame).

    The metadata is outside input: every frame must resolve to a regular file directly inside
    the folder, so no entry can make the source read anywhere else.
    """

    name = "npy"

    def __init__(self, root):
        self.root = Path(os.path.realpath(root))
        meta_path = self.root / METADATA_FILENAME
        if not meta_path.is_file():
            raise FileNotFoundError(f"NPY dataset metadata not found: {meta_path}")
        with open(meta_path, encoding="utf-8") as fh:
            meta = json.load(fh)
        if not isinstance(meta, dict) or meta.get("format") != FORMAT_NAME:
            raise ValueError(f"{meta_path}: unsupported NPY dataset format")
        if int(meta.get("format_version", 0)) != FORMAT_VERSION:
            raise ValueError(f"{meta_path}: unsupported format_version")
        if meta.get("layout") != LAYOUT:
            raise ValueError(f"{meta_path}: layout must be {LAYOUT}")
        shape = meta.get("shape")
        if not isinstance(shape, list) or len(shape) != 4:
            raise ValueError(f"{meta_path}: shape must be [T, H, W, C]")
        self.T, self.H, self.W, self.C = (int(v) for v in shape)
        self.dtype = str(meta["dtype"])
        self.crs = meta.get("crs")
        self.transform = meta.get("transform")
        nodata = meta.get("nodata")
        self.nodata = float("nan") if nodata == "NaN" else nodata
        self.band_names = list(meta.get("band_names") or [])
        frames = meta.get("frames") or []
        if not isinstance(frames, list):
            raise ValueError(f"{meta_path}: frames must be a list")
        if len(frames) != self.T:
            raise ValueError(f"{meta_path}: frame count does not match shape[0]")
        self.files = []
        self.dates = []
        for entry in frames:
            if not isinstance(entry, dict):
                raise ValueError(f"{meta_path}: frame entry must be an object, got {entry!r}")
            name = entry["file"]
            if not isinstance(name, str):
                raise ValueError(f"{meta_path}: frame file must be text, got {name!r}")
            # realpath: links and ".." resolved, a link loop yields a path that is no file
            path = Path(os.path.realpath(self.root / name))
            if path.parent != self.root or not path.is_file():
                raise FileNotFoundError(f"invalid or missing NPY frame: {path}")
            self.files.append(path)
            self.dates.append(datetime.fromisoformat(entry["date"]))
        first = self._open_frame(self.files[0])
        del first

    def _open_frame(self, path: Path) -> np.ndarray:
        arr = np.load(path, mmap_mode="r", allow_pickle=False)
        if tuple(arr.shape) != (self.H, self.W, self.C) or arr.dtype.name != self.dtype:
            raise ValueError(f"{path}: array shape or dtype does not match metadata")
        return arr

    def read_window(self, t, r0, r1, c0, c1) -> np.ndarray:
        ti, r0, r1, c0, c1 = window_args(t, r0, r1, c0, c1)
        check_frame(t, ti, self.T)
        arr = self._open_frame(self.files[ti])
        try:
            return np.array(arr[r0:r1, c0:c1, :], dtype=np.float32)
        finally:
            del arr


def _parse_layout_datetime(value):
    """A layout's time-range value as a date-time: None, a date-time, or ISO-like text."""
    if value is None:
        return None
    if isinstance(value, datetime):
        return value.replace(tzinfo=None)
    text = str(value).strip().replace("Z", "")
    if "T" in text:
        return datetime.fromisoformat(text)
    if len(text) == 10:
        return datetime.strptime(text, "%Y-%m-%d")
    return datetime.strptime(text, "%Y-%m-%d %H:%M:%S")


def _inclusive_end(value):
    """An end bound at midnight covers that whole day: it becomes 23:59:59 of the same day."""
    if value is None:
        return None
    if value.hour == 0 and value.minute == 0 and value.second == 0 and value.microsecond == 0:
        return value.replace(hour=23, minute=59, second=59)
    return value


def _layout_value(layout: Mapping, key: str, fallback: str):
    value = layout.get(key)
    if value is None or value == "":
        value = layout.get(fallback)
    return value


_STANDARD_MODES = ("auto", "standard", "folder", "single", "multiband_time")
_DUAL_MODES = ("dual_var_multiband", "higlass", "higlass_lai_fpar")


def open_source(
    input_path,
    *,
    dataset_mode=None,
    bands_as_time=False,
    layout=None,
    dates=None,
    global_start_date=None,
    global_end_date=None,
) -> DataSource:
    """Build the `DataSource` for ``input_path`` from the dataset mode and optional layout (a
    Zarr store takes mode "zarr" and its variable from layout["variable"]; an NPY frame folder
    takes mode "npy"; "auto" sends every folder to the GeoTIFF probe)."""
    if not isinstance(input_path, (str, os.PathLike)):
        raise type_error("input_path", (str, Path), input_path)
    if dataset_mode is not None and not isinstance(dataset_mode, str):
        raise type_error("dataset_mode", (str, type(None)), dataset_mode)
    if layout is not None and not _is_str_map(layout):
        raise type_error("layout", (dict, type(None)), layout)
    _check_dates(dates)
    for arg, value in (("global_start_date", global_start_date), ("global_end_date", global_end_date)):
        if value is not None and not isinstance(value, datetime):
            raise type_error(arg, (datetime, type(None)), value)

    mode = (dataset_mode if dataset_mode else "auto").lower()
    p = Path(input_path)

    if mode == "zarr":
        from klvrkit.encoder.zarrwindow import ZarrWindowSource

        return ZarrWindowSource(
            p,
            variable=(layout or {}).get("variable"),
            global_start_date=global_start_date,
            global_end_date=global_end_date,
        )
    if mode == "npy":
        if not p.is_dir():
            raise ValueError("dataset_mode='npy' requires an NPY dataset directory")
        return NpySeriesSource(p)
    if mode == "hls":
        from klvrkit.encoder.hls import HlsTileSource

        lay = layout if layout else {}
        if global_start_date is not None:
            start = global_start_date
        else:
            start = _parse_layout_datetime(_layout_value(lay, "start", "start_date"))
        if global_end_date is not None:
            end = global_end_date
        else:
            end = _parse_layout_datetime(_layout_value(lay, "end", "end_date"))
        return HlsTileSource(
            p,
            year=lay.get("year"),
            start=start,
            end=_inclusive_end(end),
            spatial_window=lay.get("spatial_window"),
        )
    if mode in _DUAL_MODES:
        if layout is None:
            raise ValueError(f"dataset_mode={dataset_mode!r} requires a 'layout' dict")
        return DualVarMultibandSource(p, layout)
    if mode in _STANDARD_MODES:
        if p.is_dir() or mode == "folder":
            from klvrkit.encoder.scanlet import probe

            pr = probe(p)
            # georeference, NoData and band names from the first frame file, as its grid
            first = read_geotiff_header(pr.input_files[0])
            return FolderSeriesSource(
                pr.input_files,
                pr.dates,
                pr.H,
                pr.W,
                pr.n_bands,
                pr.dtype,
                first.crs,
                first.transform.to_list(),
                nodata=first.nodata,
                band_names=first.band_names,
            )
        if bands_as_time or mode == "multiband_time":
            return MultibandTimeSource(p, dates=dates)
        return SingleImageSource(p, dates=dates)
    raise ValueError(f"unknown dataset_mode: {dataset_mode!r}")


def source_to_probe(src, input_path):
    """Summarise any source as a `ProbeResult` for the planner, from its attributes only."""
    from klvrkit.encoder.scanlet import PLACEHOLDER_DATE, ProbeResult

    if src.dates:
        dates = list(src.dates)
    else:
        dates = [PLACEHOLDER_DATE] * max(int(src.T), 1)
    files = [Path(f) for f in (getattr(src, "files", None) or [])]
    if not files:
        files = [Path(input_path)]
    return ProbeResult(
        input_folder=Path(input_path),
        input_files=files,
        H=src.H,
        W=src.W,
        T=src.T,
        n_bands=src.C,
        dtype=src.dtype,
        dates=dates,
        has_nodata=False,
        crs=src.crs,
        bounds=None,
        file_size_total=0,
        notes=[],
    )
