"""The point path's native helpers: coordinates of points at several times built in one pass,
and the engine writing a batch straight into its place in a larger result."""

import numpy as np
import pytest

from klvrkit import _codec, _native
from klvrkit.reader.inferbridge import NativeDecoder
from native_cases import config_json, make_model


def test_point_time_coords_is_point_major_with_times_fastest():
    x = np.array([0.1, 0.2, 0.3], np.float32)
    y = np.array([0.9, 0.8, 0.7], np.float32)
    t = np.array([0.0, 0.25, 1.0, 0.5], np.float32)
    got = _codec.point_time_coords(x, y, t)
    want = np.empty((3, 4, 3), np.float32)
    want[..., 0], want[..., 1], want[..., 2] = x[:, None], y[:, None], t[None, :]
    np.testing.assert_array_equal(got, want.reshape(12, 3))
    assert _codec.point_time_coords(x[:0], y[:0], t).shape == (0, 3)


@pytest.mark.parametrize("args, error, text", [
    ((np.zeros(2, np.float32), np.zeros(3, np.float32), np.zeros(1, np.float32)), ValueError,
     "differ in length"),
    ((np.zeros(2), np.zeros(2, np.float32), np.zeros(1, np.float32)), TypeError, "'x'"),
    ((np.zeros(2, np.float32), np.zeros(2, np.float32), np.zeros((1, 1), np.float32)),
     ValueError, "'times'"),
])
def test_point_time_coords_refuses(args, error, text):
    with pytest.raises(error, match=text):
        _codec.point_time_coords(*args)


@pytest.fixture(scope="module")
def engine():
    _, config, flat = make_model()
    decoder = _native.NativeDecoder(config_json(config))
    decoder.load_weights(flat)
    return decoder, config, flat


def test_forward_into_writes_the_rows_of_forward_in_place(engine):
    decoder, _, _ = engine
    coords = np.random.default_rng(0).uniform(0, 1, (50, 3)).astype(np.float32)
    whole = np.full((80, decoder.output_dim), -7.0, np.float32)
    decoder.forward_into(coords, whole[10:60])
    np.testing.assert_array_equal(whole[10:60], decoder.forward(coords))
    assert (whole[:10] == -7).all() and (whole[60:] == -7).all()


@pytest.mark.parametrize("out, error, text", [
    (np.zeros((4, 2), np.float32), ValueError, r"\(5, 3\) float32 array, got \(4, 2\)"),
    (np.zeros((5, 3)), TypeError, "float32"),
    (np.zeros((5, 6), np.float32)[:, ::2], ValueError, "C-contiguous"),
    ("rows", TypeError, "NumPy"),
])
def test_forward_into_refuses_a_wrong_target(engine, out, error, text):
    decoder, _, _ = engine
    with pytest.raises(error, match=text):
        decoder.forward_into(np.zeros((5, 3), np.float32), out)


def test_read_only_target_is_refused(engine):
    decoder, _, _ = engine
    out = np.zeros((5, 3), np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        decoder.forward_into(np.zeros((5, 3), np.float32), out)


def test_bridge_forward_into_matches_forward(engine):
    _, config, flat = engine
    bridge = NativeDecoder(config, "cpu")
    bridge.load_weights(flat)
    coords = np.random.default_rng(1).uniform(0, 1, (9, 3)).astype(np.float32)
    out = np.empty((9, 3), np.float32)
    bridge.forward_into(coords, out)
    np.testing.assert_array_equal(out, bridge.forward(coords))
