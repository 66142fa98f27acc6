"""The residual grid kernels against NumPy masking and sampling, and their argument checks."""

import numpy as np
import pytest

from klvrkit import _codec


@pytest.mark.parametrize("frame_bands", [3, 1])
def test_adds_the_frame_sampled_at_the_grid(frame_bands):
    rng = np.random.default_rng(0)
    frame = rng.normal(size=(9, 7, frame_bands)).astype(np.float32)
    rows = np.array([8, 0, 3, 3], dtype=np.int64)
    cols = np.array([6, 2, 0], dtype=np.int64)
    values = rng.normal(size=(4, 3, 3)).astype(np.float32)
    values[1, 1, 2] = np.nan
    want = values + frame[np.ix_(rows, cols)]
    _codec.add_residual_grid(values, frame, rows, cols)
    np.testing.assert_array_equal(values, want)


@pytest.mark.parametrize("change, error, text", [
    (dict(rows=np.array([9], np.int64)), IndexError, "row index 9"),
    (dict(cols=np.array([-1], np.int64)), IndexError, "column index -1"),
    (dict(frame=np.zeros((9, 7, 2), np.float32)), ValueError, "2 bands"),
    (dict(rows=np.array([1], np.int32)), TypeError, "rows"),
    (dict(values=np.zeros((1, 1, 3))), TypeError, "values"),
    (dict(values=np.zeros((2, 1, 3), np.float32)), ValueError, "values"),
])
def test_refuses_what_does_not_fit(change, error, text):
    args = dict(values=np.zeros((1, 1, 3), np.float32), frame=np.ones((9, 7, 3), np.float32),
                rows=np.array([1], np.int64), cols=np.array([1], np.int64))
    args.update(change)
    before = args["values"].copy()
    with pytest.raises(error, match=text):
        _codec.add_residual_grid(**args)
    np.testing.assert_array_equal(args["values"], before)


@pytest.mark.parametrize("masked, frame_bands", [(True, 3), (True, 1), (True, None),
                                                 (False, 3), (False, None)])
def test_correct_grid_equals_masking_then_adding(masked, frame_bands):
    rng = np.random.default_rng(1)
    rows = np.array([8, 0, 3, 3], dtype=np.int64)
    cols = np.array([6, 2, 0], dtype=np.int64)
    values = rng.normal(size=(4, 3, 3)).astype(np.float32)
    values[0, 1, 0] = np.inf
    nodata = rng.random((4, 3)) < 0.4 if masked else None
    frame = (None if frame_bands is None else
             rng.normal(size=(9, 7, frame_bands)).astype(np.float32))
    want = values.copy()
    if nodata is not None:
        want[nodata] = np.nan
    if frame is not None:
        want += frame[np.ix_(rows, cols)]
    _codec.correct_grid(values, nodata, frame, rows, cols)
    assert values.tobytes() == want.tobytes()


@pytest.mark.parametrize("change, error, text", [
    (dict(rows=np.array([9], np.int64)), IndexError, "row index 9"),
    (dict(frame=np.zeros((9, 7, 2), np.float32)), ValueError, "2 bands"),
    (dict(nodata=np.zeros((1, 2), bool)), ValueError, "nodata"),
    (dict(nodata=np.zeros((1, 1), np.int32)), TypeError, "nodata"),
])
def test_correct_grid_refuses_what_does_not_fit(change, error, text):
    args = dict(values=np.zeros((1, 1, 3), np.float32), nodata=np.ones((1, 1), bool),
                frame=np.ones((9, 7, 3), np.float32), rows=np.array([1], np.int64),
                cols=np.array([1], np.int64))
    args.update(change)
    with pytest.raises(error, match=text):
        _codec.correct_grid(**args)
    assert (args["values"] == 0).all()
