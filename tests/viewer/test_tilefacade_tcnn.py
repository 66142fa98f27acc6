"""The torch grid decode of one chunk on the CPU, with stand-in readers: the spatial inputs of
every normalisation mode against the encoder's cell rule, block selection, the batch edge, the
value range rules; and a `Plainloom` on the weights of a native chunk decoding as the engine
does."""

import math
from types import SimpleNamespace

import numpy as np
import pytest
import torch

from klvrkit.utils.cellcoords import cell_coords
from klvrkit.viewer import tilefacade
from klvrkit.viewer.tilefacade import MultiChunkReaderShim

GEO = [0.01, 0.0, 10.0, 0.0, -0.01, 45.0]


class Echo(torch.nn.Module):
    """Returns its inputs' columns (and their sum) as the prediction, recording batch sizes."""

    def __init__(self, width):
        super().__init__()
        self.width, self.batches = width, []

    def forward(self, x):
        self.batches.append(x.shape[0])
        assert x.dtype == torch.float32
        cols = [x[:, i % x.shape[1]] for i in range(self.width)]
        return torch.stack(cols, dim=1), None


class Counter(torch.nn.Module):
    """Element k of a point's prediction is k, so picks can be read off."""

    def __init__(self, width):
        super().__init__()
        self.width = width

    def forward(self, x):
        return torch.arange(self.width, dtype=torch.float32).repeat(x.shape[0], 1), None


class Column(torch.nn.Module):
    """Predicts one input column in every output."""

    def __init__(self, column, width):
        super().__init__()
        self.column, self.width = column, width

    def forward(self, x):
        return x[:, self.column:self.column + 1].repeat(1, self.width), None


def reader(model, **meta):
    base = {"n_bands": 1, "shape": [2, 4, 4, 1], "norm_mode": 3}
    return SimpleNamespace(model=model, device="cpu", dataset_meta={**base, **meta})


def decode(cr, rows, cols, t=0.5, bh=1, bw=1):
    return MultiChunkReaderShim._decode_grid_tcnn(None, cr, np.asarray(rows), np.asarray(cols),
                                                  t, bh, bw)


def inputs(cr, rows, cols, bh=1, bw=1):
    """The network input rows of a decode, by echoing them back."""
    width = cr.dataset_meta["n_bands"] * bh * bw
    cr.model = Echo(max(width, 4))
    cr.model.width = width
    return decode(cr, rows, cols, 0.75, bh, bw)


@pytest.mark.parametrize("mode, meta", [
    (3, {}),
    (2, {"local_planar_params": {"lon_min": 10.0, "lon_span": 0.05, "lat_min": 44.96,
                                 "lat_span": 0.04}}),
    (1, {"local_xyz_params": {"x_min": 0.70, "x_span": 0.0005, "y_min": 0.12,
                              "y_span": 0.0008, "z_min": 0.706, "z_span": 0.0006}}),
    (0, {}),
])
def test_spatial_inputs_follow_the_encoders_cell_rule(mode, meta):
    H, W = 4, 5
    n_in = 2 if mode in (2, 3) else 3
    cr = reader(None, n_bands=n_in + 1, shape=[2, H, W, n_in + 1], norm_mode=mode,
                transform=GEO, **meta)
    got = inputs(cr, np.arange(H), np.arange(W))
    params = meta.get("local_planar_params") or meta.get("local_xyz_params")
    want = cell_coords(mode, H, W, GEO, params).reshape(H, W, n_in)
    np.testing.assert_allclose(got[..., :n_in], want, atol=2e-7)
    np.testing.assert_array_equal(got[..., n_in], 0.75)


@pytest.mark.parametrize("meta, expect", [
    ({"norm_mode": 1, "local_xyz_params": None}, 0),    # mode 1 without params is mode 0
    ({"norm_mode": 4}, 0),
])
def test_unknown_sphere_modes_use_the_whole_sphere(meta, expect):
    cr = reader(None, n_bands=3, transform=GEO, **meta)
    plain = reader(None, n_bands=3, transform=GEO, norm_mode=expect)
    np.testing.assert_array_equal(inputs(cr, [0, 3], [1]), inputs(plain, [0, 3], [1]))


@pytest.mark.parametrize("lat, z", [(0.0, 0.5), (90.0, 1.0)])
def test_whole_sphere_inputs(lat, z):
    # the pixel centre at longitude 0 and the given latitude
    cr = reader(None, n_bands=3, norm_mode=0, transform=[1.0, 0, -0.5, 0, -1.0, lat + 0.5])
    got = inputs(cr, [0], [0])[0, 0]
    np.testing.assert_allclose(got, [1.0 if lat == 0 else 0.5, 0.5, z], atol=1e-6)


def test_pixel_inputs_clamp_at_the_edges():
    got = inputs(reader(None, n_bands=2), [-1, 0], [0, 1, 2, 3, 4])
    np.testing.assert_allclose(got[1, :, 0], [0.125, 0.375, 0.625, 0.875, 1.0])
    np.testing.assert_allclose(got[:, 0, 1], [0.0, 0.125])


def test_block_inputs_and_picks():
    # W = 5, bw = 2: block columns 0, 0, 1, 1, 2 at sub-columns 0, 1, 0, 1, 0
    cr = reader(Counter(2 * 1 * 2), n_bands=2, shape=[2, 3, 5, 2])
    got = decode(cr, [0], np.arange(5), bh=1, bw=2)
    np.testing.assert_array_equal(got[0, :, 0], [0, 2, 0, 2, 0])
    np.testing.assert_array_equal(got[0, :, 1], [1, 3, 1, 3, 1])
    xs = reader(Column(0, 2), n_bands=1, shape=[2, 3, 5, 1])
    got = decode(xs, [0], np.arange(5), bh=1, bw=2)
    np.testing.assert_allclose(got[0, :, 0], [1 / 6, 1 / 6, 1 / 2, 1 / 2, 5 / 6], rtol=1e-6)


@pytest.mark.parametrize("bh, bw, width", [(1, 1, 3), (1, 2, 6), (2, 1, 6)])
def test_output_width_by_block_mode(bh, bw, width):
    cr = reader(Counter(width), n_bands=3, shape=[2, 4, 4, 3])
    got = decode(cr, [0, 1], [0, 1], bh=bh, bw=bw)
    assert got.shape == (2, 2, 3) and got.dtype == np.float32


@pytest.mark.parametrize("n, batches", [
    (tilefacade._TCNN_BATCH, [2_097_152]), (tilefacade._TCNN_BATCH + 1, [2_097_152, 1]),
])
def test_batch_edge(n, batches):
    model = Echo(1)
    cr = reader(model, shape=[2, 1, n, 1])
    got = decode(cr, [0], np.arange(n))
    assert model.batches == batches and got.shape == (1, n, 1)
    assert got[0, -1, 0] == pytest.approx((n - 0.5) / n)


@pytest.mark.parametrize("rows, cols, shape", [([], [0, 1], (0, 2, 1)), ([1, 2], [], (2, 0, 1))])
def test_empty_grid_calls_no_network(rows, cols, shape):
    model = Echo(1)
    assert decode(reader(model), rows, cols).shape == shape and model.batches == []


class Half(torch.nn.Module):
    def __init__(self, width):
        super().__init__()
        self.width = width

    def forward(self, x):
        return torch.full((x.shape[0], self.width), 0.5), None


@pytest.mark.parametrize("bands, data_range, use_log, expect", [
    (2, [[0, 10], [100, 200]], False, [5, 150]),
    (2, [0, 10], False, [5, 5]),
    (2, [[0, 10]], False, [0.5, 0.5]),
    (1, [[0, 10]], False, [5]),
    (1, [0, 10], False, [5]),
    (2, None, False, [0.5, 0.5]),
    (2, [0, 1], True, [math.expm1(0.5)] * 2),
])
def test_value_range_rules(bands, data_range, use_log, expect):
    meta = {} if data_range is None else {"data_range": data_range}
    cr = reader(Half(bands), n_bands=bands, use_log=use_log, **meta)
    got = decode(cr, [0], [0])
    assert got.dtype == np.float32
    np.testing.assert_allclose(got[0, 0], expect, rtol=1e-6)


def test_network_left_in_evaluation_mode():
    model = Echo(1)
    model.train()
    decode(reader(model), [0], [0])
    assert not model.training


@pytest.mark.parametrize("meta, error, message", [
    ({"norm_mode": 2}, RuntimeError, "GeoTransform is required for tcnn norm_mode 0, 1, or 2"),
    ({"norm_mode": 2, "transform": GEO}, RuntimeError,
     "local_planar_params are required for norm_mode=2"),
    ({"norm_mode": 0, "transform": None}, RuntimeError, "GeoTransform is required"),
    ({"norm_mode": None}, TypeError, None),
])
def test_missing_normalisation_inputs(meta, error, message):
    cr = reader(Echo(1), **meta)
    with pytest.raises(error, match=message):
        decode(cr, [0], [0])


def test_missing_band_count():
    cr = reader(Echo(1))
    del cr.dataset_meta["n_bands"]
    with pytest.raises(KeyError):
        decode(cr, [0], [0])


def test_absent_mode_is_the_plane_in_block_mode_too():
    cr = reader(Echo(2))
    del cr.dataset_meta["norm_mode"]
    with pytest.raises(RuntimeError, match="GeoTransform"):
        decode(cr, [0], [0], bh=2, bw=2)


@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_plainloom_on_a_native_chunks_weights_decodes_alike(tmp_path, block, capsys):
    from klvr_fixtures import make_case
    from klvrkit.reader.reader import KLVRReader

    case = make_case(block=block, use_log=block == (2, 2), residuals="no", mask="no")
    path = case.write(tmp_path / "c.klvr")
    native = KLVRReader("native_cpu")
    native.load(path)
    stand_in = SimpleNamespace(model=case.model, device="cpu",
                               dataset_meta=native.dataset_meta)
    _, H, W, _ = native.dataset_meta["shape"]
    rows, cols = np.array([0, 3, 3, H - 1, 1]), np.arange(0, W, 2)
    shim = MultiChunkReaderShim.__new__(MultiChunkReaderShim)
    for t in (0.0, 0.4, 1.0):
        a = shim._decode_grid_native(native, rows, cols, t, *block)
        b = shim._decode_grid_tcnn(stand_in, rows, cols, t, *block)
        np.testing.assert_allclose(b, a, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("mode", [0, 1, 2])
def test_block_mode_feeds_block_indices_in_place_of_pixels(mode):
    meta = dict(norm_mode=mode, transform=GEO, shape=[2, 6, 6, 1],
                local_planar_params={"lon_min": 10.0, "lon_span": 0.05, "lat_min": 44.96,
                                     "lat_span": 0.04},
                local_xyz_params={"x_min": 0.70, "x_span": 0.0005, "y_min": 0.12,
                                  "y_span": 0.0008, "z_min": 0.706, "z_span": 0.0006})
    for column in range(2 if mode == 2 else 3):
        blocks = decode(reader(Column(column, 4), **meta), [0, 3, 5], [1, 4], bh=2, bw=2)
        pixels = decode(reader(Column(column, 1), **meta), [0, 1, 2], [0, 2])
        np.testing.assert_array_equal(blocks, pixels)
