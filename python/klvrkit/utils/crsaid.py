"""One text form of a coordinate reference system, used wherever CRSs are stored or compared.

Two inputs are on the same CRS exactly when their texts from `crs_to_text` are equal, so every
reader, writer and check renders a CRS through this function and nothing else.
"""

from __future__ import annotations

__all__ = ["crs_to_text"]


def crs_to_text(crs) -> str | None:
    """Render ``crs`` as rasterio renders its CRS object (``EPSG:32650`` or WKT), else None.

    Accepts a rasterio ``CRS``, anything ``CRS.from_user_input`` reads (EPSG text, WKT, PROJ
    text, an EPSG integer), or None. None, an empty CRS and empty text give None, so "no CRS"
    has a single form too. Text that is no CRS raises rasterio's ``CRSError``.
    """
    if crs is None:
        return None
    from rasterio.crs import CRS

    if not isinstance(crs, CRS):
        if isinstance(crs, str) and not crs.strip():
            return None
        crs = CRS.from_user_input(crs)
    if not crs:
        return None
    return crs.to_string()
