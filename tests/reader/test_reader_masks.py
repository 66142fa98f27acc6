"""NoData mask sections: decoding into the reader's mask state and the frame, grid, point and
series queries with their caches."""

import struct

import numpy as np
import pytest

from klvrkit import _codec
from klvrkit.encoder.compression import fast_compress
from klvrkit.reader.reader import KLVRReader

from klvr_fixtures import mask_section, record_calls


def reader_with(section, shape=None):
    r = KLVRReader("native_cpu")
    if shape is not None:
        r.dataset_meta = {"shape": list(shape)}
    r._decode_mask(section)
    return r


def counted(r):
    """The frames the reader decompresses from now on."""
    return record_calls(r, "_mask_frame_packed")


def frames(seed, t, h, w, p=0.3):
    return np.random.default_rng(seed).random((t, h, w)) < p


# ---- decoding -----------------------------------------------------------------------------

def header(mask_type, t, h, w):
    return struct.pack("<Biii", mask_type, t, h, w)


def record(data=b"\0"):
    blob = fast_compress(data)
    return struct.pack("<I", len(blob)) + blob


@pytest.mark.parametrize("section, n_index, static, bpf, line", [
    (mask_section(np.zeros((1, 2, 3), bool), 0), 1, True, 1,
     "  -> Mask decoded (v0.5): (1, 2, 3) (Static, 1 chunk)"),
    (header(0, 5, 2, 3) + record() * 5, 1, True, 1,
     "  -> Mask decoded (v0.5): (5, 2, 3) (Static, 1 chunk)"),
    (header(1, 0, 2, 3), 0, False, 1, "  -> Mask decoded (v0.5): (0, 2, 3) (Dynamic, 0 chunks)"),
    (header(7, 4, 3, 3) + record(b"\0\0") * 4, 4, True, 2,
     "Warning: Unknown mask type 7, treating as Static."),
])
def test_decoding_indexes_records_without_decompressing(capsys, section, n_index, static, bpf,
                                                        line):
    r = reader_with(section)
    assert capsys.readouterr().out.splitlines() == [line]
    assert r.mask_vol is True and r.mask_is_static is static
    assert r._bytes_per_frame == bpf and len(r._mask_frame_index) == n_index
    assert r._mask_raw_bytes is section and r._mask_packed is None
    if n_index:
        assert r._mask_frame_index[0][0] == 17


def test_an_empty_section_only_renews_the_caches():
    r = KLVRReader("native_cpu")
    assert not hasattr(r, "_mask_frame_cache")
    r._decode_mask(b"")
    assert r.mask_vol is None
    assert r._mask_frame_cache == {} and r._mask_decimated_frame_cache == {}
    assert len(r._mask_points_cache) == 0 and r._mask_points_cache_bytes == 0


@pytest.mark.parametrize("section, shape, message", [
    (b"\0" * 12, None, "fewer than its 13-byte header"),
    (header(0, 1, -2, 3), None, "negative"),
    (mask_section(np.zeros((1, 4, 4), bool), 0), (3, 4, 5, 1), "mask frames are 4x4"),
    (mask_section(np.zeros((2, 4, 5), bool), 1), (3, 4, 5, 1), "mask holds 2 frames"),
    (header(0, 2 ** 31 - 1, 4, 5) + record(bytes(3)), (3, 4, 5, 1), "mask holds 2147483647"),
])
def test_sections_that_do_not_fit_are_refused(section, shape, message):
    with pytest.raises(ValueError, match=message):
        reader_with(section, shape)


@pytest.mark.parametrize("section, entries, line", [
    # the third record cut inside its length field: the index stops at the last whole one
    (header(1, 3, 2, 3) + record() * 2 + b"\1\0", 2, "(Dynamic, 2 chunks)"),
    (header(1, 3, 2, 3) + record() * 2, 2, "(Dynamic, 2 chunks)"),
    (header(0, 1, 2, 3), 0, "(Static, 1 chunk)"),
    (header(7, 4, 3, 3), 0, "Unknown mask type 7"),
])
def test_a_section_short_of_records_indexes_those_there(capsys, section, entries, line):
    r = reader_with(section)
    assert line in capsys.readouterr().out
    assert r.mask_vol is True and len(r._mask_frame_index) == entries
    missing = 0 if r.mask_is_static else entries
    # a frame without an index entry fails when it is asked for, on every route
    for query in (lambda: r.get_mask(missing), lambda: r.get_mask_decimated(missing, [0], [0]),
                  lambda: r.get_mask_points(missing, [0], [0]),
                  lambda: r.get_pixel_mask_series(0, 0),
                  lambda: r.get_point_mask_series([0, 1], [1, 0])):
        with pytest.raises(IndexError):
            query()
    if entries:
        assert r.get_mask(0) is None and not r.get_mask_points(0, [1], [2]).any()


@pytest.mark.parametrize("section, whole", [
    (header(1, 2, 2, 3) + record() + struct.pack("<I", 99) + record()[4:], True),
    (header(0, 1, 2, 3) + struct.pack("<I", 2 ** 32 - 1) + record()[4:], True),
    (header(1, 2, 2, 3) + record() + struct.pack("<I", 99) + record()[4:-2], False),
])
def test_a_record_longer_than_its_section_reads_the_bytes_there(section, whole):
    # its entry is kept as read; its frame is what the section holds, and a cut frame fails
    # to decompress when it is read
    r = reader_with(section)
    last = len(r._mask_frame_index) - 1
    assert r.mask_vol is True and r._mask_frame_index[last][1] in (99, 2 ** 32 - 1)
    if whole:
        assert r.get_mask(last) is None and not r.get_pixel_mask_series(1, 2).any()
        return
    with pytest.raises(ValueError):
        r.get_mask(last)
    with pytest.raises(ValueError):
        r.get_pixel_mask_series(0, 0)
    assert r._mask_packed is None and r._mask_frame_cache == {}


def test_a_series_of_a_cut_mask_allocates_nothing_for_frames_it_lacks():
    # a header claiming 2**31 - 1 frames over two records: the series is refused, not sized
    r = reader_with(header(1, 2 ** 31 - 1, 2, 3) + record() * 2)
    with pytest.raises(IndexError, match="fewer than 2147483647 frames"):
        r.get_point_mask_series(np.zeros(1000, np.int64), np.zeros(1000, np.int64))


# ---- frame masks --------------------------------------------------------------------------

def test_frame_masks_through_the_one_array_cache():
    vol = frames(1, 7, 4, 5)
    vol[4] = False
    r = reader_with(mask_section(vol, 1))
    calls = counted(r)
    for t in (3, 4, 5):
        got = r.get_mask(t)
        if t == 4:
            assert got is None
        else:
            np.testing.assert_array_equal(got, vol[t])
    assert r._mask_frame_cache.keys() == {4, 5} and r._mask_frame_cache[4] is None
    assert r.get_mask(5) is r.get_mask(5) and r.get_mask(4) is None
    assert calls == [3, 4, 5]
    np.testing.assert_array_equal(r.get_mask(-1), vol[-1])
    assert -1 in r._mask_frame_cache
    with pytest.raises(IndexError):
        r.get_mask(7)


def test_a_static_mask_serves_every_time():
    vol = frames(2, 1, 3, 4)
    r = reader_with(mask_section(vol, 0))
    first = r.get_mask(0)
    assert all(r.get_mask(t) is first for t in (-1, 3, 99))
    assert list(r._mask_frame_cache) == [0]
    assert KLVRReader("native_cpu").get_mask(0) is None


def test_bit_order_is_row_major_most_significant_bit_first():
    # 5 x 5 pixels in 4 bytes: (0, 0) is bit 7 of byte 0, (4, 4) bit 7 of byte 3.
    packed = bytes([0b10000000, 0, 0, 0b11111111])
    r = reader_with(header(1, 1, 5, 5) + record(packed))
    want = np.zeros((5, 5), bool)
    want[0, 0] = want[4, 4] = True
    np.testing.assert_array_equal(r.get_mask(0), want)
    np.testing.assert_array_equal(r.get_mask_points(0, [0, 4, 4], [0, 4, 3]), [True, True, False])
    np.testing.assert_array_equal(r.get_mask_decimated(0, [0, 4], [0, 4]),
                                  [[True, False], [False, True]])


def test_frames_larger_than_their_slot_are_refused_shorter_ones_padded():
    r = reader_with(header(1, 2, 4, 4) + record(b"\0\0\0") + record(b"\x80"))
    with pytest.raises(ValueError, match="over the limit of 2"):
        r.get_mask(0)
    assert r._mask_frame_cache == {}
    want = np.zeros((4, 4), bool)
    want[0, 0] = True
    np.testing.assert_array_equal(r.get_mask(1), want)
    with pytest.raises(ValueError):
        r.get_pixel_mask_series(0, 0)  # every frame must fill its slot of the packed buffer


# ---- decimated grids ----------------------------------------------------------------------

def test_decimated_grid_clamps_orders_and_keeps_one_packed_frame():
    vol = frames(3, 6, 5, 7, 0.5)
    r = reader_with(mask_section(vol, 1))
    calls = counted(r)
    np.testing.assert_array_equal(r.get_mask_decimated(2, [-5, 5 + 10], [7 + 3]),
                                  [[vol[2, 0, 6]], [vol[2, 4, 6]]])
    np.testing.assert_array_equal(r.get_mask_decimated(2.9, [2, 0, 2], [1]),
                                  vol[2][[2, 0, 2]][:, [1]])
    assert r.get_mask_decimated(2, [], [0, 1, 2, 3, 4]).shape == (0, 5)
    r.get_mask_decimated(5, [0], [0])
    r.get_mask_decimated(2, [0], [0])
    assert calls == [2, 5, 2] and list(r._mask_decimated_frame_cache) == [2]
    assert r._mask_frame_cache == {} and len(r._mask_points_cache) == 0
    for t in (6, -1):
        assert not r.get_mask_decimated(t, [0, 1, 2], [0, 1]).any()
    assert KLVRReader("native_cpu").get_mask_decimated(0, [0, 1, 2], [0, 1, 2, 3]).shape == (3, 4)
    with pytest.raises(TypeError):
        r.get_mask_decimated(0, 3, [1])


# ---- point masks ----------------------------------------------------------------------------

def test_point_masks_clamp_and_treat_times_outside_as_valid():
    vol = frames(4, 3, 4, 6, 0.5)
    r = reader_with(mask_section(vol, 1))
    rows, cols = np.array([[0, 3, -5], [2, 1, 9]]), np.array([[5, 0, 6 + 10], [2, 4, -1]])
    want = vol[2][np.clip(rows, 0, 3), np.clip(cols, 0, 5)]
    np.testing.assert_array_equal(r.get_mask_points(2, rows, cols), want)
    for t in (3, -1):
        assert not r.get_mask_points(t, rows, cols).any()
    with pytest.raises(ValueError, match="rows and cols must have the same shape"):
        KLVRReader("native_cpu").get_mask_points(0, [1, 2, 3], [1])
    assert not KLVRReader("native_cpu").get_mask_points(0, rows, cols).any()


def big_mask(n_frames, h, w):
    return reader_with(header(1, n_frames, h, w)
                       + record(bytes((h * w + 7) // 8)) * n_frames)


def test_point_cache_evicts_least_recently_used_frames_by_count():
    r = big_mask(17, 80, 100)  # 1000 bytes a frame
    for t in range(16):
        r.get_mask_points(t, [0], [0])
    r.get_mask_points(0, [0], [0])
    before = r._mask_points_cache_bytes
    r.get_mask_points(0, [1], [1])
    assert r._mask_points_cache_bytes == before
    r.get_mask_points(16, [0], [0])
    assert list(r._mask_points_cache)[:2] == [2, 3] and 1 not in r._mask_points_cache
    assert len(r._mask_points_cache) == 16 and r._mask_points_cache_bytes == 16000


@pytest.mark.parametrize("h, w, kept", [
    (2000, 3200, [1, 2]),       # 800000 bytes: the third frame evicts the first
    (4096, 4096, [2]),          # exactly 2 MiB: everything else goes
    (8, 2097153, []),           # one byte more: returned, never kept, nothing evicted
])
def test_point_cache_keeps_within_two_mebibytes(h, w, kept):
    r = big_mask(3, h, w)
    for t in range(3):
        assert r._mask_points_frame(t).nbytes == (h * w + 7) // 8
    assert list(r._mask_points_cache) == kept
    assert r._mask_points_cache_bytes == sum(r._mask_points_cache[k].nbytes for k in kept)


# ---- series -------------------------------------------------------------------------------

def test_series_without_a_mask_follow_the_frame_count():
    r = KLVRReader("native_cpu")
    np.testing.assert_array_equal(r.get_pixel_mask_series(0, 0), [False])
    assert r.get_point_mask_series([1, 2], [3, 4]).shape == (2, 1)
    r.dataset_meta = {"shape": [12, 4, 4, 1]}
    assert r.get_pixel_mask_series(1, 1).shape == (12,)
    assert not r.get_point_mask_series([1, 2], [3, 4]).any()
    assert r.get_point_mask_series([], []).shape == (0, 12)
    with pytest.raises(ValueError, match="rows and cols must have the same shape"):
        r.get_point_mask_series([1, 2, 3], [1, 2])


def test_dynamic_series_read_one_bit_per_frame(monkeypatch):
    vol = frames(5, 6, 3, 10, 0.5)
    r = reader_with(mask_section(vol, 1), (6, 3, 10, 2))
    builds = []
    build = _codec.mask_frames
    monkeypatch.setattr(_codec, "mask_frames", lambda *a: builds.append(a) or build(*a))
    for row, col in [(0, 0), (0, 7), (0, 8), (1, 0), (2, 9)]:
        np.testing.assert_array_equal(r.get_pixel_mask_series(row, col), vol[:, row, col])
    assert len(builds) == 1 and r._mask_packed.nbytes == 6 * 4  # built once, 4 bytes a frame
    rows, cols = np.array([2, 0, 1]), np.array([9, 3, 3])
    np.testing.assert_array_equal(r.get_point_mask_series(rows, cols), vol[:, rows, cols].T)
    assert r.get_point_mask_series([], []).shape == (0, 6)
    with pytest.raises(IndexError):
        r.get_pixel_mask_series(3, 0)


def test_static_series_hold_one_entry_and_repeat_over_points():
    vol = frames(6, 1, 3, 3, 0.5)
    r = reader_with(mask_section(vol, 0), (12, 3, 3, 1))
    np.testing.assert_array_equal(r.get_pixel_mask_series(2, 2), [vol[0, 2, 2]])
    series = r.get_point_mask_series([0, 2, 1], [0, 2, 1])
    assert series.shape == (3, 12)
    np.testing.assert_array_equal(series, np.repeat(vol[0, [0, 2, 1], [0, 2, 1]][:, None], 12, 1))


