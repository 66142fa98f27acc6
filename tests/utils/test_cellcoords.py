"""The shared cell coordinate rule: agreement with the native engine and with the reference
float32 formulas of each mode, windows, stored parameters and argument errors."""

import json
import math

import numpy as np
import pytest
import torch

from klvrkit import _native
from klvrkit.utils import cellcoords as cc

ENGINE_CONFIG = dict(
    n_output_dims=2, xy_n_levels=3, xy_features_per_level=2, xy_hash_size=8,
    xy_base_resolution=4, xy_per_level_scale=2.0, t_n_levels=2, t_features_per_level=2,
    t_hash_size=6, t_base_resolution=2, t_per_level_scale=1.5, spatial_scale=1.0,
    decoder_hidden=16, n_hidden_layers=1,
)
UTM = [30.0, 0.0, 500000.0, 0.0, -30.0, 4000000.0]
DEGREES = [0.5, 0.0, 100.0, 0.0, -0.5, 40.0]


def test_engine_windows_see_the_cache_coordinates():
    # the decoder places window pixels itself; identical outputs mean identical coordinates
    dec = _native.NativeDecoder(json.dumps(ENGINE_CONFIG))
    rng = np.random.default_rng(1)
    dec.load_weights(rng.uniform(-1, 1, dec.n_params).astype(np.float32))
    H, W, t = 37, 53, 0.375
    xy = cc.cell_coords(3, H, W)
    pts = np.concatenate([xy, np.full((H * W, 1), t, np.float32)], axis=1)
    np.testing.assert_array_equal(dec.forward(pts), dec.forward_window(0, 0, W, H, W, H * W, t))
    # a window of the grid: rows 5.., columns 7..
    sub = cc.cell_coords(3, H, W, row0=5, col0=7, n_rows=4, n_cols=9)
    pts = np.concatenate([sub, np.full((36, 1), t, np.float32)], axis=1)
    np.testing.assert_array_equal(dec.forward(pts), dec.forward_window(7, 5, W, H, 9, 36, t))


def _reference(mode, H, W, tm):
    """The tensor formulas each mode is defined by, in double precision."""
    if mode == 3:
        x = (torch.arange(W, dtype=torch.float64) + 0.5) / W
        y = (torch.arange(H, dtype=torch.float64) + 0.5) / H
        gy, gx = torch.meshgrid(y, x, indexing="ij")
        return torch.stack([gx.flatten(), gy.flatten()], -1).numpy()
    res_lon, min_lon, res_lat, max_lat = tm[0], tm[2], tm[4], tm[5]
    if mode == 2:
        x0, x1 = min_lon + 0.5 * res_lon, min_lon + (W - 0.5) * res_lon
        y0, y1 = max_lat + 0.5 * res_lat, max_lat + (H - 0.5) * res_lat
        lo_x, lo_y = min(x0, x1), min(y0, y1)
        sx, sy = abs(x1 - x0) + 1e-6, abs(y1 - y0) + 1e-6
        x = torch.linspace((x0 - lo_x) / sx, (x1 - lo_x) / sx, W, dtype=torch.float64).clamp(0, 1)
        y = torch.linspace((y0 - lo_y) / sy, (y1 - lo_y) / sy, H, dtype=torch.float64).clamp(0, 1)
        gy, gx = torch.meshgrid(y, x, indexing="ij")
        return torch.stack([gx.flatten(), gy.flatten()], -1).numpy()
    g_row, g_col = torch.meshgrid(torch.arange(H, dtype=torch.float64),
                                  torch.arange(W, dtype=torch.float64), indexing="ij")
    lon = torch.deg2rad(min_lon + (g_col.flatten() + 0.5) * res_lon)
    lat = torch.deg2rad(max_lat + (g_row.flatten() + 0.5) * res_lat)
    raw = [torch.cos(lat) * torch.cos(lon), torch.cos(lat) * torch.sin(lon), torch.sin(lat)]
    if mode == 0:
        return torch.stack([(r + 1.0) * 0.5 for r in raw], -1).numpy()
    return torch.stack(
        [((r - r.min()) / ((r.max() - r.min()) + 1e-6)).clamp(0, 1) for r in raw], -1
    ).numpy()


@pytest.mark.parametrize("mode, H, W, tm", [
    (3, 2, 4, None),
    (3, 17, 5, None),
    (2, 6, 9, UTM),
    (2, 5, 4, [-30.0, 0.0, 500000.0, 0.0, 30.0, 4000000.0]),  # south up, east to the left
    (2, 4, 1, UTM),
    (0, 6, 7, DEGREES),
    (1, 6, 7, DEGREES),
    (1, 1, 1, DEGREES),
])
def test_each_mode_follows_its_formula(mode, H, W, tm):
    got = cc.cell_coords(mode, H, W, tm)
    assert got.dtype == np.float32 and got.shape == (H * W, cc.coord_dim(mode))
    # one rounding to float32 of a value in [0, 1]
    np.testing.assert_allclose(got, _reference(mode, H, W, tm), rtol=0, atol=6e-8)
    assert got.min() >= 0.0 and got.max() <= 1.0


def test_pixel_mode_values_are_exact():
    np.testing.assert_array_equal(
        cc.cell_coords(3, 2, 4),
        [[0.125, 0.25], [0.375, 0.25], [0.625, 0.25], [0.875, 0.25],
         [0.125, 0.75], [0.375, 0.75], [0.625, 0.75], [0.875, 0.75]],
    )


@pytest.mark.parametrize("mode, tm, key, value", [
    (3, None, "pixel_norm_params", {"H": 3, "W": 4}),
    (2, UTM, "local_planar_params",
     {"lon_min": 500015.0, "lon_span": 90.000001, "lat_min": 3999925.0, "lat_span": 60.000001}),
    (0, DEGREES, "local_xyz_params", None),
])
def test_stored_parameters(mode, tm, key, value):
    got_key, got = cc.norm_params(mode, 3, 4, tm)
    assert got_key == key
    if value is None:
        assert got is None
    else:
        assert list(got) == list(value)
        for k in value:
            assert got[k] == pytest.approx(value[k], rel=1e-12)


def test_local_sphere_parameters_are_the_grid_extent():
    _, p = cc.norm_params(1, 6, 7, DEGREES)
    assert list(p) == ["x_min", "x_span", "y_min", "y_span", "z_min", "z_span"]
    lat = np.deg2rad(40.0 - 0.5 * (np.arange(6) + 0.5))[:, None]
    lon = np.deg2rad(100.0 + 0.5 * (np.arange(7) + 0.5))[None, :]
    for name, raw in (("x", np.cos(lat) * np.cos(lon)), ("y", np.cos(lat) * np.sin(lon)),
                      ("z", np.sin(lat) + 0 * lon)):
        assert p[f"{name}_min"] == pytest.approx(raw.min(), abs=1e-15)
        assert p[f"{name}_span"] == pytest.approx(raw.max() - raw.min() + 1e-6, abs=1e-15)


@pytest.mark.parametrize("mode, tm", [(3, None), (2, UTM), (0, DEGREES), (1, DEGREES)])
def test_windows_with_stored_parameters_match_the_grid(mode, tm):
    H, W = 9, 11
    full = cc.cell_coords(mode, H, W, tm).reshape(H, W, -1)
    _, params = cc.norm_params(mode, H, W, tm)
    win = cc.cell_coords(mode, H, W, tm, params, row0=3, col0=2, n_rows=4, n_cols=5)
    np.testing.assert_array_equal(win.reshape(4, 5, -1), full[3:7, 2:7])
    assert cc.cell_coords(mode, H, W, tm, params, n_rows=0).shape == (0, cc.coord_dim(mode))


@pytest.mark.parametrize("value", [4, -1, 2.5, math.nan, True, "3", None, [3]])
def test_norm_mode_outside_the_four_is_refused(value):
    with pytest.raises(ValueError, match="norm_mode"):
        cc.check_norm_mode(value)
    with pytest.raises(ValueError, match="norm_mode"):
        cc.cell_coords(value, 2, 2, UTM)


@pytest.mark.parametrize("value, expected", [(3, 3), (3.0, 3), (np.int64(2), 2), (0, 0)])
def test_norm_mode_numbers(value, expected):
    assert cc.check_norm_mode(value) == expected


@pytest.mark.parametrize("call, exc, match", [
    (lambda: cc.cell_coords(2, 2, 2, None), TypeError, None),
    (lambda: cc.cell_coords(2, 2, 2, [1.0, 0.0, 0.0]), IndexError, None),
    (lambda: cc.cell_coords(2, 2, 2, [math.inf, 0, 0, 0, -1, 0]), ValueError, "item 0"),
    (lambda: cc.cell_coords(3, 0, 2), ValueError, "0 x 2"),
    (lambda: cc.cell_coords(3, "2", 2), TypeError, "height"),
    (lambda: cc.cell_coords(2, 2, 2, UTM, {"lon_min": 0.0}), ValueError, "lon_span"),
    (lambda: cc.cell_coords(2, 2, 2, UTM, {"lon_min": 0, "lon_span": 0, "lat_min": 0,
                                           "lat_span": 1}), ValueError, "span"),
    (lambda: cc.cell_coords(3, 2, 2, n_rows=-1), ValueError, "-1 x 2"),
    (lambda: cc.cell_coords(3, 2, 2, n_rows=2**40, n_cols=2**40), ValueError, "cells"),
])
def test_argument_errors(call, exc, match):
    with pytest.raises(exc, match=match):
        call()
