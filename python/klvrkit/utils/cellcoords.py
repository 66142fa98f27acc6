"""Where a grid cell sits on the network's spatial input: the one coordinate rule per mode.

The encoder's coordinate cache, the native engine (training pools, window queries) and the
reader all place cells with this rule, computed in the native core, so they cannot drift apart.
A cell is a pixel, or a block after a block reshape. Modes ("norm_mode"): 3 pixel coordinates,
2 geotransform plane, 0 unit sphere, 1 unit sphere stretched over the grid's own extent.
"""

from __future__ import annotations

import numbers

import numpy as np

from klvrkit import _codec

__all__ = [
    "NORM_MODES",
    "PARAMS_KEY",
    "check_norm_mode",
    "coord_dim",
    "grid_geo",
    "norm_params",
    "cell_coords",
]

NORM_MODES = (0, 1, 2, 3)

#: The metadata key under which each mode keeps its normalisation parameters.
PARAMS_KEY = {
    0: "local_xyz_params",
    1: "local_xyz_params",
    2: "local_planar_params",
    3: "pixel_norm_params",
}

_PIXEL_GEO = (1.0, 0.0, -1.0, 0.0)

_PARAM_NAMES = {
    1: ("x_min", "x_span", "y_min", "y_span", "z_min", "z_span"),
    2: ("lon_min", "lon_span", "lat_min", "lat_span"),
}


def check_norm_mode(norm_mode) -> int:
    """``norm_mode`` as the integer 0, 1, 2 or 3; ``ValueError`` naming it otherwise."""
    ok = (
        isinstance(norm_mode, numbers.Real)
        and not isinstance(norm_mode, bool)
        and norm_mode in NORM_MODES
    )
    if not ok:
        raise ValueError(
            f"norm_mode must be 0, 1, 2 or 3 (0/1 sphere, 2 plane, 3 pixel), got {norm_mode!r}"
        )
    return int(norm_mode)


def coord_dim(norm_mode) -> int:
    """Spatial inputs of a mode: 2 (pixel, plane) or 3 (sphere)."""
    return 2 if check_norm_mode(norm_mode) in (2, 3) else 3


def grid_geo(trans_matrix) -> tuple[float, float, float, float]:
    """(x step, x origin, y step, y origin): items 0, 2, 4 and 5 (a, c, e, f) of the affine
    (a, b, c, d, e, f); the rotation terms are not used."""
    return (
        float(trans_matrix[0]),
        float(trans_matrix[2]),
        float(trans_matrix[4]),
        float(trans_matrix[5]),
    )


def _size(value, name: str) -> int:
    if not isinstance(value, numbers.Integral) or isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    return int(value)


def norm_params(norm_mode, height, width, trans_matrix=None) -> tuple[str, dict | None]:
    """The metadata entry (key, value) of a height x width grid's normalisation in a mode.

    Mode 3 gives ``{"H": height, "W": width}``, mode 2 the plane extent of the cell centres,
    mode 1 the unit-sphere extent, mode 0 None. Modes 0 to 2 read items 0, 2, 4 and 5 of the
    geotransform ``trans_matrix`` (a, b, c, d, e, f).
    """
    mode = check_norm_mode(norm_mode)
    h, w = _size(height, "height"), _size(width, "width")
    geo = _PIXEL_GEO if mode == 3 else grid_geo(trans_matrix)
    values = _codec.cell_norm_params(mode, h, w, geo)
    if mode == 3:
        return PARAMS_KEY[3], {"H": h, "W": w}
    if mode == 0:
        return PARAMS_KEY[0], None
    return PARAMS_KEY[mode], {k: float(v) for k, v in zip(_PARAM_NAMES[mode], values)}


def cell_coords(
    norm_mode,
    height,
    width,
    trans_matrix=None,
    params=None,
    *,
    row0=0,
    col0=0,
    n_rows=None,
    n_cols=None,
) -> np.ndarray:
    """float32 (n_rows * n_cols, 2 or 3): the coordinates of cells (row0 + i, col0 + j), row-major.

    ``params`` is the mode's stored parameter map (:func:`norm_params`); None computes it from
    the grid. The window defaults to the whole grid; cells outside it are allowed.
    """
    mode = check_norm_mode(norm_mode)
    h, w = _size(height, "height"), _size(width, "width")
    geo = _PIXEL_GEO if mode == 3 else grid_geo(trans_matrix)
    if mode in _PARAM_NAMES:
        if params is None:
            values = _codec.cell_norm_params(mode, h, w, geo)
        else:
            try:
                values = tuple(float(params[k]) for k in _PARAM_NAMES[mode])
            except KeyError as exc:
                raise ValueError(
                    f"{PARAMS_KEY[mode]} of norm_mode {mode} lacks {exc.args[0]!r}"
                ) from None
    else:
        values = ()
    rows = h if n_rows is None else _size(n_rows, "n_rows")
    cols = w if n_cols is None else _size(n_cols, "n_cols")
    return _codec.cell_coords(
        mode, h, w, geo, values, _size(row0, "row0"), _size(col0, "col0"), rows, cols
    )
