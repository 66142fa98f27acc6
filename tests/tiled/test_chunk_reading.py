"""Chunk slabs: physical values, the NoData mask, NaN handling, the float16 range, and the
ordered one-slab read-ahead over a list of read jobs."""

from __future__ import annotations

import gc
import threading
import time

import numpy as np
import pytest
import xarray as xr

from chunk_cases import CubeSource, comparison_error, ramp_cube
from klvrkit.tiled.encoder import _ChunkLoss, _prefetch_chunk_volumes, _read_chunk_volume

NAN = float("nan")
F16_MAX = 65504.0


def _pixel_cube(*pixels):
    """A one-frame, one-row cube whose columns are the given channel tuples."""
    return np.array([[list(pixels)]], dtype=np.float32)


def _read(src, scale=None, valid_range=None, dtype=np.float16, label=None):
    return _read_chunk_volume(src, 0, src.T, 0, src.H, 0, src.W, scale, valid_range,
                              progress_label=label, dtype=dtype)


def test_window_values_and_shapes():
    cube = ramp_cube(T=4, H=5, W=6, C=3)
    src = CubeSource(cube)
    slab, mask = _read_chunk_volume(src, 1, 3, 1, 4, 2, 5, None, None, dtype=np.float32)
    assert slab.shape == (2, 3, 3, 3) and slab.dtype == np.float32
    assert mask.shape == (2, 3, 3) and mask.dtype == np.bool_ and not mask.any()
    np.testing.assert_array_equal(slab, cube[1:3, 1:4, 2:5])
    assert src.reads == [(1, 1, 4, 2, 5), (2, 1, 4, 2, 5)]
    half, _ = _read_chunk_volume(src, 1, 3, 1, 4, 2, 5, None, None)
    assert half.dtype == np.float16


# Each case: pixels of one row (channel tuples), source NoData, keep_channel_nan, scale,
# valid range -> expected slab row and mask row.
@pytest.mark.parametrize(
    "pixels, nodata, keep, scale, vrange, want, want_mask",
    [
        # value rule: all channels equal the NoData value; scaled values stay in the slab
        ([(-9, -9), (-9, 3), (1, 2)], -9, False, 2.0, None,
         [(-18, -18), (-18, 6), (2, 4)], [True, False, False]),
        # NaN NoData marks nothing by value; the NaN rule catches NaN pixels
        ([(NAN, NAN), (5, 6)], NAN, False, None, None, [(0, 0), (5, 6)], [True, False]),
        # range bounds are inclusive; beyond them a channel becomes NaN, then 0
        ([(0, 10), (-0.5, 4), (3, 10.5)], None, False, None, (0, 10),
         [(0, 10), (0, 4), (3, 0)], [False, True, True]),
        # a NaN end leaves its side open: only the other end masks
        ([(0, 10), (-0.5, 4), (3, 10.5)], None, False, None, (NAN, 10),
         [(0, 10), (-0.5, 4), (3, 0)], [False, False, True]),
        ([(0, 10), (-0.5, 4), (3, 10.5)], None, False, None, (0, NAN),
         [(0, 10), (0, 4), (3, 10.5)], [False, True, False]),
        ([(-1e4, 1e4)], None, False, None, [NAN, NAN], [(-1e4, 1e4)], [False]),
        # a reversed range, which no value passes, makes every value NoData
        ([(0, 10), (-0.5, 4), (3, 10.5)], None, False, None, (10, 0),
         [(0, 0), (0, 0), (0, 0)], [True, True, True]),
        # the range is tested in physical units, after the scale
        ([(1, 2), (3, 4)], None, False, [10, 1], (0, 20), [(10, 2), (0, 4)], [False, True]),
        # keep false: one NaN channel makes the pixel NoData and reads 0
        ([(NAN, 7), (1, 1)], None, False, None, None, [(0, 7), (1, 1)], [True, False]),
        # keep true: NaN stays; only an all-NaN pixel is NoData
        ([(NAN, 7), (NAN, NAN)], None, True, None, None, [(NAN, 7), (NAN, NAN)], [False, True]),
        # a pixel equal to NoData whose values the range turned to NaN reads 0
        ([(-9, -9)], -9, False, None, (0, 1), [(0, 0)], [True]),
        # infinities from the source become the type's finite extremes and stay valid
        ([(np.inf, -np.inf)], None, False, None, None, [(F16_MAX, -F16_MAX)], [False]),
        # a fill value beyond the half range reads as the extreme, and is masked
        ([(-1e9, -1e9), (1, 2)], -1e9, False, None, None, [(-F16_MAX, -F16_MAX), (1, 2)],
         [True, False]),
    ],
)
def test_values_and_mask(pixels, nodata, keep, scale, vrange, want, want_mask):
    src = CubeSource(_pixel_cube(*pixels), nodata=nodata, keep_channel_nan=keep)
    slab, mask = _read(src, scale, vrange)
    np.testing.assert_array_equal(slab[0, 0], np.array(want, dtype=np.float16))
    assert mask[0, 0].tolist() == want_mask


# Each case: pixels of one row, source NoData, keep_channel_nan, valid range -> per channel,
# the values valid on their own that the mask makes NoData, and the values valid on their own.
@pytest.mark.parametrize(
    "pixels, nodata, keep, vrange, lost, valid",
    [
        ([(NAN, 7), (1, 1)], None, False, None, [0, 1], [1, 2]),
        # a pixel is NoData only when every channel is: nothing is lost
        ([(NAN, 7), (NAN, NAN)], None, True, None, [0, 0], [0, 1]),
        # a value equal to the NoData value is not valid; one such channel masks nothing
        ([(-9, -9), (-9, 3)], -9, False, None, [0, 0], [0, 1]),
        # the range makes the NoData value NaN: the other channel's value is lost
        ([(-9, 3), (20, 5)], -9, False, (0, 10), [0, 2], [0, 2]),
        # infinities are stored as the type's extremes and stay valid
        ([(np.inf, NAN)], None, False, None, [1, 0], [1, 0]),
    ],
)
def test_values_lost_to_another_channels_nodata(pixels, nodata, keep, vrange, lost, valid):
    src = CubeSource(_pixel_cube(*pixels), nodata=nodata, keep_channel_nan=keep)
    counts = _ChunkLoss(2, (0, 1, 0, 1, 0, len(pixels)))
    _read_chunk_volume(src, 0, 1, 0, 1, 0, len(pixels), None, vrange, lost=counts)
    assert (counts.lost.tolist(), counts.valid.tolist()) == (lost, valid)


def test_only_the_core_box_counts():
    # frames 0 and 1 of a row of three pixels; the core is frame 1 without the first column
    src = CubeSource(np.repeat(_pixel_cube((NAN, 1), (NAN, 1), (1, NAN)), 2, axis=0))
    counts = _ChunkLoss(2, (1, 2, 0, 1, 1, 3))
    _read_chunk_volume(src, 0, 2, 0, 1, 0, 3, None, None, lost=counts)
    assert (counts.lost.tolist(), counts.valid.tolist()) == ([1, 1], [1, 1])


@pytest.mark.parametrize("keep", [False, True])
def test_float32_infinities(keep):
    src = CubeSource(_pixel_cube((np.inf, 1.0), (-np.inf, NAN)), keep_channel_nan=keep)
    slab, mask = _read(src, dtype=np.float32)
    big = float(np.finfo(np.float32).max)
    want = [(np.inf, 1.0), (-np.inf, NAN)] if keep else [(big, 1.0), (-big, 0.0)]
    np.testing.assert_array_equal(slab[0, 0], np.array(want, dtype=np.float32))
    assert mask[0, 0].tolist() == [False, not keep]


class _Bare:
    """A source with only the required members: no nodata, keep_channel_nan or name."""

    C = 1

    def read_window(self, t, r0, r1, c0, c1):
        return np.full((r1 - r0, c1 - c0, 1), NAN if t else 2.0, dtype=np.float32)


def test_optional_source_attributes_and_empty_label():
    slab, mask = _read_chunk_volume(_Bare(), 0, 2, 0, 1, 0, 2, None, None, progress_label="")
    assert slab[:, 0, :, 0].tolist() == [[2.0, 2.0], [0.0, 0.0]]
    assert mask[:, 0].tolist() == [[False, False], [True, True]]


def test_progress_bar_names_source_and_chunk(capsys):
    _read(CubeSource(ramp_cube(T=2)), label="chunk [0, 2, 5]")
    assert "Reading cube chunk [0, 2, 5]" in capsys.readouterr().err


def test_empty_time_range_reads_nothing():
    src = CubeSource(ramp_cube())
    slab, mask = _read_chunk_volume(src, 2, 2, 0, 4, 0, 5, None, None)
    assert slab.shape == (0, 4, 5, 2) and mask.shape == (0, 4, 5)
    assert src.reads == []


@pytest.mark.parametrize(
    "kwargs, err, text",
    [
        ({"valid_range": (0, 1, 2)}, ValueError, "valid_range"),
        ({"data_scale": [1.0, 2.0, 3.0]}, ValueError, "3 factors for 2 channels"),
        ({"dtype": np.int16}, ValueError, "int16"),
    ],
)
def test_read_argument_errors(kwargs, err, text):
    args = {"data_scale": None, "valid_range": None, **kwargs}
    dtype = args.pop("dtype", np.float16)
    with pytest.raises(err, match=text):
        _read_chunk_volume(CubeSource(ramp_cube()), 0, 1, 0, 2, 0, 2, args["data_scale"],
                           args["valid_range"], dtype=dtype)


# the ends are compared as they are given: one that does not compare with the frame's values
# fails as that comparison fails
@pytest.mark.parametrize("vrange", [
    ("low", 20),
    (0, b"20"),
    (xr.DataArray(np.arange(3, 9)).min(), xr.DataArray([20.0])[0]),
])
def test_a_range_end_that_does_not_compare_fails_as_the_comparison(vrange):
    src = CubeSource(ramp_cube(T=2, H=2, W=2, C=1))
    want = comparison_error(src.cube[0], vrange)
    with pytest.raises(type(want)) as got:
        _read(src, valid_range=vrange)
    assert str(got.value) == str(want)
    assert src.reads == [(0, 0, 2, 0, 2)]


def test_read_errors_propagate():
    with pytest.raises(OSError, match="frame 1"):
        _read(CubeSource(ramp_cube(), fail_at=1))


# A valid value beyond the float16 range must not be stored as ±65504 and train as valid.
@pytest.mark.parametrize(
    "pixels, nodata, vrange, promoted",
    [
        ([(70000.0, 1.0), (2.0, 3.0)], None, None, True),
        ([(1.0, -1e6)], None, None, True),
        # rounding to the largest half value is no overflow
        ([(65510.0, 1.0)], None, None, False),
        # a fill value beyond the range is NoData, not data: no reason to widen
        ([(-3.0e38, -3.0e38), (1.0, 2.0)], -3.0e38, None, False),
        # values the valid range removes do not count either
        ([(1e6, 1.0)], None, (0, 100), False),
    ],
)
def test_float16_overflow_reads_float32(capsys, pixels, nodata, vrange, promoted):
    cube = np.concatenate([_pixel_cube(*[(1.0, 1.0)] * len(pixels)), _pixel_cube(*pixels)])
    src = CubeSource(cube, nodata=nodata)
    slab, mask = _read(src, valid_range=vrange, label="chunk [0, 0, 1]")
    out = capsys.readouterr().out
    if promoted:
        assert slab.dtype == np.float32
        np.testing.assert_array_equal(slab[1, 0], np.array(pixels, dtype=np.float32))
        np.testing.assert_array_equal(slab[0], 1.0)  # frames before the overflow kept
        assert not mask.any()
        assert "chunk [0, 0, 1]" in out and "float32" in out
    else:
        assert slab.dtype == np.float16
        assert "float32" not in out


def _jobs(n, T=2, H=4, W=6):
    """n read jobs over column strips, with chunk id objects the sequence must hand back."""
    w = W // n
    return [((0, 0, k), (0, T, 0, H, k * w, (k + 1) * w)) for k in range(n)]


def _windows_read(src):
    return len({r[3:] for r in src.reads})


def _wait_for(condition, timeout=5.0):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


@pytest.mark.parametrize("enabled", [True, False])
def test_items_in_job_order(enabled):
    cube = ramp_cube(T=2, H=4, W=6)
    src = CubeSource(cube)
    jobs = _jobs(3)
    items = list(_prefetch_chunk_volumes(jobs, src, 0.5, None, enabled=enabled,
                                         dtype=np.float32))
    assert [ident for ident, _ in items] == [j[0] for j in jobs]
    assert all(ident is j[0] for (ident, _), j in zip(items, jobs))
    for k, (_, (slab, mask)) in enumerate(items):
        np.testing.assert_array_equal(slab, cube[:, :, 2 * k:2 * k + 2] * 0.5)
        assert mask.shape == (2, 4, 2)
    assert src.closes == 1
    main = threading.get_ident()
    assert (main in src.threads) is not enabled and len(src.threads) == 1


def test_next_slab_is_read_while_the_consumer_works():
    src = CubeSource(ramp_cube(T=2, H=4, W=6))
    seq = _prefetch_chunk_volumes(_jobs(3), src, None, None)
    next(seq)
    assert _wait_for(lambda: _windows_read(src) == 2), "the second job was not read ahead"
    seq.close()
    assert src.closes == 1
    assert _windows_read(src) == 2  # the third job was never read


def test_disabled_reads_only_on_request():
    src = CubeSource(ramp_cube(T=2, H=4, W=6))
    seq = _prefetch_chunk_volumes(_jobs(3), src, None, None, enabled=False)
    next(seq)
    assert len(src.reads) == 2  # the two frames of the first job only
    seq.close()
    assert src.closes == 1 and len(src.reads) == 2


def test_nothing_runs_before_the_first_request():
    src = CubeSource(ramp_cube())
    seq = _prefetch_chunk_volumes(_jobs(1, W=5), src, None, None)
    seq.close()
    assert (src.reads, src.closes) == ([], 0)
    assert list(seq) == []
    del seq
    gc.collect()
    assert src.closes == 0


@pytest.mark.parametrize("enabled", [True, False])
def test_empty_jobs_end_at_once_and_close_the_source(enabled):
    src = CubeSource(ramp_cube())
    seq = _prefetch_chunk_volumes([], src, None, None, enabled=enabled)
    assert list(seq) == []
    assert list(seq) == []
    seq.close()
    assert src.closes == 1


def test_absent_job_ends_the_sequence():
    src = CubeSource(ramp_cube(T=2, H=4, W=6))
    jobs = [*_jobs(1, W=6), None, *_jobs(1, W=6)]
    assert len(list(_prefetch_chunk_volumes(jobs, src, None, None))) == 1


@pytest.mark.parametrize("enabled", [True, False])
def test_read_error_surfaces_at_its_item(enabled):
    cube = ramp_cube(T=2, H=4, W=6)
    src = CubeSource(cube)
    jobs = [((0, 0, 0), (0, 1, 0, 4, 0, 3)), ((1, 0, 0), (1, 2, 0, 4, 0, 3))]
    src.fail_at = 1
    seq = _prefetch_chunk_volumes(jobs, src, None, None, enabled=enabled)
    ident, _ = next(seq)  # the failing read of the next job must not show here
    assert ident == (0, 0, 0)
    with pytest.raises(OSError, match="frame 1"):
        next(seq)
    assert src.closes == 1
    assert list(seq) == []
    seq.close()
    assert src.closes == 1


def test_destroying_a_started_sequence_closes_it():
    src = CubeSource(ramp_cube(T=2, H=4, W=6))
    seq = _prefetch_chunk_volumes(_jobs(2), src, None, None)
    next(seq)
    _wait_for(lambda: _windows_read(src) == 2)  # destroyed while (or after) the read-ahead
    del seq
    gc.collect()
    assert src.closes == 1


@pytest.mark.parametrize("job", [((0, 0, 0),), (1, 2, 3), 7])
def test_job_must_be_a_pair(job):
    src = CubeSource(ramp_cube())
    with pytest.raises(ValueError, match="pair"):
        next(_prefetch_chunk_volumes([job], src, None, None))
    assert src.closes == 1


def test_overflow_switches_the_rest_of_the_sequence_to_float32(capsys):
    cube = np.ones((1, 1, 3, 1), dtype=np.float32)
    cube[0, 0, 1, 0] = 1e5
    src = CubeSource(cube)
    jobs = [((0, 0, k), (0, 1, 0, 1, k, k + 1)) for k in range(3)]
    seq = _prefetch_chunk_volumes(jobs, src, None, None)
    dtypes = [slab.dtype for _, (slab, _) in seq]
    assert dtypes == [np.float16, np.float32, np.float32]
    assert seq.promoted == (0, 0, 1) and seq.dtype == np.float32
    out = capsys.readouterr().out
    assert out.count("the remaining chunks are read in float32") == 1


def test_dated_geotiff_folder(tmp_path):
    import rasterio
    from rasterio.transform import from_origin

    from klvrkit.encoder.sources import open_source

    frames = np.arange(2 * 2 * 4 * 5, dtype=np.int16).reshape(2, 2, 4, 5)  # (T, bands, h, w)
    frames[1, :, 0, 0] = -1  # NoData in both bands
    frames[1, 0, 0, 1] = -1  # NoData in one band only
    for k, day in enumerate(("20210301", "20210302")):
        profile = dict(driver="GTiff", height=4, width=5, count=2, dtype="int16",
                       crs="EPSG:32650", transform=from_origin(0, 0, 30, 30), nodata=-1)
        with rasterio.open(tmp_path / f"s_{day}.tif", "w", **profile) as ds:
            ds.write(frames[k])
    src = open_source(tmp_path)
    jobs = [((0, 0, 0), (0, 2, 0, 2, 0, 3)), ((0, 0, 1), (0, 2, 0, 2, 3, 5))]
    items = dict(_prefetch_chunk_volumes(jobs, src, [0.5, 2.0], None))
    slab, mask = items[(0, 0, 0)]
    want = frames[:, :, 0:2, 0:3].transpose(0, 2, 3, 1) * np.array([0.5, 2.0])
    np.testing.assert_array_equal(slab, want.astype(np.float16))
    assert np.argwhere(mask).tolist() == [[1, 0, 0]]
    assert items[(0, 0, 1)][0].shape == (2, 2, 2, 2)
