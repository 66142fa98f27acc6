"""The header of one GeoTIFF as every input tool reads it (the probe, the windowed sources, the
NPY converter, the HLS source): grid size, bands and their sample types, the CRS in the one
text form of `klvrkit.utils.crsaid`, the transform as an `Affine`, NoData, bounds and band
descriptions. No pixel is read.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import rasterio

from klvrkit.format.affine import Affine
from klvrkit.utils.crsaid import crs_to_text

__all__ = ["GeoTiffHeader", "read_geotiff_header"]


@dataclass(frozen=True)
class GeoTiffHeader:
    """What a GeoTIFF's header says about its raster."""

    height: int
    width: int
    count: int
    #: sample type name of each band, as the raster library names it ("uint16", "float32", ...)
    dtypes: tuple
    #: `crs_to_text` of the file's CRS; None without one
    crs: str | None
    transform: Affine
    #: the declared NoData value as the raster library reports it, or None
    nodata: Any
    #: (left, bottom, right, top) in CRS units, or None
    bounds: tuple | None
    #: each band's description; None or "" where a band has none
    descriptions: tuple

    @property
    def dtype(self) -> str:
        """Sample type name of the first band."""
        return self.dtypes[0]

    @property
    def band_names(self) -> list[str]:
        """Each band's description where it has one, else "B" and its 1-based position."""
        descriptions = list(self.descriptions) + [None] * (self.count - len(self.descriptions))
        return [d if d else f"B{i + 1}" for i, d in enumerate(descriptions[: self.count])]


def _header(ds) -> GeoTiffHeader:
    bounds = ds.bounds
    return GeoTiffHeader(
        height=int(ds.height),
        width=int(ds.width),
        count=int(ds.count),
        dtypes=tuple(str(d) for d in ds.dtypes),
        crs=crs_to_text(ds.crs),
        transform=Affine.from_iterable(list(ds.transform)[:6]),
        nodata=ds.nodata,
        bounds=None
        if bounds is None
        else (float(bounds.left), float(bounds.bottom), float(bounds.right), float(bounds.top)),
        descriptions=tuple(ds.descriptions or ()),
    )


def read_geotiff_header(source) -> GeoTiffHeader:
    """The header of `source`: a path, opened for reading and closed again (also on failure),
    or a dataset the caller holds open. The raster library's errors pass unchanged."""
    if isinstance(source, rasterio.io.DatasetReaderBase):
        return _header(source)
    with rasterio.open(source) as ds:
        return _header(ds)
