"""HLS L30/S30 surface reflectance of one MGRS tile as one screened, scaled ten-band source.

Every granule is one frame (same-day L30 and S30 granules stay two frames). Bands map onto ten
canonical channels through `HLS_BANDS`, since one band code can name different bands in the
two families; channels a sensor lacks, fill values and Fmask-flagged pixels come back as NaN.
"""

from __future__ import annotations

import fnmatch
import math
import numbers
import os
import re
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

import numpy as np
import rasterio

from klvrkit._argcheck import type_error
from klvrkit.encoder.geotiff import read_geotiff_header
from klvrkit.encoder.windowed import DataSource, check_frame, raster_window, window_args
from klvrkit.format.meta import SensorInfo

__all__ = [
    "SENSOR_L30",
    "SENSOR_S30",
    "SENSOR_NAME",
    "FMASK_INVALID_BITS",
    "HLS_FILL",
    "HLS_SCALE",
    "GRANULE_RE",
    "HlsBand",
    "HLS_BANDS",
    "CANONICAL_BAND_NAMES",
    "L30_BAND_NAMES",
    "S30_BAND_NAMES",
    "HLS_SENSORS",
    "channel_availability",
    "parse_hls_granule_id",
    "HlsTileSource",
]

SENSOR_L30 = 0
SENSOR_S30 = 1
SENSOR_NAME = {SENSOR_L30: "L30", SENSOR_S30: "S30"}
FMASK_INVALID_BITS = 0b1111  # cirrus, cloud, adjacent cloud/shadow, cloud shadow
HLS_FILL = -9999
HLS_SCALE = 0.0001
GRANULE_RE = re.compile(r"^HLS\.(S30|L30)\.(T[0-9A-Z]{5})\.(\d{7}T\d{6})(?:\.|$)")

_FMASK_FILL = 255
_MIN_ASSET_BYTES = 50000


@dataclass(frozen=True)
class HlsBand:
    """One canonical channel and the asset code that supplies it in each family."""

    name: str
    common_name: str
    l30_asset: str | None
    s30_asset: str | None
    center_wavelength: float
    unit: str = "1"


HLS_BANDS = (
    HlsBand("blue", "blue", "B02", "B02", 490.0),
    HlsBand("green", "green", "B03", "B03", 560.0),
    HlsBand("red", "red", "B04", "B04", 665.0),
    HlsBand("nir_narrow", "nir", "B05", "B8A", 865.0),
    HlsBand("swir1", "swir16", "B06", "B11", 1610.0),
    HlsBand("swir2", "swir22", "B07", "B12", 2200.0),
    HlsBand("red_edge_1", "rededge", None, "B05", 705.0),
    HlsBand("red_edge_2", "rededge", None, "B06", 740.0),
    HlsBand("red_edge_3", "rededge", None, "B07", 783.0),
    HlsBand("nir_broad", "nir08", None, "B08", 842.0),
)

CANONICAL_BAND_NAMES = [b.name for b in HLS_BANDS]
L30_BAND_NAMES = [b.name for b in HLS_BANDS if b.l30_asset is not None]
S30_BAND_NAMES = [b.name for b in HLS_BANDS if b.s30_asset is not None]


def _source_assets(attr: str) -> dict:
    """Channel name to the value of field ``attr``, for the rows where it is present."""
    out = {}
    for b in HLS_BANDS:
        value = getattr(b, attr)
        if value is not None:
            out[b.name] = value
    return out


HLS_SENSORS = (
    SensorInfo(
        id=SENSOR_L30,
        name="L30",
        bands=list(L30_BAND_NAMES),
        platform="Landsat-8/9",
        instrument="OLI",
        product="HLS.L30",
        source_assets=_source_assets("l30_asset"),
    ),
    SensorInfo(
        id=SENSOR_S30,
        name="S30",
        bands=list(S30_BAND_NAMES),
        platform="Sentinel-2",
        instrument="MSI",
        product="HLS.S30",
        source_assets=_source_assets("s30_asset"),
    ),
)


def channel_availability(sensor_id) -> np.ndarray:
    """Which of the ten canonical channels the sensor measures (the rest are reconstructed)."""
    if sensor_id == SENSOR_S30:
        return np.ones(len(HLS_BANDS), dtype=bool)
    if sensor_id == SENSOR_L30:
        out = np.zeros(len(HLS_BANDS), dtype=bool)
        out[: len(L30_BAND_NAMES)] = True
        return out
    raise ValueError(f"unknown HLS sensor_id={sensor_id}")


def _asset_column(sensor_id) -> str:
    return "s30_asset" if sensor_id == SENSOR_S30 else "l30_asset"


def parse_hls_granule_id(name) -> tuple[int, str, datetime]:
    """(sensor id, MGRS tile, acquisition time in UTC) from a granule folder or file name."""
    m = GRANULE_RE.search(Path(name).name)
    if m is None:
        raise ValueError(f"not an HLS granule id: {name}")
    sensor = SENSOR_S30 if m.group(1) == "S30" else SENSOR_L30
    return sensor, m.group(2), datetime.strptime(m.group(3), "%Y%jT%H%M%S")


def _asset_matches(granule_dir, asset: str) -> list[Path]:
    pattern = f"*.{asset}.tif"
    try:
        names = os.listdir(granule_dir)
    except (FileNotFoundError, NotADirectoryError):
        return []
    # sorted: when two files carry one asset, the same one is chosen on every machine
    return [Path(granule_dir) / n for n in sorted(names) if fnmatch.fnmatchcase(n, pattern)]


def _asset_path(granule_dir, asset: str) -> Path:
    """The file of ``asset`` ("B02", "Fmask", ...) directly inside a granule folder."""
    matches = _asset_matches(granule_dir, asset)
    if not matches:
        raise FileNotFoundError(f"{asset} not found in {granule_dir}")
    return matches[0]


def _granule_complete(granule_dir, sensor_id) -> bool:
    """True when the Fmask and every band asset of the sensor are there and not truncated."""
    column = _asset_column(sensor_id)
    needed = ["Fmask"] + [getattr(b, column) for b in HLS_BANDS if getattr(b, column)]
    for asset in needed:
        matches = _asset_matches(granule_dir, asset)
        if not matches or os.stat(matches[0]).st_size < _MIN_ASSET_BYTES:
            return False
    return True


def _raise_walk_error(error: OSError) -> None:
    raise error


def _optional_int(value, name: str):
    if value is None:
        return None
    if not isinstance(value, numbers.Real):
        raise type_error(name, (int, type(None)), value)
    return int(value)


class HlsTileSource(DataSource):
    """The HLS L30 and S30 granules of one MGRS tile directory, one frame per granule."""

    name = "hls"
    keep_channel_nan = True
    C = len(HLS_BANDS)

    def __init__(self, root, *, year=None, start=None, end=None, spatial_window=None):
        self.root = Path(root)
        self.year = _optional_int(year, "year")
        self.start = start
        self.end = end
        if spatial_window is None:
            self._window = None
        else:
            self._window = [int(v) for v in spatial_window]
            if len(self._window) != 4:
                raise ValueError("spatial_window must be [row0, row1, col0, col1]")
        granules = self._scan_granules(self.root, self.year, self.start, self.end)
        if not granules:
            raise FileNotFoundError(f"no HLS L30/S30 granules under {self.root}")
        tiles = sorted({g["tile"] for g in granules})
        if len(tiles) > 1:
            raise ValueError(f"HlsTileSource requires one MGRS tile, found {tiles!r}")

        header = read_geotiff_header(_asset_path(granules[0]["dir"], "B02"))
        full_h, full_w = header.height, header.width
        self.dtype = header.dtype
        self.crs = header.crs
        self.nodata = None

        if self._window is None:
            r0, r1, c0, c1 = 0, full_h, 0, full_w
        else:
            r0, r1, c0, c1 = self._window
            if not (0 <= r0 < r1 <= full_h and 0 <= c0 < c1 <= full_w):
                raise ValueError(
                    f"spatial_window ({r0}, {r1}, {c0}, {c1}) outside {full_h}x{full_w}"
                )
        self._row0, self._col0 = r0, c0
        self.H, self.W = r1 - r0, c1 - c0
        # the window's top-left corner becomes the origin; scale and rotation stay
        transform = header.transform.translate_pixel(c0, r0) if r0 or c0 else header.transform
        self.transform = transform.to_list()

        self.T = len(granules)
        self.dates = [g["acquired"] for g in granules]
        self.sensor_ids = [g["sensor_id"] for g in granules]
        self._granules = granules
        self.band_names = list(CANONICAL_BAND_NAMES)
        self.scales = [HLS_SCALE] * self.C
        self.sensors = list(HLS_SENSORS)
        self.tile = tiles[0]

    @staticmethod
    def _scan_granules(root, year, start=None, end=None) -> list[dict]:
        """Complete granule folders below ``root`` that pass the date filters, in frame order."""
        year = _optional_int(year, "year")
        found = []
        # a folder that cannot be listed must not hide its granules: walk errors propagate
        for dirpath, dirnames, _ in os.walk(root, onerror=_raise_walk_error):
            dirnames.sort()  # a walk order that is the same on every machine
            # files named "HLS.*" (the assets inside granules) are no candidates
            for entry_name in dirnames:
                if not fnmatch.fnmatchcase(entry_name, "HLS.*"):
                    continue
                entry = Path(dirpath) / entry_name
                try:
                    sensor_id, tile, acquired = parse_hls_granule_id(entry_name)
                except ValueError:
                    continue
                if year is not None and acquired.year != year:
                    continue
                if start is not None and acquired < start:
                    continue
                if end is not None and acquired > end:
                    continue
                if not _granule_complete(entry, sensor_id):
                    continue
                found.append(
                    {"dir": entry, "sensor_id": sensor_id, "tile": tile, "acquired": acquired}
                )
        found.sort(key=lambda g: (g["acquired"], g["sensor_id"]))
        return found

    def read_window(self, t, r0, r1, c0, c1) -> np.ndarray:
        """Frame ``t`` as reflectance, (h, w, 10) float32; NaN where missing or screened."""
        ti, r0, r1, c0, c1 = window_args(t, r0, r1, c0, c1)
        check_frame(t, ti, self.T)
        granule = self._granules[ti]
        column = _asset_column(granule["sensor_id"])
        window = raster_window(self._row0 + r0, self._row0 + r1, self._col0 + c0, self._col0 + c1)
        out = np.full((r1 - r0, c1 - c0, self.C), np.nan, dtype=np.float32)
        scale = np.float32(HLS_SCALE)
        for k, band in enumerate(HLS_BANDS):
            asset = getattr(band, column)
            if asset is None:
                continue
            with rasterio.open(_asset_path(granule["dir"], asset)) as ds:
                values = ds.read(1, window=window).astype(np.float32)
                fill = ds.nodata if ds.nodata is not None else HLS_FILL
            invalid = ~np.isfinite(values)
            if not math.isnan(fill):
                invalid |= values == np.float32(fill)
            values *= scale
            values[invalid] = np.nan
            out[:, :, k] = values
        with rasterio.open(_asset_path(granule["dir"], "Fmask")) as ds:
            fmask = ds.read(1, window=window)
        flagged = (fmask.astype(np.uint16) & FMASK_INVALID_BITS) != 0
        flagged |= fmask == _FMASK_FILL
        out[flagged] = np.nan
        return out
