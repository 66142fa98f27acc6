"""Training-data preparation: the three value paths, NoData and non-finite values, the time
table, the coordinate caches, the block reshape and its spill buffer."""

import atexit
import gc
import os
import re
import stat
import tempfile
import types

import numpy as np
import pytest
import torch

from fitforge_cases import (
    DEGREE_TRANSFORM, TRANSFORM, CpuCompressor, cube, loaded, meta_for, prepared,
)
from klvrkit.encoder import _fitprep
from klvrkit.utils import cellcoords

GB = 1073741824


def _reference_rows(volume, nodata, use_log, force_zero):
    """The normalised rows, mask and ranges, by the definition, in double precision."""
    T, H, W, C = volume.shape
    v = volume.reshape(-1, C).astype(np.float64)
    bad = nodata.reshape(-1) | ~np.isfinite(v).all(1)
    v[bad] = 0
    if use_log:
        with np.errstate(invalid="ignore", divide="ignore"):
            v = np.log1p(v)
        bad |= ~np.isfinite(v).all(1)
        v[~np.isfinite(v).all(1)] = 0
    used = np.ones(len(v), bool) if force_zero else ~bad
    ranges = []
    for c in range(C):
        sel = v[used, c]
        lo, hi = (sel.min(), sel.max()) if sel.size else (0.0, 1.0)
        ranges.append([lo, hi])
        v[:, c] = (v[:, c] - lo) / ((hi - lo) + 1e-6)
    if not force_zero:
        v[~used] = 0
    return v, used, ranges


# --- coordinate mode check --------------------------------------------------------------------


@pytest.mark.parametrize("norm_mode", [4, -1, 2.5, "3", None, True])
def test_norm_mode_outside_the_four_is_refused_before_anything_changes(norm_mode):
    vol = cube(2, 3, 4, 1)
    comp = loaded(CpuCompressor("float32"), vol, np.zeros((2, 3, 4), bool), meta_for(2, 3, 4, 1))
    stale = comp.xyz_cache = torch.zeros(1)
    with pytest.raises(ValueError, match="norm_mode"):
        comp.prepare_training_data_optimized(norm_mode=norm_mode)
    assert "norm_mode" not in comp.meta_info and comp.xyz_cache is stale
    assert comp.volume is vol and comp.cpu_values is None


# --- streaming and pre-normalised paths ---------------------------------------------------------


class FakeSource:
    def __init__(self, valid_range, n_bands=1):
        self.valid_range = valid_range
        self.n_bands = n_bands


def _streaming(valid_range, n_bands=1):
    comp = CpuCompressor()
    comp.streaming_source = FakeSource(valid_range, n_bands)
    comp.meta_info = meta_for(3, 2, 2, n_bands)
    comp.trans_matrix = TRANSFORM
    comp.cpu_values, comp.cpu_mask = torch.zeros(4), torch.ones(4, dtype=torch.bool)
    return comp


@pytest.mark.parametrize("kw, exc, message", [
    (dict(block_size=(2, 2)), NotImplementedError,
     "block prediction (block_size != (1,1)) is not yet supported in streaming mode."),
    (dict(use_log=True), NotImplementedError, "use_log is not yet supported in streaming mode."),
])
def test_streaming_refusals(kw, exc, message):
    comp = _streaming((0, 255))
    with pytest.raises(exc) as info:
        comp.prepare_training_data_optimized(norm_mode=2, **kw)
    assert str(info.value) == message and comp.meta_info["norm_mode"] == 2


def test_streaming_without_a_valid_range():
    comp = _streaming(None)
    with pytest.raises(ValueError, match="^Streaming mode requires input_valid_range"):
        comp.prepare_training_data_optimized()
    assert comp.cpu_values is None and comp.cpu_mask is None
    assert comp.meta_info["use_log"] is False


@pytest.mark.parametrize("block_size", [(1, 1), [1, 1], (1.0, 1.9)])
def test_streaming_ranges_from_the_valid_range(capsys, block_size):
    comp = _streaming((0, 255), n_bands=2)
    comp.prepare_training_data_optimized(block_size=block_size)
    assert comp.channel_ranges == [[0.0, 255.0], [0.0, 255.0]]
    assert comp.channel_ranges[0] is not comp.channel_ranges[1]
    assert comp.meta_info["data_range"] is comp.channel_ranges
    assert comp.meta_info["block_size"] == [1, 1]
    out = capsys.readouterr().out
    assert "    Band 1: Range [0.0000, 255.0000] (from input_valid_range)\n" in out
    assert comp.cpu_values is None and comp.xyz_cache.shape == (4, 2)


def test_pre_normalised_rows_are_left_alone(capsys):
    comp = CpuCompressor()
    comp.volume = None
    comp.cpu_values = rows = torch.rand(8, 1)
    comp.cpu_mask = mask = torch.ones(8, dtype=torch.bool)
    comp.channel_ranges = [[250.0, 320.0]]
    comp.meta_info = dict(meta_for(2, 2, 2, 1), use_log=False, data_range=comp.channel_ranges)
    before = rows.clone()
    comp.prepare_training_data_optimized()
    assert comp.cpu_values is rows and comp.cpu_mask is mask and torch.equal(rows, before)
    out = capsys.readouterr().out
    assert "[Optimized] Step 1+2 skipped (pre-normalised zarr volume).\n" in out
    assert "    Band 0: Range [250.0000, 320.0000] (from input_valid_range)\n" in out
    comp.prepare_training_data_optimized()  # may run again


# --- volume path ---------------------------------------------------------------------------------


def _nodata(T, H, W, cells):
    nd = np.zeros((T, H, W), bool)
    for c in cells:
        nd[c] = True
    return nd


@pytest.mark.parametrize("use_log", [False, True])
@pytest.mark.parametrize("force_zero", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_volume_rows_follow_the_definition(use_log, force_zero, dtype):
    vol = cube(3, 4, 5, 2, seed=3, lo=1.0, hi=500.0, dtype=dtype)
    nd = _nodata(3, 4, 5, [(0, 0, 0), (1, 2, 3), (2, 3, 4)])
    want, used, ranges = _reference_rows(vol, nd, use_log, force_zero)
    comp = prepared(vol.copy(), nd.copy(), train_dtype="auto", use_log=use_log,
                    force_zero_training=force_zero)
    np.testing.assert_array_equal(comp.cpu_mask.numpy(), used)
    tol = 2e-3 if dtype == np.float16 else 1e-6
    np.testing.assert_allclose(comp.cpu_values.numpy(), want, rtol=0, atol=tol)
    np.testing.assert_allclose(comp.channel_ranges, ranges, rtol=tol)
    assert comp.meta_info["use_log"] is use_log and comp.meta_info["data_range"] is comp.channel_ranges
    assert not hasattr(comp, "volume") and not hasattr(comp, "nodata_mask_vol")
    assert comp.cpu_values.dtype == torch.from_numpy(vol).dtype


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("force_zero", [False, True])
def test_non_finite_values_are_nodata(bad, force_zero):
    vol = cube(2, 3, 3, 2, lo=10.0, hi=20.0)
    vol[1, 1, 1, 1] = bad
    comp = prepared(vol, force_zero_training=force_zero)
    row = 9 + 4
    assert bool(comp.cpu_mask[row]) is force_zero
    assert torch.isfinite(comp.cpu_values).all()
    lo, hi = comp.channel_ranges[0]
    if force_zero:
        # a NoData row trained as 0: it counts in the range, as the input value 0
        assert lo == 0.0
        assert comp.cpu_values[row].tolist() == pytest.approx([0.0, 0.0])
    else:
        assert lo >= 10.0 and comp.cpu_values[row].tolist() == [0.0, 0.0]


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("force_zero", [False, True])
@pytest.mark.parametrize("shape", [(3, 40, 50, 3), (2, 300, 300, 1)])
def test_row_passes_in_cpp_match_numpy(monkeypatch, dtype, force_zero, shape):
    # the C++ screening and ranges leave rows, mask and ranges bit for bit as the NumPy passes
    rng = np.random.default_rng(7)
    vol = (rng.normal(0.0, 300.0, shape)).astype(dtype)
    flat = vol.reshape(-1)
    for bad in (np.nan, np.inf, -np.inf):
        flat[rng.integers(0, flat.size, 40)] = bad
    vol[1, :, :7] = np.nan  # a column run of whole NoData pixels
    nd = rng.random(shape[:3]) < 0.1
    results = []
    for native in (True, False):
        if not native:
            monkeypatch.setattr(_fitprep, "_plain_rows", lambda *a: False)
        comp = prepared(vol.copy(), nd.copy(), train_dtype="auto", force_zero_training=force_zero)
        results.append((comp.cpu_values.numpy(), comp.cpu_mask.numpy(), comp.channel_ranges))
    (v1, m1, r1), (v0, m0, r0) = results
    np.testing.assert_array_equal(m1, m0)
    assert v1.dtype == v0.dtype and v1.tobytes() == v0.tobytes()
    assert r1 == r0


def test_column_ranges_of_a_band_without_rows():
    from klvrkit import _codec

    values = np.array([[1.0, np.nan], [5.0, np.inf], [-2.0, 3.0]], np.float32)
    used = np.array([True, True, False])
    assert _codec.column_ranges(values, used) == [(1.0, 5.0), None]
    with pytest.raises(ValueError, match="writeable"):
        values.flags.writeable = False
        _codec.screen_rows(values, used.copy())


@pytest.mark.parametrize("value", [-1.0, -2.0])
def test_log_of_values_at_or_below_minus_one_is_nodata(value):
    vol = cube(1, 2, 3, 1, lo=0.0, hi=5.0)
    vol[0, 1, 2, 0] = value
    comp = prepared(vol, use_log=True)
    assert comp.cpu_mask.tolist() == [True] * 5 + [False]
    assert comp.cpu_values[5, 0] == 0 and torch.isfinite(comp.cpu_values).all()
    assert comp.channel_ranges[0][0] >= 0.0


@pytest.mark.parametrize("mask_dtype, flag", [(np.uint8, 1), (np.uint8, 255), (np.int32, -7),
                                              (np.float32, 0.5)])
def test_nodata_masks_of_other_types(mask_dtype, flag):
    vol = cube(1, 2, 2, 1)
    nd = np.zeros((1, 2, 2), mask_dtype)
    nd[0, 0, 1] = flag
    comp = prepared(vol, nd)
    assert comp.cpu_mask.tolist() == [True, False, True, True]


@pytest.mark.parametrize("case, expect_range, expect_values", [
    ("all nodata", [0.0, 1.0], [0.0] * 4),
    ("constant", [7.0, 7.0], [0.0] * 4),
])
def test_degenerate_bands(capsys, case, expect_range, expect_values):
    vol = np.full((1, 2, 2, 1), 7.0, np.float32)
    nd = np.ones((1, 2, 2), bool) if case == "all nodata" else None
    comp = prepared(vol, nd)
    assert comp.channel_ranges == [expect_range]
    assert comp.cpu_values[:, 0].tolist() == expect_values
    lo, hi = expect_range
    assert f"    Band 0: Range [{lo:.4f}, {hi:.4f}]\n" in capsys.readouterr().out


def test_volume_rows_share_the_cube_and_are_released():
    vol = cube(2, 3, 3, 1)
    nd = np.zeros((2, 3, 3), bool)
    comp = prepared(vol, nd)
    assert np.shares_memory(comp.cpu_values.numpy(), vol)
    # the mask became the used-row mask in place
    assert nd.all() and np.shares_memory(comp.cpu_mask.numpy(), nd)
    with pytest.raises(AttributeError):
        comp.prepare_training_data_optimized()


@pytest.mark.parametrize("make", [
    lambda v: np.asfortranarray(v),
    lambda v: v.astype(">f4"),
    lambda v: np.round(v).astype(np.int16),
    lambda v: v.copy(),  # made read-only below
])
def test_cubes_that_cannot_be_written_in_place_are_copied(make):
    vol = make(cube(2, 3, 4, 2, lo=1, hi=50))
    if vol.dtype == np.float32 and vol.flags["C_CONTIGUOUS"]:
        vol.flags.writeable = False
    before = vol.copy()
    comp = prepared(vol)
    np.testing.assert_array_equal(vol, before)
    assert comp.cpu_values.dtype == torch.float32 and comp.cpu_values.shape == (24, 2)
    assert comp.cpu_values.min() == 0.0


def test_nodata_mask_of_the_wrong_size():
    comp = loaded(CpuCompressor(), cube(2, 2, 2, 1), np.zeros(7, bool), meta_for(2, 2, 2, 1))
    with pytest.raises(ValueError, match="nodata_mask_vol has 7 entries"):
        comp.prepare_training_data_optimized()


def test_volume_path_lines(capsys):
    prepared(cube(1, 2, 2, 1), force_zero_training=True)
    out = capsys.readouterr().out.splitlines()
    assert out[2:8] == [
        "[Optimized] Step 1: Converting to Tensor (Force Zero Training: True)...",
        " -> [Option] Enabled: NoData pixels are treated as 0.0 and INCLUDED in training.",
        " -> Numpy volume released.",
        "[Optimized] Step 2: Normalization (Channel-wise & Chunked)...",
        " -> Computing Min/Max per channel (C=1, ChunkSize=33554432)...",
        out[7],
    ]
    assert out[-3:] == [" -> [Mode] Pixel Coordinates Normalization (0-1)",
                        " -> Spatial Cache Created: Shape torch.Size([4, 2])", "Ready for Training."]


# --- time table and coordinate caches -----------------------------------------------------------


def test_time_table():
    meta = meta_for(3, 2, 2, 1)
    meta["t_norms"] = [0.1, 0.2, 1 / 3]
    comp = prepared(cube(3, 2, 2, 1), meta=meta)
    assert comp.time_lut.dtype == torch.float32 and comp.time_lut.device.type == "cpu"
    assert comp.time_lut.tolist() == np.float32([0.1, 0.2, 1 / 3]).tolist()


@pytest.mark.parametrize("norm_mode, transform, key, dim", [
    (3, TRANSFORM, "pixel_norm_params", 2),
    (3.0, TRANSFORM, "pixel_norm_params", 2),
    (2, TRANSFORM, "local_planar_params", 2),
    (0, DEGREE_TRANSFORM, "local_xyz_params", 3),
    (1, DEGREE_TRANSFORM, "local_xyz_params", 3),
])
def test_coordinate_cache_is_the_shared_cell_rule(norm_mode, transform, key, dim):
    meta = meta_for(2, 3, 4, 1, transform=transform)
    comp = prepared(cube(2, 3, 4, 1), meta=meta, norm_mode=norm_mode)
    assert comp.meta_info["norm_mode"] == norm_mode
    want = cellcoords.cell_coords(int(norm_mode), 3, 4, transform)
    assert comp.xyz_cache.dtype == torch.float32 and comp.xyz_cache.shape == (12, dim)
    np.testing.assert_array_equal(comp.xyz_cache.numpy(), want)
    assert (key, comp.meta_info[key]) == cellcoords.norm_params(int(norm_mode), 3, 4, transform)


def test_pixel_cache_values():
    comp = prepared(cube(1, 2, 4, 1))
    assert comp.xyz_cache.tolist() == [[0.125, 0.25], [0.375, 0.25], [0.625, 0.25], [0.875, 0.25],
                                       [0.125, 0.75], [0.375, 0.75], [0.625, 0.75], [0.875, 0.75]]
    assert comp.meta_info["pixel_norm_params"] == {"H": 2, "W": 4}


def test_plane_and_sphere_modes_need_the_geotransform(capsys):
    for mode in (0, 1, 2):
        meta = meta_for(1, 2, 2, 1)
        comp = loaded(CpuCompressor(), cube(1, 2, 2, 1), np.zeros((1, 2, 2), bool), meta)
        del comp.trans_matrix
        with pytest.raises(AttributeError):
            comp.prepare_training_data_optimized(norm_mode=mode)
        assert "[Mode]" not in capsys.readouterr().out
    comp = prepared(cube(1, 2, 2, 1), meta={k: v for k, v in meta_for(1, 2, 2, 1).items()
                                            if k != "trans_matrix"})
    assert comp.xyz_cache.shape == (4, 2)


def test_record_keys_written_by_preparation():
    meta = meta_for(2, 2, 3, 1)
    comp = prepared(cube(2, 2, 3, 1), meta=meta, norm_mode=2)
    assert comp.meta_info["block_size"] == [1, 1]
    assert comp.meta_info["original_shape"] == [2, 2, 3, 1]
    comp.volume, comp.nodata_mask_vol = cube(2, 2, 3, 1), np.zeros((2, 2, 3), bool)
    comp.meta_info["original_shape"] = "kept"
    comp.prepare_training_data_optimized(norm_mode=3)
    assert comp.meta_info["original_shape"] == "kept"
    assert "local_planar_params" in comp.meta_info and "pixel_norm_params" in comp.meta_info


def test_missing_frame_times():
    meta = meta_for(1, 4, 4, 1)
    del meta["t_norms"]
    comp = loaded(CpuCompressor(), cube(1, 4, 4, 1), np.zeros((1, 4, 4), bool), meta)
    with pytest.raises(KeyError, match="t_norms"):
        comp.prepare_training_data_optimized(block_size=(2, 2))
    assert comp.meta_info["block_size"] == [2, 2] and comp.cpu_values.shape == (4, 4)


# --- block reshape -------------------------------------------------------------------------------


def _pixel_rows(T, H, W, C):
    comp = CpuCompressor()
    comp.meta_info = meta_for(T, H, W, C)
    comp.cpu_values = torch.arange(T * H * W * C, dtype=torch.float32).reshape(-1, C) + 1
    comp.cpu_mask = torch.ones(T * H * W, dtype=torch.bool)
    return comp


def _reference_blocks(values, mask, T, H, W, C, bh, bw):
    Hp, Wp = -(-H // bh) * bh, -(-W // bw) * bw
    v = np.zeros((T, Hp, Wp, C), values.dtype)
    v[:, :H, :W] = values.reshape(T, H, W, C)
    m = np.zeros((T, Hp, Wp), bool)
    m[:, :H, :W] = mask.reshape(T, H, W)
    hb, wb = Hp // bh, Wp // bw
    rows = v.reshape(T, hb, bh, wb, bw, C).transpose(0, 1, 3, 2, 4, 5).reshape(-1, bh * bw * C)
    used = m.reshape(T, hb, bh, wb, bw).transpose(0, 1, 3, 2, 4).reshape(-1, bh * bw).any(1)
    return rows, used


def test_block_rows_of_a_three_by_three_frame(capsys):
    comp = _pixel_rows(1, 3, 3, 2)
    comp.cpu_mask[8] = False
    p = (comp.cpu_values.numpy()).copy()
    comp._apply_block_reshape((2, 2))
    z = [0.0, 0.0]
    assert comp.cpu_values.tolist() == [
        [*p[0], *p[1], *p[3], *p[4]],
        [*p[2], *z, *p[5], *z],
        [*p[6], *p[7], *z, *z],
        [*p[8], *z, *z, *z],
    ]
    assert comp.cpu_mask.tolist() == [True, True, True, False]
    m = comp.meta_info
    assert (m["height"], m["width"], m["original_shape"], m["padded_shape"]) == (
        2, 2, [1, 3, 3, 2], [1, 4, 4, 2])
    out = capsys.readouterr().out.splitlines()
    assert out[-3] == "[block reshape] block=[2, 2]: (1, 3, 3, 2) -> (1, 2, 2, 8)  (pad: +1 rows, +1 cols)"
    assert re.fullmatch(r"\[block reshape\] input 0\.0 GB, output 0\.0 GB, peak 4\.0 GB vs avail "
                        r"\d+\.\d GB => RAM output buffer", out[-2])
    assert out[-1] == "[block reshape] cpu_values (4, 8), cpu_mask (4,), valid blocks 3/4"


@pytest.mark.parametrize("T, H, W, C, block", [
    (2, 5, 7, 3, (2, 3)),
    (3, 4, 6, 1, (2, 2)),  # no pad
    (1, 5, 7, 2, (1, 1)),
    (2, 6, 4, 2, (3, 1)),
])
def test_block_rows_match_the_layout(T, H, W, C, block):
    comp = _pixel_rows(T, H, W, C)
    rng = np.random.default_rng(T * H * W)
    comp.cpu_mask = torch.from_numpy(rng.random(T * H * W) > 0.7)
    want_rows, want_used = _reference_blocks(comp.cpu_values.numpy(), comp.cpu_mask.numpy(),
                                             T, H, W, C, *block)
    comp._apply_block_reshape(block)
    np.testing.assert_array_equal(comp.cpu_values.numpy(), want_rows)
    np.testing.assert_array_equal(comp.cpu_mask.numpy(), want_used)
    assert comp.cpu_mask.dtype == torch.bool


def test_block_reshape_through_preparation():
    comp = prepared(cube(2, 5, 7, 1), block_size=(2, 2))
    m = comp.meta_info
    assert (m["height"], m["width"], m["block_size"]) == (3, 4, [2, 2])
    assert (m["original_shape"], m["padded_shape"]) == ([2, 5, 7, 1], [2, 6, 8, 1])
    assert m["pixel_norm_params"] == {"H": 3, "W": 4}
    assert comp.cpu_values.shape == (24, 4) and comp.xyz_cache.shape == (12, 2)
    xs = sorted(set(comp.xyz_cache[:, 0].tolist()))
    ys = sorted(set(comp.xyz_cache[:, 1].tolist()))
    assert xs == [0.125, 0.375, 0.625, 0.875]
    assert ys == np.float32([1 / 6, 0.5, 5 / 6]).tolist()


def test_block_reshape_of_a_record_without_timestamps():
    comp = _pixel_rows(1, 2, 2, 1)
    del comp.meta_info["timestamps"]
    comp._apply_block_reshape((2, 2))
    assert comp.cpu_values.shape == (1, 4)


@pytest.mark.parametrize("block, exc", [((2, 2, 2), ValueError), ((2,), ValueError),
                                        ((0, 2), ZeroDivisionError), ((-2, 2), ValueError)])
def test_block_reshape_refusals_change_nothing(block, exc):
    comp = _pixel_rows(1, 3, 3, 1)
    rows, meta = comp.cpu_values, dict(comp.meta_info)
    with pytest.raises(exc):
        comp._apply_block_reshape(block)
    assert comp.cpu_values is rows and comp.meta_info == meta


# --- block-reshape buffer ------------------------------------------------------------------------


@pytest.fixture
def small_memory(monkeypatch, tmp_path):
    """A machine with 1 GB available and KLVRKIT_TMPDIR pointing at a scratch folder."""
    import psutil

    monkeypatch.setattr(psutil, "virtual_memory", lambda: types.SimpleNamespace(available=GB))
    spill = tmp_path / "spill"
    spill.mkdir()
    monkeypatch.setenv("KLVRKIT_TMPDIR", str(spill))
    registered = []
    real_register = atexit.register

    def register(f, *args):
        if getattr(f, "__name__", "") != "_cleanup":
            return real_register(f, *args)
        registered.append(f)
        return f

    monkeypatch.setattr(atexit, "register", register)
    monkeypatch.setattr(atexit, "unregister", lambda f: f in registered and registered.remove(f))
    return spill, registered


@pytest.mark.parametrize("dtype, spilled", [(torch.float32, np.float32), (torch.float16, np.float16),
                                            (torch.float64, np.float32)])
def test_spilled_buffer_holds_the_same_rows(small_memory, capsys, dtype, spilled):
    spill, registered = small_memory
    comp = _pixel_rows(2, 5, 7, 2)
    comp.cpu_values = comp.cpu_values.to(dtype)
    comp.cpu_mask[3] = False
    want_rows, want_used = _reference_blocks(comp.cpu_values.numpy(), comp.cpu_mask.numpy(),
                                             2, 5, 7, 2, 2, 2)
    comp._apply_block_reshape((2, 2))
    out = capsys.readouterr().out
    assert "peak 4.0 GB vs avail 1.0 GB => memmap output buffer" in out
    assert f"[block reshape]   candidate {spill} free = " in out and "GB [OK]" in out
    path = comp._block_mmap_path
    assert f"[block reshape] memmap path: {path}\n" in out
    assert os.path.dirname(path) == str(spill)
    assert re.fullmatch(rf"klvr_blk_{os.getpid()}_{id(comp)}_\w+\.dat", os.path.basename(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert os.path.getsize(path) == want_rows.size * np.dtype(spilled).itemsize
    assert comp.cpu_values.dtype == torch.from_numpy(np.zeros(1, spilled)).dtype
    np.testing.assert_array_equal(comp.cpu_values.numpy(), want_rows.astype(spilled))
    np.testing.assert_array_equal(np.fromfile(path, spilled), want_rows.astype(spilled).ravel())
    np.testing.assert_array_equal(comp.cpu_mask.numpy(), want_used)
    assert len(registered) == 1


def test_spill_file_goes_with_its_buffer(small_memory):
    _, registered = small_memory
    comp = _pixel_rows(1, 4, 4, 1)
    comp._apply_block_reshape((2, 2))
    path, view = comp._block_mmap_path, comp.cpu_values[1:]
    comp.cpu_values = None
    gc.collect()
    assert os.path.exists(path)  # a view still holds it
    del view
    gc.collect()
    assert not os.path.exists(path) and registered == []


def test_exit_handler_is_the_backstop(small_memory):
    _, registered = small_memory
    comp = _pixel_rows(1, 4, 4, 1)
    comp._apply_block_reshape((2, 2))
    [cleanup] = registered
    cleanup()
    assert not os.path.exists(comp._block_mmap_path)
    cleanup()  # already gone: nothing raised
    comp.cpu_values = None
    gc.collect()


def test_spill_file_is_created_exclusively(small_memory):
    spill, _ = small_memory
    comp = _pixel_rows(1, 4, 4, 1)
    victim = spill / "victim"
    victim.write_bytes(b"precious")
    # a link planted under the name the file would once have had
    planted = spill / f"klvr_blk_{os.getpid()}_{id(comp)}.dat"
    planted.symlink_to(victim)
    other = _pixel_rows(1, 4, 4, 1)
    comp._apply_block_reshape((2, 2))
    other._apply_block_reshape((2, 2))
    assert victim.read_bytes() == b"precious"
    assert comp._block_mmap_path != other._block_mmap_path
    assert str(planted) not in (comp._block_mmap_path, other._block_mmap_path)
    comp.cpu_values = other.cpu_values = None
    gc.collect()


def test_no_folder_with_enough_space(small_memory, monkeypatch, capsys):
    spill, registered = small_memory
    monkeypatch.setattr(_fitprep.shutil, "disk_usage",
                        lambda p: types.SimpleNamespace(free=10))
    comp = _pixel_rows(1, 3, 3, 1)
    with pytest.raises(RuntimeError) as exc:
        comp._apply_block_reshape((2, 2))
    assert str(exc.value) == ("No tmp dir found with 0.0 GB free. Set KLVRKIT_TMPDIR=<path> "
                              "to point at a drive with space.")
    assert os.listdir(spill) == [] and registered == [] and not hasattr(comp, "_block_mmap_path")
    assert comp.meta_info["height"] == 2
    assert capsys.readouterr().out.count("GB [too small]") == 2


@pytest.mark.parametrize("env, lines", [
    ("", ["tmp"]),
    ("/nonexistent/klvr", ["tmp"]),
    ("tmp", ["tmp", "tmp"]),
])
def test_spill_candidates(monkeypatch, capsys, env, lines):
    tmp = tempfile.gettempdir()
    monkeypatch.setenv("KLVRKIT_TMPDIR", tmp if env == "tmp" else env)
    free = {"bytes": 5 * GB}

    def usage(path):
        if not os.path.isdir(path):
            raise FileNotFoundError(path)
        return types.SimpleNamespace(free=free["bytes"])

    monkeypatch.setattr(_fitprep.shutil, "disk_usage", usage)
    with pytest.raises(RuntimeError, match="11.0 GB free"):
        _fitprep.choose_spill_dir(int(10.0 * GB * 1.1))
    assert capsys.readouterr().out.splitlines() == [
        f"[block reshape]   candidate {tmp} free = 5.0 GB [too small]" for _ in lines]
    free["bytes"] = 11 * GB
    assert _fitprep.choose_spill_dir(11 * GB) == tmp  # exactly enough is enough


@pytest.mark.parametrize("in_elems, out_elems, nbytes, avail, expect", [
    (GB, GB, 4, 12.0, (4.0, 4.0, 12.0, False)),   # equal to the available memory: RAM
    (GB, GB, 4, 11.9, (4.0, 4.0, 12.0, True)),
    (GB, GB, 2, 64.0, (2.0, 2.0, 8.0, False)),
    (15 * GB // 2, 31 * GB // 4, 4, 64.0, (30.0, 31.0, 65.0, True)),
])
def test_memory_plan(in_elems, out_elems, nbytes, avail, expect):
    assert _fitprep.memory_plan(in_elems, out_elems, nbytes, avail) == expect


def test_available_memory_falls_back(monkeypatch):
    import psutil

    def broken():
        raise OSError("no /proc")

    monkeypatch.setattr(psutil, "virtual_memory", broken)
    assert _fitprep.available_gb() == 64.0


@pytest.mark.parametrize("n, expect", [(2**31, False), (2**31 + 1, True)])
def test_downcast_threshold(n, expect):
    assert _fitprep.needs_downcast(n) is expect


def test_downcast_of_large_float32_rows(monkeypatch, capsys):
    monkeypatch.setattr(_fitprep, "DOWNCAST_ABOVE_GB", 0.0)
    comp = _pixel_rows(1, 2, 2, 1)
    comp._apply_block_reshape((2, 2))
    assert comp.cpu_values.dtype == torch.float16
    assert comp.cpu_values.tolist() == [[1.0, 2.0, 3.0, 4.0]]
    assert "[block reshape] downcasting cpu_values float32 -> float16 (0.0 GB -> 0.0 GB) to fit RAM" \
        in capsys.readouterr().out
