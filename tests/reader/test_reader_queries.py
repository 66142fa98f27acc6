"""Reconstruction queries on containers written the encoder's way: windows, frames, pixel and
point series, points at one and at several times, against values computed without the reader
(Plainloom, the stored ranges, residuals and masks); denormalisation and lon/lat conversion."""

import threading
import warnings

import numpy as np
import pytest

from klvrkit.reader.reader import KLVRReader

from klvr_fixtures import make_case

TOL = dict(rtol=1e-4, atol=1e-4)

CASES = {
    "float16 dynamic chunked": dict(),
    "int8 static native block log": dict(quant="int8_per_tensor_f16dec", mask="static",
                                         residuals="native", block=(2, 2), use_log=True),
    "int16 log no mask": dict(quant="int16_per_tensor_f16dec", mask="no", use_log=True),
    "dense bitmap block 1x2": dict(residuals="dense", block=(1, 2), shape=(4, 9, 7, 2)),
    "codec writers": dict(quant="codec8", mask="codec", residuals="codec", shape=(3, 10, 6, 4)),
    "no outliers": dict(residuals="empty", mask="no", quant="codec16"),
}


@pytest.fixture(scope="module", params=list(CASES))
def loaded(request, tmp_path_factory):
    case = make_case(**CASES[request.param])
    r = KLVRReader("native_cpu")
    r.load(case.write(tmp_path_factory.mktemp("c") / "c.klvr"))
    return case, r


def test_frames_and_windows(loaded):
    case, r = loaded
    T, H, W, C = case.shape
    for t in range(T):
        frame = r.reconstruct_single_frame(t)
        assert frame.shape == (H, W, C) and frame.dtype == np.float32
        np.testing.assert_allclose(frame, case.frame(t), **TOL)
        np.testing.assert_array_equal(r.reconstruct_window(t, 0, 0, H, W), frame)
    # small windows read their own bits of the mask, large ones the whole frame's
    for t, row, col, h, w in [(0, 0, 0, 1, 1), (1, H - 2, W - 3, 2, 3), (T - 1, 1, 2, 2, 2),
                              (2, 0, W - 1, H // 2, 1)]:
        np.testing.assert_array_equal(r.reconstruct_window(t, row, col, h, w),
                                      r.reconstruct_single_frame(t)[row:row + h, col:col + w])
    window = r.reconstruct_window(2, 1, 2, H - 3, W - 3)
    np.testing.assert_array_equal(window, r.reconstruct_single_frame(2)[1:H - 2, 2:W - 1])
    np.testing.assert_array_equal(r.reconstruct_window(2, 1, 2, H - 3, W - 3, band_idx=C),
                                  window[:, :, C - 1])
    for flags in (dict(apply_mask=False), dict(add_residuals=False),
                  dict(apply_mask=False, add_residuals=False)):
        np.testing.assert_allclose(r.reconstruct_single_frame(1, **flags),
                                   case.frame(1, mask=flags.get("apply_mask", True),
                                              residuals=flags.get("add_residuals", True)),
                                   **TOL)


def test_series_and_points_agree_with_frames(loaded):
    case, r = loaded
    T, H, W, C = case.shape
    frames = np.stack([r.reconstruct_single_frame(t) for t in range(T)])
    rows = np.array([0, H - 1, 3, 3, H // 2])
    cols = np.array([W - 1, 0, 2, 2, 1])
    for row, col in zip(rows, cols):
        np.testing.assert_array_equal(r.reconstruct_pixel_series(row, col), frames[:, row, col])
    np.testing.assert_array_equal(r.reconstruct_point_series(rows, cols),
                                  frames[:, rows, cols].transpose(1, 0, 2))
    for t in range(T):
        np.testing.assert_array_equal(r.reconstruct_points(rows, cols, t_idx=t),
                                      frames[t, rows, cols])
    times = [2, 0, 2]
    np.testing.assert_array_equal(r.reconstruct_points_times(rows, cols, times),
                                  frames[times][:, rows, cols].transpose(1, 0, 2))
    assert r.reconstruct_points([], [], t_idx=0).shape == (0, C)
    assert r.reconstruct_point_series([], []).shape == (0, T, C)
    assert r.reconstruct_points_times([], [], [1]).shape == (0, 1, C)


def test_normalised_times_take_mask_and_residuals_from_the_nearest_frame(loaded, capsys):
    case, r = loaded
    T, H, W, C = case.shape
    rows, cols = np.divmod(np.arange(H * W), W)
    gap = case.t_norms[1] - case.t_norms[0]
    # a time past the container's range is read at its nearer end, told in a line on standard
    # output as the time normaliser tells of a clamp, not as a warning
    for t_norm, nearest, at in [(case.t_norms[1] + 0.4 * gap, 1, None),
                                (case.t_norms[0] + 0.5 * gap, 0, None), (-0.2, 0, 0.0),
                                (1.7, T - 1, 1.0)]:
        want = case.physical(rows, cols, t_norm if at is None else at,
                             residual_frame=nearest).reshape(H, W, C)
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            np.testing.assert_allclose(r.reconstruct_window(None, 0, 0, H, W, t_norm=t_norm),
                                       want, **TOL)
            np.testing.assert_allclose(r.reconstruct_window(T - 1, 0, 0, H, W, t_norm=t_norm),
                                       want, **TOL)
            np.testing.assert_allclose(r.reconstruct_points(rows, cols, t_idx=0, t_norm=t_norm),
                                       want.reshape(-1, C), **TOL)
        lines = capsys.readouterr().out.splitlines()
        assert told == []
        assert [line.split(" lies outside")[0] for line in lines] == \
            ([] if at is None else [f"Warning: time {t_norm}"] * 3)
        assert all(line.endswith(".") for line in lines)


# ---- argument checks, in the order the queries make them ----------------------------------

@pytest.fixture(scope="module")
def small(tmp_path_factory):
    case = make_case(shape=(5, 12, 10, 3))
    r = KLVRReader("native_cpu")
    r.load(case.write(tmp_path_factory.mktemp("s") / "s.klvr"))
    return case, r


QUERIES = {
    "window": lambda r, **kw: r.reconstruct_window(**{"t_idx": 0, "height": 2, "width": 2, **kw}),
    "frame": lambda r, **kw: r.reconstruct_single_frame(**{"t_idx": 0, **kw}),
    "pixel series": lambda r, **kw: r.reconstruct_pixel_series(**{"row": 1, "col": 1, **kw}),
    "points": lambda r, **kw: r.reconstruct_points(**{"rows": [1], "cols": [1], "t_idx": 0, **kw}),
    "points times": lambda r, **kw: r.reconstruct_points_times(
        **{"rows": [1], "cols": [1], "t_indices": [0], **kw}),
    "point series": lambda r, **kw: r.reconstruct_point_series(**{"rows": [1], "cols": [1], **kw}),
}


@pytest.mark.parametrize("query", list(QUERIES))
def test_no_model(query):
    with pytest.raises(RuntimeError, match="^Model not loaded.$"):
        QUERIES[query](KLVRReader("native_cpu"))


@pytest.mark.parametrize("query", list(QUERIES))
def test_residuals_announced_but_not_loaded(small, query):
    case, r = small
    backend = r._residual_backend
    try:
        r._residual_backend, r._residuals_decoded = None, False
        with pytest.raises(RuntimeError, match="carries residuals, but neither"):
            QUERIES[query](r)
        QUERIES[query](r, add_residuals=False)
    finally:
        r._residual_backend, r._residuals_decoded = backend, True


@pytest.mark.parametrize("call, error, message", [
    (lambda r: r.reconstruct_window(), ValueError, r"^window out of bounds \(12x10\)$"),
    (lambda r: r.reconstruct_window(0, 0, 0, 13, 10), ValueError, r"out of bounds \(12x10\)"),
    (lambda r: r.reconstruct_window(0, 2, 0, 10, 11), ValueError, r"out of bounds \(12x10\)"),
    (lambda r: r.reconstruct_window(None, -1, 0, 2, 2), ValueError, "window out of bounds"),
    (lambda r: r.reconstruct_window(None, 0, 0, 2, 2), ValueError, "^provide t_idx or t_norm$"),
    (lambda r: r.reconstruct_window(5, 0, 0, 2, 2), ValueError,
     r"^time indices out of bounds \(0\.\.4\)$"),
    (lambda r: r.reconstruct_window(-1, 0, 0, 2, 2), ValueError, r"out of bounds \(0\.\.4\)"),
    (lambda r: r.reconstruct_window(None, 0, 0, 2, 2, t_norm=float("nan")), ValueError,
     "finite"),
    (lambda r: r.reconstruct_pixel_series("3", 4), TypeError, "row must be a number"),
    (lambda r: r.reconstruct_pixel_series(12, 0), ValueError,
     r"^pixel coordinates out of bounds \(12x10\)$"),
    (lambda r: r.reconstruct_pixel_series(0, -1), ValueError, "pixel coordinates out of bounds"),
    (lambda r: r.reconstruct_points([1, 2], [1]), ValueError,
     "rows and cols must have the same shape"),
    (lambda r: r.reconstruct_points([12], [0]), ValueError,
     r"^point coordinates out of bounds \(12x10\)$"),
    (lambda r: r.reconstruct_points([0], [10], t_idx=99), ValueError,
     "point coordinates out of bounds"),
    (lambda r: r.reconstruct_points([0], [0]), ValueError, "provide t_idx or t_norm"),
    (lambda r: r.reconstruct_points([0], [0], t_idx=5), ValueError,
     r"time indices out of bounds \(0\.\.4\)"),
    (lambda r: r.reconstruct_points_times([0], [99], 3), ValueError,
     "t_indices must be a non-empty one-dimensional sequence"),
    (lambda r: r.reconstruct_points_times([0], [0], []), ValueError, "non-empty"),
    (lambda r: r.reconstruct_points_times([0], [0], [[1]]), ValueError, "one-dimensional"),
    (lambda r: r.reconstruct_points_times([0], [99], [1]), ValueError,
     "point coordinates out of bounds"),
    (lambda r: r.reconstruct_points_times([0], [0], [5]), ValueError,
     r"^time indices out of bounds \(0\.\.4\)$"),
    (lambda r: r.reconstruct_points_times([0], [0], [-1]), ValueError, r"\(0\.\.4\)"),
    (lambda r: r.reconstruct_point_series([0, 1], [0]), ValueError, "same shape"),
    (lambda r: r.reconstruct_point_series([0], [-1]), ValueError, r"out of bounds \(12x10\)"),
    (lambda r: r._forward_point_coords(np.zeros((3, 3)), 0), ValueError, "chunk_size"),
])
def test_refusals(small, call, error, message):
    with pytest.raises(error, match=message):
        call(small[1])


@pytest.mark.parametrize("band_idx, error", [
    (0, IndexError), (-2, IndexError), (4, IndexError), (np.int64(4), IndexError),
    (1.0, TypeError), ("1", TypeError), (None, TypeError), (True, TypeError),
])
@pytest.mark.parametrize("query", ["window", "frame"])
def test_band_numbers_outside_the_chunk_are_refused_before_the_decode(small, monkeypatch, query,
                                                                      band_idx, error):
    # band 0 would be read as the last band; refused as a band out of range is
    _, r = small
    monkeypatch.setattr(r.model, "forward_window", lambda *a: pytest.fail("decoded"))
    with pytest.raises(error) as info:
        QUERIES[query](r, band_idx=band_idx)
    if error is IndexError:
        assert str(info.value) == f"band_idx must be -1 (all bands) or a band number 1..3, " \
                                  f"got {int(band_idx)}"


def test_band_numbers_count_from_one(small):
    _, r = small
    frame = r.reconstruct_single_frame(1)
    for band in (1, 3, np.int64(2)):
        np.testing.assert_array_equal(r.reconstruct_single_frame(1, band_idx=band),
                                      frame[:, :, band - 1])
    np.testing.assert_array_equal(r.reconstruct_single_frame(1, band_idx=-1), frame)


class _OneBandDecoder:
    """A decoder that answers one value per row whatever the model says."""

    def forward(self, coords):
        return np.full((len(coords), 1), 0.5, np.float32)

    def forward_window(self, off_c, off_r, div_w, div_h, width, n, t_val):
        return np.full((n, 1), 0.5, np.float32)


class _OneBandNetwork:
    def eval(self):
        return self

    def __call__(self, batch):
        torch = pytest.importorskip("torch")
        return torch.full((batch.shape[0], 1), 0.5), None


def _stand_in_reader(backend, block):
    r = KLVRReader("native_cpu")
    r.backend, r.device = backend, "cpu"
    r.model = _OneBandDecoder() if backend == "native" else _OneBandNetwork()
    r.model_config = {"n_bands": 3, "block_size": list(block)}
    r.dataset_meta = {"shape": [2, 4, 6, 3], "t_norms": [0.0, 1.0], "data_range": [0.0, 1.0],
                      "use_log": False, "norm_mode": 3}
    return r


@pytest.mark.parametrize("backend", ["native", "tcnn"])
@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
@pytest.mark.parametrize("call", [
    lambda r: r.reconstruct_points([0, 3], [1, 5], t_idx=0),
    lambda r: r.reconstruct_points([0, 3, 1], [1, 5, 2], t_idx=0, chunk_size=2),
    lambda r: r.reconstruct_point_series([0, 3], [1, 5]),
    lambda r: r.reconstruct_points_times([0, 3], [1, 5], [1, 0], chunk_size=3),
    lambda r: r.reconstruct_pixel_series(2, 2),
    lambda r: r.reconstruct_window(0, 0, 0, 4, 6),
    lambda r: r._forward_point_coords(np.zeros((5, 3)), 2),
], ids=["points", "points batched", "point series", "points times", "pixel series", "window",
        "raw"])
def test_a_decoder_batch_of_the_wrong_width_is_refused(backend, block, call):
    if backend == "tcnn":
        pytest.importorskip("torch")
    want = 3 * block[0] * block[1]
    with pytest.raises(ValueError, match=rf"decoder returned a batch of shape \(\d+, 1\), "
                                         rf"expected \(\d+, {want}\)"):
        call(_stand_in_reader(backend, block))


def test_queries_accept_numbers_of_any_kind(small):
    case, r = small
    np.testing.assert_array_equal(r.reconstruct_pixel_series(3.9, np.int16(4)),
                                  r.reconstruct_pixel_series(3, 4))
    np.testing.assert_array_equal(r.reconstruct_points([-0.5, 11.5], [0, 9.9], t_idx=2.7),
                                  r.reconstruct_points([0, 11], [0, 9], t_idx=2))
    np.testing.assert_array_equal(r.reconstruct_window(np.int64(2), 0, 0, 3, 3, band_idx=1),
                                  r.reconstruct_window(2, 0, 0, 3, 3)[:, :, 0])


def test_other_normalisation_modes_are_refused_before_the_window(small):
    case, r = small
    r.dataset_meta["norm_mode"] = 2
    try:
        for call in (lambda: r.reconstruct_window(None, -5, 0, 0, 0),
                     lambda: r.reconstruct_pixel_series(0, 0)):
            with pytest.raises(NotImplementedError,
                               match="^mode='native_cpu' supports norm_mode=3 only$"):
                call()
    finally:
        r.dataset_meta["norm_mode"] = 3


def test_static_mask_blanks_every_frame_of_a_nodata_pixel(tmp_path):
    case = make_case(mask="static", residuals="no")
    r = KLVRReader("native_cpu")
    r.load(case.write(tmp_path / "m.klvr"))
    row, col = map(int, np.argwhere(case.nodata[0])[0])
    assert np.isnan(r.reconstruct_pixel_series(row, col)).all()
    assert not np.isnan(r.reconstruct_pixel_series(row, col, apply_mask=False)).any()
    series = r.reconstruct_point_series([row, 0], [col, 0])
    assert np.isnan(series[0]).all() and np.isnan(series[1]).any() == bool(case.nodata[0, 0, 0])


def test_batches_give_the_same_values(small):
    case, r = small
    rows, cols = np.divmod(np.arange(37), 10)
    whole = r.reconstruct_point_series(rows, cols)
    np.testing.assert_array_equal(r.reconstruct_point_series(rows, cols, chunk_size=7), whole)
    np.testing.assert_array_equal(r.reconstruct_points(rows, cols, t_idx=1, chunk_size=1),
                                  whole[:, 1])


def test_queries_from_several_threads(small):
    case, r = small
    r.reset()
    r.load(case.path)
    rng = np.random.default_rng(1)
    jobs = []
    for i in range(48):
        t = i % 5
        rows, cols = rng.integers(0, 12, 20), rng.integers(0, 10, 20)
        jobs += [lambda t=t: r.reconstruct_single_frame(t),
                 lambda rows=rows, cols=cols: r.reconstruct_point_series(rows, cols),
                 lambda t=t, rows=rows, cols=cols: r.reconstruct_points(rows, cols, t_idx=t),
                 lambda rows=rows: r.reconstruct_pixel_series(int(rows[0]), 3),
                 lambda t=t, rows=rows, cols=cols: r.get_mask_points(t, rows, cols)]
    results = [None] * len(jobs)
    barrier = threading.Barrier(8)

    def work(k):
        barrier.wait()
        for i in range(k, len(jobs), 8):
            results[i] = jobs[i]()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for job, got in zip(jobs, results):
        np.testing.assert_array_equal(got, job())


# ---- denormalisation and coordinates ------------------------------------------------------

@pytest.mark.parametrize("data_range, use_log, values, want", [
    ([0.0, 200.0], False, [[0.25, 0.25]], [[50.0, 50.0]]),
    ([[0, 1], [10, 20]], False, [[0.5, 0.5]], [[0.5, 15.0]]),
    ([(0, 1), (10, 20)], False, [[0.5, 0.5]], [[0.5, 15.0]]),
    ([np.array([0, 1]), np.array([10, 20, 99])], False, [[0.5, 0.5]], [[0.5, 15.0]]),
    (np.array([[0, 1], [10, 20]]), False, [[0.5, 0.5]], [[0.5, 15.0]]),
    ([[2, 4]], False, [[0.5, 1.0, 0.0]], [[3.0, 4.0, 2.0]]),
    ([[3, 3], [0, 10]], False, [[0.9, 1.5]], [[3.0, 15.0]]),
    ([0, np.log(101)], True, [[1.0, 0.0]], [[100.0, 0.0]]),
    ([0, np.log(101)], False, [[1.0, 0.0]], [[np.log(101), 0.0]]),
    ([0, 10], False, [[-0.5, np.nan]], [[-5.0, np.nan]]),
    ([0.0, 1.0], False, [[0.3, 0.7]], [[0.3, 0.7]]),
])
def test_denormalisation(data_range, use_log, values, want):
    arr = np.asarray(values, np.float32)
    meta = {"data_range": data_range, "use_log": use_log}
    out = KLVRReader._denorm(arr, meta)
    assert out is arr
    np.testing.assert_allclose(out, want, rtol=1e-6)
    strided = np.asarray(values, np.float32).repeat(2, axis=1)[:, ::2]
    np.testing.assert_allclose(KLVRReader._denorm(strided, meta), want, rtol=1e-6)


def test_denormalisation_refusals_leave_the_values():
    arr = np.ones((2, 3), np.float32)
    for meta, error in [({}, KeyError), ({"data_range": []}, IndexError),
                        ({"data_range": [[0]]}, IndexError),
                        ({"data_range": ["a", 1]}, ValueError),
                        ({"data_range": [[0, 1], [0, 2]]}, ValueError)]:
        with pytest.raises(error):
            KLVRReader._denorm(arr, meta)
        assert (arr == 1).all()


def test_block_cells_are_denormalised_in_place_through_views():
    block = np.full((2, 4), 0.5, np.float32)
    view = block[:, 1:3]
    KLVRReader._denorm(view, {"data_range": [0, 4]})
    np.testing.assert_array_equal(block, [[0.5, 2, 2, 0.5]] * 2)


@pytest.mark.parametrize("lon, lat, want", [
    (101, 49, (0.0, 0.0)), (100, 50, (-0.5, -0.5)), (120, 30, (9.5, 9.5)), (103, 44, (2.5, 1.0)),
    (90, 70, (-10.5, -5.5)),
])
def test_lonlat_to_rowcol(lon, lat, want):
    r = KLVRReader("native_cpu")
    r.dataset_meta = {"transform": [2, 0.3, 100, 0.7, -2, 50]}
    assert r._lonlat_to_rowcol(lon, lat) == want


def test_lonlat_without_metadata():
    r = KLVRReader("native_cpu")
    with pytest.raises(RuntimeError, match=r"^dataset_meta missing. Call load\(\) first.$"):
        r._lonlat_to_rowcol(0, 0)
    r.dataset_meta = {}
    with pytest.raises(RuntimeError, match="^GeoTransform missing in metadata.$"):
        r._lonlat_to_rowcol(0, 0)
    with pytest.raises(TypeError):
        r._lonlat_to_rowcol("east", 0)
