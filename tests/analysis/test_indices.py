"""Spectral indices: worked values, element types, non-finite handling and call forms."""

import warnings

import numpy as np
import pytest

from klvrkit.analysis import vegetation as veg
from klvrkit.analysis.vegetation import compute_evi, compute_ndmi, compute_ndvi, compute_ndwi

# Each normalised difference with its bands in call order, as (minuend, subtrahend) positions.
NORMALISED = [
    pytest.param(compute_ndvi, (1, 0), id="ndvi"),
    pytest.param(compute_ndwi, (0, 1), id="ndwi"),
    pytest.param(compute_ndmi, (0, 1), id="ndmi"),
]


def test_public_list_and_private_helper():
    assert veg.__all__ == [
        "compute_ndvi", "compute_evi", "compute_ndwi", "compute_ndmi",
        "compute_temporal_gradient", "compute_spatial_gradient",
    ]
    assert callable(veg._sobel_2d)


@pytest.mark.parametrize("func, call, expected", [
    (compute_ndvi, dict(red=0.1, nir=0.5), 0.4 / 0.60000001),
    (compute_ndvi, dict(red=0.0, nir=0.0), 0.0),
    (compute_ndwi, dict(green=0.0, nir=0.0), 0.0),
    (compute_ndmi, dict(nir=0.0, swir=0.0), 0.0),
    (compute_ndvi, dict(red=-0.25, nir=0.25), 0.5 / 1e-8),  # not clipped
    (compute_ndwi, dict(green=0.5, nir=0.1), 0.4 / 0.60000001),
    (compute_ndmi, dict(nir=0.5, swir=0.1), 0.4 / 0.60000001),
    (compute_evi, dict(blue=0.05, red=0.1, nir=0.5), 1.0 / 1.72500001),
])
def test_worked_values(func, call, expected):
    arrays = {k: np.array([v]) for k, v in call.items()}
    got = func(**arrays)
    assert got.dtype == np.float64
    assert got[0] == pytest.approx(expected, rel=1e-12)
    assert func(**call) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("func, order", NORMALISED)
def test_minuend_comes_from_the_formula(func, order):
    bands = [None, None]
    bands[order[0]], bands[order[1]] = np.array([0.6]), np.array([0.2])
    assert func(*bands)[0] == pytest.approx(0.4 / 0.80000001)


@pytest.mark.parametrize("dtypes, expected", [
    ((np.float32, np.float32), np.float32),
    ((np.float64, np.float64), np.float64),
    ((np.float32, np.float64), np.float64),
    ((np.int16, np.int16), np.float64),
    ((np.uint8, np.float32), np.float64),
])
@pytest.mark.parametrize("func", [compute_ndvi, compute_ndwi, compute_ndmi, compute_evi])
def test_result_type_and_broadcast_shape(func, dtypes, expected):
    a = np.ones((3, 4, 5), dtype=dtypes[0])
    b = np.full((4, 5), 2, dtype=dtypes[1])
    bands = (a, b) if func is not compute_evi else (b, a, b)
    got = func(*bands)
    assert got.dtype == expected
    assert got.shape == (3, 4, 5)


def test_float32_runs_in_float32():
    red = np.array([0.1], np.float32)
    nir = np.array([0.5], np.float32)
    guard = np.float32(1e-8)
    assert compute_ndvi(red, nir)[0] == (nir - red)[0] / ((nir + red)[0] + guard)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int8])
def test_integer_bands_neither_wrap_nor_truncate(dtype):
    red = np.array([200 if dtype != np.int8 else 100], dtype)
    nir = np.array([50], dtype)
    want = (50.0 - red[0]) / (50.0 + red[0] + 1e-8)
    assert compute_ndvi(red, nir)[0] == pytest.approx(want)
    blue = np.array([10], dtype)
    evi = compute_evi(blue, red, nir)[0]
    assert evi == pytest.approx(2.5 * (50.0 - red[0]) / (50.0 + 6 * float(red[0]) - 75 + 1 + 1e-8))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("func", [compute_ndvi, compute_ndwi, compute_ndmi])
def test_non_finite_becomes_nan_without_warning(func, dtype):
    a = np.array([np.nan, np.inf, -1e-8 if dtype == np.float64 else 0.0, 0.3], dtype)
    b = np.array([0.2, np.inf, 0.0, -np.inf], dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = func(a, b)
    assert got.dtype == dtype
    assert np.isnan(got[0]) and np.isnan(got[1]) and np.isnan(got[3])
    if dtype == np.float64:
        assert np.isnan(got[2])  # exactly zero denominator
    assert not np.isinf(got).any()


def test_evi_zero_denominator_and_nan_stay_local():
    # nir + 6 red - 7.5 blue + 1 = 0 exactly at element 0, only 1e-8 remains
    blue = np.array([0.4, np.nan, 0.05])
    red = np.array([0.0, 0.1, 0.1])
    nir = np.array([2.0, 0.5, 0.5])
    got = compute_evi(blue, red, nir, l=1.0)
    assert got[0] == pytest.approx(2.5 * 2.0 / 1e-8)
    assert np.isnan(got[1])
    assert got[2] == pytest.approx(1.0 / 1.72500001)


def test_evi_coefficients_by_keyword_in_any_order_and_as_arrays():
    rng = np.random.default_rng(1)
    blue, red, nir = (rng.uniform(0, 0.5, (4, 6)).astype(np.float32) for _ in range(3))
    by_position = compute_evi(blue, red, nir, 2.0, 5, 7.0, 0.5)
    by_keyword = compute_evi(l=0.5, c2=7.0, nir=nir, g=2.0, c1=5, red=red, blue=blue)
    np.testing.assert_array_equal(by_position, by_keyword)
    assert by_position.dtype == np.float32
    g = np.array([2.0, 1.0, 2.0, 1.0, 2.0, 1.0], np.float32)
    per_column = compute_evi(blue, red, nir, g=g)
    np.testing.assert_array_equal(per_column[:, 1], compute_evi(blue, red, nir, g=1.0)[:, 1])


def test_plain_numbers_give_zero_dimensional_float64_and_zero_division_raises():
    got = compute_ndvi(0.1, 0.5)
    assert isinstance(got, np.ndarray) and got.ndim == 0 and got.dtype == np.float64
    with pytest.raises(ZeroDivisionError):
        compute_ndvi(0.0, -1e-8)


@pytest.mark.parametrize("call", [
    lambda: compute_ndvi(np.ones(2)),
    lambda: compute_ndvi(np.ones(2), np.ones(2), np.ones(2)),
    lambda: compute_ndvi(np.ones(2), red=np.ones(2)),
    lambda: compute_ndmi(nir=np.ones(2), swi=np.ones(2)),
    lambda: compute_evi(np.ones(2), np.ones(2)),
])
def test_bad_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_shapes_that_do_not_broadcast_raise_and_restore_error_state():
    before = np.geterr()
    with pytest.raises(ValueError, match="broadcast"):
        compute_ndvi(np.ones((2, 3)), np.ones((4,)))
    assert np.geterr() == before


def test_inputs_are_not_modified():
    red = np.array([0.1, np.inf], np.float32)
    nir = np.array([0.5, np.inf], np.float32)
    kept = red.copy(), nir.copy()
    compute_ndvi(red, nir)
    np.testing.assert_array_equal(red, kept[0])
    np.testing.assert_array_equal(nir, kept[1])
