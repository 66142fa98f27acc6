"""Loading into the compressor: the raster folder loader, the folder dispatch, the Zarr store
read into memory and the Zarr stream attachment."""

import os
import sys
from datetime import timedelta

import numpy as np
import pytest
import torch

from fitforge_cases import (
    TRANSFORM, CpuCompressor, cube, frame_dates, write_dated_folder, write_year_files, write_zarr,
)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tiled"))
from readback import LAND, dates_for, land_sea_cube, shared_mask_text, write_geotiff_folder  # noqa: E402
from klvrkit.encoder.cubeflow import ZarrStreamingSource
from klvrkit.encoder.loaders import KLVRDatasetLoader
from klvrkit.utils.timeaid import frame_time_norms

ZARR_KEYS = [
    "timestamps", "t_norms", "crs", "transform", "trans_matrix", "width", "height", "n_bands",
    "bounds", "scale_factor", "source_units", "source_long_name", "source_variable",
    "source_zarr_path",
]


# --- raster folder loader --------------------------------------------------------------------


@pytest.fixture
def folder(gen, tmp_path):
    """Three dated 2-band frames of 4 x 5 pixels, raw values 0..999, with NoData pixels."""
    raw = np.round(cube(3, 4, 5, 2, hi=1000.0))
    nodata = np.zeros((3, 4, 5), bool)
    nodata[0, 0, 0] = nodata[2, 3, 4] = nodata[1, 2, :] = True
    # the file names sort in another order than their dates: frames follow the dates
    dates = frame_dates(3, days=10)
    order = [2, 0, 1]
    write_dated_folder(gen, tmp_path / "scenes", raw[order], nodata[order],
                       dates=[dates[i] for i in order])
    return tmp_path / "scenes", raw, nodata, dates


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_folder_cube_mask_and_record(folder, dtype):
    path, raw, nodata, dates = folder
    vol, mask, meta = KLVRDatasetLoader(dtype=dtype).load_folder(
        path, expected_bands=2, scale_factor=0.1)
    assert vol.dtype == dtype and vol.shape == (3, 4, 5, 2) and mask.dtype == bool
    np.testing.assert_array_equal(mask, nodata)
    want = np.where(nodata[..., None], 0.0, raw * 0.1).astype(dtype)
    np.testing.assert_array_equal(vol, want)
    assert list(meta) == ZARR_KEYS
    assert meta["timestamps"] == [d.strftime("%Y-%m-%d %H:%M:%S") for d in dates]
    assert meta["t_norms"] == frame_time_norms(dates) == [0.0, 0.5, 1.0]
    assert (meta["height"], meta["width"], meta["n_bands"]) == (4, 5, 2)
    assert meta["trans_matrix"] is meta["transform"] and meta["transform"] == TRANSFORM
    assert meta["bounds"] == [500000.0, 4000000.0 - 120.0, 500150.0, 4000000.0]
    assert "32650" in meta["crs"]


def test_folder_record_has_the_zarr_sources_keys(gen, tmp_path, folder):
    values = np.zeros((2, 3, 4), np.float32)
    src = ZarrStreamingSource(write_zarr(gen, tmp_path / "z.zarr", values), None, None, None)
    _, _, meta = KLVRDatasetLoader().load_folder(folder[0], expected_bands=2)
    assert list(meta) == list(src.build_meta_info())


def test_folder_global_range_selects_and_normalises_frames(folder, capsys):
    path, raw, _, dates = folder
    start, end = dates[0] + timedelta(days=1), "2020-02-01"
    vol, mask, meta = KLVRDatasetLoader().load_folder(
        path, expected_bands=2, scale_factor=1.0, global_start_date=start, global_end_date=end)
    assert vol.shape[0] == 2 and meta["timestamps"][0].startswith("2020-01-11")
    np.testing.assert_array_equal(vol[1][~mask[1]], raw[2][~mask[1]])
    assert meta["t_norms"] == frame_time_norms(dates[1:], start, end)
    assert "1 of 3 frames lie outside" in capsys.readouterr().out
    with pytest.raises(ValueError, match="no frame of .* is dated between"):
        KLVRDatasetLoader().load_folder(path, expected_bands=2, global_start_date="2030-01-01")


@pytest.mark.parametrize("option, flagged", [
    # valid range in physical units: raw 0..999 x 0.1
    (dict(valid_range=(10.0, 90.0)), lambda v: ((v < 10.0) | (v > 90.0)).any(-1)),
    (dict(p99_removal=True), None),
])
def test_folder_out_of_range_and_outliers_are_nodata(folder, option, flagged):
    path, raw, nodata, _ = folder
    # pixels one band makes NoData here hold valid values of the other
    with pytest.warns(UserWarning, match="another band makes NoData"):
        vol, mask, _ = KLVRDatasetLoader().load_folder(path, expected_bands=2, **option)
    phys = raw * 0.1
    if flagged is None:
        expect = nodata.copy()
        for c in range(2):
            thr = np.percentile(phys[..., c][~nodata].astype(np.float32), 99)
            expect |= (phys[..., c] > thr) & ~nodata
        assert expect.sum() > nodata.sum()
    else:
        expect = nodata | flagged(phys)
    np.testing.assert_array_equal(mask, expect)
    assert (vol[mask] == 0).all()


def test_non_finite_and_overflowing_values_are_nodata(gen, tmp_path):
    values = np.full((2, 3, 3, 1), 5.0, np.float32)
    values[0, 0, 0, 0] = np.nan
    values[1, 1, 1, 0] = 70000.0  # beyond float16
    write_dated_folder(gen, tmp_path / "f", values)
    vol, mask, _ = KLVRDatasetLoader(dtype=np.float16).load_folder(tmp_path / "f", scale_factor=1)
    assert mask[0, 0, 0] and mask[1, 1, 1] and mask.sum() == 2
    assert np.isfinite(vol).all() and vol[0, 0, 0, 0] == 0 and vol[1, 1, 1, 0] == 0


def _loss_warnings(record):
    return [str(w.message) for w in record if "another band makes NoData" in str(w.message)]


def _outliers(cube):
    # two pixels of the second band far above the rest: its 99th percentile removes them alone
    cube[:, [1, 14], [1, 2], 1] = 50.0
    return cube


def _all_at_sea(cube):
    cube[LAND] = np.nan
    return cube


# cube, NaN written as the files' NoData value, options -> values refused on their own
@pytest.mark.parametrize("make, nodata, options, refused", [
    (land_sea_cube, None, {}, np.isnan),
    (land_sea_cube, -9999.0, {}, np.isnan),
    (land_sea_cube, None, {"valid_range": (0.0, 2.5)}, lambda c: np.isnan(c) | (c > 2.5)),
    (lambda: _outliers(land_sea_cube()), None, {"p99_removal": True},
     lambda c: np.isnan(c) | (c == 50.0)),
    (lambda: _all_at_sea(land_sea_cube()), None, {}, None),
])
def test_folder_tells_values_of_a_band_lost_where_another_is_nodata(tmp_path, recwarn, make,
                                                                    nodata, options, refused):
    cube = make()
    write_geotiff_folder(tmp_path / "f", cube, dates_for(4), nodata=nodata)
    _, mask, _ = KLVRDatasetLoader().load_folder(tmp_path / "f", expected_bands=3,
                                                 scale_factor=1, **options)
    texts = _loss_warnings(recwarn)
    if refused is None:
        assert not texts
        return
    own_valid = ~refused(cube)
    np.testing.assert_array_equal(mask, ~own_valid.all(axis=-1))
    total, bands = shared_mask_text(own_valid)
    (text,) = texts
    assert text.startswith(total) and bands in text, text
    assert text.endswith("A band encoded as a container of its own keeps every value.")


def test_pair_of_variables_names_the_band_that_loses_values(gen, tmp_path, recwarn):
    for var in ("LAI", "FPAR"):
        years = {y: np.full((2, 2, 3), 5.0, np.float32) for y in (2020, 2021)}
        if var == "FPAR":
            years[2021][1, 0, 2] = -1.0  # the files' NoData value
        write_year_files(gen, tmp_path / var / "h18v04", years)
    KLVRDatasetLoader().load_folder_HiGLASS_LAI_FPAR(tmp_path, "h18v04")
    (text,) = _loss_warnings(recwarn)
    assert text.startswith("1 valid values lie at") and "(LAI 1 of its 24)" in text


def test_folder_refusals(gen, folder, tmp_path):
    path = folder[0]
    with pytest.raises(ValueError, match="expected_bands=1, but .* has 2 band"):
        KLVRDatasetLoader().load_folder(path)
    gen.write_tif(path / "d_20200301.tif", np.zeros((2, 4, 6), np.float32))
    with pytest.raises(ValueError, match="d_20200301.tif: grid 4 x 6 x 2"):
        KLVRDatasetLoader().load_folder(path, expected_bands=2)
    (tmp_path / "empty").mkdir()
    with pytest.raises(FileNotFoundError):
        KLVRDatasetLoader().load_folder(tmp_path / "empty")
    with pytest.raises(ValueError, match="valid_range"):
        KLVRDatasetLoader().load_folder(path, expected_bands=2, valid_range=(5, 1))
    with pytest.raises(ValueError, match="floating-point"):
        KLVRDatasetLoader(dtype=np.int16)


def test_higlass_year_files(gen, tmp_path):
    # two years of 4 bands each: band k is frame k of its year, 92 days apart
    data = {y: np.arange(4 * 3 * 2, dtype=np.float32).reshape(4, 3, 2) + 100 * i
            for i, y in enumerate((2019, 2020))}
    data[2020][1, 0, 0] = -1.0
    write_year_files(gen, tmp_path / "glass", data)
    vol, mask, meta = KLVRDatasetLoader().load_folder_HiGLASS(tmp_path / "glass", scale_factor=0.5)
    assert vol.shape == (8, 3, 2, 1)
    assert meta["timestamps"][:2] == ["2019-01-01 00:00:00", "2019-04-03 00:00:00"]
    assert meta["timestamps"][4] == "2020-01-01 00:00:00"
    assert mask.sum() == 1 and mask[5, 0, 0]
    np.testing.assert_array_equal(vol[4:, ..., 0][~mask[4:]], (data[2020] * 0.5)[~mask[4:]])
    assert meta["band_names"] == ["glass"]


def test_higlass_lai_fpar_pair(gen, tmp_path):
    for var, base in (("LAI", 10.0), ("FPAR", 50.0)):
        years = {y: np.full((2, 2, 3), base + y - 2019, np.float32) for y in (2019, 2020, 2021)}
        write_year_files(gen, tmp_path / var / "h18v04", years)
    loader = KLVRDatasetLoader()
    vol, mask, meta = loader.load_folder_HiGLASS_LAI_FPAR(
        tmp_path, "h18v04", scale_factor=[0.1, 0.01], year_range=(2020, 2021))
    assert vol.shape == (4, 2, 3, 2) and not mask.any()
    assert meta["band_names"] == ["LAI", "FPAR"]
    assert meta["timestamps"][0].startswith("2020-01-01")
    np.testing.assert_allclose(vol[0, 0, 0], [1.1, 0.51], rtol=1e-6)
    np.testing.assert_allclose(vol[3, 0, 0], [1.2, 0.52], rtol=1e-6)
    with pytest.raises(ValueError, match="year_range"):
        loader.load_folder_HiGLASS_LAI_FPAR(tmp_path, "h18v04", year_range=(2030, 2031))
    with pytest.raises(FileNotFoundError):
        loader.load_folder_HiGLASS_LAI_FPAR(tmp_path, "h99v99")


# --- the folder dispatch ---------------------------------------------------------------------


class FakeLoader:
    """Records each call and returns a fixed result."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def _call(self, name, kwargs):
        self.calls.append((name, list(kwargs.items())))
        if self.result is not None:
            return self.result
        vol = np.zeros((2, 3, 4, 1), np.float32)
        return vol, np.zeros((2, 3, 4), bool), {"n_bands": 1, "height": 3, "width": 4,
                                                 "scale_factor": 1.0}

    def load_folder(self, **kw):
        return self._call("load_folder", kw)

    def load_folder_HiGLASS(self, **kw):
        return self._call("load_folder_HiGLASS", kw)

    def load_folder_HiGLASS_LAI_FPAR(self, **kw):
        return self._call("load_folder_HiGLASS_LAI_FPAR", kw)


def _with_fake(result=None, **kw):
    comp = CpuCompressor(global_start_date="2020-01-01", global_end_date="2021-01-01", **kw)
    comp.loader = FakeLoader(result)
    return comp


@pytest.mark.parametrize("mode, method, keys, line", [
    ("standard", "load_folder", ["folder_path", "expected_bands", "scale_factor", "valid_range",
                                 "p99_removal", "global_start_date", "global_end_date"], ""),
    ("HIGLASS", "load_folder", None, ""),
    (None, "load_folder", None, ""),
    ("higlass", "load_folder_HiGLASS", ["folder_path", "scale_factor", "valid_range",
                                        "p99_removal", "global_start_date", "global_end_date"],
     ">>> Using HiGLASS Loader Mode <<<\n"),
    ("higlass_lai_fpar", "load_folder_HiGLASS_LAI_FPAR",
     ["folder_path", "tile_name", "scale_factor", "valid_range", "p99_removal",
      "global_start_date", "global_end_date", "year_range"],
     ">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile 7 <<<\n"),
])
def test_dispatch_by_mode(capsys, mode, method, keys, line):
    comp = _with_fake()
    capsys.readouterr()
    comp.load_dataset_folder("/data", mode, 7, 3, 0.5, (0, 9), True, (2020, 2021))
    assert capsys.readouterr().out == line
    [(name, kwargs)] = comp.loader.calls
    assert name == method
    if keys:
        assert [k for k, _ in kwargs] == keys
    values = dict(kwargs)
    assert values["folder_path"] == "/data" and values["scale_factor"] == 0.5
    assert (values["global_start_date"], values["global_end_date"]) == ("2020-01-01", "2021-01-01")
    assert values.get("tile_name", 7) == 7 and values.get("expected_bands", 3) == 3


def test_pair_mode_needs_a_tile_name(capsys):
    comp = _with_fake()
    capsys.readouterr()
    with pytest.raises(ValueError) as exc:
        comp.load_dataset_folder("/data", mode="higlass_lai_fpar")
    assert str(exc.value) == "Mode 'higlass_lai_fpar' requires 'tile_name' to be specified."
    assert capsys.readouterr().out == "" and comp.loader.calls == []
    assert not hasattr(comp, "volume")
    comp.load_dataset_folder("/data", mode="higlass_lai_fpar", tile_name="")
    assert capsys.readouterr().out == ">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile  <<<\n"


def test_dispatch_stores_the_result_and_merges_the_record():
    comp = _with_fake()
    comp.meta_info = {"keep": 1, "height": 99}
    vol, mask = comp.load_dataset_folder("/data")
    assert vol is comp.volume and mask is comp.nodata_mask_vol
    assert comp.meta_info == {"keep": 1, "height": 3, "n_bands": 1, "width": 4,
                              "scale_factor": 0.1}
    assert not hasattr(comp, "trans_matrix")
    tm = [1.0, 0.0, 0.0, 0.0, -1.0, 0.0]
    comp.loader.result = (vol, mask, {"trans_matrix": tm})
    comp.load_dataset_folder("/data", scale_factor=2.0)
    assert comp.trans_matrix is tm and comp.meta_info["scale_factor"] == 2.0
    assert comp.meta_info["keep"] == 1


def test_dispatch_refuses_a_result_of_the_wrong_size():
    comp = _with_fake(result=(np.zeros(1), np.zeros(1)))
    with pytest.raises(ValueError):
        comp.load_dataset_folder("/data")
    assert not hasattr(comp, "volume") and comp.meta_info == {}


def test_folder_load_then_preparation(folder):
    path, raw, nodata, _ = folder
    comp = CpuCompressor("float32")
    comp.load_dataset_folder(path, expected_bands=2, scale_factor=0.1)
    assert comp.trans_matrix == TRANSFORM and comp.meta_info["scale_factor"] == 0.1
    comp.prepare_training_data_optimized(norm_mode=2)
    rows = comp.cpu_values.numpy().reshape(3, 4, 5, 2)
    used = ~nodata
    np.testing.assert_array_equal(comp.cpu_mask.numpy(), used.reshape(-1))
    phys = raw.astype(np.float32) * np.float32(0.1)
    for c in range(2):
        assert comp.channel_ranges[c] == [phys[..., c][used].min(), phys[..., c][used].max()]
        assert rows[..., c][used].min() == 0.0 and rows[..., c][~used].max() == 0.0
    assert comp.xyz_cache.shape == (20, 2) and comp.time_lut.tolist() == [0.0, 0.5, 1.0]


# --- Zarr in memory ---------------------------------------------------------------------------


@pytest.fixture
def store(gen, tmp_path):
    """4 days of 3 x 5 cells of values 250 .. 310, one NaN."""
    values = np.linspace(250.0, 310.0, 4 * 3 * 5, dtype=np.float32).reshape(4, 3, 5)
    values[2, 1, 3] = np.nan
    return write_zarr(gen, tmp_path / "t2m.zarr", values, name="t2m",
                      attrs={"units": "K", "long_name": "temperature"}), values


def test_zarr_in_memory(store, capsys):
    path, values = store
    comp = CpuCompressor()
    comp.meta_info = {"shape": (1, 2, 3, 4)}
    comp.volume, comp.nodata_mask_vol = np.zeros(1), np.zeros(1)
    capsys.readouterr()
    assert comp.load_dataset_zarr(path, valid_range=[250, 320]) is None
    out = capsys.readouterr().out.splitlines()
    assert out[0] == ">>> Using Zarr In-Memory Loader (variable=None) <<<"
    assert out[1] == ("  Loading full volume into RAM: (4, 3, 5, 1) float16 ~0.0 GB, "
                      "normalised to [0, 1] by valid_range")
    assert comp.cpu_values.shape == (60, 1) and comp.cpu_values.dtype == torch.float16
    want = ((values.reshape(60, 1) - 250) / np.float32(70 + 1e-6)).astype(np.float16)
    nan_row = (2 * 3 + 1) * 5 + 3
    # a NaN of the store is NoData: value 0, out of training
    assert not comp.cpu_mask[nan_row] and comp.cpu_values[nan_row, 0] == 0
    keep = np.arange(60) != nan_row
    np.testing.assert_array_equal(comp.cpu_values.numpy()[keep], want[keep])
    assert comp.cpu_mask.dtype == torch.bool and comp.cpu_mask.sum() == 59
    assert comp.channel_ranges == [[250.0, 320.0]] and comp.meta_info["data_range"] is comp.channel_ranges
    meta = comp.meta_info
    assert all(k in meta for k in ZARR_KEYS) and meta["shape"] == (1, 2, 3, 4)
    assert meta["use_log"] is False and meta["source_units"] == "K"
    assert comp.trans_matrix is meta["trans_matrix"]
    assert comp.volume is None and comp.nodata_mask_vol is None


def test_zarr_in_memory_needs_a_valid_range(store, capsys):
    comp = CpuCompressor()
    capsys.readouterr()
    with pytest.raises(ValueError) as exc:
        comp.load_dataset_zarr(store[0], "t2m")
    assert str(exc.value) == ("load_dataset_zarr requires input_valid_range (used as both "
                              "physical-unit clip and normalisation endpoints).")
    assert capsys.readouterr().out == ">>> Using Zarr In-Memory Loader (variable='t2m') <<<\n"
    assert comp.cpu_values is None and comp.meta_info == {}


def test_zarr_in_memory_then_preparation(store):
    comp = CpuCompressor("float32")
    comp.load_dataset_zarr(store[0], valid_range=(250, 320))
    rows = comp.cpu_values.clone()
    with pytest.raises(NotImplementedError, match="zarr in-memory mode"):
        comp.prepare_training_data_optimized(use_log=True)
    comp.prepare_training_data_optimized(norm_mode=0, block_size=(2, 2))
    assert comp.cpu_values.shape == (4 * 2 * 3, 4) and comp.meta_info["padded_shape"] == [4, 4, 6, 1]
    assert torch.equal(comp.cpu_values[0, :2], rows[:2, 0])
    assert comp.xyz_cache.shape == (6, 3) and comp.meta_info["local_xyz_params"] is None


# --- Zarr stream ------------------------------------------------------------------------------


def test_zarr_stream_attachment(store, capsys):
    comp = CpuCompressor()
    comp.cpu_values = kept = torch.zeros(2)
    comp.volume = np.zeros(1)
    comp.meta_info = {"old": True}
    capsys.readouterr()
    assert comp.load_dataset_zarr_streaming(store[0], scale_factor=2) is None
    assert capsys.readouterr().out == (
        ">>> Using Zarr Streaming Mode (variable=None) <<<\n"
        "  Streaming source: 4 timesteps, 3 x 5 grid, 1 channel(s)\n")
    src = comp.streaming_source
    assert isinstance(src, ZarrStreamingSource) and src.valid_range is None
    assert comp.meta_info["scale_factor"] == 2.0 and comp.meta_info["old"] is True
    assert "data_range" not in comp.meta_info and "use_log" not in comp.meta_info
    assert comp.cpu_values is kept and comp.volume is None and comp.nodata_mask_vol is None
    with pytest.raises(ValueError, match="requires input_valid_range"):
        comp.prepare_training_data_optimized()


def test_zarr_stream_failure_keeps_the_earlier_source(gen, tmp_path, store):
    comp = CpuCompressor()
    comp.load_dataset_zarr_streaming(store[0], valid_range=(250, 320))
    first, meta = comp.streaming_source, dict(comp.meta_info)
    values = np.zeros((2, 2, 2), np.float32)
    two = write_zarr(gen, tmp_path / "two.zarr", values, extra=["w"])
    with pytest.raises(ValueError, match="2 data variables"):
        comp.load_dataset_zarr_streaming(two)
    assert comp.streaming_source is first and comp.meta_info == meta
    comp.load_dataset_zarr_streaming(two, "w", valid_range=(0, 1))
    assert comp.streaming_source is not first and comp.meta_info["source_variable"] == "w"
    assert comp.meta_info["timestamps"] == ["2020-01-01 00:00:00", "2020-01-02 00:00:00"]
