"""Decimated rendering across the chunks of a fake dataset: placement in each chunk's grid,
feather blending of halos, masks and residuals in chunk space and their failures, reader
release, the native grid decode and each chunk's own time value."""

import os
import time
from types import SimpleNamespace

import numpy as np
import pytest

from facade_fakes import FakeDataset, FakeReader, entry, make_meta, tiled_fake, truth_values
from klvrkit import _codec
from klvrkit.utils.cellcoords import cell_coords
from klvrkit.viewer.tilefacade import MultiChunkReaderShim, _pixel_grid_coords

T, H, W, C = 4, 6, 8, 2


def nodata_volume(seed=0):
    return np.random.default_rng(seed).random((T, H, W)) < 0.25


def residual_volume(seed=1):
    return np.random.default_rng(seed).normal(0, 3, (T, H, W, C)).astype(np.float32)


@pytest.mark.parametrize("layout", [
    dict(x_cuts=[4], overlap=1),
    dict(y_cuts=[3], x_cuts=[3, 5], overlap=2),
    dict(t_cuts=[2], x_cuts=[4], overlap=1, t_overlap=1),
    dict(x_cuts=[4]),
])
@pytest.mark.parametrize("stride", [1, 2])
def test_render_equals_the_corrected_truth(layout, stride):
    nodata, res = nodata_volume(), residual_volume()
    ds, _, _ = tiled_fake(T, H, W, C, nodata=nodata, residual=res, **layout)
    shim = MultiChunkReaderShim(ds)
    rows, cols = np.arange(0, H, stride), np.arange(0, W, stride)
    truth = truth_values(T, H, W, C) + res
    truth[np.broadcast_to(nodata[..., None], truth.shape)] = np.nan
    for t in range(T):
        got = shim.render_decimated_window(None, t, rows, cols)
        assert got.dtype == np.float32 and got.shape == (rows.size, cols.size, C)
        np.testing.assert_allclose(got, truth[t][np.ix_(rows, cols)], rtol=1e-6)
        plain = shim.render_decimated_window(None, t, rows, cols, apply_mask=False,
                                             add_residuals=False)
        np.testing.assert_allclose(plain, truth_values(T, H, W, C)[t][np.ix_(rows, cols)],
                                   rtol=1e-6)


def test_halo_cells_are_the_feather_weighted_mean():
    ds, entries, _ = tiled_fake(T, H, W, C, x_cuts=[4], overlap=2, biases=[0.0, 10.0])
    got = MultiChunkReaderShim(ds).render_decimated_window(None, 1, [2], np.arange(W))
    wa = _codec.halo_weights(np.arange(W), 0, 4, 0, 6)
    wb = _codec.halo_weights(np.arange(W), 4, 8, 2, 8)
    want = truth_values(T, H, W, C)[1, 2] + (10 * wb / (wa + wb))[:, None]
    np.testing.assert_allclose(got[0], want, rtol=1e-6)


def test_halo_weights_are_the_dataset_layers_feather(monkeypatch):
    from klvrkit.dataset import dataset as dataset_module

    calls = []

    def feather(idx, core0, core1, ext0, ext1):
        calls.append((list(idx), core0, core1, ext0, ext1))
        return np.asarray(idx, np.float64) - ext0 + 1.0  # a profile of its own
    monkeypatch.setattr(dataset_module, "_feather_1d", feather)
    ds, _, _ = tiled_fake(T, H, W, C, x_cuts=[4], overlap=2, biases=[0.0, 10.0])
    shim = MultiChunkReaderShim(ds)
    got = shim.render_decimated_window(None, 1, [2], np.arange(W))
    assert calls == [([2], 0, 6, 0, 6), ([0, 1, 2, 3, 4, 5], 0, 4, 0, 6),
                     ([2], 0, 6, 0, 6), ([2, 3, 4, 5, 6, 7], 4, 8, 2, 8)]
    # columns 2 to 5 weigh c + 1 in the first chunk and c - 1 in the second
    share = np.array([0.0, 0.0, 1 / 4, 2 / 6, 3 / 8, 4 / 10, 1.0, 1.0])
    want = truth_values(T, H, W, C)[1, 2] + (10 * share)[:, None]
    np.testing.assert_allclose(got[0], want, rtol=1e-6)
    calls.clear()
    ds, _, _ = tiled_fake(T, H, W, C, x_cuts=[4])
    MultiChunkReaderShim(ds).render_decimated_window(None, 1, [2], np.arange(W))
    assert calls == []


def test_a_cell_masked_in_one_chunk_takes_the_other_alone():
    nodata = np.zeros((T, H, W), bool)
    ds, _, readers = tiled_fake(T, H, W, C, x_cuts=[4], overlap=2, nodata=nodata,
                                biases=[0.0, 10.0])
    readers[(0, 0, 1)]._mask[1, 2, 0] = True     # global column 2 in the second chunk's halo
    readers[(0, 0, 0)]._mask[1, 3, 5] = True     # global column 5 in the first chunk's halo
    readers[(0, 0, 0)]._mask[1, 3, 3] = True     # global column 3 in both chunks
    readers[(0, 0, 1)]._mask[1, 3, 1] = True
    got = MultiChunkReaderShim(ds).render_decimated_window(None, 1, [2, 3], [2, 3, 5])
    truth = truth_values(T, H, W, C)[1]
    np.testing.assert_allclose(got[0, 0], truth[2, 2], rtol=1e-6)           # first chunk only
    np.testing.assert_allclose(got[1, 2], truth[3, 5] + 10, rtol=1e-6)      # second only
    assert np.isnan(got[1, 1]).all()                                        # both masked


def test_two_dimensional_residual_frames_correct_every_band():
    ds, _, readers = tiled_fake(T, H, W, 3, x_cuts=[4], overlap=1)
    flat = residual_volume()[..., 0]
    for (_, _, ix), reader in readers.items():
        reader._residual = flat[:, :, (0, 3)[ix]:(5, 8)[ix]]
        reader.has_residuals = True
    got = MultiChunkReaderShim(ds).render_decimated_window(None, 2, np.arange(H), np.arange(W))
    np.testing.assert_allclose(got, truth_values(T, H, W, 3)[2] + flat[2][..., None], rtol=1e-6)


def test_non_finite_band_without_halo_spoils_only_that_band():
    values = truth_values(T, H, W, C)
    values[0, 1, 1, 1] = np.nan
    ds, _, _ = tiled_fake(T, H, W, C, x_cuts=[4], values=values.copy())
    got = MultiChunkReaderShim(ds).render_decimated_window(None, 0, [1], [1])
    assert got[0, 0, 0] == values[0, 1, 1, 0] and np.isnan(got[0, 0, 1])
    ds, _, _ = tiled_fake(T, H, W, C, x_cuts=[4], overlap=1, values=values.copy())
    assert np.isnan(MultiChunkReaderShim(ds).render_decimated_window(None, 0, [1], [1])).all()


def test_later_chunk_overwrites_without_halo():
    meta = make_meta(1, 2, 4, 1)
    v = np.zeros((1, 2, 3, 1), np.float32)
    entries = [entry((0, 0, 0), y=(0, 2), x=(0, 3)), entry((0, 0, 1), y=(0, 2), x=(1, 4))]
    readers = {(0, 0, 0): FakeReader(values=v, bias=1.0), (0, 0, 1): FakeReader(values=v)}
    got = MultiChunkReaderShim(FakeDataset(meta, entries, readers)).render_decimated_window(
        None, 0, [0], range(4))
    np.testing.assert_array_equal(got[0, :, 0], [1, 0, 0, 0])


@pytest.mark.parametrize("rows, cols, expect_nan", [
    ([0, 5, 6], [0, 7], [False, False, True]),     # row 6 is the image's end (exclusive)
    ([-1, 2], [-3, 8, 1], None),                   # outside the image
])
def test_request_indices_outside_every_extent_stay_nan(rows, cols, expect_nan):
    ds, _, _ = tiled_fake(T, H, W, C, x_cuts=[4], overlap=1)
    got = MultiChunkReaderShim(ds).render_decimated_window(None, 0, rows, cols)
    inside = (np.array(rows)[:, None] >= 0) & (np.array(rows)[:, None] < H) & \
        (np.array(cols)[None] >= 0) & (np.array(cols)[None] < W)
    np.testing.assert_array_equal(np.isnan(got).all(-1), ~inside)


def test_repeated_and_unsorted_indices_follow_the_request():
    ds, _, _ = tiled_fake(T, H, W, C, x_cuts=[4], overlap=1, residual=residual_volume())
    shim = MultiChunkReaderShim(ds)
    got = shim.render_decimated_window(None, 2, [5, 5, 3], [6, 1, 6, 4])
    full = shim.render_decimated_window(None, 2, np.arange(H), np.arange(W))
    np.testing.assert_array_equal(got, full[np.ix_([5, 5, 3], [6, 1, 6, 4])])


def test_empty_request_reads_no_manifest():
    ds, _, _ = tiled_fake(T, H, W, C)
    del ds.manifest
    shim = MultiChunkReaderShim.__new__(MultiChunkReaderShim)
    shim._ds = ds
    for rows, cols in [([], [1, 2, 3, 4, 5]), ([1], [])]:
        out = shim.render_decimated_window(None, 0, rows, cols)
        assert out.shape == (0, 0, C) and out.dtype == np.float32


def test_time_selects_chunks_by_core_bounds():
    ds, _, readers = tiled_fake(8, 2, 2, 1, t_cuts=[4], t_overlap=2)
    shim = MultiChunkReaderShim(ds)
    shim.render_decimated_window(None, 4, [0], [0])
    assert ds.requested == [(1, 0, 0)]
    # global frame 4 is the second chunk's own frame 2: its frames start at frame 2
    assert readers[(1, 0, 0)].model.calls[-1][0, 2] == pytest.approx(4 / 7)


@pytest.mark.parametrize("t_norm", [0.3, None])
def test_without_frame_every_chunk_is_decoded_uncorrected(t_norm):
    nodata, res = nodata_volume(), residual_volume()
    ds, _, readers = tiled_fake(T, H, W, C, t_cuts=[2], nodata=nodata, residual=res)
    MultiChunkReaderShim(ds).render_decimated_window(t_norm, None, [0, 1], [0, 1])
    assert ds.requested == [(0, 0, 0), (1, 0, 0)]
    for reader in readers.values():
        assert reader.calls == []
        assert reader.model.calls[-1][0, 2] == pytest.approx(t_norm or 0.0)


@pytest.mark.parametrize("backend, message", [
    ("other", "Unsupported viewer decode backend: 'other'"),
    (None, "Unsupported viewer decode backend: None"),
])
def test_unsupported_backend(backend, message):
    ds, _, readers = tiled_fake(T, H, W, C)
    if backend is None:
        del readers[(0, 0, 0)].backend
    else:
        readers[(0, 0, 0)].backend = backend
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        MultiChunkReaderShim(ds).render_decimated_window(None, 0, [0], [0])


def broken(reader, what):
    def fail(*args):
        raise ValueError(f"damaged {what}")
    setattr(reader, what, fail)


def test_correction_failures_are_reported_once_per_chunk(capsys):
    nodata, res = nodata_volume(), residual_volume()
    ds, _, readers = tiled_fake(T, H, W, C, x_cuts=[4], nodata=nodata, residual=res)
    broken(readers[(0, 0, 1)], "get_mask_decimated")
    broken(readers[(0, 0, 1)], "get_residual")
    got = MultiChunkReaderShim(ds).render_decimated_window(None, 3, np.arange(H),
                                                           np.arange(W))
    out = capsys.readouterr().out.splitlines()
    assert out == ["[viewer] chunk 't0000_y0000_x0001.klvrc', its frame 3: NoData mask failed "
                   "(ValueError: damaged get_mask_decimated); residuals failed (ValueError: "
                   "damaged get_residual); shown without it"]
    truth = truth_values(T, H, W, C)[3]
    np.testing.assert_allclose(got[:, 4:], truth[:, 4:], rtol=1e-6)    # uncorrected
    assert np.isnan(got[:, :4]).any()                                  # the sound chunk masked


def test_a_residual_frame_that_does_not_fit_leaves_the_mask_applied(capsys):
    nodata = nodata_volume()
    ds, _, readers = tiled_fake(T, H, W, C, x_cuts=[4], nodata=nodata,
                                residual=residual_volume())
    readers[(0, 0, 1)].get_residual = lambda t: np.zeros((H, W - 4, C + 1), np.float32)
    got = MultiChunkReaderShim(ds).render_decimated_window(None, 3, np.arange(H),
                                                           np.arange(W))
    assert capsys.readouterr().out.splitlines() == [
        "[viewer] chunk 't0000_y0000_x0001.klvrc', its frame 3: residuals failed "
        "(ValueError: residual frame of 3 bands does not fit 2 bands); shown without it"]
    truth = truth_values(T, H, W, C)[3]
    masked = nodata[3][:, 4:].astype(bool)
    assert np.isnan(got[:, 4:][masked]).all()
    np.testing.assert_allclose(got[:, 4:][~masked], truth[:, 4:][~masked], rtol=1e-6)


@pytest.mark.parametrize("what", ["get_mask_decimated", "get_residual"])
def test_correction_failures_end_a_releasing_render(what):
    ds, _, readers = tiled_fake(T, H, W, C, x_cuts=[4], nodata=nodata_volume(),
                                residual=residual_volume())
    broken(readers[(0, 0, 1)], what)
    # the reader's own error, its note naming the chunk and frame
    with pytest.raises(ValueError, match=f"^damaged {what}$") as info:
        MultiChunkReaderShim(ds).render_decimated_window(None, 0, [0], range(W),
                                                         retain_readers=False)
    assert info.value.__notes__[0].startswith("chunk 't0000_y0000_x0001.klvrc', its frame 0: ")


def test_release_pops_and_resets_only_the_readers_used():
    ds, _, readers = tiled_fake(T, H, W, C, x_cuts=[3, 6], overlap=1)
    shim = MultiChunkReaderShim(ds)
    shim.render_decimated_window(None, 0, [0, 1], [0, 4])
    assert set(ds._chunk_readers) == {(0, 0, 0), (0, 0, 1)}
    assert all(r.resets == 0 for r in readers.values())
    shim.render_decimated_window(None, 0, [0, 1], [0, 4], retain_readers=False)
    assert ds._chunk_readers == {}
    assert [readers[k].resets for k in sorted(readers)] == [1, 1, 0]


# ---- native grid decode ---------------------------------------------------------------

class RecordingModel:
    def __init__(self, out_width, value=0.5):
        self.coords, self.out_width, self.value = None, out_width, value

    def forward(self, coords):
        self.coords = np.array(coords)
        return np.full((len(coords), self.out_width), self.value, np.float32)


def native_reader(Hc, Wc, bands=1, out_width=None, **meta):
    m = {"norm_mode": 3, "n_bands": bands, "shape": [3, Hc, Wc, bands], **meta}
    return SimpleNamespace(dataset_meta=m, model=RecordingModel(out_width or bands))


def decode(cr, rows, cols, t=0.25, bh=1, bw=1):
    return MultiChunkReaderShim._decode_grid_native(None, cr, np.array(rows), np.array(cols), t,
                                                    bh, bw)


@pytest.mark.parametrize("rows, cols, t, expect", [
    ([0], [99], 0.25, [[0.995, 0.005, 0.25]]),
    ([50], [103], 1.2, [[1.0, 0.505, 1.2]]),     # beyond the extent: clipped; time is not
    ([-4], [0], -0.1, [[0.005, 0.0, -0.1]]),
])
def test_native_coordinates(rows, cols, t, expect):
    cr = native_reader(100, 100)
    decode(cr, rows, cols, t)
    np.testing.assert_allclose(cr.model.coords, expect, rtol=1e-6)
    assert cr.model.coords.dtype == np.float32


@pytest.mark.parametrize("H_, W_, bh, bw", [(7, 5, 1, 1), (5, 4, 2, 2), (9, 7, 2, 3)])
def test_native_coordinates_follow_the_encoders_cell_rule(H_, W_, bh, bw):
    coords, _, _ = _pixel_grid_coords(np.arange(H_), np.arange(W_), H_, W_, bh, bw, 0.5)
    cells = cell_coords(3, (H_ + bh - 1) // bh, (W_ + bw - 1) // bw)
    rows, cols = np.meshgrid(np.arange(H_) // bh, np.arange(W_) // bw, indexing="ij")
    want = cells.reshape((H_ + bh - 1) // bh, -1, 2)[rows, cols]
    np.testing.assert_array_equal(coords[..., :2], want)


def test_native_block_pick():
    # block grid 3 x 2; pixel (4, 3) is block (2, 1) at in-block (0, 1)
    cr = native_reader(5, 4, bands=2, out_width=8)
    block = np.arange(8, dtype=np.float32)  # value (p * bw + q) * bands + b
    cr.model.forward = lambda coords: (setattr(cr.model, "coords", coords) or
                                       np.tile(block, (len(coords), 1)))
    got = decode(cr, [4, 1], [3, 0], bh=2, bw=2)
    np.testing.assert_allclose(cr.model.coords[0, :2], [0.75, 0.8333333], rtol=1e-6)
    np.testing.assert_array_equal(got[0, 0], [2, 3])   # (0 * 2 + 1) * 2 + b
    np.testing.assert_array_equal(got[1, 1], [4, 5])   # pixel (1, 0): in-block (1, 0)


@pytest.mark.parametrize("bands, data_range, use_log, expect", [
    (2, [0, 10000], False, [5000, 5000]),
    (2, [[0, 1], [10, 20]], False, [0.5, 15]),
    (1, [[0, 1]], False, [0.5]),
    (2, [0, 1, 2], False, [0.5, 0.5]),
    (2, None, False, [0.5, 0.5]),
    (2, None, True, [np.expm1(0.5)] * 2),
    (1, [0, 2], True, [np.e - 1]),
])
def test_native_value_range(bands, data_range, use_log, expect):
    meta = {} if data_range is None else {"data_range": data_range}
    cr = native_reader(4, 4, bands=bands, use_log=use_log, **meta)
    got = decode(cr, [0, 1], [2])
    assert got.shape == (2, 1, bands)
    np.testing.assert_allclose(got[1, 0], expect, rtol=1e-6)


def test_native_needs_pixel_normalisation():
    cr = SimpleNamespace(dataset_meta={"norm_mode": 2}, model=None)
    with pytest.raises(NotImplementedError, match="^native viewer render supports norm_mode=3 "
                       "only$"):
        decode(cr, [0], [0])
    with pytest.raises(NotImplementedError):
        decode(SimpleNamespace(dataset_meta={}, model=None), [0], [0])


def test_native_repeated_rows():
    got = decode(native_reader(4, 4, bands=1, data_range=[0, 1]), [2, 2, 1], [0])
    assert got.shape == (3, 1, 1)


# ---- chunk time ----------------------------------------------------------------------

def time_shim(global_start=None, global_end=None, t_overlap=0, n_frames=12):
    ds = SimpleNamespace(
        _meta=SimpleNamespace(time=SimpleNamespace(global_start=global_start,
                                                   global_end=global_end),
                              n_frames=n_frames),
        manifest=SimpleNamespace(chunks=[], overlap=0, t_overlap=t_overlap))
    shim = MultiChunkReaderShim.__new__(MultiChunkReaderShim)
    shim._ds = ds
    return shim


def chunk(**meta):
    return SimpleNamespace(dataset_meta=meta)


NORMS = [0.1 * i for i in range(7)]


@pytest.mark.parametrize("t_overlap, t_idx, t_norm, tb, meta, expect", [
    (0, 5, None, (3, 10), dict(t_norms=NORMS), NORMS[2]),
    (0, 5, None, (3, 10), {}, 2 / 6),
    (0, 9, None, (3, 10), {}, 1.0),
    (0, 12, None, (3, 10), dict(t_norms=NORMS), 9 / 6),
    (0, 1, None, (3, 10), {}, -2 / 6),
    (0, 4, None, (4, 5), {}, 0.0),
    (0, 5, None, (4, 5), {}, 1.0),
    (0, 5, 0.9, (3, 10), dict(t_norms=NORMS), NORMS[2]),
    (0, None, None, (3, 10), {}, 0.0),
    (0, None, 0.25, (3, 10), {}, 0.25),
    # a temporal halo of 2 frames: the chunk's own frames are global frames 1 .. 11
    (2, 5, None, (3, 10), dict(t_norms=[0.1 * i for i in range(11)]), 0.4),
    (2, 5, None, (3, 10), {}, 4 / 10),
    (2, 5, None, (0, 4), {}, 5 / 5),
])
def test_chunk_time_of_a_frame(t_overlap, t_idx, t_norm, tb, meta, expect):
    shim = time_shim(t_overlap=t_overlap)
    assert shim._chunk_t_val(chunk(**meta), t_idx, t_norm, tb) == pytest.approx(expect)


@pytest.fixture(params=["UTC", "Europe/Berlin", "America/Santiago"])
def host_zone(request, monkeypatch):
    monkeypatch.setenv("TZ", request.param)
    time.tzset()
    yield request.param
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize("g, c, t_norm, expect", [
    (("2020-01-01", "2021-01-01"), ("2020-07-01", "2021-01-01"), 0.75, (274.5 - 182) / 184),
    # the dataset's range aware and the chunk's naive: both read as UTC
    (("2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z"), ("2020-07-01", "2021-01-01 00:00:00"),
     0.75, (274.5 - 182) / 184),
    (("2020-06-01T12:00:00Z", "2020-06-01 12:00:00+00:00"), ("2020-06-01", "2020-06-01"), 3.0,
     12 * 3600 + 3.0),
])
def test_chunk_time_of_a_normalised_time_ignores_the_host_zone(host_zone, g, c, t_norm, expect):
    shim = time_shim(*g)
    got = shim._chunk_t_val(chunk(global_start_date=c[0], global_end_date=c[1]), None, t_norm,
                            (0, 3))
    assert got == pytest.approx(expect, rel=1e-12)
    assert os.environ["TZ"] == host_zone


def test_chunk_time_needs_the_chunk_range():
    shim = time_shim("2020-01-01", "2021-01-01")
    with pytest.raises(KeyError):
        shim._chunk_t_val(chunk(global_start_date="2020-01-01"), None, 0.5, (0, 3))
    with pytest.raises(ValueError):
        shim._chunk_t_val(chunk(global_start_date="soon", global_end_date="2020-02-01"), None,
                          0.5, (0, 3))


@pytest.mark.parametrize("rows, cols, Hc, Wc, bh, bw, t", [
    (np.arange(37), np.arange(53), 37, 53, 1, 1, 0.3),
    (np.array([0, 5, 9, 30]), np.array([2, 3, 60]), 31, 61, 2, 3, 1.0 / 3.0),
    (np.arange(0, 1000, 7), np.arange(5, 900, 3), 1000, 900, 1, 1, 0.0),
    (np.array([], dtype=np.int64), np.arange(4), 8, 8, 1, 1, 0.5),
])
def test_grid_coordinates_are_the_numpy_fill_bit_for_bit(rows, cols, Hc, Wc, bh, bw, t):
    coords, _, _ = _pixel_grid_coords(rows, cols, Hc, Wc, bh, bw, t)
    H_blk, W_blk = (Hc + bh - 1) // bh, (Wc + bw - 1) // bw
    want = np.empty((rows.size, cols.size, 3), dtype=np.float32)
    want[:, :, 0] = np.clip((cols // bw + 0.5) / W_blk, 0.0, 1.0).astype(np.float32)[None, :]
    want[:, :, 1] = np.clip((rows // bh + 0.5) / H_blk, 0.0, 1.0).astype(np.float32)[:, None]
    want[:, :, 2] = np.float32(t)
    assert coords.dtype == np.float32 and coords.shape == want.shape
    assert coords.tobytes() == want.tobytes()
