"""Overview rendering: the decimated grid and the scaled transform for the budget's edge cases,
argument conversion, and what the facade is asked for; then a real tiled container."""

import numpy as np
import pytest
from rasterio.transform import Affine

import klvrkit
from klvrkit.format.affine import Affine as KAffine
from klvrkit.overview import render_overview
from klvrkit.viewer import tilefacade


class Meta:
    def __init__(self, transform):
        self.transform = transform


class Dataset:
    def __init__(self, H, W, C=2, transform=KAffine(30.0, 0.0, 100.0, 0.0, -20.0, 900.0)):
        self.height, self.width, self.n_bands = H, W, C
        self._meta = Meta(transform)


class Shim:
    """Stands in for the facade: records its call and answers row * 1000 + col + band / 10."""
    calls = []

    def __init__(self, ds):
        self._ds = ds

    def render_decimated_window(self, *args, **kw):
        Shim.calls.append((args, kw))
        r, c = np.asarray(kw["row_idx_np"]), np.asarray(kw["col_idx_np"])
        band = np.arange(self._ds.n_bands) / 10
        return (r[:, None, None] * 1000 + c[None, :, None] + band).astype(Shim.dtype)


@pytest.fixture
def shim(monkeypatch):
    Shim.calls, Shim.dtype = [], np.float32
    monkeypatch.setattr(tilefacade, "MultiChunkReaderShim", Shim)
    return Shim


@pytest.mark.parametrize("H, W, max_dim, rows, cols, fa, fe", [
    (100, 40, 100, list(range(100)), list(range(40)), 1.0, 1.0),
    (101, 40, 100, list(range(0, 101, 2)),
     list(np.round(np.linspace(0, 39, 20)).astype(int)), 2.0, 101 / 51),
    (10, 4, 4, [0, 3, 6, 9], [0, 3], 2.0, 2.5),
    (6, 6, 3, [0, 2, 5], [0, 2, 5], 2.0, 2.0),
    (7, 3, 2, [0, 6], [0], 3.0, 3.5),
    (5, 8, 1, [0], [0], 8.0, 5.0),
    (5, 8, 100.7, list(range(5)), list(range(8)), 1.0, 1.0),
])
def test_grid_and_transform(shim, H, W, max_dim, rows, cols, fa, fe):
    arr, tr = render_overview(Dataset(H, W), max_dim)
    (args, kw), = shim.calls
    assert args == ()
    assert set(kw) == {"t_norm", "t_idx", "row_idx_np", "col_idx_np", "apply_mask",
                       "add_residuals", "retain_readers"}
    assert kw["t_norm"] is None and kw["t_idx"] == 0
    assert kw["apply_mask"] is True and kw["add_residuals"] is True
    assert kw["retain_readers"] is False
    assert kw["row_idx_np"].dtype == np.int64 and kw["col_idx_np"].dtype == np.int64
    assert kw["row_idx_np"].tolist() == rows and kw["col_idx_np"].tolist() == cols
    assert arr.shape == (len(rows), len(cols), 2) and arr.dtype == np.float32
    assert arr[-1, -1, 1] == pytest.approx(rows[-1] * 1000 + cols[-1] + 0.1)
    assert isinstance(tr, Affine)
    assert tuple(tr)[:6] == pytest.approx((30.0 * fa, 0.0, 100.0, 0.0, -20.0 * fe, 900.0))


def test_cols_of_one_row_over_the_budget(shim):
    render_overview(Dataset(101, 40), 100)
    cols = shim.calls[0][1]["col_idx_np"].tolist()
    assert cols[:10] == [0, 2, 4, 6, 8, 10, 12, 14, 16, 18]
    assert cols[10:] == [21, 23, 25, 27, 29, 31, 33, 35, 37, 39]


def test_no_transform_gives_identity_whatever_the_stride(shim):
    _, tr = render_overview(Dataset(10, 4, transform=None), 4)
    assert tr == Affine.identity()


def test_rotation_terms_pass_unscaled(shim):
    _, tr = render_overview(Dataset(10, 4, transform=KAffine(2.0, 0.5, 1.0, -0.25, -3.0, 7.0)),
                            4)
    assert tuple(tr)[:6] == pytest.approx((4.0, 0.5, 1.0, -0.25, -7.5, 7.0))


@pytest.mark.parametrize("t_idx, sent", [(3, 3), (2.9, 2), (np.int64(1), 1), (True, 1)])
def test_frame_index_is_truncated(shim, t_idx, sent):
    render_overview(Dataset(4, 4), t_idx=t_idx)
    assert type(shim.calls[0][1]["t_idx"]) is int and shim.calls[0][1]["t_idx"] == sent


@pytest.mark.parametrize("kw, error, match", [
    ({"max_dim": 0}, ValueError, "^max_dim must be positive$"),
    ({"max_dim": -5}, ValueError, "^max_dim must be positive$"),
    ({"max_dim": "2048"}, TypeError, "max_dim"),
    ({"max_dim": None}, TypeError, "max_dim"),
    ({"t_idx": "0"}, TypeError, "t_idx"),
    ({"colour": 1}, TypeError, "colour"),
])
def test_bad_arguments(shim, kw, error, match):
    with pytest.raises(error, match=match):
        render_overview(Dataset(4, 4), **kw)
    assert shim.calls == []


def test_float32_result_is_the_renderers_own_array(monkeypatch, shim):
    kept = []
    real = Shim.render_decimated_window

    def keep(self, *a, **kw):
        kept.append(real(self, *a, **kw))
        return kept[-1]
    monkeypatch.setattr(Shim, "render_decimated_window", keep)
    arr, _ = render_overview(Dataset(4, 4))
    assert arr is kept[0]
    Shim.dtype = np.float64
    arr, _ = render_overview(Dataset(4, 4))
    assert arr.dtype == np.float32


def test_real_container(tiled_overview):
    T, H, W, C = tiled_overview.values.shape
    with klvrkit.open(tiled_overview.path, mode="native_cpu") as ds:
        want = ds.read(t=2)[np.ix_([0, 2, 4, 7, 9, 11], [0, 2, 4, 7, 9])]
        arr, tr = render_overview(ds, max_dim=6, t_idx=2)
        assert len(ds._chunk_readers) == 0
        nowhere, _ = render_overview(ds, max_dim=6, t_idx=T + 5)
    assert arr.shape == (6, 5, C)
    np.testing.assert_array_equal(np.isnan(arr), np.isnan(want))
    np.testing.assert_allclose(arr, want, rtol=1e-6, atol=1e-4)
    assert tuple(tr)[:6] == pytest.approx((60.0, 0.0, 500000.0, 0.0, -60.0, 4000000.0))
    assert np.isnan(nowhere).all()


@pytest.mark.parametrize("fail_at", [None, 1])
def test_readers_load_ahead_of_the_render_and_none_is_left_behind(tiled_overview,
                                                                   monkeypatch, fail_at):
    import threading

    from klvrkit.viewer.tilefacade import MultiChunkReaderShim

    with klvrkit.open(tiled_overview.path, mode="native_cpu") as ds:
        rows, cols = np.arange(ds.height), np.arange(ds.width)
        kept = MultiChunkReaderShim(ds).render_decimated_window(None, 1, rows, cols)
    with klvrkit.open(tiled_overview.path, mode="native_cpu") as ds:
        loads, real_lease = [], ds._chunk_lease

        def recording_lease(entry, work):
            loads.append((tuple(entry.id), threading.current_thread().name))
            return real_lease(entry, work)
        monkeypatch.setattr(ds, "_chunk_lease", recording_lease)
        decode, calls = MultiChunkReaderShim._decode_grid_native, []

        def failing_decode(self, *args):
            calls.append(1)
            if len(calls) - 1 == fail_at:
                raise RuntimeError("decoder failed")
            return decode(self, *args)
        monkeypatch.setattr(MultiChunkReaderShim, "_decode_grid_native", failing_decode)
        shim = MultiChunkReaderShim(ds)
        ids = [tuple(e.id) for e in ds.manifest.chunks]
        if fail_at is None:
            got = shim.render_decimated_window(None, 1, rows, cols, retain_readers=False)
            assert got.tobytes() == kept.tobytes()
            assert list(ds._chunk_readers.keys()) == []
        else:
            with pytest.raises(RuntimeError, match="decoder failed"):
                shim.render_decimated_window(None, 1, rows, cols, retain_readers=False)
            # the failed chunk's reader stays as before; the one loaded ahead is released
            assert list(ds._chunk_readers.keys()) == [ids[fail_at]]
        # each chunk after the first is loaded on another thread before the render asks
        main = threading.current_thread().name
        used = ids if fail_at is None else ids[:fail_at + 1]
        assert [key for key, name in loads if name == main] == used
        assert [key for key, name in loads if name != main] == ids[1:len(used) + 1]


def test_released_readers_leave_one_collection_to_the_render_end(tiled_overview, monkeypatch):
    import gc

    from klvrkit.viewer.tilefacade import MultiChunkReaderShim

    collections, real_collect = [], gc.collect
    with klvrkit.open(tiled_overview.path, mode="native_cpu") as ds:
        rows, cols = np.arange(ds.height), np.arange(ds.width)
        resets, real_reset = [], type(ds._chunk_reader(ds.manifest.chunks[0])).reset

        def reset(self):
            resets.append(len(collections))
            real_reset(self)
        monkeypatch.setattr(type(ds._chunk_reader(ds.manifest.chunks[0])), "reset", reset)
        monkeypatch.setattr(gc, "collect", lambda *a: collections.append(1) or real_collect(*a))
        MultiChunkReaderShim(ds).render_decimated_window(None, 1, rows, cols,
                                                         retain_readers=False)
        assert len(resets) == len(ds.manifest.chunks) and set(resets) == {0}
        assert len(collections) == 1 and len(ds._chunk_readers) == 0


def numpy_correct(entry, cr, buf, local_t, local_rows, local_cols, apply_mask, add_residuals,
                  strict, mask_expected=False):
    """The corrections as NumPy steps: the mask blanks by boolean indexing, then the residual
    frame is sampled and added."""
    if apply_mask and cr.mask_vol is not None:
        m = cr.get_mask_decimated(local_t, local_rows, local_cols)
        buf[np.asarray(m, dtype=bool).reshape(buf.shape[:2])] = np.nan
    if add_residuals and cr.has_residuals:
        res = cr.get_residual(local_t)
        if res is not None:
            res = np.asarray(res, dtype=np.float32)
            buf += (res[:, :, None] if res.ndim == 2 else res)[np.ix_(local_rows, local_cols)]


@pytest.mark.parametrize("max_dim, t_idx", [(12, 1), (5, 3)])
def test_render_and_sidecar_equal_the_numpy_steps_bit_for_bit(tiled_overview, monkeypatch,
                                                              tmp_path, max_dim, t_idx):
    import shutil

    from klvrkit import overview
    from klvrkit.format.container import Container
    from klvrkit.viewer.tilefacade import MultiChunkReaderShim

    with klvrkit.open(tiled_overview.path, mode="native_cpu") as ds:
        with monkeypatch.context() as m:
            m.setattr(MultiChunkReaderShim, "_correct", staticmethod(numpy_correct))
            want, tr = render_overview(ds, max_dim=max_dim, t_idx=t_idx)
        got, _ = render_overview(ds, max_dim=max_dim, t_idx=t_idx)
        crs = ds._meta.crs
    assert np.isnan(want).any() and got.tobytes() == want.tobytes()
    path = tmp_path / "cube.klvr"
    shutil.copyfile(tiled_overview.path, path)
    overview.bake_overview(path, max_dim=max_dim, t_idx=t_idx, verbose=False)
    with Container.open(path) as c:
        assert c.read_sidecar(overview.SIDECAR_NAME) == overview._overview_tif_bytes(want, tr,
                                                                                      crs)
