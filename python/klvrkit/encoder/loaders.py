"""Raster folder loading for the single-model encoder.

`KLVRDatasetLoader` reads a folder of dated GeoTIFFs, or a HiGLASS layout of multi-band year
files, completely into memory as one cube (frames, rows, columns, bands), its NoData mask and
the encoder's metadata record, with the same keys as the Zarr source's. Files, dates and pixels
are read through the input sources; frame times follow the shared time rule.
"""

from __future__ import annotations

import math
import numbers
from pathlib import Path

import numpy as np

from klvrkit._argcheck import value_range

__all__ = ["KLVRDatasetLoader", "SharedMaskLoss"]

_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def _as_scale(value, name: str = "scale_factor") -> float:
    if value is None:
        return 1.0
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    scale = float(value)
    if not math.isfinite(scale):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return scale


class SharedMaskLoss:
    """Per band, the valid values that one NoData mask for all bands stores as NoData: values
    no test of their own band refuses, at pixels another band makes NoData."""

    def __init__(self, n_bands: int) -> None:
        self.lost = np.zeros(n_bands, dtype=np.int64)
        self.valid = np.zeros(n_bands, dtype=np.int64)

    def add(self, refused: np.ndarray, nodata: np.ndarray) -> None:
        """``refused`` (..., bands): values a test of their own band refuses; ``nodata`` (...):
        the mask."""
        n, n_nodata = nodata.size, np.count_nonzero(nodata)
        both = np.empty(nodata.shape, dtype=bool)
        # one band at a time: counting along the short band axis is several times slower
        for c in range(refused.shape[-1]):
            band = refused[..., c]
            self.valid[c] += n - np.count_nonzero(band)
            if n_nodata:
                np.logical_and(band, nodata, out=both)
                self.lost[c] += n_nodata - np.count_nonzero(both)

    def masked(self, refused: np.ndarray) -> None:
        """Values that `add` counted valid, at pixels made NoData since: ``refused`` (n, bands)
        flags those a test of their own band refuses now; the others are lost."""
        n_refused = np.count_nonzero(refused, axis=0)
        self.lost += refused.shape[0] - n_refused
        self.valid -= n_refused

    def merge(self, other: SharedMaskLoss) -> None:
        self.lost += other.lost
        self.valid += other.valid

    def warn(self, band_names, note: str = "") -> None:
        """Tell the loss once, at the caller outside the package; nothing when none is lost."""
        if not self.lost.any():
            return
        from klvrkit.utils.timeaid import warn_caller

        names = list(band_names or [])
        bands = ", ".join(
            f"{names[c] if c < len(names) else f'B{c + 1}'} {int(n)} of its "
            f"{int(self.valid[c])}"
            for c, n in enumerate(self.lost) if n
        )
        warn_caller(
            f"{int(self.lost.sum())} valid values lie at pixels that another band makes NoData "
            f"and are stored as NoData ({bands}): one NoData mask serves all bands, a pixel is "
            f"NoData where any band is. A band encoded as a container of its own keeps every "
            f"value{note}."
        )


def _bounds(transform, height: int, width: int) -> list[float]:
    """[west, south, east, north] of the grid: the extremes of its four corners."""
    a, b, c, d, e, f = transform[:6]
    cols = np.array([0.0, width, 0.0, width])
    rows = np.array([0.0, 0.0, height, height])
    xs = a * cols + b * rows + c
    ys = d * cols + e * rows + f
    return [float(xs.min()), float(ys.min()), float(xs.max()), float(ys.max())]


class KLVRDatasetLoader:
    """Loads a folder of dated rasters into one cube, its NoData mask and a metadata record.

    Every operation returns ``(cube, nodata, meta)``: the cube (T, H, W, B) in ``dtype`` with
    values scaled to physical units (raw x ``scale_factor``) and 0 at NoData; the mask
    (T, H, W), true = NoData (the file's NoData value in any band, a non-finite value, a value
    outside ``valid_range``, above the band's 99th percentile with ``p99_removal``, or beyond
    the range of ``dtype``); and the metadata map. Valid values of one band that lie at pixels
    another band makes NoData are stored as NoData: a load tells their count in a warning.
    Frames dated outside the global date range are left out.
    """

    def __init__(self, dtype=np.float32):
        dt = np.dtype(dtype)
        if dt.kind != "f":
            raise ValueError(f"dtype must be a floating-point type, got {dt.name}")
        self.dtype = dt

    # --- layouts ---------------------------------------------------------------------------

    def load_folder(
        self,
        folder_path,
        expected_bands=1,
        scale_factor=0.1,
        valid_range=None,
        p99_removal=False,
        global_start_date=None,
        global_end_date=None,
    ):
        """A folder of dated GeoTIFFs sharing one grid and band set, one frame per file, in
        order of the dates in their names."""
        from klvrkit.encoder.scanlet import probe
        from klvrkit.encoder.sources import SingleImageSource

        scale = _as_scale(scale_factor)
        vrange = value_range(valid_range)
        pr = probe(folder_path)
        for note in pr.notes:
            print(f"[loader] {note}")
        if not isinstance(expected_bands, numbers.Integral) or pr.n_bands != int(expected_bands):
            raise ValueError(
                f"expected_bands={expected_bands!r}, but {pr.input_files[0]} has "
                f"{pr.n_bands} band(s)"
            )
        keep = self._select_frames(pr.dates, global_start_date, global_end_date, folder_path)
        first = SingleImageSource(pr.input_files[keep[0]])
        grid = (first.H, first.W, first.C, first.transform, first.crs)

        def read(i):
            src = SingleImageSource(pr.input_files[i])
            if (src.H, src.W, src.C, src.transform, src.crs) != grid:
                raise ValueError(
                    f"{pr.input_files[i]}: grid {src.H} x {src.W} x {src.C} at {src.transform} "
                    f"does not match {pr.input_files[keep[0]]} ({first.H} x {first.W} x "
                    f"{first.C} at {first.transform})"
                )
            return src.read_full(0), src.nodata

        cube, nodata = self._assemble(
            read, keep, first.H, first.W, first.C, scale, vrange, p99_removal)
        meta = self._meta(
            [pr.dates[i] for i in keep], global_start_date, global_end_date,
            first.crs, first.transform, first.H, first.W, first.C, scale_factor,
        )
        return cube, nodata, meta

    def load_folder_HiGLASS(
        self,
        folder_path,
        scale_factor=0.1,
        valid_range=None,
        p99_removal=False,
        global_start_date=None,
        global_end_date=None,
    ):
        """A HiGLASS product folder: multi-band GeoTIFFs named by year, every band one frame
        of that year, evenly spaced over it."""
        name = Path(folder_path).name or "HiGLASS"
        variables = [{"name": name, "subdir": ".", "scale": _as_scale(scale_factor)}]
        return self._load_year_files(
            folder_path, folder_path, variables, valid_range, p99_removal,
            global_start_date, global_end_date, None, scale_factor,
        )

    def load_folder_HiGLASS_LAI_FPAR(
        self,
        folder_path,
        tile_name,
        scale_factor=0.1,
        valid_range=None,
        p99_removal=False,
        global_start_date=None,
        global_end_date=None,
        year_range=None,
    ):
        """The HiGLASS LAI and FPAR year files of one tile ("LAI/<tile>", "FPAR/<tile>") as a
        two-band cube. ``scale_factor`` is one scale for both or a pair (LAI, FPAR);
        ``year_range`` (first, last) keeps the years between them, both included."""
        if isinstance(scale_factor, (list, tuple)):
            if len(scale_factor) != 2:
                raise ValueError(
                    f"scale_factor must be one number or a pair (LAI, FPAR), got {scale_factor!r}"
                )
            lai_scale = _as_scale(scale_factor[0])
            fpar_scale = _as_scale(scale_factor[1])
        else:
            lai_scale = fpar_scale = _as_scale(scale_factor)
        years = None
        if year_range is not None:
            try:
                y0, y1 = (int(v) for v in year_range)
            except (TypeError, ValueError):
                raise ValueError(
                    f"year_range must be a pair (first, last) of years, got {year_range!r}"
                ) from None
            years = (y0, y1)
        tile = str(tile_name)
        variables = [
            {"name": "LAI", "subdir": f"LAI/{tile}", "scale": lai_scale},
            {"name": "FPAR", "subdir": f"FPAR/{tile}", "scale": fpar_scale},
        ]
        return self._load_year_files(
            folder_path, Path(folder_path) / "LAI" / tile, variables, valid_range, p99_removal,
            global_start_date, global_end_date, years, scale_factor,
        )

    # --- shared steps ----------------------------------------------------------------------

    def _load_year_files(
        self, root, first_folder, variables, valid_range, p99_removal, start, end, years,
        scale_factor,
    ):
        from klvrkit.encoder.scanlet import probe
        from klvrkit.encoder.sources import open_source

        vrange = value_range(valid_range)
        bands_per_file = probe(first_folder).n_bands
        layout = {
            "variables": variables,
            "bands_per_file": bands_per_file,
            # frames spread evenly over the year: 73 bands are 5 days apart, 46 are 8
            "step_days": math.ceil(365 / bands_per_file),
        }
        src = open_source(root, dataset_mode="dual_var_multiband", layout=layout)
        dates = list(src.dates)
        keep = self._select_frames(dates, start, end, root)
        if years is not None:
            keep = [i for i in keep if years[0] <= dates[i].year <= years[1]]
            if not keep:
                raise ValueError(f"no frame of {root} lies in year_range {list(years)}")

        def read(i):
            # the source has scaled the values and turned each file's NoData into NaN
            return src.read_full(i), None

        names = [v["name"] for v in variables]
        try:
            cube, nodata = self._assemble(
                read, keep, src.H, src.W, src.C, None, vrange, p99_removal, names)
        finally:
            src.close()
        meta = self._meta(
            [dates[i] for i in keep], start, end, src.crs, src.transform, src.H, src.W, src.C,
            scale_factor,
        )
        meta["band_names"] = names
        return cube, nodata, meta

    @staticmethod
    def _select_frames(dates, start, end, where) -> list[int]:
        """Indices of the frames dated within [start, end] (a None bound is open)."""
        from klvrkit.utils.timeaid import as_datetime

        lo, hi = as_datetime(start), as_datetime(end)
        keep = [
            i
            for i, d in enumerate(dates)
            if (lo is None or d >= lo) and (hi is None or d <= hi)
        ]
        if not keep:
            raise ValueError(f"no frame of {where} is dated between {start} and {end}")
        if len(keep) < len(dates):
            print(f"[loader] {len(dates) - len(keep)} of {len(dates)} frames lie outside "
                  f"{start} .. {end} and are left out")
        return keep

    def _assemble(self, read, frames, H, W, C, scale, vrange, p99_removal, band_names=None):
        """The cube and NoData mask of ``frames``; ``read(i)`` gives frame i as float32
        (H, W, C) and the file's NoData value (or None). Valid values of one band that the
        shared mask makes NoData, because of another band, are told once."""
        from tqdm import tqdm

        T = len(frames)
        cube = np.empty((T, H, W, C), dtype=self.dtype)
        nodata = np.empty((T, H, W), dtype=bool)
        loss = SharedMaskLoss(C)
        for k, i in enumerate(tqdm(frames, desc="[loader] frames", leave=False, disable=T < 2)):
            values, fill = read(i)
            bad = ~np.isfinite(values)
            if fill is not None and not math.isnan(fill):
                bad |= values == np.float32(fill)
            if scale is not None and scale != 1.0:
                np.multiply(values, np.float32(scale), out=values)
            if vrange is not None:
                with np.errstate(invalid="ignore"):
                    bad |= values < vrange[0]
                    bad |= values > vrange[1]
            with np.errstate(over="ignore", invalid="ignore"):
                cube[k] = values
            # beyond the range of the cube's type (a float16 overflow) is NoData too
            bad |= ~np.isfinite(cube[k])
            flags = bad.any(axis=-1)
            loss.add(bad, flags)
            cube[k][flags] = 0
            nodata[k] = flags
        if p99_removal:
            self._remove_p99(cube, nodata, loss)
        loss.warn(band_names)
        return cube, nodata

    @staticmethod
    def _remove_p99(cube, nodata, loss: SharedMaskLoss) -> None:
        """Pixels above their band's 99th percentile (over valid pixels) become NoData; the
        other bands' values there are counted in ``loss``."""
        n_bands = cube.shape[-1]
        thresholds = [math.inf] * n_bands
        removed = []  # per band's pass: every band's values at the pixels it made NoData
        for c in range(n_bands):
            band = cube[..., c]
            valid = band[~nodata]
            if not valid.size:
                continue
            threshold = np.percentile(valid.astype(np.float32), 99)
            thresholds[c] = threshold
            over = (band > threshold) & ~nodata
            removed.append(cube[over])
            nodata |= over
            cube[over] = 0
            print(f"[loader] P99 removal band {c}: above {float(threshold):.4f}, "
                  f"{int(over.sum())} pixel(s) set to NoData")
        for values in removed:
            loss.masked(np.stack([values[:, c] > thresholds[c] for c in range(n_bands)], -1))

    @staticmethod
    def _meta(dates, start, end, crs, transform, H, W, C, scale_factor) -> dict:
        """The record's keys, as the Zarr source gives them."""
        from klvrkit.utils.timeaid import frame_time_norms

        transform = [float(v) for v in transform[:6]]
        return {
            "timestamps": [d.strftime(_TIME_FORMAT) for d in dates],
            "t_norms": frame_time_norms(dates, start, end),
            "crs": crs,
            "transform": transform,
            "trans_matrix": transform,
            "width": W,
            "height": H,
            "n_bands": C,
            "bounds": _bounds(transform, H, W),
            "scale_factor": scale_factor,
            "source_units": "",
            "source_long_name": "",
            "source_variable": "",
            "source_zarr_path": "",
        }
