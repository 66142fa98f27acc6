"""The blend kernels against a NumPy weighted mean, and their argument checks."""

import numpy as np
import pytest

from klvrkit import _codec


def _reference(pieces, shape):
    """Weighted mean of (selection, values, weights) pieces; non-finite cells weigh 0."""
    acc, wsum = np.zeros(shape, np.float64), np.zeros(shape[:-1], np.float64)
    for sel, values, w in pieces:
        ok = np.isfinite(values).all(-1)
        acc[sel] += np.where(ok[..., None], values, 0) * np.where(ok, w, 0)[..., None]
        wsum[sel] += np.where(ok, w, 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(wsum[..., None] > 0, acc / wsum[..., None], np.nan)


def test_windows_and_points_blend_to_the_weighted_mean():
    rng = np.random.default_rng(0)
    acc, wsum = np.zeros((6, 7, 3), np.float32), np.zeros((6, 7), np.float32)
    pieces = []
    for r0, c0, h, w in [(0, 0, 4, 5), (2, 3, 4, 4), (1, 1, 3, 3)]:
        values = rng.normal(size=(h, w, 3)).astype(np.float32)
        values[rng.random((h, w)) < 0.2, 1] = np.nan
        values[0, 0, 2] = np.inf
        wy, wx = rng.random(h).astype(np.float32), rng.random(w).astype(np.float32)
        _codec.blend_window(acc, wsum, values, r0, c0, wy, wx)
        pieces.append(((slice(r0, r0 + h), slice(c0, c0 + w)), values, np.outer(wy, wx)))
    _codec.blend_finish(acc.reshape(-1, 3), wsum.reshape(-1))
    np.testing.assert_allclose(acc, _reference(pieces, (6, 7, 3)), rtol=1e-5, equal_nan=True)

    acc, wsum = np.zeros((5, 4, 2), np.float32), np.zeros((5, 4), np.float32)
    pieces = []
    for points, frames in [([4, 0, 2], [1, 3]), ([2, 3], [0, 1, 2, 3])]:
        values = rng.normal(size=(len(points), len(frames), 2)).astype(np.float32)
        values[0, 0, 0] = np.nan
        w = rng.random(len(points)).astype(np.float32)
        _codec.blend_points(acc, wsum, values, np.array(points), np.array(frames), w)
        pieces.append((np.ix_(points, frames), values, np.broadcast_to(w[:, None],
                                                                       values.shape[:2])))
    _codec.blend_finish(acc.reshape(-1, 2), wsum.reshape(-1))
    np.testing.assert_allclose(acc, _reference(pieces, (5, 4, 2)), rtol=1e-5, equal_nan=True)


ACC, WSUM = np.zeros((4, 4, 2), np.float32), np.zeros((4, 4), np.float32)
ONE = np.ones(2, np.float32)
# two row (or column) spans of a 4-pixel axis with a halo of 1
SPANS = np.array([[0, 3, 0, 2], [1, 4, 2, 4]], np.int64)


def _share(points, frames=(0,)):
    n = len(points)
    return (np.ones((n, len(frames), 2), np.float32), np.array(points, np.int64),
            np.array(frames, np.int64), np.ones(n, np.float32))


@pytest.mark.parametrize("call, error, text", [
    (lambda: _codec.blend_window(ACC.astype(np.float64), WSUM, np.ones((2, 2, 2), np.float32),
                                 0, 0, ONE, ONE), TypeError, "'acc' must have dtype float32"),
    (lambda: _codec.blend_window(ACC, WSUM[:3], np.ones((2, 2, 2), np.float32), 0, 0, ONE, ONE),
     ValueError, "'wsum' must have the shape"),
    (lambda: _codec.blend_window(ACC, WSUM, np.ones((2, 3, 2), np.float32), 0, 0, ONE, ONE),
     ValueError, "'piece' must have shape (2, 2, 2)"),
    (lambda: _codec.blend_window(ACC, WSUM, np.ones((2, 2, 2), np.float32), 3, 0, ONE, ONE),
     ValueError, "does not lie in a blend grid"),
    (lambda: _codec.blend_points(ACC, WSUM, np.ones((1, 1, 2), np.float32), np.array([4]),
                                 np.array([0]), ONE[:1]), ValueError, "point 4 outside"),
    (lambda: _codec.blend_points(ACC, WSUM, np.ones((1, 1, 2), np.float32), np.array([0]),
                                 np.array([-1]), ONE[:1]), ValueError, "frame -1 outside"),
    (lambda: _codec.blend_finish(ACC.reshape(-1, 2), WSUM), ValueError, "'wsum'"),
    (lambda: _codec.blend_point_shares(ACC.copy(), [_share([2, 1])]), ValueError,
     "share 0: point 1 at 1 does not follow 2"),
    (lambda: _codec.blend_point_shares(ACC.copy(), [_share([0, 4])]), ValueError,
     "point 4 at 1 outside a blend of 4 points"),
    (lambda: _codec.blend_point_shares(ACC.copy(), [_share([0, 1], frames=[4])]), ValueError,
     "frame 4 outside a blend of 4 frames"),
    (lambda: _codec.blend_point_shares(ACC.copy(), [_share([0, 1])[:3]]), TypeError,
     "(values, points, frames, weights)"),
    (lambda: _codec.blend_point_shares(ACC.copy(), [(np.ones((2, 1, 3), np.float32),
                                                     *_share([0, 1])[1:])]), ValueError,
     "'values' must have shape (2, 1, 2)"),
    (lambda: _codec.route_points(np.zeros((3, 3)), (1, 0, 0, 0, 1, 0), 4, 4, SPANS, SPANS),
     ValueError, "'xy' must have shape (N, 2)"),
    (lambda: _codec.route_points(np.zeros((3, 2)), (1, 0, 0, 0, 1), 4, 4, SPANS, SPANS),
     ValueError, "must hold 6 values"),
    (lambda: _codec.route_points(np.zeros((3, 2)), (1, 2, 0, 0.5, 1, 0), 4, 4, SPANS, SPANS),
     ValueError, "determinant 0"),
    (lambda: _codec.route_points(np.zeros((3, 2)), (1, 0, 0, 0, 1, 0), 4, 4, SPANS[::-1].copy(),
                                 SPANS), ValueError, "row span 1: extent [0, 3) with core [0, 2) "
     "is out of order"),
    (lambda: _codec.route_points(np.zeros((3, 2)), (1, 0, 0, 0, 1, 0), 4, 4, SPANS,
                                 np.array([[1, 3, 0, 2]])), ValueError, "does not hold its core"),
    (lambda: _codec.route_points(np.zeros((3, 2), np.float32), (1, 0, 0, 0, 1, 0), 4, 4, SPANS,
                                 SPANS), TypeError, "'xy' must have dtype float64"),
    (lambda: _codec.route_points(np.zeros((3, 2)), (1, 0, 0, 0, 1, 0), 4, 4, SPANS, SPANS,
                                 np.zeros((1, 3), np.int64)), ValueError,
     "'cells' must have shape (K, 2), got (1, 3)"),
    (lambda: _codec.route_points(np.zeros((3, 2)), (1, 0, 0, 0, 1, 0), 4, 4, SPANS, SPANS,
                                 np.array([[0, 1], [2, 0]])), ValueError,
     "box 1 (row span 2, column span 0) is not a cell of the 2 x 2 grid"),
    (lambda: _codec.route_points(np.zeros((3, 2)), (1, 0, 0, 0, 1, 0), 4, 4, SPANS, SPANS,
                                 np.array([[1, 0], [0, 1]])), ValueError,
     "box 1 (row span 0, column span 1) does not follow the box before it"),
    (lambda: _codec.route_points(np.zeros((3, 2)), (1, 0, 0, 0, 1, 0), 4, 4, SPANS, SPANS,
                                 np.zeros((1, 2))), TypeError, "'cells' must have dtype int64"),
    (lambda: _codec.halo_weights(np.arange(3), 1, 5, 2, 6), ValueError,
     "halo_weights: extent [2, 6) with core [1, 5) does not hold its core"),
    (lambda: _codec.halo_weights(np.arange(3), 0, 2, -1, 3), ValueError,
     "extent [-1, 3) with core [0, 2) starts below 0"),
    (lambda: _codec.halo_weights(np.arange(3.0), 0, 2, 0, 3), TypeError,
     "'idx' must have dtype int64"),
    (lambda: _codec.halo_weights(np.zeros((2, 2), np.int64), 0, 2, 0, 3), ValueError,
     "'idx' must have 1 dimension(s)"),
])
def test_bad_arguments(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


@pytest.mark.parametrize("core, ext", [
    ((0, 4), (0, 4)),              # no halo
    ((5, 6), (5, 6)),              # one pixel
    ((2, 6), (0, 8)),              # halos on both sides
    ((0, 10), (0, 12)),            # at the image's first column
    ((3, 12), (1, 12)),            # at its last
    ((1000, 2024), (984, 2040)),   # far from the origin
    ((16_770_000, 16_777_000), (16_769_984, 16_777_016)),   # just under 2**24
    ((16_777_220, 16_777_300), (16_777_211, 16_777_309)),   # beyond it: odd ints lost
])
def test_routed_weights_are_the_halo_weights(core, ext):
    # one row of columns across the extent, and one before and after it; pixel = map position
    cols = np.arange(ext[0] - 1, ext[1] + 1)
    xy = np.stack([cols + 0.5, np.full(cols.size, 0.5)], axis=1)
    starts, idx, lr, lc, wgt = _codec.route_points(
        xy, (1.0, 0.0, 0.0, 0.0, 1.0, 0.0), 1, ext[1] + 1, np.array([[0, 1, 0, 1]]),
        np.array([[ext[0], ext[1], core[0], core[1]]]))
    inside = np.arange(ext[0], ext[1])
    assert starts.tolist() == [0, inside.size]
    np.testing.assert_array_equal(idx, np.arange(1, inside.size + 1))
    np.testing.assert_array_equal(lc, inside - ext[0])
    assert not lr.any()
    want = _codec.halo_weights(cols, *core, *ext)
    assert want.dtype == np.float32 and want[0] == want[-1] == 0
    assert wgt.dtype == np.float32 and wgt.tobytes() == want[1:-1].tobytes()


def test_element_type_is_matched_by_value_not_by_object():
    # a dtype rebuilt through byte-order changes equals float32 but is another object
    rebuilt = np.dtype(np.float32).newbyteorder(">").newbyteorder("<")
    assert rebuilt is not np.dtype(np.float32)
    acc, wsum = np.full((2, 3), 4.0, rebuilt), np.full(2, 2.0, rebuilt)
    _codec.blend_finish(acc, wsum)
    np.testing.assert_array_equal(acc, 2.0)
    with pytest.raises(TypeError, match="must have dtype float32"):
        _codec.blend_finish(np.ones((2, 3), ">f4"), wsum)
