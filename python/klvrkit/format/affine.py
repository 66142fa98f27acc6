"""The pixel-to-world geotransform of a raster: six coefficients, x = a·col + b·row + c and
y = d·col + e·row + f, with its object, stored-order list, GDAL and rasterio forms.

The stored order is a, b, c, d, e, f (rasterio's); GDAL order (c, a, b, f, d, e) appears only in
`Affine.to_gdal` and `Affine.from_gdal`.
"""

from __future__ import annotations

import numbers
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any, Union

__all__ = ["Affine", "AffineTransform", "coerce_affine"]

_COEFFS = ("a", "b", "c", "d", "e", "f")
_GDAL_ORDER = ("c", "a", "b", "f", "d", "e")


def _draw_six(it: Iterable[Any]) -> list[float]:
    # Each element is converted as it is drawn, so the first bad element is the one reported.
    iterator = iter(it)
    values: list[float] = []
    for item in iterator:
        if len(values) == 6:
            float(item)
            raise ValueError("too many values to unpack (expected 6)")
        values.append(float(item))
    if len(values) < 6:
        n = len(values)
        raise ValueError(f"need more than {n} value{'' if n == 1 else 's'} to unpack")
    return values


def _real_scalar(value: Any, name: str) -> float:
    if isinstance(value, numbers.Real):
        return float(value)
    # A zero-dimensional NumPy array is a scalar too; a sized array is not.
    dtype = getattr(value, "dtype", None)
    if getattr(value, "ndim", None) == 0 and getattr(dtype, "kind", "") in "biuf":
        return float(value)
    raise TypeError(f"{name} must be a real scalar, got {type(value).__name__}: {value!r}")


@dataclass(frozen=True)
class Affine:
    """A six-coefficient pixel-to-world transform (col, row) -> (x, y); immutable and hashable.

    Whole-number pixel positions map as given: no half-pixel shift is applied here.
    """

    a: float
    b: float
    c: float
    d: float
    e: float
    f: float

    @classmethod
    def from_object(cls, obj: Any) -> Affine:
        """Build from a mapping with members "a" to "f"; extra members are ignored."""
        values = {}
        for key in _COEFFS:
            values[key] = float(obj[key])
        return cls(**values)

    @classmethod
    def from_rasterio(cls, t: Any) -> Affine:
        """Build from any object with attributes ``a`` to ``f`` (values taken unconverted)."""
        return cls(a=t.a, b=t.b, c=t.c, d=t.d, e=t.e, f=t.f)

    @classmethod
    def from_gdal(cls, gt: Iterable[Any]) -> Affine:
        """Build from six numbers in GDAL order (c, a, b, f, d, e)."""
        return cls(**dict(zip(_GDAL_ORDER, _draw_six(gt))))

    @classmethod
    def from_iterable(cls, it: Iterable[Any]) -> Affine:
        """Build from six numbers in stored order (a, b, c, d, e, f)."""
        return cls(**dict(zip(_COEFFS, _draw_six(it))))

    def to_object(self) -> dict[str, float]:
        """The "transform" object of "meta.json": members "a" to "f", in that order."""
        return {"a": self.a, "b": self.b, "c": self.c, "d": self.d, "e": self.e, "f": self.f}

    def to_rasterio(self) -> Any:
        """A new ``rasterio.transform.Affine`` with the same coefficients."""
        from rasterio.transform import Affine as RasterioAffine

        return RasterioAffine(self.a, self.b, self.c, self.d, self.e, self.f)

    def to_gdal(self) -> tuple[float, float, float, float, float, float]:
        """The GDAL geotransform (c, a, b, f, d, e)."""
        return (self.c, self.a, self.b, self.f, self.d, self.e)

    def to_list(self) -> list[float]:
        """The six coefficients in stored order [a, b, c, d, e, f]."""
        return [self.a, self.b, self.c, self.d, self.e, self.f]

    def map_pixel_to_world(self, col: Any, row: Any) -> tuple[float, float]:
        """World position (x, y) of pixel position (col, row), fractional positions included."""
        col = _real_scalar(col, "col")
        row = _real_scalar(row, "row")
        x = (float(self.a) * col + float(self.b) * row) + float(self.c)
        y = (float(self.d) * col + float(self.e) * row) + float(self.f)
        return (x, y)

    def translate_pixel(self, col_off: Any, row_off: Any) -> Affine:
        """The transform of a window whose pixel (0, 0) is this one's pixel (col_off, row_off)."""
        col_off = _real_scalar(col_off, "col_off")
        row_off = _real_scalar(row_off, "row_off")
        # c is added first here (last in map_pixel_to_world); the two may differ in the last bit.
        c = (float(self.c) + float(self.a) * col_off) + float(self.b) * row_off
        f = (float(self.f) + float(self.d) * col_off) + float(self.e) * row_off
        return Affine(self.a, self.b, c, self.d, self.e, f)


#: The input forms `coerce_affine` accepts (documentation only).
AffineTransform = Union[Affine, Sequence[float], dict[str, float]]


def coerce_affine(obj: Any) -> Affine:
    """Normalise a transform given as an `Affine`, a dict with members "a" to "f", six numbers in
    stored order (never GDAL order), or any object with attributes ``a`` to ``f``.

    Every rejected input raises; none yields a placeholder.
    """
    if obj is None:
        raise ValueError("affine is None")
    if isinstance(obj, Affine):
        return obj
    if isinstance(obj, dict):
        return Affine.from_object(obj)
    if hasattr(obj, "__len__") and len(obj) == 6:
        return Affine.from_iterable(obj)
    # rasterio's transform reports a length of 9 and arrives here.
    if all(hasattr(obj, key) for key in _COEFFS):
        return Affine.from_rasterio(obj)
    raise TypeError(f"cannot coerce {type(obj).__name__} to Affine")
