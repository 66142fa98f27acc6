"""Temporal and Sobel gradients: worked values, NaN reach, element types, strided planes, and
the C++ kernel against a whole-array form of the same definition."""

import numpy as np
import pytest

from klvrkit import _codec
from klvrkit.analysis.vegetation import (
    _sobel_2d,
    compute_spatial_gradient,
    compute_temporal_gradient,
)

SX = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]])
SY = SX.T


def sobel_by_slices(img):
    """The definition as shifted slabs of the edge-padded image, summed in the window's
    row-major order in float64 and stored once in the image's type."""
    padded = np.pad(img.astype(np.float64), 1, mode="edge")
    h, w = img.shape
    out = []
    with np.errstate(invalid="ignore"):
        for kernel in (SX, SY):
            acc = None
            for a in range(3):
                for b in range(3):
                    term = kernel[a, b] * padded[a:a + h, b:b + w]
                    acc = term if acc is None else acc + term
            out.append(acc.astype(img.dtype))
    return tuple(out)


def assert_same(got, want):
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


# ---- temporal -------------------------------------------------------------------------------

@pytest.mark.parametrize("series, expected", [
    ([1, 4, 9, 16], [3, 4, 6, 7]),
    ([2.0, 5.0], [3.0, 3.0]),
    ([16, 9, 4, 1], [-7, -6, -4, -3]),  # falling integers: no wrap, no truncation
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.uint8, np.int16])
def test_temporal_worked_values(series, expected, dtype):
    x = np.array(series, dtype=dtype)
    got = compute_temporal_gradient(x)
    assert got.dtype == (dtype if np.dtype(dtype).kind == "f" else np.float64)
    np.testing.assert_array_equal(got, np.array(expected, dtype=got.dtype))


def test_temporal_interior_halves_integers_exactly():
    got = compute_temporal_gradient(np.array([0, 0, 1, 0], np.int32))
    np.testing.assert_array_equal(got, [0.0, 0.5, 0.0, -1.0])


def test_temporal_layouts_agree_along_the_first_axis():
    rng = np.random.default_rng(2)
    cube = rng.standard_normal((5, 3, 4)).astype(np.float32)
    by_pixels = compute_temporal_gradient(cube.reshape(5, 12)).reshape(5, 3, 4)
    assert_same(compute_temporal_gradient(cube), by_pixels)
    four = cube.reshape(5, 3, 2, 2)
    assert_same(compute_temporal_gradient(four).reshape(5, 3, 4), by_pixels)
    np.testing.assert_array_equal(compute_temporal_gradient(cube[:, 1, 2]), by_pixels[:, 1, 2])


@pytest.mark.parametrize("nan_frame, nan_gradient", [
    (2, {1, 3}),      # interior: neighbours only, frame itself finite
    (0, {0, 1}),      # end frame: itself and its neighbour
    (5, {4, 5}),
])
def test_temporal_nan_reach(nan_frame, nan_gradient):
    x = np.arange(6, dtype=np.float64) ** 2
    x[nan_frame] = np.nan
    got = compute_temporal_gradient(x)
    assert set(np.flatnonzero(np.isnan(got))) == nan_gradient


def test_temporal_infinities_give_nan_without_warning_and_leave_input():
    x = np.array([np.inf, np.inf, 1.0])
    kept = x.copy()
    got = compute_temporal_gradient(x)  # warnings are errors in this suite
    assert np.isnan(got[0]) and np.isinf(got[1])
    np.testing.assert_array_equal(x, kept)


@pytest.mark.parametrize("x", [np.array([1.0]), np.zeros((0, 3)), np.array(3.0)],
                         ids=["one_frame", "no_frame", "no_axis"])
def test_temporal_too_short_raises_index_error(x):
    with pytest.raises(IndexError):
        compute_temporal_gradient(x)


# ---- Sobel ----------------------------------------------------------------------------------

RAMP = np.tile(np.arange(3.0), (3, 1))


@pytest.mark.parametrize("img, gx, gy", [
    (np.full((4, 5), 3.5), np.zeros((4, 5)), np.zeros((4, 5))),
    (RAMP, np.tile([4.0, 8.0, 4.0], (3, 1)), np.zeros((3, 3))),
    (RAMP.T, np.zeros((3, 3)), np.tile([4.0, 8.0, 4.0], (3, 1)).T),
    (np.array([[7.0]]), np.zeros((1, 1)), np.zeros((1, 1))),
    (np.array([[0.0, 0.0, 1.0, 1.0]]), np.array([[0.0, 4.0, 4.0, 0.0]]), np.zeros((1, 4))),
], ids=["constant", "column_ramp", "row_ramp", "single_pixel", "unit_step"])
def test_sobel_worked_values(img, gx, gy):
    got_x, got_y = _sobel_2d(img)
    np.testing.assert_array_equal(got_x, gx)
    np.testing.assert_array_equal(got_y, gy)


def test_sobel_nan_reaches_exactly_its_neighbours():
    img = np.ones((6, 7), np.float32)
    img[0, 3] = np.nan
    near = np.zeros((6, 7), bool)
    near[0:2, 2:5] = True
    for g in _sobel_2d(img):
        np.testing.assert_array_equal(np.isnan(g), near)


def random_image(shape, dtype, seed=5):
    rng = np.random.default_rng(seed)
    img = rng.standard_normal(shape) * 300
    img.flat[::17] = np.nan
    img.flat[5::29] = np.inf
    return img.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize("shape", [(1, 1), (1, 9), (9, 1), (2, 2), (37, 53), (300, 41)])
def test_sobel_equals_the_slab_form(dtype, shape):
    img = random_image(shape, dtype)
    for got, want in zip(_sobel_2d(img), sobel_by_slices(img)):
        assert_same(got, want)


@pytest.mark.parametrize("view", [
    lambda a: a[:, :, 1],                 # a channel of (H, W, C)
    lambda a: a[::-1, ::2, 0],            # flipped rows, every other column
    lambda a: a[:, :, 2].T,               # transposed
    lambda a: np.asfortranarray(a[:, :, 0]),
], ids=["channel", "flipped_stepped", "transposed", "fortran"])
@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
def test_sobel_on_strided_views(view, dtype):
    plane = view(random_image((23, 31, 3), dtype))
    for got, want in zip(_sobel_2d(plane), sobel_by_slices(np.ascontiguousarray(plane))):
        assert_same(got, want)


def test_sobel_integer_image_is_computed_in_float64():
    img = np.array([[0, 200, 0], [0, 255, 0]], np.uint8)
    gx, gy = _sobel_2d(img)
    assert gx.dtype == np.float64
    want = sobel_by_slices(img.astype(np.float64))
    assert_same(gx, want[0])
    assert gx.min() < 0  # would wrap in the image's own type


class Labelled:
    """An array-like with the array attributes, as labelled-array types are."""

    def __init__(self, values):
        self.values = values
        self.shape, self.ndim, self.dtype = values.shape, values.ndim, values.dtype

    def __array__(self, dtype=None):
        return self.values if dtype is None else self.values.astype(dtype)


def test_sobel_array_like_plane():
    img = random_image((6, 5), np.float32)
    for got, want in zip(_sobel_2d(Labelled(img)), sobel_by_slices(img)):
        assert_same(got, want)


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
def test_sobel_unaligned_plane(dtype):
    img = random_image((17, 33), dtype)
    raw = bytearray(img.nbytes + 1)
    unaligned = np.frombuffer(raw, dtype=dtype, count=img.size, offset=1).reshape(img.shape)
    unaligned[...] = img
    assert not unaligned.flags.aligned
    for got, want in zip(_sobel_2d(unaligned), sobel_by_slices(img)):
        assert_same(got, want)


def test_sobel_byte_swapped_plane():
    img = random_image((8, 9), np.float64)
    swapped = img.astype(">f8")
    for got, want in zip(_sobel_2d(swapped), sobel_by_slices(img)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("img, error, text", [
    (np.zeros((0, 4)), ValueError, r"\(0, 4\)"),
    (np.zeros((3, 0), np.float32), ValueError, r"\(3, 0\)"),
    (np.zeros(4), IndexError, ""),
    (np.zeros(()), IndexError, ""),
    (np.zeros((2, 2, 2)), ValueError, r"\(2, 2, 2\)"),
    (np.zeros((2, 2), np.complex64), TypeError, "complex64"),
    (np.zeros((2, 2), bool), TypeError, "bool"),
    ([[1.0, 2.0], [3.0, 4.0]], AttributeError, ""),
])
def test_sobel_refusals(img, error, text):
    with pytest.raises(error, match=text):
        _sobel_2d(img)


@pytest.mark.parametrize("arg, error, text", [
    (np.zeros((2, 2), np.int32), TypeError, "int32"),
    (np.zeros((2, 2), ">f4"), TypeError, ">f4"),
    (np.zeros((2, 2, 1)), ValueError, r"\(2, 2, 1\)"),
    (np.zeros((0, 2)), ValueError, r"\(0, 2\)"),
    ([[1.0]], TypeError, "list"),
])
def test_codec_kernel_checks_its_argument(arg, error, text):
    with pytest.raises(error, match=text):
        _codec.sobel_2d(arg)


# ---- spatial --------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_spatial_channels_equal_their_planes(dtype):
    img = random_image((11, 13, 3), dtype)
    grad_x, grad_y = compute_spatial_gradient(img)
    assert grad_x.shape == img.shape and grad_x.dtype == dtype
    for c in range(3):
        gx, gy = _sobel_2d(img[:, :, c])
        assert_same(grad_x[:, :, c], gx)
        assert_same(grad_y[:, :, c], gy)


def test_spatial_two_axes_is_the_plane_and_bands_first_splits_the_last_axis():
    img = random_image((4, 6, 5), np.float64)
    for got, want in zip(compute_spatial_gradient(img[:, :, 0]), _sobel_2d(img[:, :, 0])):
        assert_same(got, want)
    # (C, H, W) is read as C rows, H columns, W channels
    grad_x, _ = compute_spatial_gradient(img)
    assert_same(grad_x[:, :, 4], _sobel_2d(img[:, :, 4])[0])


def test_spatial_integer_image_gives_float64():
    img = np.arange(24, dtype=np.int16).reshape(2, 4, 3)
    grad_x, grad_y = compute_spatial_gradient(img)
    assert grad_x.dtype == grad_y.dtype == np.float64
    assert_same(grad_x[:, :, 1], sobel_by_slices(img[:, :, 1].astype(np.float64))[0])


def test_spatial_no_channels_gives_empty_results():
    grad_x, grad_y = compute_spatial_gradient(np.zeros((3, 4, 0), np.float32))
    assert grad_x.shape == grad_y.shape == (3, 4, 0) and grad_x.dtype == np.float32


@pytest.mark.parametrize("img, error, text", [
    (np.zeros((2, 3, 4, 5)), ValueError, r"\(2, 3, 4, 5\)"),
    (np.zeros(5), IndexError, ""),
    (np.zeros((0, 3, 2)), ValueError, r"\(0, 3\)"),
])
def test_spatial_refusals(img, error, text):
    with pytest.raises(error, match=text):
        compute_spatial_gradient(img)


@pytest.mark.parametrize("call", [
    lambda: compute_spatial_gradient(),
    lambda: compute_spatial_gradient(np.ones((2, 2)), np.ones((2, 2))),
    lambda: compute_spatial_gradient(image=np.ones((2, 2))),
    lambda: compute_temporal_gradient(series=np.ones(3)),
    lambda: _sobel_2d(),
])
def test_bad_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_calls():
    x = np.arange(4.0)
    np.testing.assert_array_equal(compute_temporal_gradient(time_series_data=x), [1, 1, 1, 1])
    gx, _ = compute_spatial_gradient(image_data=RAMP)
    np.testing.assert_array_equal(gx, _sobel_2d(img=RAMP)[0])
