"""Residual payload kernels: the chunked outlier section in both value modes (checked against
an independent struct/lzma reading), block outliers mapped to pixels, the dense and bitmap
forms, frame decoding, the pixel index and point lookups; damaged sections only raise."""

import lzma
import struct

import numpy as np
import pytest

from klvrkit import _codec
from payload_refs import (bitmap_tail, chunked_record, chunked_section, dense_block,
                          read_residuals)

RNG = np.random.default_rng(5)


def track(shape, density=0.05, scale=0.02, skip_frames=()):
    """Sparse outliers of a (T, H, W, C) cube: sorted flat indices and float32 residuals."""
    n = int(np.prod(shape))
    idx = np.flatnonzero(RNG.random(n) < density).astype(np.int64)
    frame = idx // int(np.prod(shape[1:]))
    idx = idx[~np.isin(frame, skip_frames)]
    vals = (RNG.standard_normal(len(idx)) * scale).astype(np.float32)
    return idx, vals


def decode_all(section, dtype, band_scales=None):
    """The section through the reader kernels: (shape, [(positions, values)] per frame)."""
    t, h, w, c, offsets, records = _codec.residual_chunked_parse(memoryview(section)[5:])
    frames = [_codec.residual_frame_decode(records, offsets, f, h, w, c, "lzma", dtype,
                                           band_scales) for f in range(t)]
    return (t, h, w, c), frames


@pytest.mark.parametrize("shape, density", [((4, 6, 7, 3), 0.05), ((1, 1, 1, 1), 1.0),
                                            ((3, 16, 16, 1), 0.05)])
def test_per_frame_scales_round_trip(shape, density):
    idx, vals = track(shape, density, skip_frames=(1,))
    out = _codec.residual_encode(idx[::-1].copy(), vals[::-1].copy(), *shape)  # given unsorted
    assert (out["value_mode"], out["dtype"], out["outlier_count"]) == ("perframe_int16", "int16",
                                                                       len(idx))
    assert out["outlier_value_scale"] == max(float(np.abs(vals).max()) / 32767, 1e-6)
    ref_shape, ref_frames = read_residuals(out["section"], "<i2")
    got_shape, frames = decode_all(out["section"], "int16")
    assert ref_shape == got_shape == shape
    s = int(np.prod(shape[1:]))
    for f, ((scale, ref_pos, q), (pos, val)) in enumerate(zip(ref_frames, frames)):
        sel = idx // s == f
        np.testing.assert_array_equal(ref_pos, idx[sel] - f * s)
        np.testing.assert_array_equal(pos, ref_pos)
        if not sel.any():
            assert scale == 1.0 and len(val) == 0
            continue
        step = max(float(np.abs(vals[sel]).max()) / 32767, 1e-6)
        assert scale == np.float32(step)
        np.testing.assert_array_equal(val, q.astype(np.float32) * np.float32(scale))
        assert np.all(np.abs(val - vals[sel]) <= 0.5 * step * 1.001)
    assert out["position_bytes"] + out["value_bytes"] < len(out["section"])


@pytest.mark.parametrize("scale, dn, dtype", [
    (0.5, [127, -127, 3], "int8"),
    (0.5, [127.5, 1, -2], "int16"),    # rounds to 128
    (0.5, [126.5, 0, 1], "int8"),      # rounds to 126, ties to even
    (1e-4, [-128, 5, 5], "int16"),     # |-128| > 127
    (1.0, [32767, -32767, 9], "int16"),
])
def test_native_values_in_band_units(scale, dn, dtype):
    shape = (2, 1, 3, 1)
    idx = np.int64([0, 2, 4])
    vals = (np.float64(dn) * scale).astype(np.float32)
    out = _codec.residual_encode(idx, vals, *shape, band_scales=np.float64([scale]))
    assert (out["value_mode"], out["dtype"]) == ("native", dtype)
    _, ref = read_residuals(out["section"], "<i1" if dtype == "int8" else "<i2")
    stored = np.concatenate([q for _, _, q in ref])
    np.testing.assert_array_equal(stored, np.rint(vals.astype(np.float64) / scale))
    assert all(s == 1.0 for s, _, _ in ref)
    _, frames = decode_all(out["section"], dtype, np.float32([scale]))
    got = np.concatenate([v for _, v in frames])
    np.testing.assert_array_equal(got, stored.astype(np.float32) * np.float32(scale))


def test_native_values_beyond_int16_use_frame_scales():
    # A uint16 source can leave residuals of more than 32767 digital numbers.
    idx, vals = np.int64([0, 1, 7]), np.float32([40000, -5, 1])
    out = _codec.residual_encode(idx, vals, 2, 2, 2, 1, band_scales=np.float64([1.0]))
    assert (out["value_mode"], out["dtype"]) == ("perframe_int16", "int16")
    _, frames = decode_all(out["section"], "int16")
    got = np.concatenate([v for _, v in frames])
    assert np.all(np.abs(got - vals) <= 0.5 * 40000 / 32767 * 1.001)


def test_per_band_scales_by_position():
    shape = (1, 2, 2, 3)
    idx = np.int64([0, 1, 2, 5, 10])
    bs = np.float64([0.5, 2.0, 4.0])
    vals = (np.float64([3, 3, 3, -1, 7]) * bs[idx % 3]).astype(np.float32)
    out = _codec.residual_encode(idx, vals, *shape, band_scales=bs)
    _, frames = decode_all(out["section"], out["dtype"], bs.astype(np.float32))
    np.testing.assert_array_equal(frames[0][1], vals)


def test_without_outliers_and_outside_the_cube():
    for idx in (np.int64([]), np.int64([-1, 48, 100])):
        out = _codec.residual_encode(idx, np.ones(len(idx), np.float32), 2, 2, 3, 4)
        assert out["section"] == bytes(5)
        assert (out["outlier_count"], out["dtype"], out["outlier_value_scale"]) == (0, "int16", 1.0)
    # Only what is stored is counted.
    out = _codec.residual_encode(np.int64([3, 47, 48, 1 << 40]), np.ones(4, np.float32), 2, 2, 3, 4)
    assert out["outlier_count"] == 2
    out = _codec.residual_encode(np.int64([]), np.float32([]), 2, 2, 3, 1,
                                 band_scales=np.float64([1.0]))
    assert out["value_mode"] == "native"


def test_block_outliers_land_on_their_pixels():
    # 2 x 2 blocks over 5 x 5 pixels and 3 bands: rows of 12 columns on a 3 x 3 block grid.
    t, h, w, c, bh, bw = 2, 5, 5, 3, 2, 2
    truth = np.zeros((t, h, w, c), np.float32)
    block_idx, block_val = [], []
    for i in range(40):
        row, col = RNG.integers(0, t * 9), RNG.integers(0, c * bh * bw)
        flat = int(row * c * bh * bw + col)
        if flat in block_idx:
            continue
        f, s = divmod(int(row), 9)
        (dy, dx), band = divmod(int(col) // c, bw), int(col) % c
        y, x = (s // 3) * bh + dy, (s % 3) * bw + dx
        v = np.float32(i + 1)
        block_idx.append(flat)
        block_val.append(v)
        if y < h and x < w:
            truth[f, y, x, band] = v
    px_idx, px_val = _codec.residual_block_to_pixels(np.int64(block_idx), np.float32(block_val),
                                                     t, h, w, c, bh, bw)
    assert np.all(np.diff(px_idx) > 0)
    np.testing.assert_array_equal(px_idx, np.flatnonzero(truth))
    out = _codec.residual_encode(px_idx, px_val, t, h, w, c)
    _, frames = decode_all(out["section"], "int16")
    for f, (pos, val) in enumerate(frames):
        dense = _codec.residual_frame_dense(pos, val, h, w, c)
        np.testing.assert_allclose(dense, truth[f], atol=0.5 * 40 / 32767)


@pytest.mark.parametrize("dtype, raw, scale, expect", [
    ("int16", np.int16([3, -2]), 0.5, [1.5, -1.0]),
    ("int8", np.int8([-127, 5]), 2.0, [-254.0, 10.0]),
    ("float16", np.float16([1.0, -2.5]), 2.0, [1.0, -2.5]),   # float16 is not scaled
])
@pytest.mark.parametrize("codec", ["zstd", "lzma"])
def test_dense_main_arrays(dtype, raw, scale, expect, codec):
    got = _codec.residual_dense_decode(dense_block(raw, codec), codec, dtype, scale, 2)
    np.testing.assert_array_equal(got, np.float32(expect))
    with pytest.raises(ValueError, match=r"^Residual size mismatch! Expected 3, got 2\.$"):
        _codec.residual_dense_decode(dense_block(raw, codec), codec, dtype, scale, 3)
    # a zstd frame records its size; an xz stream would have to be decoded in full
    got = "2" if codec == "zstd" else "more than 1"
    with pytest.raises(ValueError, match=rf"^Residual size mismatch! Expected 1, got {got}\.$"):
        _codec.residual_dense_decode(dense_block(raw, codec), codec, dtype, scale, 1)


def test_dense_main_array_in_a_legacy_lzma_stream():
    block = lzma.compress(b"\0" * 16 + np.int16([4, 8]).tobytes(), format=lzma.FORMAT_ALONE)
    np.testing.assert_array_equal(_codec.residual_dense_decode(block, "lzma", "int16", 0.25, 2),
                                  [1.0, 2.0])


@pytest.mark.parametrize("codec", ["lzma", "zstd"])
def test_bitmap_outliers_replace_dense_values(codec):
    dense = np.full(800, 7.0, np.float32)
    tail = bitmap_tail((1, 1, 800, 1), [5, 9, 700], [10, -4, 2], 0.25, codec)
    assert _codec.residual_bitmap_apply(tail, dense, codec) == 3
    assert (dense[5], dense[9], dense[700], dense[6]) == (2.5, -1.0, 0.5, 7.0)
    bad = bitmap_tail((1, 1, 800, 1), [5, 9, 700], [10, -4, 2, 1], 1.0, codec)
    with pytest.raises(ValueError, match="Outlier bitmap / value count mismatch: 3 vs "):
        _codec.residual_bitmap_apply(bad, dense, codec)
    small = np.zeros(600, np.float32)
    with pytest.raises(IndexError, match="700"):
        _codec.residual_bitmap_apply(tail, small, codec)
    assert not small.any()  # nothing written before the refusal
    for cut in (0, 19, 21, len(tail) - 1):
        with pytest.raises(ValueError):
            _codec.residual_bitmap_apply(tail[:cut], dense, codec)


def test_chunked_header_checks():
    out = _codec.residual_encode(np.int64([1, 40]), np.float32([1, 2]), 12, 2, 2, 3)
    tail = out["section"][5:]
    t, h, w, c, offsets, records = _codec.residual_chunked_parse(tail + b"\xaa" * 7)
    assert (t, h, w, c) == (12, 2, 2, 3) and offsets.dtype == np.uint64
    assert len(offsets) == 13 and len(records) == offsets[-1]  # trailing bytes ignored
    forged = tail[:16] + struct.pack("<I", 12) + tail[20:]
    with pytest.raises(ValueError, match="^chunked_v1 offset count mismatch: expected 13, got 12$"):
        _codec.residual_chunked_parse(forged)
    with pytest.raises(ValueError):
        _codec.residual_chunked_parse(tail[:15])
    with pytest.raises(ValueError):
        _codec.residual_chunked_parse(tail[:19])
    with pytest.raises(ValueError, match="inside an entry"):
        _codec.residual_chunked_parse(tail[:20 + 8 * 4 + 5])
    assert len(_codec.residual_chunked_parse(tail[:20 + 8 * 4])[4]) == 4
    with pytest.raises(IndexError):
        _codec.residual_chunked_parse(struct.pack("<iiiiI", -1, 2, 2, 3, 0))


def test_hand_made_records():
    # First delta 0 is position 0; sums pass 2^31 - 1 within a 2^31-element frame.
    recs = [chunked_record([0, 3, 4], [1, 2, 3], 2.0), chunked_record([], [], 1.0),
            chunked_record([2000000000, 147483647], [1, -1], 0.5)]
    sec = chunked_section((3, 32768, 65536, 1), recs)
    t, h, w, c, offsets, records = _codec.residual_chunked_parse(sec)
    pos, val = _codec.residual_frame_decode(records, offsets, 0, h, w, c, "lzma", "int16")
    np.testing.assert_array_equal(pos, [0, 3, 7])
    np.testing.assert_array_equal(val, [2.0, 4.0, 6.0])
    pos, val = _codec.residual_frame_decode(records, offsets, 1, h, w, c, "lzma", "int16")
    assert pos.dtype == np.int64 and val.dtype == np.float32 and len(pos) == 0
    pos, _ = _codec.residual_frame_decode(records, offsets, 2, h, w, c, "lzma", "int16")
    assert pos[-1] == 2147483647


@pytest.mark.parametrize("record, exc, match", [
    (chunked_record([2, 0], [1, 1]), ValueError, "ascend"),
    (chunked_record([5, -2], [1, 1]), ValueError, "ascend"),
    (chunked_record([-1, 3], [1, 1]), IndexError, "outside"),
    (chunked_record([10, 6], [1, 1]), IndexError, "outside"),
    (chunked_record([1, 2], [1, 2], count=3), ValueError, "position block"),
    (chunked_record([1, 2], [1, 2], count=0xFFFFFFFF), ValueError, "claims"),
    (chunked_record([1, 2], [1, 2])[:-1] + b"\0", _codec.XzError, "xz"),
    (chunked_record([1, 2], [1, 2, 3], count=2), ValueError, "value block holds more than 4 bytes"),
    (chunked_record([1, 2], [1]), ValueError, "position block holds 8 bytes"),
    (struct.pack("<fI", 1.0, 1000) + b"\0" * 8, ValueError, "too short"),
    (b"\0" * 7, ValueError, "too short"),
])
def test_damaged_records(record, exc, match):
    sec = chunked_section((1, 4, 4, 1), [record])
    t, h, w, c, offsets, records = _codec.residual_chunked_parse(sec)
    with pytest.raises(exc, match=match):
        _codec.residual_frame_decode(records, offsets, 0, h, w, c, "lzma", "int16")


def test_frame_lookup_refusals():
    out = _codec.residual_encode(np.int64([1, 5, 13]), np.float32([1, 2, 3]), 2, 2, 2, 2)
    t, h, w, c, offsets, records = _codec.residual_chunked_parse(out["section"][5:])
    cases = [
        (lambda: _codec.residual_frame_decode(records, offsets, 2, h, w, c, "lzma", "int16"),
         IndexError),
        (lambda: _codec.residual_frame_decode(records, offsets, -1, h, w, c, "lzma", "int16"),
         IndexError),
        (lambda: _codec.residual_frame_decode(records[:-1], offsets, 1, h, w, c, "lzma", "int16"),
         ValueError),
        (lambda: _codec.residual_frame_decode(records, offsets[::-1].copy(), 0, h, w, c, "lzma",
                                              "int16"), ValueError),
        (lambda: _codec.residual_frame_decode(records, offsets, 0, h, w, c, "lzma", "int16",
                                              np.float32([1.0])), IndexError),
        (lambda: _codec.residual_frame_decode(records, offsets, 0, h, w, c, "zstd", "int16"),
         ValueError),
        (lambda: _codec.residual_frame_decode(records, offsets, 0, h, w, c, "gzip", "int16"),
         ValueError),
        (lambda: _codec.residual_frame_decode(records, offsets, 0, h, w, c, "lzma", "int32"),
         ValueError),
        (lambda: _codec.residual_frame_decode(records, offsets.astype(np.int64), 0, h, w, c,
                                              "lzma", "int16"), TypeError),
        (lambda: _codec.residual_frame_decode(records, offsets, 0, h, w, c, "lzma", "int8"),
         ValueError),
    ]
    for call, exc in cases:
        with pytest.raises(exc):
            call()


@pytest.mark.parametrize("call, exc, match", [
    (lambda: _codec.residual_encode(np.int64([0, 1]), np.float32([1]), 1, 1, 2, 1), ValueError,
     "2 indices but 1 values"),
    (lambda: _codec.residual_encode(np.int64([4, 4]), np.float32([1, 2]), 1, 4, 4, 1), ValueError,
     "more than once"),
    (lambda: _codec.residual_encode(np.int64([0]), np.float32([np.nan]), 1, 1, 1, 1), ValueError,
     "non-finite"),
    (lambda: _codec.residual_encode(np.int64([0]), np.float32([1]), 1, 65536, 65536, 1),
     ValueError, "2\\^31"),
    (lambda: _codec.residual_encode(np.int64([0]), np.float32([1]), 1, 1, 1, 2,
                                    band_scales=np.float64([1.0])), ValueError, "1 given for 2"),
    (lambda: _codec.residual_encode(np.int64([0]), np.float32([1]), 1, 1, 1, 1,
                                    band_scales=np.float64([0.0])), ValueError, "positive"),
    (lambda: _codec.residual_encode(np.int32([0]), np.float32([1]), 1, 1, 1, 1), TypeError,
     "int64"),
    (lambda: _codec.residual_encode(np.int64([0]), np.float64([1]), 1, 1, 1, 1), TypeError,
     "float32"),
    (lambda: _codec.residual_encode(np.int64([0]), np.float32([1]), -1, 1, 1, 1), ValueError,
     "frame count"),
    (lambda: _codec.residual_encode(np.int64([0]), np.float32([1]), 1, 1, 1, 1,
                                    reads=np.float32([0])), ValueError, "go together"),
    (lambda: _codec.residual_encode(np.int64([0]), np.float32([1]), 1, 1, 1, 1,
                                    reads=np.float32([0, 1]), targets=np.float32([1]),
                                    threshold=np.float64([0.5])), ValueError, "2 reads"),
    (lambda: _codec.residual_encode(np.int64([0]), np.float32([1]), 1, 1, 1, 2,
                                    reads=np.float32([0]), targets=np.float32([1]),
                                    threshold=np.float64([0.5])), ValueError, "1 thresholds"),
    (lambda: _codec.residual_encode(np.int64([0]), np.float32([1]), 1, 1, 1, 1,
                                    reads=np.float32([0]), targets=np.float32([1]),
                                    threshold=np.float64([0.5]), margin=-1.0), ValueError,
     "margin"),
    (lambda: _codec.residual_block_to_pixels(np.int64([99]), np.float32([1]), 1, 2, 2, 1, 2, 2),
     ValueError, "outside the block cube"),
    (lambda: _codec.residual_dense_decode(b"", "bz2", "int16", 1.0, 1), ValueError, "'bz2'"),
    (lambda: _codec.residual_dense_decode(b"", "zstd", "int4", 1.0, 1), ValueError, "'int4'"),
    (lambda: _codec.residual_bitmap_apply(b"", np.zeros(3), "zstd"), ValueError, "float32"),
    (lambda: _codec.residual_bitmap_apply(b"", np.zeros(3, np.float32)[::2], "zstd"), ValueError,
     "contiguous"),
    (lambda: _codec.residual_frame_dense(np.int64([4]), np.float32([1]), 1, 2, 2), IndexError,
     "outside"),
    (lambda: _codec.residual_frame_dense(np.int64([0]), np.float32([1, 2]), 1, 2, 2), ValueError,
     "1 positions but 2 values"),
    (lambda: _codec.residual_pixel_index([np.int64([1])], [np.float32([1])], 40000), ValueError,
     "int16"),
    (lambda: _codec.residual_pixel_index(np.int64([1]), [np.float32([1])], 4), TypeError, "list"),
    (lambda: _codec.residual_points(np.int64([1]), np.float32([1]), np.int64([0, 1]),
                                    np.int64([0]), 4, 2), ValueError, "2 rows but 1 columns"),
])
def test_refusals(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


def test_pixel_index_series_and_points_match_a_dense_cube():
    shape = t, h, w, c = (5, 9, 11, 3)
    idx, vals = track(shape, density=0.08)
    out = _codec.residual_encode(idx, vals, *shape)
    _, frames = decode_all(out["section"], "int16")
    cube = np.stack([_codec.residual_frame_dense(p, v, h, w, c) for p, v in frames])
    pixel, frame, band, value = _codec.residual_pixel_index([p for p, _ in frames],
                                                            [v for _, v in frames], c)
    assert (pixel.dtype, frame.dtype, band.dtype, value.dtype) == (
        np.int64, np.int32, np.int16, np.float32)
    assert np.all(np.diff(pixel) >= 0) and len(pixel) == len(idx)
    for row, col in [(0, 0), (8, 10), (4, 5), (3, 7)]:
        got = _codec.residual_pixel_series(pixel, frame, band, value, row * w + col, t, c)
        np.testing.assert_array_equal(got, cube[:, row, col, :])
    rows, cols = np.divmod(np.arange(h * w, dtype=np.int64), w)  # increasing: outliers searched
    some_r, some_c = np.int64([3, 3, 0, 8, 5]), np.int64([7, 7, 0, 10, 1])  # repeated: points
    for f, (pos, val) in enumerate(frames):
        for r, cc in ((rows, cols), (some_r, some_c)):
            got = _codec.residual_points(pos, val, r, cc, w, c)
            np.testing.assert_array_equal(got, cube[f, r, cc, :])


def decode_everything(section):
    """Every reader kernel on a damaged section: only ValueError and IndexError may come out."""
    try:
        t, h, w, c, offsets, records = _codec.residual_chunked_parse(section)
    except (ValueError, IndexError):
        return
    for f in range(min(t, 6)):
        try:
            pos, val = _codec.residual_frame_decode(records, offsets, f, h, w, c, "lzma", "int16")
            _codec.residual_points(pos, val, np.int64([0, 1]), np.int64([0, 2]), w, max(c, 1))
            if h * w * c <= 1 << 16:
                _codec.residual_frame_dense(pos, val, h, w, c)
        except (ValueError, IndexError):
            pass


def test_damaged_sections_only_raise():
    idx, vals = track((3, 4, 5, 2), density=0.2)
    section = _codec.residual_encode(idx, vals, 3, 4, 5, 2)["section"][5:]
    for cut in range(len(section)):
        decode_everything(section[:cut])
    for i in range(len(section)):
        damaged = bytearray(section)
        damaged[i] ^= 0x80 if i % 2 else 0x01
        decode_everything(bytes(damaged))
    # Forged shapes, counts and offsets.
    head = struct.unpack_from("<iiiiI", section)
    for shape in [(3, 1 << 30, 1 << 30, 2), (3, -4, 5, 2), (3, 4, 5, 0), (0x7FFFFFFE, 4, 5, 2)]:
        decode_everything(struct.pack("<iiiiI", *shape, head[4]) + section[20:])
    offsets = np.frombuffer(section, "<u8", head[4], 20).copy()
    for forged in ([0, 1 << 63], [1 << 40, 0], [5, 3]):
        o = offsets.copy()
        o[:2] = forged
        decode_everything(section[:20] + o.tobytes() + section[20 + 8 * len(o):])


def test_kernels_give_the_same_bytes_from_several_threads():
    # The kernels release the GIL and share nothing: threads must not disturb each other.
    from concurrent.futures import ThreadPoolExecutor

    shape = (4, 32, 32, 2)
    idx, vals = track(shape, density=0.05)
    valid = RNG.random(shape[:3]) < 0.8

    def work(_):
        sec = _codec.residual_encode(idx, vals, *shape)["section"]
        mask = _codec.mask_encode(valid, *shape[:3])
        _, frames = decode_all(sec, "int16")
        return sec, mask, [v.tobytes() for _, v in frames]

    serial = work(0)
    with ThreadPoolExecutor(8) as pool:
        assert all(r == serial for r in pool.map(work, range(16)))
