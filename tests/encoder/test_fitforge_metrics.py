"""Quality metrics of a trained model: the record builder, the sampled metrics and the residual
pass with its outlier track (dead-zone threshold, flat indices, records before and after)."""

from __future__ import annotations

import math

import numpy as np
import pytest
import torch

from fitforge_state import TINY_NETWORK, StandInNetwork, prepared_compressor
from klvrkit.encoder import _fitloop
from klvrkit.encoder._fitprep import SPAN_EPSILON


def with_stand_in(cube, *, nodata=None, predict=None, t_norms=None, use_log=False):
    """A prepared compressor whose network is a recording stand-in (zeros by default)."""
    enc = prepared_compressor(cube, nodata=nodata, t_norms=t_norms)
    enc.meta_info["use_log"] = use_log
    enc.model = StandInNetwork(enc.cpu_values.shape[1], predict)
    enc.config = {"block_size": [1, 1]}
    return enc


def physical_targets(enc):
    """Targets of every row in physical units, the way the passes compute them (float32)."""
    dr = torch.tensor(enc.meta_info["data_range"], dtype=torch.float32)
    lo, span = dr[:, 0], dr[:, 1] - dr[:, 0]
    return (enc.cpu_values.float() * (span + SPAN_EPSILON) + lo).numpy()


def band_minimum(enc):
    return np.array([p[0] for p in enc.meta_info["data_range"]], dtype=np.float32)


def frames_called(model, spatial_size, t_norms):
    """Frame index of every row the stand-in evaluated, batch by batch."""
    lut = np.asarray(t_norms, dtype=np.float32)
    return [[int(np.argmin(np.abs(lut - t))) for t in c[:, -1].numpy()] for c in model.calls]


def rng_cube(shape, seed=0, scale=100.0):
    return np.random.default_rng(seed).random(shape) * scale


# --- the record builder --------------------------------------------------------------------

def t64(values):
    return torch.tensor(values, dtype=torch.float64)


@pytest.mark.parametrize("sse, sae, mx, n, n_bands, expected", [
    ([16, 5, 8], [8, 5, 2], [3, 7, 1.5], t64([4, 0, 2]), 3,
     {"n_valid": 6, "bands": [{"rmse": 2.0, "mae": 2.0, "max": 3.0, "n_valid": 4},
                              {"rmse": 0.0, "mae": 0.0, "max": 7.0, "n_valid": 0},
                              {"rmse": 2.0, "mae": 1.0, "max": 1.5, "n_valid": 2}]}),
    ([4000, 0, 1000], [2000, 0, 500], [5, 0, 1], 1000, 3,
     {"n_valid": 3000, "bands": [{"rmse": 2.0, "mae": 2.0, "max": 5.0, "n_valid": 1000},
                                 {"rmse": 0.0, "mae": 0.0, "max": 0.0, "n_valid": 1000},
                                 {"rmse": 1.0, "mae": 0.5, "max": 1.0, "n_valid": 1000}]}),
    ([10.0], [5.0], [2.0], t64([2.5]), 1,
     {"n_valid": 2, "bands": [{"rmse": 2.0, "mae": 2.0, "max": 2.0, "n_valid": 2}]}),
])
def test_record_from_sums(sse, sae, mx, n, n_bands, expected):
    enc = prepared_compressor(np.zeros((1, 1, 1, 1)))
    record = enc._finalize_metrics(t64(sse), t64(sae), t64(mx), n, n_bands, source="sampled(24f)")
    assert record == {"unit": "physical", "source": "sampled(24f)", **expected}
    assert list(record) == ["unit", "source", "n_valid", "bands"]
    assert all(list(b) == ["rmse", "mae", "max", "n_valid"] for b in record["bands"])


@pytest.mark.parametrize("n", [t64([0, 0, 0]), 0, t64([-1, 0, 0])])
def test_record_without_counts_is_none(n):
    enc = prepared_compressor(np.zeros((1, 1, 1, 1)))
    assert enc._finalize_metrics(t64([1, 1, 1]), t64([1, 1, 1]), t64([1, 1, 1]), n, 3,
                                 source="model") is None


def test_record_keeps_a_nan_band_apart():
    enc = prepared_compressor(np.zeros((1, 1, 1, 1)))
    record = enc._finalize_metrics(t64([math.nan, 4]), t64([1, 2]), t64([1, 2]), t64([1, 1]), 2,
                                   source="model")
    assert math.isnan(record["bands"][0]["rmse"])
    assert record["bands"][1] == {"rmse": 2.0, "mae": 2.0, "max": 2.0, "n_valid": 1}
    assert record["n_valid"] == 2


# --- sampled metrics ------------------------------------------------------------------------

@pytest.mark.parametrize("T, n_frames, frames", [
    (100, 24, [0, 4, 9, 13, 17, 22, 26, 30, 34, 39, 43, 47, 52, 56, 60, 65, 69, 73, 77, 82,
               86, 90, 95, 99]),
    (6, 3, [0, 2, 5]),
    (4, 3, [0, 2, 3]),
    (10, 24, list(range(10))),
    (1, 24, [0]),
    (7, 1, [0]),
    (7, 2, [0, 6]),
])
def test_sampled_frames_and_label(T, n_frames, frames):
    t_norms = np.arange(T) / max(T - 1, 1)
    enc = with_stand_in(rng_cube((T, 1, 2, 1)), t_norms=t_norms)
    record = enc.compute_quality_metrics(n_frames=n_frames)
    assert record["source"] == f"sampled({len(frames)}f)"
    seen = sorted({f for batch in frames_called(enc.model, 2, t_norms) for f in batch})
    assert seen == frames
    assert record["n_valid"] == 2 * len(frames)


@pytest.mark.parametrize("n_frames, timestamps", [(0, None), (24, [])])
def test_sampled_metrics_without_frames_is_none(n_frames, timestamps):
    enc = with_stand_in(rng_cube((3, 2, 2, 1)))
    if timestamps is not None:
        enc.meta_info["timestamps"] = timestamps
    assert enc.compute_quality_metrics(n_frames=n_frames) is None
    assert enc.model.calls == []


def test_sampled_metrics_refuse_a_negative_count():
    with pytest.raises(ValueError):
        with_stand_in(rng_cube((3, 2, 2, 1))).compute_quality_metrics(n_frames=-1)


def test_sampled_metrics_without_model_or_rows_is_none(capsys):
    enc = prepared_compressor(rng_cube((2, 2, 2, 1)))
    enc.cpu_values = enc.cpu_mask = None
    assert enc.compute_quality_metrics() is None  # no model: nothing else is read
    enc.model = StandInNetwork(1)
    enc.config = {}
    assert enc.compute_quality_metrics() is None  # a streamed compressor holds no rows
    assert "no training rows in memory" in capsys.readouterr().out


def test_sampled_windows_stay_inside_a_frame():
    t_norms = [0.0, 1.0]
    enc = with_stand_in(rng_cube((2, 2, 5, 1)), t_norms=t_norms)
    enc.compute_quality_metrics(batch_size=4)
    assert [c.shape[0] for c in enc.model.calls] == [4, 4, 2, 4, 4, 2]
    assert frames_called(enc.model, 10, t_norms) == [[0] * 4, [0] * 4, [0] * 2,
                                                     [1] * 4, [1] * 4, [1] * 2]


def test_sampled_metrics_match_an_independent_sum():
    cube = rng_cube((5, 3, 4, 3), seed=3)
    cube[2, 1, 1, 2] = np.nan  # band 2 of one pixel: left out, its other bands count
    nodata = np.zeros((5, 3, 4), dtype=bool)
    nodata[0, 0, :2] = True
    enc = with_stand_in(cube, nodata=nodata)
    record = enc.compute_quality_metrics(n_frames=3)  # frames 0, 2, 4
    err = (physical_targets(enc) - band_minimum(enc)).reshape(5, 12, 3)[[0, 2, 4]]
    valid = ~nodata.reshape(5, 12)[[0, 2, 4]]
    err = err[valid]
    counted = np.isfinite(err)
    for b, band in enumerate(record["bands"]):
        e = err[counted[:, b], b].astype(np.float64)
        assert band["n_valid"] == e.size
        assert band["rmse"] == pytest.approx(np.sqrt(np.mean(e ** 2)), rel=1e-6)
        assert band["mae"] == pytest.approx(np.mean(np.abs(e)), rel=1e-6)
        assert band["max"] == pytest.approx(np.max(np.abs(e)), rel=1e-6)
    assert [b["n_valid"] for b in record["bands"]] == [34, 34, 33]


def test_sampled_metrics_of_a_flat_band_are_zero():
    cube = rng_cube((2, 2, 2, 2))
    enc = with_stand_in(cube, predict=lambda c: torch.full((c.shape[0], 2), 0.7))
    enc.meta_info["data_range"] = [[3.0, 3.0], [0.0, 100.0]]
    enc.cpu_values[:, 0] = 0.0  # what the normalisation makes of a flat band
    band0, band1 = enc.compute_quality_metrics()["bands"]
    assert band0 == {"rmse": 0.0, "mae": 0.0, "max": 0.0, "n_valid": 8}
    assert band1["max"] > 0


@pytest.mark.parametrize("use_log", [False, True])
def test_sampled_metrics_use_one_range_for_all_bands(use_log):
    enc = with_stand_in(rng_cube((1, 2, 2, 3), scale=1.0), use_log=use_log)
    enc.meta_info["data_range"] = [0.0, 2.0]
    values = enc.cpu_values.numpy().astype(np.float32)
    tp = values * np.float32(2.0 + SPAN_EPSILON)
    if use_log:
        tp = np.expm1(tp)
    expected = np.max(np.abs(tp - (np.float32(0.0) if not use_log else 0.0)), axis=0)
    assert [b["max"] for b in enc.compute_quality_metrics()["bands"]] == pytest.approx(
        expected.tolist(), rel=1e-6)


def test_sampled_metrics_in_block_mode_count_every_block_position():
    # 2 frames of a 2 x 2 block grid, 2 x 2 blocks of 3 bands: 12 columns per row.
    enc = with_stand_in(rng_cube((2, 2, 2, 12), seed=5))
    enc.meta_info["n_bands"] = 3
    enc.meta_info["data_range"] = [[0.0, 1.0], [10.0, 20.0], [100.0, 300.0]]
    enc.config = {"block_size": [2, 2]}
    enc.cpu_mask[:] = True
    enc.cpu_mask[1] = False
    record = enc.compute_quality_metrics()
    assert [b["n_valid"] for b in record["bands"]] == [7 * 4] * 3
    values = enc.cpu_values.numpy()[enc.cpu_mask.numpy()].reshape(-1, 3)
    scale = np.array([1.0, 10.0, 200.0], dtype=np.float32)
    assert [b["max"] for b in record["bands"]] == pytest.approx(
        (values * scale).max(axis=0).tolist(), rel=1e-6)


# --- residual pass --------------------------------------------------------------------------

def expected_outliers(enc, threshold):
    """Flat indices and values of the zero stand-in's residuals at or above `threshold`."""
    err = physical_targets(enc) - band_minimum(enc)
    valid = enc.cpu_mask.numpy()[:, None] & np.isfinite(err)
    keep = valid & (np.abs(err) >= np.float32(threshold)) & (err != 0)
    return np.flatnonzero(keep), err[keep]


def test_residual_track_of_every_large_error(capsys):
    cube = rng_cube((3, 4, 5, 2), seed=1)
    nodata = np.zeros((3, 4, 5), dtype=bool)
    nodata[1, 2:, 1:3] = True
    enc = with_stand_in(cube, nodata=nodata)
    idx, val = enc.compute_residuals(threshold=30.0, batch_size=7)
    want_idx, want_val = expected_outliers(enc, 30.0)
    assert idx.dtype == np.int64 and val.dtype == np.float32
    np.testing.assert_array_equal(idx, want_idx)
    np.testing.assert_array_equal(val, want_val)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Computing Physical Residuals (Threshold=30.0, Quantize=int8)..."
    assert out[1] == " -> Total Pixels to scan: 60"
    assert out[2] == (f" -> Outlier escape track: {idx.size} values "
                      f"({idx.size * 100.0 / 120:.4f}% of pixels)")


def test_residual_records_before_and_after_correction():
    cube = rng_cube((2, 3, 3, 2), seed=2)
    enc = with_stand_in(cube)
    idx, val = enc.compute_residuals(threshold=[20.0, 60.0])
    base, resid = enc._quality_metrics_base, enc._quality_metrics_resid
    assert (base["source"], resid["source"]) == ("model", "residual")
    err = (physical_targets(enc) - band_minimum(enc)).astype(np.float64)
    left = err.copy()
    left.reshape(-1)[idx] = 0.0
    for b, thr in enumerate([20.0, 60.0]):
        assert base["bands"][b]["max"] == pytest.approx(np.abs(err[:, b]).max(), rel=1e-6)
        assert resid["bands"][b]["max"] == pytest.approx(np.abs(left[:, b]).max(), rel=1e-6)
        assert resid["bands"][b]["max"] < thr
        assert resid["bands"][b]["rmse"] == pytest.approx(np.sqrt(np.mean(left[:, b] ** 2)),
                                                          rel=1e-6)
        assert resid["bands"][b]["n_valid"] == base["bands"][b]["n_valid"] == 18


def test_a_trained_model_is_bounded_by_the_threshold(monkeypatch):
    monkeypatch.setattr(_fitloop, "_SMALL_DATA_TARGET_STEPS", 40)
    t = np.linspace(0, 1, 4)[:, None, None, None]
    y = np.arange(4)[None, :, None, None]
    x = np.arange(5)[None, None, :, None]
    cube = 1000.0 * np.sin(3 * t + 0.5 * y + 0.3 * x + np.arange(2))
    torch.manual_seed(0)
    enc = prepared_compressor(cube)
    enc.build_klvr_model(**TINY_NETWORK)
    enc.fit(epochs=1, batch_size=64)
    with torch.no_grad():
        rows = torch.arange(enc.cpu_values.shape[0])
        coords = torch.cat([enc.xyz_cache[rows % 20], enc.time_lut[rows // 20, None]], dim=1)
        pred = enc.model(coords)[0].float().numpy()
    dr = np.array(enc.meta_info["data_range"], dtype=np.float32)
    err = (physical_targets(enc) - (pred * (dr[:, 1] - dr[:, 0]) + dr[:, 0])).reshape(-1)
    threshold = float(np.median(np.abs(err)))
    idx, val = enc.compute_residuals(threshold=threshold)
    np.testing.assert_array_equal(idx, np.flatnonzero(np.abs(err) >= np.float32(threshold)))
    corrected = err.copy()
    corrected[idx] -= val
    assert np.abs(corrected).max() < threshold
    assert max(b["max"] for b in enc._quality_metrics_resid["bands"]) < threshold


def test_flat_index_of_one_value():
    cube = np.zeros((2, 2, 2, 3))
    cube[1, 0, 1, 1] = 10.0
    idx, val = with_stand_in(cube).compute_residuals(threshold=1.0)
    assert idx.tolist() == [16]
    assert val == pytest.approx([10.0], rel=1e-5)


def test_threshold_reached_exactly_is_recorded():
    cube = np.zeros((1, 1, 3, 1))
    enc = with_stand_in(cube)
    # a span whose normalisation divisor is 1: the targets are the physical values
    enc.meta_info["data_range"] = [[0.0, 1.0 - SPAN_EPSILON]]
    enc.cpu_values = torch.tensor([[0.25], [np.nextafter(np.float32(0.25), np.float32(0))],
                                   [0.0]], dtype=torch.float32)
    idx, _ = enc.compute_residuals(threshold=0.25)
    assert idx.tolist() == [0]
    assert enc.compute_residuals(threshold=0.0)[0].tolist() == [0, 1]  # an exact zero never


def test_non_finite_values_are_neither_counted_nor_recorded():
    cube = rng_cube((1, 2, 2, 3), seed=4)
    cube[0, 0, 1, 2] = np.inf
    enc = with_stand_in(cube)
    enc.cpu_values[1, 2] = float("nan")
    idx, _ = enc.compute_residuals(threshold=0.0)
    assert 1 * 3 + 2 not in idx.tolist() and 1 * 3 + 1 in idx.tolist()
    for record in (enc._quality_metrics_base, enc._quality_metrics_resid):
        assert [b["n_valid"] for b in record["bands"]] == [4, 4, 3]


def _unreadable(case):
    """A compressor whose network reads back non-finite on valid values: NaN in band 1, where
    one target is itself NaN (a value the source lacks), or with use_log an expm1 that
    overflows float32 in every band."""
    if case == "nan":
        enc = with_stand_in(rng_cube((1, 2, 3, 2), seed=5),
                            predict=lambda c: torch.tensor([[0.5, float("nan")]]).expand(
                                c.shape[0], 2))
        enc.cpu_values[1, 1] = float("nan")
        return enc
    enc = with_stand_in(rng_cube((1, 2, 3, 2), seed=5), use_log=True,
                        predict=lambda c: torch.full((c.shape[0], 2), 0.5))
    enc.meta_info["data_range"] = [[0.0, 200.0], [0.0, 200.0]]  # reads expm1(100)
    enc.cpu_values[:] = 0.01  # targets expm1(2)
    return enc


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("case, name, named, counts", [
    ("nan", "t0001_y0000_x0002", "t0001_y0000_x0002", "band 1: 5 values"),
    ("log", None, "the model", "band 0: 6 values, band 1: 6 values"),
])
def test_valid_values_that_read_back_non_finite_fail_the_bound(monkeypatch, native, case, name,
                                                                named, counts):
    from klvrkit.encoder import _fitsave

    if not native:
        monkeypatch.setattr(_fitsave, "_native_scan_arrays", lambda *a: None)
    enc = _unreadable(case)
    assert (_fitsave.MetricsScan(enc).native is not None) == native
    enc.chunk_name = name
    with pytest.raises(ValueError) as refused:
        enc.compute_residuals(threshold=1.0)
    assert str(refused.value).startswith(f"{named}: valid values read back as NaN or infinity "
                                         f"({counts});")


def test_windows_run_through_frames_and_skip_invalid_ones(capsys):
    nodata = np.zeros((2, 1, 5), dtype=bool)
    nodata[0, 0, 4] = nodata[1, 0, :3] = True  # rows 4..7 all invalid
    enc = with_stand_in(rng_cube((2, 1, 5, 1)), nodata=nodata)
    enc.compute_residuals(batch_size=4)
    assert [c.shape[0] for c in enc.model.calls] == [4, 2]
    assert "3/3" in capsys.readouterr().err


@pytest.mark.parametrize("case", ["no valid row", "no timestamps", "all below"])
def test_empty_track(case, capsys):
    cube = rng_cube((2, 2, 2, 2))
    nodata = np.ones((2, 2, 2), dtype=bool) if case == "no valid row" else None
    enc = with_stand_in(cube, nodata=nodata)
    if case == "no timestamps":
        enc.meta_info["timestamps"] = []
    idx, val = enc.compute_residuals(threshold=1e9)
    assert (idx.dtype, idx.shape, val.dtype, val.shape) == (np.int64, (0,), np.float32, (0,))
    assert "Outlier escape track" not in capsys.readouterr().out
    if case == "all below":
        base, resid = enc._quality_metrics_base, enc._quality_metrics_resid
        assert base["bands"] == resid["bands"]
    else:
        assert enc._quality_metrics_base is None and enc._quality_metrics_resid is None


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("threshold, given", [([0.1, 0.2], 2), (np.array([0.1] * 4), 4), ([], 0)])
def test_a_threshold_count_other_than_one_or_the_bands_fails_at_the_first_evaluated_batch(
        monkeypatch, capsys, native, threshold, given):
    from klvrkit.encoder import _fitsave

    if not native:
        monkeypatch.setattr(_fitsave, "_native_scan_arrays", lambda *a: None)
    nodata = np.zeros((2, 2, 2), dtype=bool)
    nodata[0] = True  # the first window (rows 0..3) holds no valid row
    enc = with_stand_in(rng_cube((2, 2, 2, 3)), nodata=nodata)
    with pytest.raises((ValueError, RuntimeError)) as failed:
        enc.compute_residuals(threshold=threshold, batch_size=4)
    message = str(failed.value)
    if native:
        assert f"'threshold' must hold 3 values (one per column), got {given}" in message
    else:
        assert "must match the size of tensor" in message and f"({given})" in message
    assert [c.shape[0] for c in enc.model.calls] == [4]
    assert " -> Total Pixels to scan: 8" in capsys.readouterr().out
    # with no valid row no batch is evaluated
    enc.cpu_mask[:] = False
    idx, val = enc.compute_residuals(threshold=threshold, batch_size=4)
    assert (idx.dtype, idx.shape, val.dtype, val.shape) == (np.int64, (0,), np.float32, (0,))


def test_use_log_residuals_are_differences_of_expm1():
    enc = with_stand_in(rng_cube((1, 2, 2, 1), scale=1.0), use_log=True,
                        predict=lambda c: torch.full((c.shape[0], 1), 0.5))
    enc.meta_info["data_range"] = [[0.0, 4.0]]
    idx, val = enc.compute_residuals(threshold=0.0)
    tp = np.expm1(enc.cpu_values.numpy()[:, 0] * np.float32(4.0))
    np.testing.assert_allclose(val, (tp - np.expm1(np.float32(2.0)))[idx], rtol=1e-5)


def test_a_second_pass_replaces_the_records():
    enc = with_stand_in(rng_cube((1, 2, 2, 1)))
    enc.compute_residuals(threshold=0.0)
    first = enc._quality_metrics_resid
    enc.cpu_mask[:] = False
    enc.compute_residuals(threshold=0.0)
    assert first is not None and enc._quality_metrics_resid is None


def test_residual_pass_needs_rows_in_memory():
    enc = with_stand_in(rng_cube((1, 2, 2, 1)))
    enc.cpu_mask = None
    with pytest.raises(RuntimeError, match="prepared training rows"):
        enc.compute_residuals()


# --- the C++ error scan against the PyTorch passes -------------------------------------------

def _wavy(n_out, nan_every=0):
    """A predictor with values off the targets by varying amounts, NaN on every
    `nan_every`-th row when set."""
    def predict(coords):
        x, y, t = coords[:, 0:1], coords[:, 1:2], coords[:, 2:3]
        cols = torch.arange(n_out, dtype=torch.float32).reshape(1, -1)
        out = 0.5 + 0.4 * torch.sin(7.0 * x + 3.0 * y * (cols + 1) + 5.0 * t)
        if nan_every:
            out[::nan_every] = float("nan")
        return out
    return predict


def _scan_case(seed, shape, half, block, nan_every):
    cube = rng_cube(shape, seed=seed, scale=50.0)
    rng = np.random.default_rng(seed + 1)
    nodata = rng.random(shape[:3]) < 0.2
    enc = prepared_compressor(cube, nodata=nodata)
    if half:
        enc.cpu_values = enc.cpu_values.half()
    if block != (1, 1):
        T, H, W, C = shape
        bh, bw = block
        enc.cpu_values = enc.cpu_values.reshape(-1, bh * bw * C)[: T * (H // bh) * (W // bw)]
        enc.cpu_values = enc.cpu_values.contiguous()
        enc.cpu_mask = enc.cpu_mask.reshape(-1, bh * bw).any(dim=1).contiguous()
        enc.meta_info.update(height=H // bh, width=W // bw)
        enc.xyz_cache = enc.xyz_cache[: (H // bh) * (W // bw)].contiguous()
    enc.model = StandInNetwork(enc.cpu_values.shape[1], _wavy(enc.cpu_values.shape[1], nan_every))
    enc.config = {"block_size": list(block)}
    return enc


@pytest.mark.parametrize("seed, shape, half, block, nan_every, threshold", [
    (0, (3, 17, 23, 1), False, (1, 1), 0, 0.5),
    (1, (2, 40, 31, 3), True, (1, 1), 5, [1.0, 0.25, 3.0]),
    (2, (4, 16, 12, 2), False, (2, 2), 7, 0.0),
    (3, (2, 9, 11, 1), True, (1, 1), 0, 1e9),
])
def test_native_scan_matches_the_torch_passes(monkeypatch, seed, shape, half, block, nan_every,
                                              threshold):
    from klvrkit.encoder import _fitsave

    results = []
    for native in (False, True):
        enc = _scan_case(seed, shape, half, block, nan_every)
        if not native:
            monkeypatch.setattr(_fitsave, "_native_scan_arrays", lambda *a: None)
        else:
            monkeypatch.undo()
            assert _fitsave.MetricsScan(enc).native is not None
        if nan_every:
            # valid values read back NaN: both passes refuse alike
            with pytest.raises(ValueError, match="read back as NaN") as refused:
                enc.compute_residuals(threshold=threshold, batch_size=97)
            pass_result = [str(refused.value)]
        else:
            idx, val = enc.compute_residuals(threshold=threshold, batch_size=97)
            pass_result = [idx, val.view(np.uint32), enc._quality_metrics_base,
                           enc._quality_metrics_resid]
        sampled = enc.compute_quality_metrics(n_frames=2, batch_size=61)
        results.append((pass_result, sampled))
    (pass0, sampled0), (pass1, sampled1) = results
    records0, records1 = [sampled0, *pass0[2:]], [sampled1, *pass1[2:]]
    for a0, a1 in zip(pass0[:2], pass1[:2]):
        assert np.asarray(a0).dtype == np.asarray(a1).dtype
        np.testing.assert_array_equal(a1, a0)
    for r0, r1 in zip(records0, records1):
        assert r1["n_valid"] == r0["n_valid"] and r1["source"] == r0["source"]
        for b0, b1 in zip(r0["bands"], r1["bands"]):
            # the largest error and the counts are exact; sums differ only in their order
            assert b1["max"] == b0["max"] and b1["n_valid"] == b0["n_valid"]
            assert b1["rmse"] == pytest.approx(b0["rmse"], rel=1e-12, abs=1e-300)
            assert b1["mae"] == pytest.approx(b0["mae"], rel=1e-12, abs=1e-300)


def test_native_scan_takes_log_values_and_is_left_for_strided_rows():
    from klvrkit.encoder import _fitsave

    # log values too: the scan's expm1 is the one the reader decodes with
    enc = with_stand_in(rng_cube((2, 4, 5, 2)), use_log=True)
    assert _fitsave.MetricsScan(enc).native is not None
    enc = with_stand_in(rng_cube((2, 4, 5, 2)))
    enc.cpu_values = enc.cpu_values.t().contiguous().t()
    assert _fitsave.MetricsScan(enc).native is None


def _scan(**kw):
    from klvrkit import _codec

    one = np.ones(2, np.float32)
    args = dict(rows=np.int64([0]), pred=np.zeros((1, 2), np.float32),
                values=np.zeros((1, 2), np.float32), n_bands=2, offset=one, pred_scale=one,
                value_scale=one)
    args.update(kw)
    return _codec.scan_errors(**args)


@pytest.mark.parametrize("kw, exc, match", [
    ({"values": None}, ValueError, "stored values, or a source grid"),
    ({"source": np.zeros((1, 2), np.float32)}, ValueError, "needs its grid"),
    ({"values": None, "source": np.zeros((1, 3), np.float32), "grid": (1, 1, 1, 1)}, ValueError,
     "2 bands"),
    ({"values": None, "source": np.zeros((1, 2), np.float32), "grid": (1, 1)}, ValueError,
     "height, width, block_h, block_w"),
    ({"values": None, "source": np.zeros((1, 2), np.float32), "grid": (1, 1, 2, 1)},
     ValueError, "does not fit"),
    ({"threshold": np.float32([1, 1])}, TypeError, "float64"),
    ({"threshold": np.float64([1])}, ValueError, "2 values"),
    ({"threshold": np.float64([1, 1]), "margin": float("nan")}, ValueError, "margin"),
    ({"rows": np.int64([3]), "values": None, "source": np.zeros((1, 2), np.float32),
      "grid": (1, 1, 1, 1)}, IndexError, "beyond the source"),
])
def test_scan_refuses_what_does_not_fit(kw, exc, match):
    with pytest.raises(exc, match=match):
        _scan(**kw)


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("threshold", [0.01, [0.3, 0.01]])
def test_the_threshold_is_taken_as_a_float32_number(monkeypatch, native, threshold):
    # float32(0.01) lies below 0.01: a residual equal to it is recorded, one a float32 step
    # below is not; the stand-in predicts the band minimum 0, so errors are the values
    from klvrkit.encoder import _fitsave

    if not native:
        monkeypatch.setattr(_fitsave, "_native_scan_arrays", lambda *a: None)
    at = np.float32(0.01)
    assert float(at) < 0.01
    below = np.nextafter(at, np.float32(0))
    cube = np.array([[[[at, at], [below, below], [0.0, 0.0], [0.5, 0.5]]]], dtype=np.float32)
    enc = with_stand_in(cube)
    enc.source_values = cube.reshape(-1, 2)
    idx, val = enc.compute_residuals(threshold=threshold)
    assert idx.tolist() == ([0, 1, 6, 7] if np.ndim(threshold) == 0 else [1, 6, 7])
    np.testing.assert_array_equal(val, cube.reshape(-1)[idx])
    assert enc._residual_read_back["threshold"].tolist() == np.float32(
        np.broadcast_to(threshold, 2)).tolist()


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("blend_chunks, recorded", [(1, [1]), (4, [0, 1])])
def test_source_targets_and_the_room_a_blend_takes(monkeypatch, native, blend_chunks,
                                                   recorded):
    # the stand-in predicts the band minimum 0: errors are the source values themselves
    from klvrkit.encoder import _fitsave

    if not native:
        monkeypatch.setattr(_fitsave, "_native_scan_arrays", lambda *a: None)
    threshold = 1.0
    below = float(np.nextafter(np.float32(threshold), np.float32(0)))  # inside, by 6e-8
    cube = np.array([[[[below], [2.0], [0.0]]]])
    enc = with_stand_in(cube)
    enc.source_values = cube.reshape(-1, 1).astype(np.float32)
    # the rows stand for other values: the pass reads the source's
    enc.cpu_values = torch.zeros_like(enc.cpu_values)
    enc.blend_chunks = blend_chunks
    idx, val = enc.compute_residuals(threshold=threshold)
    assert idx.tolist() == recorded
    np.testing.assert_array_equal(val, cube.reshape(-1)[recorded].astype(np.float32))
