"""NoData mask payload kernels: writing static and dynamic masks (block flags expanded to their
pixels), indexing and decoding frames, and the frame, grid, point and series lookups, checked
against a NumPy reading of the layout; damaged payloads only raise."""

import struct

import numpy as np
import pytest

from klvrkit import _codec
from klvrkit.encoder.compression import fast_compress
from payload_refs import read_mask

RNG = np.random.default_rng(11)


def valid_flags(n, h, w, p=0.7):
    return RNG.random((n, h, w)) < p


@pytest.mark.parametrize("n, h, w", [(3, 5, 5), (1, 1, 1), (4, 7, 13), (2, 64, 61), (5, 3, 8)])
@pytest.mark.parametrize("static", [False, True], ids=["dynamic", "static"])
def test_round_trip(n, h, w, static):
    valid = valid_flags(n, h, w)
    payload = _codec.mask_encode(valid, n, h, w, static=static)
    kind, shape, frames = read_mask(payload)
    if static:
        assert (kind, shape) == (0, (1, h, w))
        np.testing.assert_array_equal(frames[0], (~valid).all(axis=0))
    else:
        assert (kind, shape) == (1, (n, h, w))
        np.testing.assert_array_equal(np.stack(frames), ~valid)
    # The kernels read back what was written.
    t, f, hh, ww, index = _codec.mask_index(payload)
    assert (t, f, hh, ww) == (kind, *shape) and index.shape == (shape[0], 2)
    packed = _codec.mask_frames(payload, index, h, w)
    bpf = (h * w + 7) // 8
    assert packed.shape == (shape[0] * bpf,) and not packed.flags.writeable
    for i, (off, length) in enumerate(index):
        one = _codec.mask_frame(payload, int(off), int(length), h, w)
        np.testing.assert_array_equal(one, packed[i * bpf:(i + 1) * bpf])
        got = _codec.mask_unpack(one, h, w)
        if frames[i].any():
            np.testing.assert_array_equal(got, frames[i])
        else:
            assert got is None


def test_block_flags_take_their_pixels():
    # 2 x 2 blocks over 5 x 5: block row 2 and block column 2 cover pixel row and column 4.
    blocks = RNG.random((2, 3, 3)) < 0.5
    payload = _codec.mask_encode(blocks, 2, 5, 5, block_h=2, block_w=2)
    _, shape, frames = read_mask(payload)
    assert shape == (2, 5, 5)
    expanded = np.repeat(np.repeat(~blocks, 2, axis=1), 2, axis=2)[:, :5, :5]
    np.testing.assert_array_equal(np.stack(frames), expanded)
    # Flags may come in any shape holding the right count.
    assert _codec.mask_encode(blocks.ravel(), 2, 5, 5, block_h=2, block_w=2) == payload


def test_layout_details():
    valid = np.ones((1, 5, 5), bool)
    valid[0, 0, 0] = valid[0, 4, 4] = valid[0, 1, 4] = False  # flat 0, 24 and 9
    payload = _codec.mask_encode(valid, 1, 5, 5)
    assert payload[:13] == struct.pack("<Biii", 1, 1, 5, 5)
    (length,) = struct.unpack_from("<I", payload, 13)
    assert len(payload) == 17 + length
    packed = _codec.mask_frame(payload, 17, length, 5, 5)
    assert packed.tobytes() == bytes([0x80, 0x40, 0x00, 0x80])
    # No NoData at all: still written in full, every bit 0.
    clean = _codec.mask_encode(np.ones((2, 3, 3), bool), 2, 3, 3, static=True)
    assert read_mask(clean)[2][0].sum() == 0 and len(read_mask(clean)[2]) == 1


def test_unpack_ignores_padding_and_fills_short_frames():
    assert _codec.mask_unpack(bytes([0, 0, 0, 0x7f]), 5, 5) is None
    got = _codec.mask_unpack(bytes([0xa5]), 3, 4)  # 12 pixels from one byte
    np.testing.assert_array_equal(got.ravel(), [1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0])
    assert got.dtype == bool and got.shape == (3, 4)


def frame_and_packed(h, w):
    nodata = RNG.random((h, w)) < 0.3
    payload = _codec.mask_encode(~nodata[None], 1, h, w)
    _, _, _, _, index = _codec.mask_index(payload)
    return nodata, _codec.mask_frame(payload, int(index[0, 0]), int(index[0, 1]), h, w)


@pytest.mark.parametrize("rows, cols", [
    ([-5, 12, 2, 0, 2], [13, 1, 0, 9]),
    ([2, 0, 2], [1]),
    ([], [1, 2, 3, 4, 5]),
    (np.arange(8), np.arange(10)),
])
def test_grid_and_points_clamp_to_the_frame(rows, cols):
    nodata, packed = frame_and_packed(8, 10)
    r, c = np.asarray(rows, np.int64), np.asarray(cols, np.int64)
    grid = _codec.mask_sample_grid(packed, 8, 10, r, c)
    expect = nodata[np.clip(r, 0, 7)][:, np.clip(c, 0, 9)]
    assert grid.shape == (len(r), len(c)) and grid.dtype == bool
    np.testing.assert_array_equal(grid, expect)
    pr, pc = np.broadcast_arrays(r[:, None], c[None, :])
    pts = _codec.mask_sample_points(packed, 8, 10, np.ascontiguousarray(pr), pc)  # pc strided
    np.testing.assert_array_equal(pts, expect)


def test_series_read_one_bit_per_frame():
    t, h, w = 6, 3, 10
    valid = valid_flags(t, h, w, 0.5)
    payload = _codec.mask_encode(valid, t, h, w)
    packed = _codec.mask_frames(payload, _codec.mask_index(payload)[4], h, w)
    rows, cols = np.int64([1, 0, 2, 1, 2]), np.int64([0, 7, 9, 0, 8])
    got = _codec.mask_series(packed, h, w, t, rows, cols)
    np.testing.assert_array_equal(got, (~valid)[:, rows, cols].T)
    assert _codec.mask_series(packed, h, w, t, rows[:0], cols[:0]).shape == (0, t)
    # The first frame only, as for a static mask.
    np.testing.assert_array_equal(_codec.mask_series(packed, h, w, 1, rows, cols)[:, 0],
                                  ~valid[0, rows, cols])


@pytest.mark.parametrize("call, exc, match", [
    (lambda p, f: _codec.mask_sample_points(f, 8, 10, np.int64([1]), np.int64([1, 2])),
     ValueError, "same shape"),
    (lambda p, f: _codec.mask_sample_points(f[:2], 8, 10, np.int64([7]), np.int64([9])),
     IndexError, "byte 9"),
    (lambda p, f: _codec.mask_sample_grid(f[:2], 8, 10, np.int64([7]), np.int64([9])),
     IndexError, "byte 9"),
    (lambda p, f: _codec.mask_sample_points(f, 0, 10, np.int64([0]), np.int64([0])),
     IndexError, "no pixel"),
    (lambda p, f: _codec.mask_sample_grid(f, 8, 10, np.int32([1]), np.int64([1])),
     TypeError, "int64"),
    (lambda p, f: _codec.mask_sample_grid(f, 8, 10, np.int64([[1]]), np.int64([1])),
     ValueError, "dimension"),
    (lambda p, f: _codec.mask_series(f, 8, 10, 2, np.int64([1]), np.int64([1])),
     IndexError, "fewer than 2 frames"),
    (lambda p, f: _codec.mask_series(f, 8, 10, 1, np.int64([8]), np.int64([1])),
     IndexError, "outside"),
    (lambda p, f: _codec.mask_series(f, 8, 10, 1, np.int64([1, 2]), np.int64([1])),
     ValueError, "same shape"),
    (lambda p, f: _codec.mask_frame(p, len(p) + 1, 4, 8, 10), IndexError, "past the end"),
    (lambda p, f: _codec.mask_frame(p, -1, 4, 8, 10), ValueError, ">= 0"),
    (lambda p, f: _codec.mask_frame(p, 17, 1000, 8, 9), ValueError, "over the limit"),
    (lambda p, f: _codec.mask_frame(p, 17, 1000, -8, 10), ValueError, "negative"),
    (lambda p, f: _codec.mask_frames(p, np.zeros((1, 3), np.int64), 8, 10), ValueError, "(n, 2)"),
    (lambda p, f: _codec.mask_index(p[:12]), ValueError, "13-byte header"),
    (lambda p, f: _codec.mask_encode(np.ones(79, bool), 1, 8, 10), ValueError, "80 flags, got 79"),
    (lambda p, f: _codec.mask_encode(np.ones(80, np.uint8), 1, 8, 10), TypeError, "bool"),
    (lambda p, f: _codec.mask_encode(np.ones(80, bool), 1, 8, 10, level=99), ValueError, "level"),
    (lambda p, f: _codec.mask_encode(np.ones(80, bool), 1, 8, 10, block_h=0), ValueError, "block"),
    (lambda p, f: _codec.mask_unpack(f, 1 << 40, 1 << 40), ValueError, "too large"),
])
def test_refusals(call, exc, match):
    nodata, packed = frame_and_packed(8, 10)
    payload = _codec.mask_encode(~nodata[None], 1, 8, 10)
    with pytest.raises(exc, match=match):
        call(payload, packed)


def decode_everything(payload, h=None, w=None):
    """Every kernel a reader runs on a payload; only ValueError and IndexError may come out."""
    try:
        kind, f, hh, ww, index = _codec.mask_index(payload)
    except ValueError:
        return
    h, w = (hh, ww) if h is None else (h, w)
    try:
        packed = _codec.mask_frames(payload, index, h, w)
        if len(index) and h > 0 and w > 0:
            rows = np.int64([0, h - 1])
            _codec.mask_series(packed, h, w, len(index), rows, np.int64([0, w - 1]))
    except (ValueError, IndexError):
        pass
    for off, length in index:
        try:
            one = _codec.mask_frame(payload, int(off), int(length), h, w)
            # An (H, W) frame is allocated from the shape given: a reader passes its chunk's.
            if h * w <= 1 << 20:
                _codec.mask_unpack(one, h, w)
            _codec.mask_sample_points(one, h, w, np.int64([0, 5, -1]), np.int64([9, 0, 3]))
        except (ValueError, IndexError):
            pass


def test_damaged_payloads_only_raise():
    payload = _codec.mask_encode(valid_flags(3, 9, 11), 3, 9, 11)
    for cut in range(len(payload)):
        decode_everything(payload[:cut])
    for i in range(len(payload)):
        for x in (0x01, 0x80, 0xFF):
            damaged = bytearray(payload)
            damaged[i] ^= x
            decode_everything(bytes(damaged))


@pytest.mark.parametrize("header", [
    struct.pack("<Biii", 1, 3, 1 << 30, 1 << 30),   # huge frames, small records
    struct.pack("<Biii", 1, 0x7FFFFFFF, 9, 11),      # more frames than records
    struct.pack("<Biii", 0, -5, 9, 11),
    struct.pack("<Biii", 1, 3, -9, 11),
    struct.pack("<Biii", 9, 3, 9, 11),
])
def test_forged_headers_only_raise(header):
    payload = _codec.mask_encode(valid_flags(3, 9, 11), 3, 9, 11)
    decode_everything(header + payload[13:])


def test_forged_length_fields_only_raise():
    frame = fast_compress(bytes(13))
    for length in (0, 1, len(frame) - 1, len(frame) + 1, 0xFFFFFFFF):
        payload = struct.pack("<BiiiI", 1, 1, 9, 11, length) + frame
        decode_everything(payload)
        decode_everything(payload, 2, 2)
