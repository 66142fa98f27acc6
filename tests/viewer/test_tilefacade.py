"""The facade's construction and reader-shaped attributes, the forwarded reconstruction calls and
the map-to-pixel conversion, over a fake dataset."""

from types import SimpleNamespace

import numpy as np
import pytest

from facade_fakes import FakeDataset, entry, make_meta
from klvrkit.viewer.tilefacade import (MultiChunkReaderShim, _CompositeMaskSentinel,
                                       _CompositeModelSentinel)


def dataset(meta=None, flags=(), mode="native_cpu", **kw):
    """A fake dataset of one chunk entry per item of `flags` (a flags map, or an error its
    peek raises)."""
    meta = meta or make_meta(4, 6, 8, 2, times=["2021-01-01", "2021-01-02"])
    entries = [entry((0, 0, i), y=(0, 6), x=(i, i + 1)) for i in range(len(flags))]
    return FakeDataset(meta, entries, {}, flags={e.file: f for e, f in zip(entries, flags)},
                       mode=mode, **kw)


def flags(res=False, mask=False, static=None):
    f = {"has_residuals": res, "has_mask": mask}
    if static is not None:
        f["mask_is_static"] = static
    return f


@pytest.mark.parametrize("mode, device", [
    ("native_wgpu", "gpu"), ("native_cuda", "gpu"), ("tcnn_cuda", "cuda"),
    ("native_cpu", "cpu"), ("something", "cpu"), (None, "cpu"),
])
def test_mode_gives_the_device(mode, device):
    shim = MultiChunkReaderShim(dataset(mode=mode))
    assert (shim.mode, shim.device) == (mode, device)


@pytest.mark.parametrize("chunk_flags, has_residuals, has_mask, static", [
    ([flags(), flags(True, True, True), flags(False, True, False)], True, True, False),
    ([flags(mask=True, static=True), flags(mask=True, static=True), flags()], False, True, True),
    # a mask that is not static decides, whatever later chunks report
    ([flags(mask=True, static=False), flags(mask=True, static=True)], False, True, False),
    ([flags(static=True), flags(static=True)], False, False, False),
    ([flags(res=1, mask=0)], True, False, False),  # flags count by their truth
    ([], False, False, False),
    ([ValueError("damaged"), ValueError("damaged")], False, False, False),
    ([ValueError("the only chunk with residuals"), flags(mask=True, static=True)],
     False, True, True),
])
def test_chunk_flags(chunk_flags, has_residuals, has_mask, static):
    shim = MultiChunkReaderShim(dataset(flags=chunk_flags))
    assert shim.has_residuals is has_residuals
    assert isinstance(shim.mask_vol, _CompositeMaskSentinel) if has_mask else \
        shim.mask_vol is None
    assert shim.mask_is_static is static
    assert shim.dataset_meta["shape"] == [4, 6, 8, 2]


def test_unreachable_flags_leave_the_chunk_out():
    ds = dataset(flags=[flags(True, True, True), flags(True)])
    ds.manifest.chunks[1] = SimpleNamespace(id=[0, 0, 1], bounds={})  # no file
    del ds._container
    shim = MultiChunkReaderShim(ds)
    assert (shim.has_residuals, shim.mask_vol, shim.mask_is_static) == (False, None, False)


def test_flags_without_residual_key_refuse_construction():
    with pytest.raises(KeyError):
        MultiChunkReaderShim(dataset(flags=[{"has_mask": False}]))


def test_image_meta_keys_values_and_order():
    meta = make_meta(12, 500, 800, 4, times=["2021-01-01", "2021-01-03"])
    meta.bands[0].scale_factor = 0.0001
    meta.use_log = 1
    dm = MultiChunkReaderShim(dataset(meta)).dataset_meta
    assert list(dm) == ["shape", "height", "width", "n_bands", "dtype", "timestamps",
                        "global_start_date", "global_end_date", "crs", "transform",
                        "trans_matrix", "scale_factor", "data_range", "use_log", "block_size",
                        "norm_mode", "local_xyz_params", "local_planar_params", "bounds",
                        "t_norms"]
    assert dm == {
        "shape": [12, 500, 800, 4], "height": 500, "width": 800, "n_bands": 4,
        "dtype": "float32", "timestamps": ["2021-01-01", "2021-01-03"],
        "global_start_date": "2021-01-01", "global_end_date": "2021-01-03",
        "crs": "EPSG:32633", "transform": [2.0, 0.0, 100.0, 0.0, -2.0, 60.0],
        "trans_matrix": [2.0, 0.0, 100.0, 0.0, -2.0, 60.0], "scale_factor": 0.0001,
        "data_range": [0.0, 1.0], "use_log": True, "block_size": [1, 1], "norm_mode": 2,
        "local_xyz_params": None, "local_planar_params": None, "bounds": None,
        "t_norms": [0.0, 1.0],
    }
    assert dm["timestamps"] is not meta.time.values


@pytest.mark.parametrize("change, key, value", [
    (dict(transform=None), "transform", None),
    (dict(transform=None), "trans_matrix", None),
    (dict(dtype=None), "dtype", ""),
    (dict(dtype=""), "dtype", ""),
    (dict(bands=[]), "scale_factor", 1.0),
    (dict(time=None), "timestamps", []),
    (dict(time=None), "global_start_date", None),
    (dict(time=None), "t_norms", []),
])
def test_image_meta_without_a_member(change, key, value):
    meta = make_meta(4, 6, 8, 2, times=["2021-01-01"])
    for name, v in change.items():
        setattr(meta, name, v)
    assert MultiChunkReaderShim(dataset(meta)).dataset_meta[key] == value


@pytest.mark.parametrize("times, time_kw, expected", [
    (["2024-01-01", "2024-04-01 12:00:00", "2025-01-01"], {}, [0.0, 0.25, 1.0]),
    (["2024-01-01", "2024-04-01 12:00:00", "2025-01-01"],
     dict(global_start="2024-01-01T00:00:00Z", global_end="2025-01-01"), []),
    (["2024-01-01", "not a date", "2025-01-01"], {}, []),
    (["2023-06-01", "2024-07-02", "2026-01-01"],
     dict(global_start="2024-01-01", global_end="2025-01-01"), [0.0, 0.5, 1.0]),
])
def test_frame_norms(times, time_kw, expected, capsys):
    meta = make_meta(3, 6, 8, 2, times=times, **time_kw)
    dm = MultiChunkReaderShim(dataset(meta)).dataset_meta
    assert dm["t_norms"] == pytest.approx(expected, abs=1e-3)
    assert dm["timestamps"] == times
    assert dm["global_start_date"] == time_kw.get("global_start", times[0])
    assert dm["global_end_date"] == time_kw.get("global_end", times[-1])
    clamped = capsys.readouterr().out.count("out of global bounds")
    assert clamped == (2 if times[0] == "2023-06-01" else 0)


def test_placeholders():
    mask, model = _CompositeMaskSentinel(), _CompositeModelSentinel()
    assert bool(mask) and repr(mask) == "<composite-mask>"
    assert bool(model) and model.eval() is model and list(model.parameters()) == []
    for args, kwargs in [((), {}), ((np.zeros((2, 3)),), {"x": 1})]:
        with pytest.raises(NotImplementedError, match=r"^MultiChunkReaderShim\.model is not "
                           r"directly callable\. Use shim\.reconstruct_window\(\.\.\.\) for "
                           r"batched inference\.$"):
            model(*args, **kwargs)
    shim = MultiChunkReaderShim(dataset())
    assert MultiChunkReaderShim.is_composite is True and shim.is_composite is True
    assert shim.quant_mode is None and isinstance(shim.model, _CompositeModelSentinel)


def test_reset_closes_and_swallows_errors():
    ds = dataset()
    shim = MultiChunkReaderShim(ds)
    assert shim.reset() is None and shim.reset() is None
    assert ds.closed == 2

    def fail():
        raise OSError("already closed")

    ds.close = fail
    assert shim.reset() is None
    assert shim._ds is ds and shim.dataset_meta["shape"] == [4, 6, 8, 2]


@pytest.mark.parametrize("height, width", [(0, 0), (5, 0), (-1, 4)])
def test_empty_window_asks_nothing(height, width):
    ds = dataset()
    out = MultiChunkReaderShim(ds).reconstruct_window(t_idx=1, height=height, width=width,
                                                      band_idx=0)
    assert out.shape == (0, 0, 2) and out.dtype == np.float32 and ds.calls == []


@pytest.mark.parametrize("n_bands, band_idx, shape, first", [
    (4, -1, (30, 40, 4), 0), (4, None, (30, 40, 4), 0), (4, 2, (30, 40, 1), 2),
    (4, 7, (30, 40, 0), None), (1, 0, (30, 40, 1), 0), (1, 3, (30, 40, 1), 0),
])
def test_window_forwards_and_selects_a_band(n_bands, band_idx, shape, first):
    ds = dataset(make_meta(4, 60, 80, n_bands))
    out = MultiChunkReaderShim(ds).reconstruct_window(2, 0.5, 10, 20, 30, 40, band_idx)
    assert ds.calls == [("_extract", dict(window=(20, 10, 40, 30), bbox=None, rowcol=None,
                                          latlng=None, bands=None, t_idx=2, t_norm=0.5))]
    assert out.shape == shape
    if first is not None:
        assert out[0, 0, 0] == first


@pytest.mark.parametrize("n_bands, band_idx, shape, first", [
    (4, -1, (6, 8, 4), 0), (4, -2, (6, 8, 4), 0), (4, None, (6, 8, 4), 0), (4, 2, (6, 8), 2),
    (1, 5, (6, 8), 0), (1, -1, (6, 8), 0),
])
def test_single_frame_band_selection(n_bands, band_idx, shape, first):
    ds = dataset(make_meta(4, 6, 8, n_bands))
    out = MultiChunkReaderShim(ds).reconstruct_single_frame(3.9, band_idx, chunk_size=1,
                                                            apply_mask=False,
                                                            add_residuals=False)
    assert ds.calls == [("read", 3)]
    assert out.shape == shape and out.flat[0] == first


def test_single_frame_band_beyond_the_bands():
    with pytest.raises(IndexError):
        MultiChunkReaderShim(dataset(make_meta(4, 6, 8, 4))).reconstruct_single_frame(0, 4)


def test_pixel_series_forwards_whole_pixels():
    ds = dataset()
    shim = MultiChunkReaderShim(ds)
    assert shim.reconstruct_pixel_series(10.7, 4.2).shape == (4, 2)
    assert ds.calls == [("series", (10, 4))]
    with pytest.raises(TypeError):
        shim.reconstruct_pixel_series(1, 2, apply_mask=False)
    with pytest.raises(TypeError):
        shim.reconstruct_pixel_series(None, 2)


@pytest.mark.parametrize("lon, lat, rowcol", [
    (105, 53, (3, 2)),
    (107, 55, (2, 3)),       # x 107 lies in column 3, [106, 108)
    (100, 60, (0, 0)),       # the grid's corner belongs to its first pixel
    (101.999, 58.001, (0, 0)),
    (99, 61, (-1, -1)),      # left of and above the image
])
def test_lonlat_gives_the_pixel_that_holds_it(lon, lat, rowcol):
    shim = MultiChunkReaderShim(dataset())
    assert shim._lonlat_to_rowcol(lon, lat) == rowcol
    assert all(isinstance(v, int) for v in shim._lonlat_to_rowcol(lon, lat))


def test_lonlat_ignores_rotation_terms_and_needs_a_transform():
    rotated = MultiChunkReaderShim(dataset(make_meta(4, 6, 8, 2,
                                                     transform=(2, 0.5, 100, 0.3, -2, 60))))
    assert rotated._lonlat_to_rowcol(107, 55) == (2, 3)
    bare = MultiChunkReaderShim(dataset(make_meta(4, 6, 8, 2, transform=None)))
    with pytest.raises(ValueError, match="^dataset has no transform; lonlat unavailable$"):
        bare._lonlat_to_rowcol(0, 0)
    zero = MultiChunkReaderShim(dataset(make_meta(4, 6, 8, 2, transform=(0, 0, 0, 0, -1, 0))))
    with pytest.raises(ZeroDivisionError):
        zero._lonlat_to_rowcol(1, 1)
    with pytest.raises((OverflowError, ValueError)):
        rotated._lonlat_to_rowcol(float("nan"), 1)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {"t": 0.5})])
def test_model_coordinates_are_refused(args, kwargs):
    ds = dataset()
    with pytest.raises(NotImplementedError, match=r"^MultiChunkReaderShim\._coords_from_rowcol: "
                       r"composite chunks have per-chunk coord spaces\. Use "
                       r"reconstruct_window\(\) instead\.$"):
        MultiChunkReaderShim(ds)._coords_from_rowcol(*args, **kwargs)
    assert ds.requested == [] and ds.calls == []
