"""Residual sections: the dense main block, bitmap and chunked outlier tails, the lazy per-frame
backend with its caches, its pixel index and its point lookups."""

import lzma
import struct

import numpy as np
import pytest

from klvrkit.encoder.compression import fast_compress
from klvrkit.format.blobcodec import ResidualInfo
from klvrkit.reader.reader import KLVRReader, _ChunkedResidualBackend

from klvr_fixtures import EMPTY_RECORD, legacy_meta, make_case, record_calls, residual_section

SHAPE = (4, 3, 5, 2)


def reader(shape=SHAPE, info=None):
    r = KLVRReader("native_cpu")
    r.dataset_meta = {"shape": list(shape)}
    r.residual_info = info
    return r


def track(shape=SHAPE, n=12, seed=0, **kw):
    """A reader holding a chunked track of `n` random outliers, and their decoded volume."""
    T, H, W, C = shape
    rng = np.random.default_rng(seed)
    idx = rng.choice(T * H * W * C, n, replace=False)
    section, info, dense = residual_section(idx, rng.normal(0, 3, n), shape, **kw)
    r = reader(shape, info)
    r._decode_residuals(section)
    return r, dense


def counting(backend):
    """The frames the backend decodes from now on."""
    return record_calls(backend, "_decode_frame_outliers_uncached")


def dense_main(values, dtype, codec="zstd"):
    raw = struct.pack("<qq", 0, 0) + np.asarray(values, dtype).tobytes()
    blob = lzma.compress(raw) if codec == "lzma" else fast_compress(raw)
    return struct.pack("<I", len(blob)) + blob


def info(**kw):
    base = {"dtype": "int16", "scale": 1.0, "main_codec": "zstd", "outlier_layout": "chunked_v1",
            "outlier_count": 0, "outlier_vals_codec": "lzma", "value_mode": "perframe_int16",
            "band_scales": None}
    return dict(base, **kw)


# ---- the section --------------------------------------------------------------------------

def test_an_empty_section_changes_nothing(capsys):
    r = reader(info=None)
    r._decode_residuals(b"")
    assert capsys.readouterr().out == "" and r.residuals is None


def test_a_missing_recipe_is_a_runtime_error(capsys):
    r = reader(info=None)
    with pytest.raises(RuntimeError, match="Missing 'residual_info' in KLVR Header"):
        r._decode_residuals(b"\0" * 5)
    assert capsys.readouterr().out == "  -> Initializing residuals...\n"


def test_a_section_without_outliers_leaves_no_correction(capsys):
    r = reader(info=info())
    r._decode_residuals(b"\0" * 5)
    assert capsys.readouterr().out == "  -> Initializing residuals...\n"
    assert r.residuals is None and r._residual_backend is None
    r.has_residuals = True
    r._check_residuals_ready()  # decoded: a chunk that needs no correction


N = int(np.prod(SHAPE))


@pytest.mark.parametrize("stored, dtype, scale, main_codec, want", [
    (np.full(N, 3), "int16", 0.5, "zstd", 1.5),
    (np.full(N, -2), "int8", 0.25, "lzma", -0.5),
    (np.full(N, 1.5), "float16", 2.0, "zstd", 1.5),
    (np.full(N, 0.75), "float32", 4.0, "zstd", 0.75),  # any other type is float16, unscaled
])
def test_dense_main_block(capsys, stored, dtype, scale, main_codec, want):
    np_type = {"int16": "<i2", "int8": np.int8}.get(dtype, "<f2")
    r = reader(info=info(dtype=dtype, scale=scale, main_codec=main_codec))
    r._decode_residuals(dense_main(stored, np_type, main_codec) + b"\0")
    assert r.residuals.shape == SHAPE and r.residuals.dtype == np.float32
    np.testing.assert_array_equal(r.residuals, want)
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == f"  -> Residual Format: {dtype} (Scale={float(scale)!r})"
    assert lines[-1] == "  -> Residuals loaded successfully: (4, 3, 5, 2)"


@pytest.mark.parametrize("codec, n, message", [
    ("zstd", N - 1, "Residual size mismatch! Expected 120, got 119."),
    ("lzma", N - 1, "Residual size mismatch! Expected 120, got 119."),
    ("zstd", N + 1, "Residual size mismatch! Expected 120, got 121."),
    ("lzma", N + 1, "Residual size mismatch! Expected 120, got more than 120."),
])
def test_a_dense_block_of_another_size_is_refused(codec, n, message):
    r = reader(info=info(main_codec=codec))
    with pytest.raises(ValueError, match=f"^{message}$"):
        r._decode_residuals(dense_main(np.zeros(n), "<i2", codec))
    assert r.residuals is None
    with pytest.raises(ValueError, match="not a whole number of 2-byte elements"):
        r._decode_residuals(dense_main(np.zeros(2 * N - 1), np.int8, codec))


def bitmap_tail(positions, values, scale, n_bits=N, vals_codec="zstd", dims=SHAPE):
    bits = np.zeros(n_bits, np.uint8)
    bits[positions] = 1
    bitmap = fast_compress(np.packbits(bits).tobytes())
    raw = np.asarray(values, "<i2").tobytes()
    blob = lzma.compress(raw) if vals_codec == "lzma" else fast_compress(raw)
    return (b"\1" + struct.pack("<iiiiI", *dims, len(bitmap)) + bitmap
            + struct.pack("<fI", scale, len(blob)) + blob)


def test_bitmap_outliers_replace_dense_values(capsys):
    r = reader(info=info(outlier_layout="bitmap_v1", outlier_vals_codec="zstd"))
    main = dense_main(np.full(N, 7), "<i2")
    r._decode_residuals(main + bitmap_tail([5, 9, 100], [10, -4, 2], 0.25))
    flat = r.residuals.reshape(-1)
    np.testing.assert_array_equal(flat[[5, 9, 100]], [2.5, -1.0, 0.5])
    assert (np.delete(flat, [5, 9, 100]) == 7).all()
    assert capsys.readouterr().out.splitlines()[-1] == (
        "  -> Residuals loaded successfully: (4, 3, 5, 2) + 3 outlier overrides")


def test_bitmap_tail_without_main_block_overrides_a_zero_volume(capsys):
    r = reader(info=info(outlier_layout="bitmap_v1", outlier_vals_codec="lzma"))
    r._decode_residuals(b"\0\0\0\0" + bitmap_tail([0, 119], [4, 8], 0.5, vals_codec="lzma"))
    assert r.residuals.reshape(-1)[[0, 119]].tolist() == [2.0, 4.0]
    r = reader(info=info(outlier_layout="bitmap_v1"))
    r._decode_residuals(b"\0\0\0\0\0")
    assert r.residuals.shape == SHAPE and not r.residuals.any()
    assert capsys.readouterr().out.splitlines()[-1] == (
        "  -> Residuals loaded successfully: (4, 3, 5, 2)")


@pytest.mark.parametrize("tail, message", [
    (bitmap_tail([1, 2, 3], [1, 2, 3, 4], 1.0), "Outlier bitmap / value count mismatch: 3 vs 4"),
    (bitmap_tail([1, 2, 3], [1, 2], 1.0), "Outlier bitmap / value count mismatch: 3 vs 2"),
    (bitmap_tail([1], [1], 1.0, n_bits=N + 8), "declares 16 bytes, over the limit of 15"),
    (bitmap_tail([1], [1], 1.0)[:30], "bitmap at byte 20 needs 17 bytes, 9 are left"),
])
def test_bad_bitmap_tails(tail, message):
    r = reader(info=info(outlier_layout="bitmap_v1", outlier_vals_codec="zstd"))
    with pytest.raises(ValueError, match=message):
        r._decode_residuals(dense_main(np.zeros(N), "<i2") + tail)
    r = reader(info=info(outlier_layout="bitmap_v1", outlier_vals_codec="zstd"))
    with pytest.raises(IndexError):  # a set bit past the residual volume
        r._decode_residuals(dense_main(np.zeros(N), "<i2")
                            + bitmap_tail([N + 2], [1], 1.0, n_bits=N + 8, dims=(1, 1, 1, N + 8)))


def test_a_dense_block_stays_when_the_tail_adds_nothing(capsys):
    for layout, tail in (("chunked_v1", b"\0"), ("other", b"\1junk")):
        r = reader(info=info(outlier_layout=layout))
        r._decode_residuals(dense_main(np.ones(N), "<i2") + tail)
        assert r.residuals.shape == SHAPE and r._residual_backend is None
    assert "outlier overrides" not in capsys.readouterr().out


# ---- chunked section ----------------------------------------------------------------------

def test_chunked_section_becomes_a_lazy_backend(capsys):
    r, dense = track(n=12)
    backend = r._residual_backend
    assert r.residuals is None and backend.shape == SHAPE
    out = capsys.readouterr().out.splitlines()
    assert out[1].startswith("  -> Outlier mode: lazy (chunked=0.0 MB, cache_size=16 frames)")
    assert out[2] == "  -> Residuals lazy backend ready: shape (4, 3, 5, 2) + 12 outlier overrides"
    for t in range(SHAPE[0]):
        np.testing.assert_array_equal(r.get_residual(t), dense[t])
    assert backend.estimated_total_bytes() == int(backend._offsets[-1])


def chunked(shape, count=None, records=b"", offsets=None, tail=b""):
    T = shape[0]
    offsets = [0] * (T + 1) if offsets is None else offsets
    return (struct.pack("<iiiiI", *shape, T + 1 if count is None else count)
            + np.asarray(offsets, "<u8").tobytes() + records + tail)


def test_offset_count_must_be_frames_plus_one():
    r = reader((12, 3, 5, 2), info())
    with pytest.raises(ValueError, match="chunked_v1 offset count mismatch: expected 13, got 12"):
        r._decode_chunked_v1_outliers(chunked((12, 3, 5, 2), count=12))
    assert r.residuals is None and r._residual_backend is None


def test_frame_count_may_differ_but_frames_must_match(capsys):
    r = reader((10, 3, 5, 2), info())
    r._decode_chunked_v1_outliers(chunked((12, 3, 5, 2), records=EMPTY_RECORD * 12,
                                          offsets=[16 * i for i in range(13)]))
    assert capsys.readouterr().out.splitlines()[0] == (
        "  WARN: outlier shape (12, 3, 5, 2) != dataset shape (10, 3, 5, 2); "
        "using outlier-section shape.")
    assert r._residual_backend.shape == (12, 3, 5, 2)
    with pytest.raises(ValueError, match="outlier frames are"):
        reader((10, 3, 6, 2), info())._decode_chunked_v1_outliers(chunked((10, 3, 5, 2)))


@pytest.mark.parametrize("frames", [1, 4, 6])
def test_a_track_of_another_frame_count_keeps_its_own_shape(capsys, frames):
    # the chunk has 5 frames: a frame the track lacks fails when a query asks for it, and the
    # series queries add the track's own series, which fails as the addition does (a one-frame
    # series would be laid over every frame, and is refused alike)
    case = make_case(mask="no", residuals="no")
    T, H, W, C = case.shape
    rng = np.random.default_rng(4)
    idx = rng.choice(frames * H * W * C, 60, replace=False)
    section, recipe, dense = residual_section(idx, rng.normal(0, 3, idx.size),
                                              (frames, H, W, C))
    sections, meta = legacy_meta(case)
    sections.chunk_meta.has_residuals = True
    sections.chunk_meta.residual_info = ResidualInfo.from_dict(recipe)
    sections.residual_bytes = section
    r = KLVRReader("native_cpu")
    r.load_chunk_bytes(None, meta, _prefetched_sections=sections)
    assert (f"  WARN: outlier shape ({frames}, {H}, {W}, {C}) != dataset shape ({T}, {H}, {W}, "
            f"{C}); using outlier-section shape.") in capsys.readouterr().out.splitlines()
    assert r._residual_backend.shape == (frames, H, W, C)
    bare = r.reconstruct_single_frame(0, add_residuals=False)
    np.testing.assert_allclose(r.reconstruct_single_frame(0) - bare, dense[0], atol=1e-4)
    rows, cols = np.array([0, 5, 11]), np.array([9, 2, 0])
    for query in (lambda: r.reconstruct_pixel_series(5, 2),
                  lambda: r.reconstruct_point_series(rows, cols),
                  lambda: r.reconstruct_point_series(rows[:1], cols[:1])):
        with pytest.raises(ValueError, match="could not be broadcast"):
            query()
    r.reconstruct_pixel_series(5, 2, add_residuals=False)
    frame_queries = [lambda: r.reconstruct_single_frame(T - 1),
                     lambda: r.reconstruct_points(rows, cols, t_idx=T - 1),
                     lambda: r.reconstruct_points_times(rows, cols, [0, T - 1])]
    if frames < T:
        for query in frame_queries:
            with pytest.raises(IndexError):
                query()
        r.reconstruct_single_frame(T - 1, add_residuals=False)
    else:
        last = r.reconstruct_single_frame(T - 1) - r.reconstruct_single_frame(
            T - 1, add_residuals=False)
        np.testing.assert_allclose(last, dense[T - 1], atol=1e-4)


@pytest.mark.parametrize("recipe, codec, mode, scales, dtype", [
    (None, "lzma", "perframe_int16", None, np.int16),
    ({}, "lzma", "perframe_int16", None, np.int16),
    ({"value_mode": "native", "band_scales": [0.5], "dtype": "int8"}, "lzma", "native",
     [0.5, 0.5], np.int8),
    ({"value_mode": "native", "band_scales": [1, 2, 3], "outlier_vals_codec": "zstd"}, "zstd",
     "native", [1, 2, 3], np.int16),
    ({"value_mode": "perframe_int16", "band_scales": [1, 2], "dtype": "float16"}, "lzma",
     "perframe_int16", None, np.int16),
])
def test_backend_takes_its_recipe(recipe, codec, mode, scales, dtype):
    r = reader(info=recipe)
    assert r._decode_chunked_v1_outliers(chunked(SHAPE, records=EMPTY_RECORD * 4,
                                                 offsets=[0, 16, 32, 48, 64])) == 0
    b = r._residual_backend
    assert (b._vals_codec, b._value_mode, b._vals_np_dtype) == (codec, mode, np.dtype(dtype))
    if scales is None:
        assert b._band_scales is None
    else:
        np.testing.assert_array_equal(b._band_scales, np.float32(scales))


def test_records_area_is_its_own_copy_and_its_size_is_printed(capsys):
    size = 3 * 2 ** 19
    section = bytearray(chunked((1, 3, 5, 2), records=bytes(size), offsets=[0, size],
                                tail=b"trailing"))
    r = reader((1, 3, 5, 2), info())
    r._decode_chunked_v1_outliers(section)
    section[:] = b"\xff" * len(section)
    assert capsys.readouterr().out.startswith("  -> Outlier mode: lazy (chunked=1.5 MB")
    b = r._residual_backend
    assert b.estimated_total_bytes() == size and b._offsets.tolist() == [0, size]
    r = reader((0, 3, 5, 2), info())
    r._decode_chunked_v1_outliers(chunked((0, 3, 5, 2)))
    assert r._residual_backend.shape == (0, 3, 5, 2)


@pytest.mark.parametrize("section, error", [
    (chunked(SHAPE)[:12], ValueError),
    (chunked(SHAPE)[:18], ValueError),
    (chunked(SHAPE)[:20 + 8 * 2 + 3], ValueError),
    (chunked((-1, 3, 5, 2)), IndexError),
])
def test_cut_sections(section, error):
    with pytest.raises(error):
        reader(info=info())._decode_chunked_v1_outliers(section)


def test_a_table_cut_between_entries_is_used_as_far_as_it_goes():
    # the section ends after two entries: the frames past them have no entry, and each of
    # those fails when it is asked for; frame 0's record lies past the section's end
    r = reader(info=info())
    r._decode_chunked_v1_outliers(chunked(SHAPE, offsets=[0, 16, 32, 48, 64])[:20 + 16])
    b = r._residual_backend
    assert b.shape == SHAPE and b._offsets.tolist() == [0, 16] and b._bytes == b""
    with pytest.raises(ValueError, match="lies outside the 0-byte records area"):
        r.get_residual(0)
    for t in range(1, SHAPE[0]):
        with pytest.raises(IndexError):
            r.get_residual(t)
        with pytest.raises(IndexError):
            b.get_points(t, [0], [0])


# ---- frame records ------------------------------------------------------------------------

def backend(records, shape=(len(SHAPE), 3, 5, 2), **kw):
    offsets = np.cumsum([0] + [len(x) for x in records]).astype(np.uint64)
    return _ChunkedResidualBackend(b"".join(records), offsets, len(records), *shape[1:], **kw)


def rec(positions, values, scale=1.0, dtype="<i2", codec="lzma", count=None):
    deltas = np.diff(np.asarray(positions, np.int64), prepend=0).astype("<i4")
    pos = fast_compress(deltas.tobytes())
    raw = np.asarray(values, dtype).tobytes()
    vals = lzma.compress(raw) if codec == "lzma" else fast_compress(raw)
    n = len(positions) if count is None else count
    return struct.pack("<fI", scale, len(pos)) + pos + struct.pack("<II", n, len(vals)) + vals


@pytest.mark.parametrize("record, kw, positions, values", [
    (EMPTY_RECORD, {}, [], []),
    (struct.pack("<fI", 1.0, 3) + b"bad" + struct.pack("<II", 0, 0), {}, [], []),
    (rec([0, 5], [2, -4], scale=0.5), {}, [0, 5], [1.0, -2.0]),
    (rec([7], [3], scale=9.0), {"value_mode": "native", "band_scales": [0.5, 1, 2, 4]},
     [7], [12.0]),
    (rec([7], [3], scale=9.0), {"value_mode": "native"}, [7], [27.0]),
    (rec([1, 2], [3, -3], dtype=np.int8, codec="zstd"),
     {"vals_dtype": "int8", "vals_codec": "zstd"}, [1, 2], [3.0, -3.0]),
])
def test_frame_records(record, kw, positions, values):
    b = backend([record], shape=(1, 3, 5, 4), **kw)
    got_pos, got_vals = b._decode_frame_outliers_uncached(0)
    assert got_pos.dtype == np.int64 and got_vals.dtype == np.float32
    np.testing.assert_array_equal(got_pos, positions)
    np.testing.assert_array_equal(got_vals, values)
    frame = b.get_frame(0)
    assert frame.shape == (3, 5, 4) and frame.reshape(-1)[positions].tolist() == values
    assert np.count_nonzero(frame) == np.count_nonzero(values)


@pytest.mark.parametrize("record, error, message", [
    (rec([3, 3], [1, 1]), ValueError, "positions do not ascend: 3 after 3"),
    (rec([29, 31], [1, 1]), IndexError, "^residual position 31 outside the frame of 30"),
    (rec([1], [1], count=31), ValueError, "claims 31 outliers in a frame of 30"),
    (rec([1, 2], [1, 1], count=1), ValueError, "position block holds 8 bytes for 1 outliers"),
    (rec([1, 2], [1], count=2), ValueError, "value block holds 2 bytes for 2 outliers"),
    (rec([1, 2], [1, 2, 3]), ValueError, "value block holds more than 4 bytes"),
    (rec([1, 2], [1, 2])[:-3], ValueError, "too short: its fields need"),
    (b"\0" * 6, ValueError, "record of 6 bytes is too short"),
])
def test_damaged_records_are_refused(record, error, message):
    b = backend([record], shape=(1, 3, 5, 2))
    with pytest.raises(error, match=message):
        b.get_frame(0)
    assert not b._cache


def test_a_band_scale_table_short_of_the_bands_fails_for_a_band_it_lacks():
    b = backend([rec([3], [1])], shape=(1, 3, 5, 4), value_mode="native", band_scales=[1, 2])
    with pytest.raises(IndexError, match="^residual band 3 has no scale"):
        b.get_frame(0)


def test_frame_indices_outside_the_track():
    b = backend([EMPTY_RECORD] * 2)
    for t in (2, -1):
        with pytest.raises(IndexError):
            b._decode_frame_outliers(t)
    with pytest.raises(TypeError):
        b._decode_frame_outliers("1")
    b._offsets = np.array([0, 16, 999], np.uint64)
    with pytest.raises(ValueError, match="lies outside the 32-byte records area"):
        b._decode_frame_outliers(1)


def test_sparse_cache_holds_sixteen_frames_lru_first():
    b = backend([rec([i], [1]) for i in range(17)], shape=(17, 3, 5, 2))
    calls = counting(b)
    for t in [1, 2, 1] + list(range(3, 17)) + [0]:
        b._decode_frame_outliers(t)
    assert 2 not in b._sparse_cache and list(b._sparse_cache)[0] == 1
    assert len(b._sparse_cache) == 16 and b._sparse_cache_bytes == 16 * 12
    first = b._decode_frame_outliers(5)
    assert b._decode_frame_outliers(5) is first
    assert calls.count(1) == 1


@pytest.mark.parametrize("extra, cached", [(0, True), (1, False)])
def test_sparse_cache_byte_budget(extra, cached):
    n = 2097152 // 12 + extra
    b = backend([rec([0], [1]), rec(np.arange(n), np.ones(n))], shape=(2, 1, n, 1))
    b._decode_frame_outliers(0)
    b._decode_frame_outliers(1)
    assert list(b._sparse_cache) == ([1] if cached else [0])


def test_dense_cache_keeps_cache_size_frames():
    b = backend([rec([i], [1]) for i in range(17)], shape=(17, 3, 5, 2))
    for t in [1, 2, 1] + list(range(3, 17)):
        b.get_frame(t)
    assert list(b._cache)[0] == 2 and len(b._cache) == 16
    b.get_frame(0)
    assert 2 not in b._cache and list(b._cache)[0] == 1 and len(b._cache) == 16
    assert b.get_frame(16) is b.get_frame(16)
    b = backend([rec([0], [1])], shape=(1, 3, 5, 2), cache_size=0)
    assert b.get_frame(0)[0, 0, 0] == 1 and not b._cache


def test_get_residual_prefers_the_backend():
    r = reader(info=info())
    assert r.get_residual(0) is None
    r.residuals = np.arange(N, dtype=np.float32).reshape(SHAPE)
    frame = r.get_residual(2)
    assert np.shares_memory(frame, r.residuals)
    np.testing.assert_array_equal(frame, r.residuals[2])
    r._residual_backend = backend([EMPTY_RECORD] * 4)
    assert not r.get_residual(2).any()


# ---- pixel index and points ---------------------------------------------------------------

def test_pixel_series_through_the_index():
    r, dense = track(n=30, seed=4)
    b = r._residual_backend
    calls = counting(b)
    for row in range(3):
        for col in range(5):
            np.testing.assert_array_equal(b.get_pixel_series(row, col), dense[:, row, col])
    assert calls == [0, 1, 2, 3]
    rows, cols = np.array([2, 0, 2, 1]), np.array([4, 0, 4, 3])
    np.testing.assert_array_equal(b.get_pixel_series_many(rows, cols),
                                  dense[:, rows, cols].transpose(1, 0, 2))
    series = b.get_pixel_series(1, 1)
    series[:] = 99
    assert (b.get_pixel_series(1, 1) != 99).all()
    with pytest.raises(ValueError, match="out of bounds"):
        b.get_pixel_series(3, 0)


def test_a_track_without_outliers_builds_an_empty_index():
    b = backend([EMPTY_RECORD] * 3)
    calls = counting(b)
    assert not b.get_pixel_series(1, 1).any() and b._pix_built
    assert b._pix_spat.dtype == np.int64 and b._pix_band.dtype == np.int16
    b.get_pixel_series(2, 2)
    assert calls == [0, 1, 2]


def test_points_in_one_frame():
    r, dense = track(n=40, seed=5)
    b = r._residual_backend
    sorted_rows, sorted_cols = np.divmod(np.arange(15), 5)
    for rows, cols in [(sorted_rows, sorted_cols), ([2, 2, 0, 1], [4, 4, 0, 3]), ([], [])]:
        rows, cols = np.asarray(rows, np.int64), np.asarray(cols, np.int64)
        for t in range(SHAPE[0]):
            np.testing.assert_array_equal(b.get_points(t, rows, cols), dense[t, rows, cols])
    assert b.get_points(0, [], []).shape == (0, 2)
    with pytest.raises(ValueError, match="out of bounds"):
        b.get_points(0, [0], [5])
