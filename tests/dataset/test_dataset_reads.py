"""Reads of `KLVRDataset` across chunks: one chunk's core equals its reader, points, series and
frames agree with each other, seams are the feather-weighted mean, and every read stays within
the residual threshold of the cube the chunks were trained on."""

import dataclasses
import os
import sys

import numpy as np
import pytest
import rasterio.transform

import klvrkit
from klvrkit import _codec
from klvrkit.dataset.dataset import _Place
from klvrkit.format import (AxisChunking, ChunkEntry, Manifest, encode_chunk_filename,
                            write_container)
from klvrkit.format.affine import Affine
from klvrkit.viewer.tilefacade import MultiChunkReaderShim
from tiled_cases import TRANSFORM, pixel_centres

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "reader"))

from klvr_fixtures import make_case  # noqa: E402


@pytest.fixture
def ds_2x2(tiled_2x2):
    with klvrkit.open(tiled_2x2.path, mode="native_cpu") as ds:
        yield ds


@pytest.fixture
def ds_time(tiled_time):
    with klvrkit.open(tiled_time.path, mode="native_cpu") as ds:
        yield ds


def _entry(ds, cid):
    return next(e for e in ds.manifest.chunks if e.id == list(cid))


def test_attributes(ds_2x2, tiled_2x2):
    assert ds_2x2.shape == (4, 12, 10, 2)
    assert (ds_2x2.n_timestamps, ds_2x2.height, ds_2x2.width, ds_2x2.n_bands) == (4, 12, 10, 2)
    assert ds_2x2.timestamps == tiled_2x2.meta.time.values
    assert ds_2x2.band_names == ["b0", "b1"]
    assert ds_2x2.crs == "EPSG:32633"
    assert ds_2x2.transform == rasterio.transform.Affine(*TRANSFORM)
    assert ds_2x2.mode == "native_cpu"
    assert ds_2x2._meta.n_frames == 4 and len(ds_2x2.manifest.chunks) == 4


def test_default_mode_falls_back_to_the_cpu(tiled_2x2):
    with klvrkit.open(tiled_2x2.path) as ds:
        assert ds.mode == "native_wgpu"
        frame = ds.read(t=1)
    assert frame.shape == (12, 10, 2) and np.isfinite(frame).any()


@pytest.mark.parametrize("fixture, cid, window, t", [
    # chunk (0, 0, 0): rows 0..3, cols 0..2 lie in no other chunk's halo
    ("ds_2x2", (0, 0, 0), (0, 0, 3, 4), 2),
    ("ds_2x2", (0, 1, 1), (7, 8, 3, 4), 0),
    # second time segment: global frame 4 is the chunk's own frame 2 (halo of 1 frame)
    ("ds_time", (1, 0, 1), (4, 0, 4, 6), 4),
])
def test_window_in_one_core_equals_the_chunk_reader(request, fixture, cid, window, t):
    ds = request.getfixturevalue(fixture)
    col0, row0, w, h = window
    got = ds._extract(window=window, t_idx=t)
    entry = _entry(ds, cid)
    t0, y0, x0 = klvrkit.dataset.dataset.chunk_origin(entry, ds.manifest, ds._meta)
    want = ds._chunk_reader(entry).reconstruct_window(t_idx=t - t0, row_off=row0 - y0,
                                                      col_off=col0 - x0, height=h, width=w)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("fixture", ["ds_2x2", "ds_time"])
def test_points_series_and_frames_agree(request, fixture):
    ds = request.getfixturevalue(fixture)
    T, H, W, C = ds.shape
    rr, cc = np.meshgrid(np.arange(H), np.arange(W), indexing="ij")
    points = pixel_centres(rr.ravel(), cc.ravel())
    frames = np.stack([ds.read(time=t) for t in range(T)])
    every = ds.query(points=points)
    assert every.shape == (H * W, T, C)
    np.testing.assert_allclose(every.reshape(H, W, T, C).transpose(2, 0, 1, 3), frames,
                               rtol=1e-5, atol=1e-3)
    one = ds.query(points=points, time=2, bands=[1, 0])
    assert one.shape == (H * W, 2)
    np.testing.assert_allclose(one.reshape(H, W, 2), frames[2][..., [1, 0]], rtol=1e-5,
                               atol=1e-3)
    for row, col in [(0, 0), (5, 4), (H - 1, W - 1), (2, W // 2)]:
        np.testing.assert_allclose(ds.series((row, col)), frames[:, row, col], rtol=1e-5,
                                   atol=1e-3)


def test_seam_is_the_feather_weighted_mean(ds_2x2):
    # pixel (5, 4) lies in chunk (0, 0)'s core and in the halos of the three others
    row, col, t = 5, 4, 1
    acc, wsum = np.zeros(2), 0.0
    for entry in ds_2x2.manifest.chunks:
        _, y0, x0 = klvrkit.dataset.dataset.chunk_origin(entry, ds_2x2.manifest, ds_2x2._meta)
        (cy0, cy1), (cx0, cx1) = entry.bounds["y"], entry.bounds["x"]
        ey1, ex1 = min(cy1 + 2, 12), min(cx1 + 2, 10)
        value = ds_2x2._chunk_reader(entry).reconstruct_window(
            t_idx=t, row_off=row - y0, col_off=col - x0, height=1, width=1)[0, 0]
        w = (_codec.halo_weights(np.array([row]), cy0, cy1, y0, ey1)
             * _codec.halo_weights(np.array([col]), cx0, cx1, x0, ex1))[0]
        assert w > 0
        if np.isfinite(value).all():
            acc += w * value
            wsum += w
    assert wsum > 0
    got = ds_2x2._extract(rowcol=(row, col), t_idx=t)
    np.testing.assert_allclose(got[0, 0], acc / wsum, rtol=1e-5)


@pytest.mark.parametrize("case, fixture", [("tiled_2x2", "ds_2x2"), ("tiled_time", "ds_time")])
def test_reads_stay_within_the_residual_threshold(request, case, fixture):
    truth = request.getfixturevalue(case)
    ds = request.getfixturevalue(fixture)
    for t in range(ds.n_timestamps):
        frame = ds.read(t=t)
        nodata = truth.nodata[t]
        assert np.array_equal(np.isnan(frame).any(axis=-1), nodata)
        err = np.abs(frame - truth.values[t])[~nodata]
        assert err.max() <= truth.threshold * 1.01, f"frame {t}: max error {err.max()}"


def test_normalised_time_and_dates_read_the_frame_they_name(ds_time):
    for t in range(ds_time.n_timestamps):
        by_index = ds_time._extract(t_idx=t)
        np.testing.assert_allclose(ds_time._extract(t_norm=ds_time._t_norms[t]), by_index,
                                   rtol=1e-5, atol=1e-3)
    points = pixel_centres([1, 4], [2, 6])
    date = ds_time.timestamps[4]
    np.testing.assert_allclose(ds_time.query(points=points, time=date, interpolate=True),
                               ds_time.query(points=points, time=4), rtol=1e-5, atol=1e-3)
    both = ds_time.query(points=points, time=[date, ds_time._t_norms[1]], interpolate=True)
    assert both.shape == (2, 2, 2)
    np.testing.assert_allclose(both[:, 1], ds_time.query(points=points, time=1), rtol=1e-5,
                               atol=1e-3)


@pytest.mark.parametrize("selector, shape", [
    ({"window": (2, 3, 4, 5)}, (5, 4, 2)),
    ({"rowcol": (7, 1)}, (1, 1, 2)),
    # a box of whole pixels: columns 1..3, rows 2..5
    ({"bbox": (500030.0, 4000000.0 - 180.0, 500120.0, 4000000.0 - 60.0)}, (4, 3, 2)),
    ({"latlng": (4000000.0 - 7.5 * 30, 500000.0 + 1.5 * 30)}, (1, 1, 2)),
])
def test_spatial_selectors_name_the_same_pixels(ds_2x2, selector, shape):
    frame = ds_2x2.read(time=1)
    got = ds_2x2._extract(t_idx=1, **selector)
    assert got.shape == shape
    rows, cols = {
        "window": (slice(3, 8), slice(2, 6)), "rowcol": (slice(7, 8), slice(1, 2)),
        "bbox": (slice(2, 6), slice(1, 4)), "latlng": (slice(7, 8), slice(1, 2)),
    }[next(iter(selector))]
    np.testing.assert_array_equal(got, frame[rows, cols])


# windows across the chunk seams (rows 6, columns 5) and the whole frame
@pytest.mark.parametrize("selector, box", [
    ({"window": (3, 2, 5, 4)}, (3, 2, 5, 4)),
    ({"window": (np.int64(0), 0, 12, 10)}, (0, 0, 12, 10)),
    ({"rows": slice(3, 8), "cols": slice(2, 6)}, (3, 2, 5, 4)),
    ({"rows": slice(None, 7)}, (0, 0, 7, 10)),
    ({"cols": slice(4, None, 1)}, (0, 4, 12, 6)),
    ({}, (0, 0, 12, 10)),
])
def test_window_read_equals_the_extraction(ds_2x2, selector, box):
    row0, col0, h, w = box
    got = ds_2x2.read(2, bands=[1, 0], **selector)
    np.testing.assert_array_equal(
        got, ds_2x2._extract(window=(col0, row0, w, h), bands=[1, 0], t_idx=2))
    facade = MultiChunkReaderShim(ds_2x2).reconstruct_window(
        t_idx=2, row_off=row0, col_off=col0, height=h, width=w)
    np.testing.assert_array_equal(got, facade[..., [1, 0]])


@pytest.mark.parametrize("selector, text", [
    ({"window": (0, 0, 13, 2)}, "height=13"),
    ({"window": (-1, 0, 2, 2)}, "row_off=-1"),
    ({"window": (0, 8, 2, 3)}, "col_off=8"),
    ({"window": (0, 0, 0, 2)}, "height=0"),
    ({"window": (0, 0, 2)}, "(0, 0, 2)"),
    ({"window": (0, 0, 2.5, 2)}, "2.5"),
    ({"window": 3}, "got 3"),
    ({"window": (0, 0, 2, 2), "rows": slice(0, 2)}, "not both"),
    ({"rows": slice(0, 13)}, "slice(0, 13, None)"),
    ({"rows": slice(4, 4)}, "slice(4, 4, None)"),
    ({"cols": slice(-2, None)}, "slice(-2, None, None)"),
    ({"cols": slice(0, 4, 2)}, "slice(0, 4, 2)"),
    ({"cols": (0, 4)}, "(0, 4)"),
])
def test_bad_windows_are_refused_naming_them(ds_2x2, selector, text):
    with pytest.raises(ValueError) as info:
        ds_2x2.read(0, **selector)
    assert text in str(info.value)


def test_points_outside_the_image_are_nan(ds_2x2):
    points = np.array([[499000.0, 3999900.0], [500015.0, 3999985.0], [np.nan, 0.0]])
    got = ds_2x2.query(points=points, time=0)
    assert np.isnan(got[[0, 2]]).all()
    np.testing.assert_allclose(got[1], ds_2x2.read(t=0)[0, 0], equal_nan=True)


@pytest.mark.parametrize("call, error, text", [
    (lambda ds: ds._extract(window=(0, 0, 2, 2)), ValueError, "t_idx or t_norm"),
    (lambda ds: ds._extract(window=(8, 0, 4, 2), t_idx=0), ValueError, "width=4"),
    (lambda ds: ds._extract(window=(0, 0, 2, 2), rowcol=(1, 1), t_idx=0), ValueError,
     "one of"),
    (lambda ds: ds.read(t=4), IndexError, "frame index 4"),
    (lambda ds: ds.read(), ValueError, "time= or t="),
    (lambda ds: ds.read(t=0, bands=[2]), IndexError, "band index 2"),
    (lambda ds: ds.series((12, 0)), ValueError, "row=12"),
    # a position outside the image is refused naming the pixel it falls in
    (lambda ds: ds._extract(latlng=(4000000.0 + 1.0, 500000.0 + 45.0), t_idx=0), ValueError,
     "window (col_off=1, row_off=-1, width=1, height=1) is not inside the 12x10 image"),
    (lambda ds: ds._extract(latlng=(np.nan, 500000.0), t_idx=0), ValueError,
     "latlng (nan, 500000.0) is not a finite position"),
    (lambda ds: ds.query(points=[[0, 0, 0]]), ValueError, "(N, 2)"),
    (lambda ds: ds.pixels_of([[0, 0, 0]]), ValueError, "(N, 2)"),
    (lambda ds: ds.query(points=[[0, 0]], time="2019-06-01"), KeyError,
     "timestamp '2019-06-01' is not in the observed time axis"),
    (lambda ds: ds.query(points=[[0, 0]], time="not a date", interpolate=True), ValueError,
     "not a date"),
    (lambda ds: ds.query(points=[[0, 0]], time=2.0), TypeError,
     "time must be a frame index (an integer), a date naming a frame or a list of them "
     "without interpolate=True, got float: 2.0"),
    (lambda ds: ds.query(points=[[0, 0]], time=np.float32(1)), TypeError, "time must be"),
    (lambda ds: ds.query(points=[[0, 0]], time=np.array(1)), TypeError, "time must be"),
    (lambda ds: ds.query(points=[[0, 0]], time=[1.5]), TypeError,
     "a frame index must be an integer"),
    (lambda ds: ds.prefetch(points=[[0, 0]], time=2.0), TypeError, "time must be"),
    (lambda ds: ds.prefetch(points=[[0, 0]], bbox=(0, 0, 1, 1)), ValueError, "exactly one"),
    (lambda ds: ds.prefetch(bbox=(1, 0, 0, 1)), ValueError, "west, south"),
    (lambda ds: ds.prefetch(bbox=(0, 0, 1)), ValueError, "four values"),
])
def test_bad_requests(ds_2x2, call, error, text):
    with pytest.raises(error) as info:
        call(ds_2x2)
    assert text in str(info.value)


@pytest.mark.parametrize("idx, core, ext, want", [
    ([0, 1, 2, 3], (0, 4), (0, 4), [1, 1, 1, 1]),          # no halo: all core
    ([0, 1, 2, 5, 6, 7], (2, 6), (0, 8), [1 / 3, 2 / 3, 1, 1, 2 / 3, 1 / 3]),
    ([9, 10, 11], (0, 10), (0, 12), [1, 2 / 3, 1 / 3]),     # stops at the image's first column
    ([-1, 12], (2, 10), (0, 12), [0, 0]),                   # outside the extent
])
def test_halo_weights(idx, core, ext, want):
    got = _codec.halo_weights(np.array(idx), *core, *ext)
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, want, rtol=1e-6)


def _in_extent(place, rows, cols):
    """Positions of the pixels inside the place's widened extent."""
    _, _, ey0, ey1, ex0, ex1 = place.ext
    return np.flatnonzero((rows >= ey0) & (rows < ey1) & (cols >= ex0) & (cols < ex1))


def _query_as_before(ds, points, time, interpolate=False):
    """`query` as first written: points routed and weighted chunk by chunk in NumPy, each chunk
    decoded at each of its frames alone, blended by `blend_points` in manifest order."""
    rows, cols = ds.pixels_of(points)
    times, _ = ds._times(time, interpolate)
    shape = (rows.size, len(times), ds.n_bands)
    acc, wsum = np.zeros(shape, np.float32), np.zeros(shape[:2], np.float32)
    out = np.full(shape, np.nan, np.float32)
    for place in ds._places:
        idx = _in_extent(place, rows, cols)
        if idx.size == 0:
            continue
        _, _, ey0, ey1, ex0, ex1 = place.ext
        _, _, y0, y1, x0, x1 = place.core
        r, c = rows[idx], cols[idx]
        reader = ds._chunk_reader(place.entry)
        wgt = (_codec.halo_weights(r, y0, y1, ey0, ey1)
               * _codec.halo_weights(c, x0, x1, ex0, ex1))
        for j, (frame, t_norm) in enumerate(times):
            if not place.holds_frame(frame):
                continue
            piece = reader.reconstruct_points(r - ey0, c - ex0,
                                              **ds._local_time(place, reader, frame, t_norm))
            if ds._overlap > 0:
                _codec.blend_points(acc, wsum, np.ascontiguousarray(piece[:, None], np.float32),
                                    idx, np.array([j], np.int64), wgt)
            else:
                out[idx, j] = piece
    if ds._overlap > 0:
        _codec.blend_finish(acc.reshape(-1, acc.shape[-1]), wsum.reshape(-1))
        return acc
    return out


def _scattered_points(ds, transform, n=400, seed=7):
    """Map points over the whole image (seams and halos included), on pixel edges, just inside
    and outside it, far away and not finite."""
    rng = np.random.default_rng(seed)
    H, W = ds.height, ds.width
    rows = np.concatenate([rng.uniform(0, H, n), np.arange(H), [-0.5, H, 3.0, 1.0, H - 1e-9]])
    cols = np.concatenate([rng.uniform(0, W, n), np.arange(H) % W, [1.0, 2.0, W + 0.5, -1e-9,
                                                                    W - 1e-9]])
    a, b, c, d, e, f = transform
    xy = np.stack([c + a * cols + b * rows, f + d * cols + e * rows], axis=1)
    return np.concatenate([xy, [[np.nan, f], [c, np.nan], [1e30, -1e30]]])


# a rotated transform as well as the fixtures' north-up one
TRANSFORMS = [None, (21.0, -9.5, 500000.0, 7.25, -28.0, 4000000.0)]


def _floor_pixels(ds, xy):
    """The pixel rule of a north-up image in NumPy: the floor of each fractional row and
    column, -1 for both outside the image or not finite."""
    a, b, c, d, e, f = ds._meta.transform.to_list()
    assert b == 0 and d == 0
    with np.errstate(invalid="ignore"):
        rows, cols = np.floor((xy[:, 1] - f) / e), np.floor((xy[:, 0] - c) / a)
        inside = (rows >= 0) & (rows < ds.height) & (cols >= 0) & (cols < ds.width)
    return tuple(np.where(inside, v, -1).astype(np.int64) for v in (rows, cols))


def _centres_around(ds, transform):
    """Map points at the centres of every pixel of the image and of a ring just outside it,
    then two that are not finite, with their pixels (-1 outside)."""
    rows, cols = np.divmod(np.arange((ds.height + 2) * (ds.width + 2)), ds.width + 2)
    rows, cols = rows - 1, cols - 1
    a, b, c, d, e, f = transform
    xy = np.stack([c + a * (cols + 0.5) + b * (rows + 0.5), f + d * (cols + 0.5) + e * (rows + 0.5)],
                  axis=1)
    outside = (rows < 0) | (rows >= ds.height) | (cols < 0) | (cols >= ds.width)
    want = np.where(outside, -1, rows), np.where(outside, -1, cols)
    xy = np.concatenate([xy, [[np.nan, f], [c, np.inf]]])
    return xy, [np.concatenate([w, [-1, -1]]) for w in want]


@pytest.mark.parametrize("transform", TRANSFORMS)
def test_pixels_of_map_points(ds_2x2, transform):
    if transform is None:
        # pixel edges, just inside and outside: one division per axis, exact in NumPy as well
        points = _scattered_points(ds_2x2, TRANSFORM, n=2000)
        want = _floor_pixels(ds_2x2, points)
    else:
        ds_2x2._meta = dataclasses.replace(ds_2x2._meta, transform=Affine(*transform))
        points, want = _centres_around(ds_2x2, transform)
    rows, cols = ds_2x2.pixels_of(points)
    assert rows.dtype == cols.dtype == np.int64
    np.testing.assert_array_equal(rows, want[0])
    np.testing.assert_array_equal(cols, want[1])
    one = ds_2x2.pixels_of(points[3])
    assert [int(one[0][0]), int(one[1][0])] == [int(want[0][3]), int(want[1][3])]


@pytest.mark.parametrize("one_pass", [True, False])
@pytest.mark.parametrize("transform", TRANSFORMS)
@pytest.mark.parametrize("fixture, time, interpolate", [
    ("ds_2x2", 0, False),
    ("ds_2x2", 3, False),
    ("ds_2x2", [3, 0, 2], False),
    ("ds_2x2", None, False),
    ("ds_2x2", [0.4, "2020-01-03T10:30:00Z"], True),
    ("ds_time", 4, False),        # time halo, no spatial halo: no blend
    ("ds_time", None, False),
    ("ds_time", [0.1, 0.75], True),
])
def test_point_query_is_bit_identical_to_the_first_form(request, monkeypatch, fixture, time,
                                                        interpolate, transform, one_pass):
    ds = request.getfixturevalue(fixture)
    if not one_pass:
        # a result too large to keep every chunk's piece: blended piece by piece
        monkeypatch.setattr(klvrkit.dataset.dataset, "_ONE_PASS_BLEND_BYTES", 0)
    if transform is not None:
        ds._meta = dataclasses.replace(ds._meta, transform=Affine(*transform))
    points = _scattered_points(ds, ds._meta.transform.to_list())
    want = _query_as_before(ds, points, time, interpolate)
    got = ds.query(points=points, time=time, interpolate=interpolate)
    assert got.dtype == np.float32
    assert got.tobytes() == (want[:, 0] if got.ndim == 2 else want).tobytes()
    picked = ds.query(points=points, time=time, interpolate=interpolate, bands=[1])
    assert picked.tobytes() == np.ascontiguousarray(got[..., [1]]).tobytes()


def _exact_ramp(idx, core, ext):
    """The blend weight of global indices along one axis, apart from the router's and
    `halo_weights`'s arithmetic: each ramp's numerator and denominator are int64 differences of
    the indices (at most the halo), divided once in float32; 0 outside the extent."""
    idx = np.asarray(idx, np.int64)
    (c0, c1), (e0, e1) = core, ext
    assert max(c0 - e0, e1 - c1) < 1 << 24
    w = np.ones(idx.shape, np.float32)
    rise, fall = idx < c0, idx >= c1
    w[rise] = (idx[rise] - e0 + 1).astype(np.float32) / np.float32(c0 - e0 + 1)
    w[fall] = np.minimum(w[fall], (e1 - idx[fall]).astype(np.float32) / np.float32(e1 - c1 + 1))
    w[(idx < e0) | (idx >= e1)] = 0
    return w


WIDE = (1 << 24) + 4


def _wide_places(cores, halo, height):
    """Places side by side across a `height` x WIDE image."""
    places = []
    for j, (x0, x1) in enumerate(cores):
        ext = (0, 1, 0, height, max(x0 - halo, 0), min(x1 + halo, WIDE))
        places.append(_Place(None, (0, 0, j), (0, 1, 0, height, x0, x1), ext))
    return places


def _make_wide(ds):
    """`ds` as a 3 x (2**24 + 4) image of two chunks with a 1-pixel halo: the second one's
    extent starts at column 2**24 + 1 and ends at the image's last, where float32 rounds the
    global column onto its neighbour. Pixel = map position."""
    ds._places = _wide_places([(0, (1 << 24) + 2), ((1 << 24) + 2, WIDE)], 1, 3)
    ds.height, ds.width = 3, WIDE
    ds._meta = dataclasses.replace(ds._meta, transform=Affine(1.0, 0.0, 0.0, 0.0, 1.0, 0.0))
    edges = np.array([0, 1, 5, (1 << 24) - 1, 1 << 24, (1 << 24) + 1, (1 << 24) + 2, WIDE - 1])
    cols = np.concatenate([edges, np.random.default_rng(3).integers(0, WIDE, 200), [WIDE, -1]])
    rows = np.arange(cols.size) % 3
    return np.stack([cols + 0.5, rows + 0.5], axis=1)


def _check_shares(ds, points):
    """`_route` gives each place the points its extent holds, their chunk-local pixels and
    the exact weights."""
    rows, cols = ds.pixels_of(points)
    n, shares = ds._route(points)
    assert n == len(points) and len(shares) == len(ds._places)
    for place, share in zip(ds._places, shares):
        idx = _in_extent(place, rows, cols)
        _, _, ey0, ey1, ex0, ex1 = place.ext
        _, _, y0, y1, x0, x1 = place.core
        if idx.size == 0:
            assert share is None
            continue
        got_idx, lr, lc, wgt = share
        np.testing.assert_array_equal(got_idx, idx)
        np.testing.assert_array_equal(lr, rows[idx] - ey0)
        np.testing.assert_array_equal(lc, cols[idx] - ex0)
        want = (_exact_ramp(rows[idx], (y0, y1), (ey0, ey1))
                * _exact_ramp(cols[idx], (x0, x1), (ex0, ex1)))
        assert wgt.dtype == np.float32 and wgt.tobytes() == want.tobytes()


@pytest.mark.parametrize("layout", ["north_up", "rotated", "wide"])
def test_route_finds_each_chunks_points_pixels_and_weights(ds_2x2, layout):
    if layout == "wide":
        points = _make_wide(ds_2x2)
    else:
        if layout == "rotated":
            ds_2x2._meta = dataclasses.replace(ds_2x2._meta, transform=Affine(*TRANSFORMS[1]))
        points = _scattered_points(ds_2x2, ds_2x2._meta.transform.to_list(), n=2000)
    _check_shares(ds_2x2, points)


# the 2 x 2 chunks' ids are (0, row, column); cells left without a chunk
@pytest.mark.parametrize("kept", [
    pytest.param([(0, 0, 0), (0, 1, 0), (0, 1, 1)], id="one_cell"),
    pytest.param([(0, 0, 0), (0, 0, 1)], id="a_row"),
    pytest.param([(0, 0, 1), (0, 1, 1)], id="a_column"),
    pytest.param([(0, 1, 0)], id="all_but_one"),
    pytest.param([], id="every_cell"),
])
def test_cells_without_a_chunk_take_no_points_and_answer_nan(ds_2x2, kept):
    ds_2x2._places = [p for p in ds_2x2._places if p.key in kept]
    assert len(ds_2x2._places) == len(kept)
    points = _scattered_points(ds_2x2, TRANSFORM, n=600)
    _check_shares(ds_2x2, points)
    got = ds_2x2.query(points=points, time=[0, 2])
    assert got.tobytes() == _query_as_before(ds_2x2, points, [0, 2]).tobytes()
    rows, cols = ds_2x2.pixels_of(points)
    held = np.zeros(len(points), bool)
    for place in ds_2x2._places:
        held[_in_extent(place, rows, cols)] = True
    assert np.isnan(got[~held]).all()
    assert np.isfinite(got[held]).any() == bool(kept)


@pytest.mark.parametrize("col, want", [
    pytest.param(0, [1.0, None], id="first_column"),
    pytest.param((1 << 24) + 1, [1.0, 0.5], id="second_extent_starts"),
    pytest.param((1 << 24) + 2, [0.5, 1.0], id="first_extent_ends"),
    pytest.param(WIDE - 1, [None, 1.0], id="last_column"),
])
def test_wide_image_weights_at_the_extents_edges(ds_2x2, col, want):
    _make_wide(ds_2x2)
    _, shares = ds_2x2._route([[col + 0.5, 1.5]])
    got = [None if s is None else float(s[3][0]) for s in shares]
    assert got == want


@pytest.fixture(scope="module")
def wide_path(tmp_path_factory):
    """A container of 2 frames of 3 x (2**24 + 4) pixels, 1 band, in the two chunks of
    `_make_wide` (halo of 1 pixel): small untrained models without mask or residuals."""
    cores = [(0, (1 << 24) + 2), ((1 << 24) + 2, WIDE)]
    entries, blobs = [], []
    for j, (x0, x1) in enumerate(cores):
        e0, e1 = max(x0 - 1, 0), min(x1 + 1, WIDE)
        case = make_case(shape=(2, 3, e1 - e0, 1), mask="no", residuals="no",
                         model_overrides={"decoder_hidden": 8 + 2 * j, "xy_n_levels": 2,
                                          "t_n_levels": 2, "xy_hash_size": 8,
                                          "t_hash_size": 6})
        name = encode_chunk_filename([0, 0, j], ["time", "y", "x"])
        entries.append(ChunkEntry(id=[0, 0, j], bounds={"time": [0, 2], "y": [0, 3],
                                                        "x": [x0, x1]},
                                  file=name, size_bytes=len(case.blob)))
        blobs.append((name, case.blob))
    meta = dataclasses.replace(case.meta, shape=[2, 3, WIDE, 1])
    manifest = Manifest(chunk_grid={"time": AxisChunking(n=1, size=2),
                                    "y": AxisChunking(n=1, size=3),
                                    "x": AxisChunking(n=2, size=cores[0][1])},
                        chunks=entries, overlap=1)
    path = tmp_path_factory.mktemp("wide") / "wide.klvr"
    write_container(path, meta, manifest, blobs)
    return str(path)


def test_wide_image_answers_the_blend_at_the_extents_edges(wide_path):
    cols = np.array([0, (1 << 24) + 1, (1 << 24) + 2, WIDE - 1])
    with klvrkit.open(wide_path, mode="native_cpu") as ds:
        a, _, c, _, e, f = ds._meta.transform.to_list()
        points = np.stack([c + a * (cols + 0.5), np.full(cols.size, f + e * 1.5)], axis=1)
        got = ds.query(points=points, time=1)
        acc = np.zeros((cols.size, 1), np.float32)
        wsum = np.zeros((cols.size, 1), np.float32)
        for place in ds._places:
            _, _, _, _, ex0, ex1 = place.ext
            inside = (cols >= ex0) & (cols < ex1)
            values = ds._chunk_reader(place.entry).reconstruct_points(
                np.ones(inside.sum(), np.int64), cols[inside] - ex0, t_idx=1)
            w = _exact_ramp(cols[inside], place.core[4:6], (ex0, ex1))[:, None]
            acc[inside] += w * values
            wsum[inside] += w
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got, acc / wsum, rtol=1e-6)


@pytest.mark.parametrize("points", [np.zeros((0, 2)), [500015.0, 3999985.0]])
def test_point_query_of_no_points_and_of_one_pair(ds_2x2, points):
    got = ds_2x2.query(points=points, time=[0, 1])
    assert got.shape == (len(np.atleast_2d(points)) if len(points) else 0, 2, 2)
    assert got.tobytes() == _query_as_before(ds_2x2, np.reshape(points, (-1, 2)),
                                             [0, 1]).tobytes()


def test_wide_image_windows_and_series_blend_as_points_do(wide_path):
    """A window and a series blend their chunks with the weights a point query uses, also
    where float32 cannot count the image's columns."""
    cols = np.arange((1 << 24) - 1, WIDE)
    with klvrkit.open(wide_path, mode="native_cpu") as ds:
        a, _, c, _, e, f = ds._meta.transform.to_list()
        points = np.stack([c + a * (cols + 0.5), np.full(cols.size, f + e * 1.5)], axis=1)
        want = ds.query(points=points, time=[0, 1])
        window = np.stack([ds.read(t, window=(1, int(cols[0]), 1, cols.size))[0]
                           for t in (0, 1)], axis=1)
        series = np.stack([ds.series((1, int(col))) for col in (cols[0], WIDE - 1)])
    assert np.isfinite(window).all()
    assert window.tobytes() == want.tobytes()
    assert series.tobytes() == want[[0, -1]].tobytes()
