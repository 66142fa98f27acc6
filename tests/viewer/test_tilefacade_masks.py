"""Composite NoData masks, residual frames and pixel mask series assembled from the chunks of a
fake dataset: placement in each chunk's halo-widened grid, the chunk-local frame of chunks with
a temporal halo, the two mask queries' own rules, and which chunk readers are asked."""

import numpy as np
import pytest

from facade_fakes import FakeDataset, FakeReader, entry, make_meta, tiled_fake
from klvrkit.viewer.tilefacade import MultiChunkReaderShim

RESIDUAL_FLAGS = {"has_residuals": True, "has_mask": True, "mask_is_static": False}


def nodata_volume(T, H, W, seed=0):
    nodata = np.random.default_rng(seed).random((T, H, W)) < 0.3
    nodata[1] = False  # a frame without NoData: its readers answer None
    return nodata


def residual_volume(T, H, W, C, seed=1):
    return np.random.default_rng(seed).normal(0, 3, (T, H, W, C)).astype(np.float32)


# spatial halo, temporal halo, both; with and without "time" bounds
LAYOUTS = [
    dict(x_cuts=[4], overlap=1),
    dict(y_cuts=[3], x_cuts=[5], overlap=2),
    dict(t_cuts=[2], t_overlap=1),
    dict(t_cuts=[1, 3], x_cuts=[3], overlap=1, t_overlap=2),
    dict(x_cuts=[4], overlap=3, with_time=False),
]


def shim_of(layout, T=5, H=6, W=8, C=2, **kw):
    nodata = nodata_volume(T, H, W)
    res = residual_volume(T, H, W, C)
    ds, entries, readers = tiled_fake(T, H, W, C, nodata=nodata, residual=res, **layout, **kw)
    ds._container.peek_chunk_flags = lambda f: RESIDUAL_FLAGS
    return MultiChunkReaderShim(ds), ds, nodata, res


@pytest.mark.parametrize("layout", LAYOUTS)
def test_composites_equal_the_volumes_the_chunks_were_cut_from(layout):
    shim, ds, nodata, res = shim_of(layout)
    T, H, W = nodata.shape
    rows = np.array([5, 2, 5, -1, 0, 6, 3])  # unsorted, repeated and outside the image
    cols = np.array([7, 0, 3, 4, 8, 1, -2, 4])
    inside = np.ix_((rows >= 0) & (rows < H), (cols >= 0) & (cols < W))
    for t in range(T):
        np.testing.assert_array_equal(shim.get_mask(t), nodata[t])
        got = shim.get_mask_decimated(t, rows, cols)
        want = np.zeros((rows.size, cols.size), dtype=bool)
        want[inside] = nodata[t][np.ix_(rows[(rows >= 0) & (rows < H)],
                                        cols[(cols >= 0) & (cols < W)])]
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(shim.get_residual(t), res[t])
    for r, c in [(0, 0), (5, 7), (2, 3), (3, 4)]:
        np.testing.assert_array_equal(shim.get_pixel_mask_series(r, c), nodata[:, r, c])


def test_frames_held_by_no_chunk():
    shim, ds, *_ = shim_of(dict(t_cuts=[2], t_overlap=1))
    for t in (-1, 5):
        assert shim.get_mask(t).all()
        assert not shim.get_mask_decimated(t, [0, 1], [2]).any()
        assert shim.get_residual(t) is None
    assert ds.requested == []


def test_float_frame_index_truncates():
    shim, _, nodata, res = shim_of(dict(x_cuts=[4], overlap=1))
    np.testing.assert_array_equal(shim.get_mask(3.7), nodata[3])
    np.testing.assert_array_equal(shim.get_residual(3.7), res[3])
    with pytest.raises(TypeError):
        shim.get_mask(None)


def two_chunk_overlap(first_mask, later_reader):
    """Two chunks whose cores share columns 2 and 3; the earlier one is NoData everywhere."""
    meta = make_meta(2, 2, 6, 1)
    values = np.zeros((2, 2, 4, 1), np.float32)
    entries = [entry((0, 0, 0), y=(0, 2), x=(0, 4)), entry((0, 0, 1), y=(0, 2), x=(2, 6))]
    readers = {(0, 0, 0): FakeReader(values=values, mask=first_mask),
               (0, 0, 1): later_reader(values)}
    return MultiChunkReaderShim(FakeDataset(meta, entries, readers)), readers


@pytest.mark.parametrize("later", [
    lambda v: FakeReader(values=v),                                     # no mask
    lambda v: FakeReader(values=v, mask=np.zeros((2, 2, 4), bool)),     # a frame without NoData
])
def test_mask_queries_keep_their_own_rules_in_overlaps(later):
    shim, _ = two_chunk_overlap(np.ones((2, 2, 4), bool), later)
    full = shim.get_mask(0)
    np.testing.assert_array_equal(full[0], [True, True, False, False, False, False])
    dec = shim.get_mask_decimated(0, [0, 1], [0, 2, 3, 5])
    np.testing.assert_array_equal(dec, [[True, True, True, False]] * 2)


def test_integer_chunk_masks_read_as_bool():
    ints = np.zeros((2, 2, 4), np.uint8)
    ints[0, 1, 0] = 1
    shim, _ = two_chunk_overlap(ints, lambda v: FakeReader(values=v, mask=ints.astype(bool)))
    expect = np.zeros((2, 6), bool)
    expect[1, 0] = expect[1, 2] = True
    np.testing.assert_array_equal(shim.get_mask(0), expect)
    np.testing.assert_array_equal(shim.get_mask_decimated(0, [0, 1], range(6)), expect)


def test_decimated_mask_asks_only_chunks_holding_requested_pixels():
    shim, ds, *_ = shim_of(dict(y_cuts=[3], x_cuts=[4], overlap=1))
    assert not shim.get_mask_decimated(None, [0, 1], [0]).any()
    assert shim.get_mask_decimated(0, [], [1, 2]).shape == (0, 2)
    shim.get_mask_decimated(0, [0, 1], [])
    assert ds.requested == []
    shim.get_mask_decimated(0, [4, 5], [1, 2])   # rows of the lower chunks, columns of the left
    assert ds.requested == [(0, 1, 0)]
    with pytest.raises(TypeError):
        shim.get_mask_decimated(None, 3, [1])


def test_chunks_without_mask_are_valid_in_full_masks_only():
    ds, _, _ = tiled_fake(3, 4, 6, 1, x_cuts=[3])
    shim = MultiChunkReaderShim(ds)
    assert not shim.get_mask(0).any()
    assert not shim.get_mask_decimated(0, range(4), range(6)).any()


def test_residuals_absent_everywhere_touch_nothing():
    shim, ds, *_ = shim_of(dict(x_cuts=[4]))
    shim.has_residuals = False
    assert shim.get_residual("not a frame") is None and ds.requested == []


def test_residuals_of_one_chunk_among_several():
    T, H, W, C = 3, 4, 6, 3
    res = residual_volume(T, H, W, 1)[..., 0]  # a two-dimensional chunk frame
    ds, _, readers = tiled_fake(T, H, W, C, x_cuts=[2, 4], overlap=1)
    readers[(0, 0, 1)]._residual = res[:, :, 1:5]
    readers[(0, 0, 1)].has_residuals = True
    shim = MultiChunkReaderShim(ds)
    shim.has_residuals = True
    got = shim.get_residual(2)
    assert got.dtype == np.float32 and got.shape == (H, W, C)
    np.testing.assert_array_equal(got[:, 2:4], np.repeat(res[2][:, 2:4, None], C, axis=2))
    assert not got[:, :2].any() and not got[:, 4:].any()
    readers[(0, 0, 1)]._residual = None
    readers[(0, 0, 1)].has_residuals = False
    assert shim.get_residual(2) is None


def test_later_residuals_win_zeros_included():
    meta = make_meta(1, 1, 4, 1)
    v = np.zeros((1, 1, 3, 1), np.float32)
    entries = [entry((0, 0, 0), y=(0, 1), x=(0, 3)), entry((0, 0, 1), y=(0, 1), x=(1, 4))]
    readers = {(0, 0, 0): FakeReader(values=v, residual=np.full((1, 1, 3, 1), 5, np.float32)),
               (0, 0, 1): FakeReader(values=v, residual=np.zeros((1, 1, 3, 1), np.float32))}
    shim = MultiChunkReaderShim(FakeDataset(meta, entries, readers))
    shim.has_residuals = True
    np.testing.assert_array_equal(shim.get_residual(0)[0, :, 0], [5, 0, 0, 0])


def test_returned_composites_are_the_callers():
    shim, _, nodata, res = shim_of(dict(x_cuts=[4]))
    got = shim.get_residual(0)
    got[:] = 99
    np.testing.assert_array_equal(shim.get_residual(0), res[0])
    mask = shim.get_mask(0)
    mask[:] = ~mask
    np.testing.assert_array_equal(shim.get_mask(0), nodata[0])


def test_pixel_series_at_the_halo_shifted_pixel():
    shim, ds, nodata, *_ = shim_of(dict(y_cuts=[3], x_cuts=[4], overlap=2))
    ds.requested.clear()
    shim.get_pixel_mask_series(4, 5)
    reader = ds._readers[(0, 1, 1)]
    assert ds.requested == [(0, 1, 1)]
    assert reader.called("get_pixel_mask_series") == [("get_pixel_mask_series", 3, 3)]
    assert shim.get_pixel_mask_series(6, 0).all()        # outside every chunk
    np.testing.assert_array_equal(shim.get_pixel_mask_series(3.9, 7.2), nodata[:, 3, 7])


def test_pixel_series_rules_per_chunk():
    meta = make_meta(6, 1, 2, 1)
    v = np.zeros((3, 1, 1, 1), np.float32)
    short = FakeReader(values=v, mask=np.ones((3, 1, 1), bool))
    short.get_pixel_mask_series = lambda r, c: np.array([0, 1])  # shorter than its range
    long = FakeReader(values=v, mask=np.ones((3, 1, 1), bool))
    long.get_pixel_mask_series = lambda r, c: np.array([False, False, False, True, True])
    entries = [entry((0, 0, 0), y=(0, 1), x=(0, 1), time=(0, 3)),
               entry((1, 0, 0), y=(0, 1), x=(0, 1), time=(3, 6)),
               entry((0, 0, 1), y=(0, 1), x=(1, 2))]
    readers = {(0, 0, 0): short, (1, 0, 0): long, (0, 0, 1): FakeReader(values=v)}
    shim = MultiChunkReaderShim(FakeDataset(meta, entries, readers))
    np.testing.assert_array_equal(shim.get_pixel_mask_series(0, 0),
                                  [False, True, True, False, False, False])
    assert not shim.get_pixel_mask_series(0, 1).any()    # no mask and no "time" bounds


def test_static_chunk_mask_holds_for_every_frame_of_the_chunk():
    # a reader of a static mask answers its pixel series with the one stored frame
    T, H, W = 5, 2, 4
    nodata = np.zeros((T, H, W), bool)
    nodata[:, 1, 2] = True
    ds, _, readers = tiled_fake(T, H, W, 1, t_cuts=[2], x_cuts=[2], t_overlap=1,
                                nodata=nodata, static=True)
    shim = MultiChunkReaderShim(ds)
    assert readers[(1, 0, 1)].get_pixel_mask_series(1, 0).shape == (1,)
    np.testing.assert_array_equal(shim.get_pixel_mask_series(1, 2), [True] * T)
    np.testing.assert_array_equal(shim.get_pixel_mask_series(0, 2), [False] * T)
    for t in range(T):
        np.testing.assert_array_equal(shim.get_mask(t), nodata[t])
