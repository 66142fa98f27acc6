"""Array work of the viewer's frame display, free of any window: the sampling grid over the shown
region, contrast stretches, the 8-bit conversion, composites and colour maps, colour bars, and
the mappings between canvas points, picture pixels and frame pixels.

The viewer's methods in `klvrkit.viewer.interactive` hold the state and call these functions.
"""

from __future__ import annotations

import warnings
from typing import NamedTuple

import numpy as np

STRETCH_PCTS = {"Linear": 0.0, "Linear 1%": 1.0, "Linear 2%": 2.0, "Linear 5%": 5.0}
DEFAULT_CLIP = 2.0
STRETCH_STEP = 10
COLORBAR_TEXT_WIDTH = 120
COLORBAR_FONT = "arial.ttf"
COLORBAR_FONT_SIZE = 42
NDVI_CMAP = "RdYlGn"
NDVI_BOUNDS = (-1.0, 1.0)
# common names of the bands NDVI is made of, in order of preference
RED_NAMES = ("red",)
NIR_NAMES = ("nir", "nir08")


# ---- sampling grid -------------------------------------------------------------------------

def render_region(cropped_region, W: int, H: int) -> tuple[int, int, int, int]:
    """(left, top, right, bottom) of the shown window: the crop truncated to ints, else the
    whole frame."""
    if cropped_region:
        left, top, right, bottom = (int(v) for v in cropped_region)
        return left, top, right, bottom
    return 0, 0, int(W), int(H)


def grid_dims(extent, max_dim: int) -> tuple[int, int]:
    """(render_W, render_H): each side of the region capped at `max_dim` on its own, at least 1."""
    left, top, right, bottom = extent
    return (max(1, min(right - left, max_dim)), max(1, min(bottom - top, max_dim)))


def grid_indices(start: int, stop: int, n: int) -> np.ndarray:
    """`n` int64 indices evenly spread over start ... stop - 1 (both ends), rounded half to even;
    a single index is `start`."""
    return np.rint(np.linspace(start, stop - 1, int(n))).astype(np.int64)


def nearest_observation(obs_datetimes, current_dt) -> int:
    """Index of the observation nearest to `current_dt` (POSIX seconds, naive as local time);
    the lowest index among equals, 0 without observations."""
    if not obs_datetimes:
        return 0
    secs = np.array([d.timestamp() for d in obs_datetimes], dtype=np.float64)
    return int(np.argmin(np.abs(secs - current_dt.timestamp())))


def overview_grid(overview: np.ndarray, render_H: int, render_W: int) -> np.ndarray:
    """The overview sampled at `render_H` x `render_W` nearest cells spread over its extent."""
    oh, ow = overview.shape[:2]
    return overview[np.ix_(grid_indices(0, oh, render_H), grid_indices(0, ow, render_W))]


def external_nodata(external_mask_bool: np.ndarray, row_idx, col_idx) -> np.ndarray:
    """NoData of the grid (true = NoData) from the full-frame validity mask (true = valid)."""
    return ~external_mask_bool[np.ix_(row_idx, col_idx)]


def nonfinite_cells(values: np.ndarray) -> np.ndarray:
    """True at every grid cell where any band is NaN or infinite."""
    from klvrkit import _codec

    return _codec.nonfinite_pixels(_frame(values))


def _frame(values) -> np.ndarray:
    """Values as a C-contiguous float32 (rows, cols, bands) frame (no copy when they are one)."""
    values = np.ascontiguousarray(values, dtype=np.float32)
    return values[:, :, None] if values.ndim == 2 else values


# ---- contrast stretches --------------------------------------------------------------------

def stretch_sample(pixels) -> np.ndarray:
    """Band values of the pixels (rows of an N x bands array) that are real observations: every
    band finite and not all bands exactly 0; pooled pixel after pixel."""
    arr = np.asarray(pixels)
    if arr.size == 0:
        return arr.reshape(-1)
    keep = np.isfinite(arr).all(axis=1) & (arr != 0).any(axis=1)
    return arr[keep].reshape(-1)


def stretch_bounds(sample, mode: str, pcts=None) -> tuple[float, float]:
    """(vmin, vmax) of the stretch `mode` over a non-empty finite sample (linear percentiles);
    `pcts` is the table of tails clipped per mode (`STRETCH_PCTS` when None)."""
    sample = np.asarray(sample)
    if mode == "Optimized Linear":
        a, b = 0.025, 0.99
        c, d = (float(v) for v in np.percentile(sample, [a * 100, b * 100]))
        slope = (d - c) / (b - a)
        return c - a * slope, d + (1.0 - b) * slope
    clip = (STRETCH_PCTS if pcts is None else pcts).get(mode, DEFAULT_CLIP)
    lo, hi = np.percentile(sample, [clip, 100.0 - clip])
    return float(lo), float(hi)


def grid_sample(values: np.ndarray, bands, nodata=None) -> np.ndarray:
    """Every 10th row and column of the chosen bands as N x bands pixels, NoData dropped."""
    picked = values[::STRETCH_STEP, ::STRETCH_STEP][..., list(bands)]
    pixels = picked.reshape(-1, len(bands))
    if nodata is not None:
        pixels = pixels[~np.asarray(nodata)[::STRETCH_STEP, ::STRETCH_STEP].reshape(-1)]
    return pixels


def stretch_span(vmin, vmax) -> tuple[float, float]:
    """(low, span) of a stretch: missing bounds taken as 0 and 1, the span at least 1e-6."""
    vmin = 0.0 if vmin is None else vmin
    vmax = 1.0 if vmax is None else vmax
    return vmin, max(vmax - vmin, 1e-6)


def apply_stretch(values: np.ndarray, vmin, vmax) -> np.ndarray:
    """Values mapped by one pair of bounds, missing bounds taken as 0 and 1."""
    low, span = stretch_span(vmin, vmax)
    return (values - low) / span


def stretch_line(mode: str, vmin: float, vmax: float) -> str:
    return f"Stretch [{mode}]: [{vmin:.4f}, {vmax:.4f}]"


# ---- 8-bit pictures ------------------------------------------------------------------------

def to_uint8(values: np.ndarray, nodata=None) -> np.ndarray:
    """The display conversion as whole-array steps: NaN to 0, infinities to the finite
    extremes, clip to 0 ... 1, times 255, truncated; NoData cells then 0 in every channel.
    `display_bytes` does the same in one pass on a frame's chosen bands."""
    out = np.nan_to_num(values, nan=0.0)
    np.clip(out, 0.0, 1.0, out=out)
    out *= 255
    out = out.astype(np.uint8)
    if nodata is not None:
        out[np.asarray(nodata)] = 0
    return out


def band_list(bands_idx, C: int) -> list[int]:
    """Red, green and blue bands: `bands_idx` (or 0, 1, 2 when empty), each at most C - 1."""
    chosen = bands_idx if bands_idx else [0, 1, 2]
    return [min(int(b), C - 1) for b in chosen]


def display_bytes(values, bands, low=None, span=1.0, nodata=None) -> np.ndarray:
    """The display conversion of the chosen bands in one pass: (v - low) / span when `low` is
    given, then as `to_uint8`; (rows, cols) for one band, else (rows, cols, bands)."""
    from klvrkit import _codec

    if nodata is not None:
        nodata = np.ascontiguousarray(nodata, dtype=bool)
    return _codec.display_bytes(_frame(values), [int(b) for b in bands], low, span, nodata)


def rgb_bytes(values, bands, bounds=None, nodata=None) -> np.ndarray:
    """Colour composite of three bands: stretched by `bounds` (vmin, vmax; None for the data
    values as they are)."""
    low, span = (None, 1.0) if bounds is None else stretch_span(*bounds)
    return display_bytes(values, bands, low, span, nodata)


def grey_image(values: np.ndarray, nodata=None) -> np.ndarray:
    """Band 0 stretched from its own valid minimum to maximum, as 8 bits."""
    values = _frame(values)
    band = values[:, :, 0]
    valid = np.isfinite(band)
    if nodata is not None:
        valid &= ~np.asarray(nodata)
    if valid.any():
        vmin = float(np.min(band, where=valid, initial=np.inf))
        vmax = float(np.max(band, where=valid, initial=-np.inf))
    else:
        vmin, vmax = 0.0, 1.0
    return display_bytes(values, [0], vmin, vmax - vmin + 1e-6, nodata)


def ndvi_bands(common_names, C: int) -> tuple[int, int]:
    """(red, nir) band indices: the bands whose common names are red and near infrared when
    both are among the first `C`, else 0 and 1."""
    names = [str(n).lower() if n else "" for n in (common_names or [])][:C]

    def first(wanted):
        for name in wanted:
            if name in names:
                return names.index(name)
        return None

    red, nir = first(RED_NAMES), first(NIR_NAMES)
    if red is None or nir is None:
        return 0, 1
    return red, nir


def ndvi(red: np.ndarray, nir: np.ndarray, nodata=None) -> np.ndarray:
    """(nir - red) / (nir + red + 1e-8) in single precision, NoData as NaN."""
    red = red.astype(np.float32, copy=False)
    nir = nir.astype(np.float32, copy=False)
    out = ((nir - red) / (nir + red + np.float32(1e-8))).astype(np.float32, copy=False)
    if nodata is not None:
        out[np.asarray(nodata)] = np.nan
    return out


# ---- colour maps and colour bars -----------------------------------------------------------

def _cmap(name: str):
    import matplotlib

    return matplotlib.colormaps[name]


def _cmap_bytes(cmap, normed) -> np.ndarray:
    return (cmap(normed)[..., :3] * 255.0).astype(np.uint8)


def colormap_bounds(arr, vmin=None, vmax=None):
    """The bounds as given, a missing one from the data's non-NaN extremes (0.0 and 1.0 for an
    empty array; NaN for an all-NaN one)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        if vmin is None:
            try:
                vmin = np.nanmin(arr)
            except ValueError:
                vmin = 0.0
        if vmax is None:
            try:
                vmax = np.nanmax(arr)
            except ValueError:
                vmax = 1.0
    return vmin, vmax


def colormap_rgb(arr, cmap_name: str = "viridis", vmin=None, vmax=None) -> np.ndarray:
    """H x W x 3 bytes of `arr` through the colour map between the bounds (clipped; missing
    bounds from the data), NaN pixels black."""
    from matplotlib.colors import Normalize

    arr = np.asarray(arr)
    H, W = arr.shape
    cmap = _cmap(cmap_name)
    vmin, vmax = colormap_bounds(arr, vmin, vmax)
    with warnings.catch_warnings(), np.errstate(invalid="ignore"):
        # an all-NaN array has NaN bounds: its picture is black, nothing to warn about
        warnings.simplefilter("ignore", RuntimeWarning)
        warnings.filterwarnings("ignore", "Passing `np.nan`", DeprecationWarning)
        normed = Normalize(vmin=vmin, vmax=vmax, clip=True)(arr)
        rgb = _cmap_bytes(cmap, normed)
    rgb[np.isnan(arr)] = 0
    return rgb.reshape(H, W, 3)


def colorbar_bucket(height) -> int:
    """Bar height: `height` to the nearest multiple of 32 (halves to an even quotient), >= 64."""
    return max(64, 32 * int(round(height / 32)))


def colorbar_strip_width(h_bucket: int) -> int:
    return max(12, int(h_bucket * 0.03))


def colorbar_label(value) -> str:
    return format(value, ".3g")


def colorbar_strip(cmap_name: str, h_bucket: int) -> np.ndarray:
    """h_bucket x strip width x 3 bytes: the map from 1.0 (top row) down to 0.0 (bottom row)."""
    grad = np.linspace(1.0, 0.0, h_bucket, dtype=np.float32)[:, None]
    column = _cmap_bytes(_cmap(cmap_name), grad)
    return np.repeat(column, colorbar_strip_width(h_bucket), axis=1)


class BarLayout(NamedTuple):
    pad: int
    size: tuple[int, int]
    bar_at: tuple[int, int]


def colorbar_layout(W: int, H: int, cb_w: int, cb_h: int) -> BarLayout:
    """Where a W x H picture and its cb_w x cb_h bar go in the composite (picture at 0, 0)."""
    pad = max(4, int(W * 0.01))
    out_h = max(H, cb_h)
    return BarLayout(pad, (W + pad + cb_w, out_h), (W + pad, (out_h - cb_h) // 2))


def colorbar_label_positions(strip_width: int, h_bucket: int):
    """(upper, lower) label positions on the bar."""
    return (strip_width + 5, 5), (strip_width + 5, h_bucket - 50)


# ---- canvas --------------------------------------------------------------------------------

class CanvasFit(NamedTuple):
    scale: float
    size: tuple[int, int]
    offset: tuple[int, int]


def fit_to_canvas(canvas_w: int, canvas_h: int, img_w: int, img_h: int) -> CanvasFit:
    """Scale, shown size and centring offsets of a picture on the canvas (sides under 10
    pixels count as 800 x 600); a side that would scale to 0 pixels is shown 1 pixel wide."""
    if canvas_w < 10:
        canvas_w = 800
    if canvas_h < 10:
        canvas_h = 600
    scale = min(canvas_w / img_w, canvas_h / img_h)
    new_w = max(1, int(img_w * scale))
    new_h = max(1, int(img_h * scale))
    return CanvasFit(scale, (new_w, new_h), ((canvas_w - new_w) // 2, (canvas_h - new_h) // 2))


def pick_pixel(x, y, scale, offset_x, offset_y, extent=None, dims=None) -> tuple[int, int]:
    """(row, col) of the frame pixel under canvas point (x, y); without a render extent the
    picture position itself."""
    pil_x = (x - offset_x) / scale
    pil_y = (y - offset_y) / scale
    if extent is None:
        return int(pil_y), int(pil_x)
    ext_l, ext_t, ext_r, ext_b = extent
    rw, rh = dims
    col = int(ext_l + pil_x * (ext_r - ext_l) / max(rw, 1))
    row = int(ext_t + pil_y * (ext_b - ext_t) / max(rh, 1))
    return row, col


def canvas_rect(start, end) -> tuple:
    """(left, top, right, bottom) of the rectangle spanned by two canvas points."""
    (x0, y0), (x1, y1) = start, end
    return min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1)


MIN_SELECTION = 10


def crop_region(rect, scale, offset_x, offset_y, extent, dims, W: int, H: int):
    """The frame window selected by a canvas rectangle through the last display and render,
    truncated and clamped to the frame; None when it is empty."""
    left, top, right, bottom = rect
    pil_x0, pil_y0 = (left - offset_x) / scale, (top - offset_y) / scale
    pil_x1, pil_y1 = (right - offset_x) / scale, (bottom - offset_y) / scale
    ext_l, ext_t, ext_r, ext_b = extent
    rw, rh = dims
    sx = (ext_r - ext_l) / max(rw, 1)
    sy = (ext_b - ext_t) / max(rh, 1)
    final_left = max(0, int(ext_l + pil_x0 * sx))
    final_top = max(0, int(ext_t + pil_y0 * sy))
    final_right = min(W, int(ext_l + pil_x1 * sx))
    final_bottom = min(H, int(ext_t + pil_y1 * sy))
    if final_right <= final_left or final_bottom <= final_top:
        return None
    return final_left, final_top, final_right, final_bottom


# ---- metadata ------------------------------------------------------------------------------

def data_range(raw):
    """(low, high) of a "data_range" entry: two floats, or per-band float32 columns when its
    first element is a list or tuple."""
    if len(raw) > 0 and isinstance(raw[0], (list, tuple)):
        rows = np.asarray(raw, dtype=np.float32)
        return rows[:, 0], rows[:, 1]
    return float(raw[0]), float(raw[1])
