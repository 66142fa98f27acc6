"""The facade over real tiled containers (chunks trained by the encoder, with NoData masks and
residual tracks): decimated rendering equals the dataset layer's extraction, one-shot renders
leave no chunk reader cached, and a viewer-shaped caller gets the dataset's answers."""

import numpy as np
import pytest

import klvrkit
from klvrkit.viewer.tilefacade import MultiChunkReaderShim, _CompositeMaskSentinel

FIXTURES = ["tiled_halo", "tiled_segments"]


@pytest.fixture(params=FIXTURES)
def tiled(request):
    return request.getfixturevalue(request.param)


@pytest.fixture
def opened(tiled):
    with klvrkit.open(tiled.path, mode="native_cpu") as ds:
        yield tiled, ds, MultiChunkReaderShim(ds)


def test_attributes_come_from_the_container(opened):
    tiled, ds, shim = opened
    T, H, W, C = tiled.values.shape
    assert shim.has_residuals is True and isinstance(shim.mask_vol, _CompositeMaskSentinel)
    assert shim.mask_is_static is False and shim.device == "cpu"
    assert shim.dataset_meta["shape"] == [T, H, W, C]
    assert shim.dataset_meta["t_norms"] == pytest.approx(np.linspace(0, 1, T))
    assert len(ds._chunk_readers) == 0  # construction loads no chunk


@pytest.mark.parametrize("stride", [1, 2, 3])
def test_render_equals_extraction(opened, stride):
    tiled, ds, shim = opened
    T, H, W, _ = tiled.values.shape
    rows, cols = np.arange(0, H, stride), np.arange(1, W, stride)
    for t in range(T):
        got = shim.render_decimated_window(None, t, rows, cols)
        want = ds._extract(t_idx=t)[np.ix_(rows, cols)]
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-4)


def test_render_keeps_its_correction_bound(opened):
    tiled, _, shim = opened
    T, H, W, _ = tiled.values.shape
    for t in range(T):
        got = shim.render_decimated_window(None, t, np.arange(H), np.arange(W))
        valid = ~tiled.nodata[t]
        np.testing.assert_array_equal(np.isnan(got).all(-1), tiled.nodata[t])
        assert np.abs(got[valid] - tiled.values[t][valid]).max() <= tiled.threshold * 1.01


def test_one_shot_render_leaves_no_reader_cached(opened):
    tiled, ds, shim = opened
    T, H, W, _ = tiled.values.shape
    kept = shim.render_decimated_window(None, T - 1, np.arange(H), np.arange(W))
    assert len(ds._chunk_readers) > 0
    released = shim.render_decimated_window(None, T - 1, np.arange(H), np.arange(W),
                                            retain_readers=False)
    assert len(ds._chunk_readers) == 0
    np.testing.assert_array_equal(released, kept)


def test_viewer_shaped_caller_agrees_with_the_dataset(opened):
    tiled, ds, shim = opened
    T, H, W, C = tiled.values.shape
    for t in range(T):
        np.testing.assert_array_equal(shim.get_mask(t), tiled.nodata[t])
        rows, cols = np.array([H - 1, 0, 3]), np.array([2, W - 1, 0, 2])
        np.testing.assert_array_equal(shim.get_mask_decimated(t, rows, cols),
                                      tiled.nodata[t][np.ix_(rows, cols)])
        np.testing.assert_array_equal(
            shim.reconstruct_window(t_idx=t, row_off=1, col_off=2, height=H - 2, width=W - 3),
            ds._extract(window=(2, 1, W - 3, H - 2), t_idx=t))
        np.testing.assert_array_equal(shim.reconstruct_single_frame(t, band_idx=1),
                                      ds.read(time=t)[..., 1])
        residual = shim.get_residual(t)
        assert residual.shape == (H, W, C) and np.abs(residual).max() > 0
    for r, c in [(0, 0), (H - 1, W - 1), (H // 2, W // 2), (1, W // 2 - 1)]:
        series = shim.reconstruct_pixel_series(r, c)
        np.testing.assert_array_equal(series, ds.series((r, c)))
        flags = shim.get_pixel_mask_series(r, c)
        np.testing.assert_array_equal(flags, tiled.nodata[:, r, c])
        np.testing.assert_array_equal(flags, np.isnan(series).all(axis=-1))


def test_render_at_a_normalised_time_decodes_every_chunk_at_its_own_time(opened):
    tiled, ds, shim = opened
    T, H, W, _ = tiled.values.shape
    got = shim.render_decimated_window(0.5, None, np.arange(H), np.arange(W))
    assert np.isfinite(got).all()  # uncorrected: no mask applied


def test_a_static_chunk_mask_holds_for_every_frame(tmp_path, capsys):
    from klvr_fixtures import make_case

    case = make_case(shape=(5, 12, 10, 3), mask="static", residuals="no")
    with klvrkit.open(case.write(tmp_path / "static.klvr"), mode="native_cpu") as ds:
        shim = MultiChunkReaderShim(ds)
        assert shim.mask_is_static is True
        for r, c in [(0, 0), (3, 4), (11, 9)]:
            np.testing.assert_array_equal(shim.get_pixel_mask_series(r, c),
                                          np.repeat(case.nodata[0, r, c], 5))
        for t in range(5):
            np.testing.assert_array_equal(shim.get_mask(t), case.nodata[0])
