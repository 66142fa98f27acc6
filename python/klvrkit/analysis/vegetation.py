"""Spectral indices (NDVI, EVI, NDWI, NDMI) and temporal and spatial gradients of
reconstructed band arrays: stateless functions over NumPy arrays for users' programs.

Integer inputs are converted to float64 first, so differences neither wrap nor truncate.
"""

import numpy as np

from klvrkit import _codec

# Added last to every index denominator so that two zero bands give 0, not NaN.
_GUARD = 1e-8


def _as_float(x):
    """x, or x as float64 when it is a NumPy integer array or scalar."""
    if isinstance(x, (np.ndarray, np.generic)) and x.dtype.kind in "iu":
        return x.astype(np.float64)
    return x


def _finite_or_nan(q):
    """q as an array in which every non-finite element is NaN, of q's element type."""
    q = np.asarray(q)
    return np.where(np.isfinite(q), q, np.array(np.nan, dtype=q.dtype))


def _normalised_difference(a, b):
    """(a - b) / (a + b + 1e-8), non-finite quotients as NaN."""
    a = _as_float(a)
    b = _as_float(b)
    with np.errstate(divide="ignore", invalid="ignore"):
        numerator = a - b
        denominator = a + b + _GUARD
        return _finite_or_nan(numerator / denominator)


def compute_ndvi(red, nir):
    """Normalised difference vegetation index, (nir - red) / (nir + red + 1e-8).

    Bands broadcast against each other; float32 bands give float32. Non-finite results
    (a zero denominator, an infinite band) are NaN; results are not clipped.
    """
    return _normalised_difference(nir, red)


def compute_evi(blue, red, nir, g=2.5, c1=6, c2=7.5, l=1):  # noqa: E741 (the index's own name)
    """Enhanced vegetation index, g * (nir - red) / (nir + c1 * red - c2 * blue + l + 1e-8).

    The coefficients may be numbers or arrays that broadcast with the bands. Non-finite
    results are NaN.
    """
    blue = _as_float(blue)
    red = _as_float(red)
    nir = _as_float(nir)
    with np.errstate(divide="ignore", invalid="ignore"):
        numerator = g * (nir - red)
        denominator = nir + c1 * red - c2 * blue + l + _GUARD
        return _finite_or_nan(numerator / denominator)


def compute_ndwi(green, nir):
    """Normalised difference water index, (green - nir) / (green + nir + 1e-8)."""
    return _normalised_difference(green, nir)


def compute_ndmi(nir, swir):
    """Normalised difference moisture index, (nir - swir) / (nir + swir + 1e-8)."""
    return _normalised_difference(nir, swir)


def compute_temporal_gradient(time_series_data):
    """Change per frame along the first (time) axis: central differences inside,
    one-sided at both ends.

    The result has the input's shape and element type (float64 for integer input).
    Fewer than two frames raise IndexError.
    """
    x = _as_float(time_series_data)
    gradient = np.zeros_like(x)
    n_frames = x.shape[0]
    with np.errstate(invalid="ignore"):
        gradient[1 : n_frames - 1] = (x[2:n_frames] - x[0 : n_frames - 2]) / 2
        gradient[0] = x[1] - x[0]
        gradient[n_frames - 1] = x[n_frames - 1] - x[n_frames - 2]
    return gradient


def compute_spatial_gradient(image_data):
    """Sobel gradients (grad_x, grad_y) of an (H, W) image, or of each channel of an
    (H, W, C) image.

    Results have the input's shape and element type (float64 for integer input). Inputs of
    four or more axes are refused with ValueError.
    """
    ndim = image_data.ndim
    if ndim >= 4:
        raise ValueError(
            f"image_data must have shape (H, W) or (H, W, C), got shape {image_data.shape}"
        )
    if ndim != 3:
        return _sobel_2d(image_data)
    image = _as_float(image_data)
    grad_x = np.zeros_like(image)
    grad_y = np.zeros_like(image)
    for c in range(image.shape[2]):
        grad_x[:, :, c], grad_y[:, :, c] = _sobel_2d(image[:, :, c])
    return grad_x, grad_y


def _sobel_2d(img):
    """(gx, gy) of an (H, W) image: edge-replicated 3 x 3 Sobel correlations, gx rising
    with the column index and gy with the row index, each summed in double precision and
    stored in the image's element type."""
    img = _as_float(img)
    height, width = img.shape[0], img.shape[1]
    if img.ndim != 2:
        raise ValueError(f"img must have shape (H, W), got shape {img.shape}")
    if height == 0 or width == 0:
        raise ValueError(
            f"img has an empty axis, shape {img.shape}: its edges cannot be replicated"
        )
    img = np.asarray(img)
    if img.dtype.kind == "f" and not img.dtype.isnative:
        img = img.astype(img.dtype.newbyteorder("="))
    if img.dtype not in (np.float16, np.float32, np.float64):
        raise TypeError(
            "img must have an integer or a float16, float32 or float64 element type, "
            f"got {img.dtype}"
        )
    return _codec.sobel_2d(img)


__all__ = [
    "compute_ndvi",
    "compute_evi",
    "compute_ndwi",
    "compute_ndmi",
    "compute_temporal_gradient",
    "compute_spatial_gradient",
]
