"""The display-free array work of the frame display, against worked cases."""

from datetime import datetime, timedelta

import matplotlib
import numpy as np
import pytest

from klvrkit.viewer import render as R

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("W, H, crop, max_dim, extent, dims", [
    (500, 300, None, 1600, (0, 0, 500, 300), (500, 300)),
    (3200, 800, None, 1600, (0, 0, 3200, 800), (1600, 800)),
    (4000, 4000, None, 1600, (0, 0, 4000, 4000), (1600, 1600)),
    (100, 100, (10.9, 20.2, 11.7, 40), 1600, (10, 20, 11, 40), (1, 20)),
    (100, 100, (30, 20, 30, 40), 1600, (30, 20, 30, 40), (1, 20)),
    (100, 100, (30, 20, 25, 40), 1600, (30, 20, 25, 40), (1, 20)),
])
def test_region_and_grid(W, H, crop, max_dim, extent, dims):
    got = R.render_region(crop, W, H)
    assert got == extent and all(type(v) is int for v in got)
    assert R.grid_dims(got, max_dim) == dims


@pytest.mark.parametrize("start, stop, n, expected", [
    (0, 300, 300, np.arange(300)),
    (0, 3199, 1600, np.arange(0, 3199, 2)),
    (7, 8, 1, [7]),
    (30, 30, 1, [30]),
    # 0, 1.5, 3, 4.5, 6 round half to even
    (0, 7, 5, [0, 2, 3, 4, 6]),
])
def test_grid_indices(start, stop, n, expected):
    got = R.grid_indices(start, stop, n)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, expected)


D0 = datetime(2021, 3, 1, 10, 30)


@pytest.mark.parametrize("obs, current, expected", [
    ([], D0, 0),
    ([D0, D0 + timedelta(days=2)], D0 + timedelta(days=1), 0),
    ([D0, D0 + timedelta(days=2)], D0 + timedelta(days=1, seconds=1), 1),
    ([D0, D0 + timedelta(days=2), D0 + timedelta(days=2)], D0 + timedelta(days=5), 1),
    ([D0 + timedelta(days=4), D0], D0 - timedelta(days=9), 1),
])
def test_nearest_observation(obs, current, expected):
    assert R.nearest_observation(obs, current) == expected


def test_overview_grid_and_masks():
    ov = np.arange(5 * 7 * 2, dtype=np.float32).reshape(5, 7, 2)
    got = R.overview_grid(ov, 3, 4)
    np.testing.assert_array_equal(got, ov[np.ix_([0, 2, 4], [0, 2, 4, 6])])
    valid = np.ones((4, 6), bool)
    valid[1, 3] = valid[3, 0] = False
    np.testing.assert_array_equal(R.external_nodata(valid, np.array([1, 3]), np.array([0, 3])),
                                  [[False, True], [True, False]])
    vals = np.array([[[1, 2], [NAN, 1]], [[1, INF], [0, 0]]], np.float32)
    np.testing.assert_array_equal(R.nonfinite_cells(vals), [[False, True], [True, False]])


@pytest.mark.parametrize("pixels, expected", [
    ([[0, 0, 0], [NAN, 1, 2], [0.2, 0, 0.4]], [0.2, 0, 0.4]),
    ([[1, INF, 1], [-1, 0, 0], [0, 0, 0]], [-1, 0, 0]),
    (np.zeros((0, 3)), []),
])
def test_stretch_sample(pixels, expected):
    got = R.stretch_sample(np.asarray(pixels, np.float32))
    assert got.ndim == 1 and got.dtype == np.float32
    np.testing.assert_allclose(got, expected)


RAMP = np.arange(101, dtype=np.float64)


@pytest.mark.parametrize("mode, sample, expected", [
    ("Linear", RAMP, (0.0, 100.0)),
    ("Linear 1%", RAMP, (1.0, 99.0)),
    ("Linear 2%", RAMP, (2.0, 98.0)),
    ("Linear 5%", RAMP, (5.0, 95.0)),
    ("no such mode", RAMP, (2.0, 98.0)),
    # percentile between ranks: r = 0.02 * 3 = 0.06 over 0, 10, 20, 30
    ("Linear 2%", np.array([30.0, 0, 20, 10]), (0.6, 29.4)),
    ("Optimized Linear", RAMP, (2.5 - 0.025 * 96.5 / 0.965, 99 + 0.01 * 96.5 / 0.965)),
    ("Linear", np.full(7, 0.3), (0.3, 0.3)),
    ("Optimized Linear", np.full(7, 0.3), (0.3, 0.3)),
])
def test_stretch_bounds(mode, sample, expected):
    got = R.stretch_bounds(sample, mode)
    assert all(type(v) is float for v in got)
    assert got == pytest.approx(expected)


def test_optimized_linear_extrapolates_from_its_anchors():
    # 2.5th percentile 10 and 99th 106.5: slope 100
    n = 401
    sample = np.interp(np.linspace(0, 1, n), [0, 0.025, 0.99, 1], [0, 10, 106.5, 200])
    assert R.stretch_bounds(sample, "Optimized Linear") == pytest.approx((7.5, 107.5))


def test_grid_sample_takes_every_tenth_cell_and_drops_nodata():
    values = np.arange(25 * 21 * 4, dtype=np.float32).reshape(25, 21, 4)
    nodata = np.zeros((25, 21), bool)
    nodata[10, 20] = True
    got = R.grid_sample(values, [2, 0, 0], nodata)
    expected = [values[r, c, [2, 0, 0]] for r in (0, 10, 20) for c in (0, 10, 20)
                if (r, c) != (10, 20)]
    np.testing.assert_array_equal(got, expected)
    assert R.grid_sample(values, [0, 1, 2]).shape == (9, 3)


@pytest.mark.parametrize("vmin, vmax, values, expected", [
    (None, None, [0.25, 2.0], [0.25, 2.0]),
    (0.2, 0.6, [0.2, 0.4, 0.6], [0.0, 0.5, 1.0]),
    (0.3, 0.3, [0.3, 0.3 + 1e-6], [0.0, 1.0]),
])
def test_apply_stretch(vmin, vmax, values, expected):
    got = R.apply_stretch(np.array(values), vmin, vmax)
    np.testing.assert_allclose(got, expected, atol=1e-9)


@pytest.mark.parametrize("values, nodata, expected", [
    ([0.25, 2.0, -3.0], None, [63, 255, 0]),
    ([NAN, INF, -INF, 0.999], None, [0, 255, 0, 254]),
    ([0.5, 0.5], [False, True], [127, 0]),
    ([[[0.5, 1.0, NAN]], [[1.0, 1.0, 1.0]]], [[False], [True]], [[[127, 255, 0]], [[0, 0, 0]]]),
])
def test_to_uint8(values, nodata, expected):
    got = R.to_uint8(np.asarray(values, np.float32), None if nodata is None else np.array(nodata))
    assert got.dtype == np.uint8
    np.testing.assert_array_equal(got, expected)


def _frames():
    rng = np.random.default_rng(8)
    frame = rng.normal(0.5, 0.6, (37, 23, 4)).astype(np.float32)
    frame.flat[rng.choice(frame.size, 60)] = NAN
    frame.flat[rng.choice(frame.size, 9)] = INF
    frame.flat[rng.choice(frame.size, 9)] = -INF
    nodata = rng.random((37, 23)) < 0.1
    return frame, nodata


FRAME, NODATA = _frames()


@pytest.mark.parametrize("bands, bounds, nodata", [
    ([0, 1, 2], None, None),
    ([3, 1, 0], (0.1, 0.9), NODATA),
    ([2, 2, 2], (-0.4, 1.7), None),
    ([0, 1, 2], (0.3, 0.3), NODATA),
    ([0, 1, 2], (None, None), None),
    ([1], (0.2, 0.8), NODATA),
])
def test_fused_conversion_equals_the_array_form(bands, bounds, nodata):
    picked = FRAME[..., bands]
    stretched = picked if bounds is None else R.apply_stretch(picked, *bounds)
    expected = R.to_uint8(stretched, nodata)
    got = R.rgb_bytes(FRAME, bands, bounds, nodata)
    np.testing.assert_array_equal(got, expected[..., 0] if len(bands) == 1 else expected)


@pytest.mark.parametrize("values", [FRAME, FRAME[:, ::2], FRAME[..., :1].astype(np.float64)])
def test_fused_nonfinite_cells_equal_the_array_form(values):
    np.testing.assert_array_equal(R.nonfinite_cells(values), ~np.isfinite(values).all(axis=-1))


@pytest.mark.parametrize("bands, nodata, error", [
    ([0, 4], None, ValueError),
    ([], None, ValueError),
    ([0, 1, 2], np.zeros((2, 2), bool), ValueError),
])
def test_fused_conversion_refuses_bad_arguments(bands, nodata, error):
    with pytest.raises(error):
        R.display_bytes(FRAME, bands, None, 1.0, nodata)


@pytest.mark.parametrize("bands_idx, C, expected", [
    ([0, 5, 9], 4, [0, 3, 3]),
    ([], 4, [0, 1, 2]),
    (None, 3, [0, 1, 2]),
    (["2", 1.7, 0], 3, [2, 1, 0]),
])
def test_band_list(bands_idx, C, expected):
    assert R.band_list(bands_idx, C) == expected


@pytest.mark.parametrize("band, nodata, expected", [
    ([[0.0, 1.0], [0.5, NAN]], None, [[0, 254, 127, 0]]),
    ([[2.0, 2.0], [2.0, 2.0]], None, [[0, 0, 0, 0]]),
    ([[NAN, 5.0], [1.0, 3.0]], [[False, True], [False, False]], [[0, 0, 0, 254]]),
    ([[NAN, 5.0]], [[False, True]], [[0, 0]]),
])
def test_grey_image(band, nodata, expected):
    got = R.grey_image(np.asarray(band, np.float32), None if nodata is None else np.array(nodata))
    np.testing.assert_array_equal(got.reshape(1, -1), expected)


@pytest.mark.parametrize("names, C, expected", [
    (["blue", "green", "red", "nir", "swir16"], 5, (2, 3)),
    (["Blue", "Green", "Red", "NIR08"], 4, (2, 3)),
    (["red", "nir08", "nir"], 3, (0, 2)),
    (["blue", "green", "red", "nir"], 3, (0, 1)),
    ([None, None], 2, (0, 1)),
    (["red"], 2, (0, 1)),
    (None, 2, (0, 1)),
])
def test_ndvi_bands(names, C, expected):
    assert R.ndvi_bands(names, C) == expected


def test_ndvi_values():
    red = np.array([[0.0, 0.1, 0.2]], np.float32)
    nir = np.array([[0.0, 0.5, 0.2]], np.float32)
    got = R.ndvi(red, nir, np.array([[False, False, True]]))
    assert got.dtype == np.float32
    assert got[0, 0] == 0.0 and got[0, 1] == pytest.approx(2 / 3, rel=1e-6)
    assert np.isnan(got[0, 2])


def _colour(name, t):
    rgba = matplotlib.colormaps[name](float(t))
    return [int(c * 255.0) for c in rgba[:3]]


@pytest.mark.parametrize("values, vmin, vmax, ts", [
    ([-1.0, -5.0, -INF, 1.0, 7.0, INF, 0.0], -1.0, 1.0, [0, 0, 0, 1, 1, 1, 0.5]),
    ([0.2, 0.4, 3.0], 0.4, 0.4, [0, 0, 0]),
    ([1.0, 3.0, 2.0], None, None, [0, 1, 0.5]),
    ([2.0, 4.0], 3.0, None, [0, 1]),
])
def test_colormap_rgb(values, vmin, vmax, ts):
    got = R.colormap_rgb(np.array([values], np.float32), "RdYlGn", vmin, vmax)
    assert got.shape == (1, len(values), 3) and got.dtype == np.uint8
    assert got[0].tolist() == [_colour("RdYlGn", t) for t in ts]


@pytest.mark.parametrize("arr", [
    np.array([[NAN, 0.5]], np.float32),
    np.full((2, 3), NAN, np.float32),
])
def test_colormap_nan_is_black(arr):
    cmap = "viridis"
    got = R.colormap_rgb(arr, cmap)
    assert (got[np.isnan(arr)] == 0).all()
    # the map's own colour for bad values is not black
    assert matplotlib.colormaps[cmap].with_extremes(bad="white")(np.nan)[:3] != (0, 0, 0)


def test_colormap_errors():
    with pytest.raises(ValueError):
        R.colormap_rgb(np.zeros(4), "viridis")
    with pytest.raises(KeyError, match="no-such-map"):
        R.colormap_rgb(np.zeros((2, 2)), "no-such-map")
    with pytest.raises(ValueError):
        R.colormap_rgb(np.zeros((2, 2)), "viridis", 1.0, 0.0)


def test_colormap_empty_array_defaults_bounds():
    assert R.colormap_rgb(np.zeros((0, 3), np.float32)).shape == (0, 3, 3)


@pytest.mark.parametrize("height, bucket, strip", [
    (1, 64, 12), (48, 64, 12), (80, 64, 12), (81, 96, 12), (112, 128, 12), (144, 128, 12),
    (176, 192, 12), (416, 416, 12), (448, 448, 13), (900, 896, 26), (1200, 1216, 36),
    (1232, 1216, 36), (1233, 1248, 37), (1600, 1600, 48),
])
def test_colorbar_bucket(height, bucket, strip):
    assert R.colorbar_bucket(height) == bucket
    assert R.colorbar_strip_width(bucket) == strip


@pytest.mark.parametrize("value, text", [
    (1.0, "1"), (-1.0, "-1"), (0.123456, "0.123"), (0.00001, "1e-05"), (1000, "1e+03"),
    (-1, "-1"),
])
def test_colorbar_label(value, text):
    assert R.colorbar_label(value) == text


def test_colorbar_strip_runs_from_one_to_zero():
    strip = R.colorbar_strip("RdYlGn", 64)
    assert strip.shape == (64, 12, 3)
    assert strip[0, 0].tolist() == _colour("RdYlGn", 1.0)
    assert strip[-1, -1].tolist() == _colour("RdYlGn", 0.0)
    assert (strip == strip[:, :1]).all()


@pytest.mark.parametrize("H, W, pad, bar, size, at", [
    (1200, 1600, 16, (156, 1216), (1772, 1216), (1616, 0)),
    (900, 1600, 16, (146, 896), (1762, 900), (1616, 2)),
    (1600, 900, 9, (168, 1600), (1077, 1600), (909, 0)),
    (80, 80, 4, (132, 64), (216, 80), (84, 8)),
    (50, 80, 4, (132, 64), (216, 64), (84, 0)),
    (10, 499, 4, (132, 64), (635, 64), (503, 0)),
    (10, 500, 5, (132, 64), (637, 64), (505, 0)),
])
def test_colorbar_layout(H, W, pad, bar, size, at):
    bucket = R.colorbar_bucket(H)
    cb = (R.colorbar_strip_width(bucket) + R.COLORBAR_TEXT_WIDTH, bucket)
    assert cb == bar
    assert R.colorbar_layout(W, H, *cb) == (pad, size, at)


@pytest.mark.parametrize("canvas, img, scale, size, offset", [
    ((800, 600), (100, 50), 8.0, (800, 400), (0, 100)),
    ((1000, 700), (1600, 1600), 0.4375, (700, 700), (150, 0)),
    ((1, 1), (1600, 1200), 0.5, (800, 600), (0, 0)),
    ((1000, 5), (400, 300), 2.0, (800, 600), (100, 0)),
    ((10, 10), (100, 100), 0.1, (10, 10), (0, 0)),
    ((9, 600), (100, 100), 6.0, (600, 600), (100, 0)),
    ((24, 600), (365, 100), 24 / 365, (23, 6), (0, 297)),
    # a side that would truncate to nothing is shown one pixel wide
    ((800, 600), (4000, 1), 0.2, (800, 1), (0, 299)),
])
def test_fit_to_canvas(canvas, img, scale, size, offset):
    got = R.fit_to_canvas(*canvas, *img)
    assert got.scale == pytest.approx(scale)
    assert (got.size, got.offset) == (size, offset)


@pytest.mark.parametrize("point, scale, offset, extent, dims, expected", [
    ((400, 300), 0.375, (100, 0), (0, 0, 3200, 2400), (1600, 1600), (1200, 1600)),
    ((401, 301), 2.0, (0, 0), (100, 50, 500, 350), (400, 300), (200, 300)),
    # less than one frame pixel left of / above the picture truncates to 0
    ((99.9, -0.1), 0.375, (100, 0), (0, 0, 3200, 2400), (1600, 1600), (0, 0)),
    ((90, -1), 0.375, (100, 0), (0, 0, 3200, 2400), (1600, 1600), (-4, -53)),
    ((37.9, 12.2), 1.0, (0, 0), None, None, (12, 37)),
])
def test_pick_pixel(point, scale, offset, extent, dims, expected):
    assert R.pick_pixel(*point, scale, *offset, extent, dims) == expected


@pytest.mark.parametrize("start, end, extent, dims, scale, offset, W, H, expected", [
    # both drag directions select the same window
    ((400, 400), (200, 250), (0, 0, 3200, 1200), (1600, 1200), 0.5, (0, 150), 3200, 1200,
     (800, 200, 1600, 500)),
    ((200, 250), (400, 400), (0, 0, 3200, 1200), (1600, 1200), 0.5, (0, 150), 3200, 1200,
     (800, 200, 1600, 500)),
    # reaching past the picture clamps to the frame
    ((-50, 100), (900, 800), (0, 0, 3200, 1200), (1600, 1200), 0.5, (0, 150), 3200, 1200,
     (0, 0, 3200, 1200)),
    # wholly in the margin left of the picture
    ((5, 200), (60, 300), (0, 0, 100, 100), (100, 100), 4.0, (100, 0), 100, 100, None),
    # nested: a window within the shown region, past its edge up to the frame edge
    ((0, 0), (100, 50), (100, 50, 500, 350), (400, 300), 2.0, (0, 0), 800, 600,
     (100, 50, 150, 75)),
    ((700, 500), (1000, 700), (100, 50, 500, 350), (400, 300), 2.0, (0, 0), 600, 400,
     (450, 300, 600, 400)),
    # one frame pixel spans 40 canvas pixels
    ((1, 1), (30, 30), (10, 10, 12, 12), (2, 2), 40.0, (0, 0), 100, 100, None),
    # truncation toward zero, not down: -3.2 is -3, clamped to 0
    ((0, 0), (100, 100), (0, 0, 100, 100), (100, 100), 1.0, (3.2, 3.2), 100, 100,
     (0, 0, 96, 96)),
])
def test_crop_region(start, end, extent, dims, scale, offset, W, H, expected):
    rect = R.canvas_rect(start, end)
    assert R.crop_region(rect, scale, *offset, extent, dims, W, H) == expected


@pytest.mark.parametrize("raw, low, high", [
    ([0, 10000], 0.0, 10000.0),
    ([0, 1, 5], 0.0, 1.0),
    ((2, "3.5"), 2.0, 3.5),
    ([[0, 1], [-1, 2]], [0, -1], [1, 2]),
    ([(0, 1), (2, 3)], [0, 2], [1, 3]),
    ([[0, 1, 9], [2, 3, 9]], [0, 2], [1, 3]),
])
def test_data_range(raw, low, high):
    lo, hi = R.data_range(raw)
    if isinstance(low, list):
        assert lo.dtype == np.float32 and hi.dtype == np.float32
        np.testing.assert_array_equal(lo, low)
        np.testing.assert_array_equal(hi, high)
    else:
        assert (type(lo), type(hi)) == (float, float) and (lo, hi) == (low, high)


@pytest.mark.parametrize("raw, error", [
    ([], IndexError), ([1], IndexError), ([[0, 1], [2]], ValueError), ([[0], [1]], IndexError),
    (["a", 1], ValueError),
])
def test_data_range_errors(raw, error):
    with pytest.raises(error):
        R.data_range(raw)
