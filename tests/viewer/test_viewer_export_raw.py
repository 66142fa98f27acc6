"""Raw GeoTIFF exports of one frame and of the series, read back with rasterio: layout, values
bit for bit the facade's window, names, the overwrite question, failures that leave no partial
file, the memory check and the refusal of a second export while one runs."""

import os
from datetime import timedelta

import numpy as np
import pytest
import rasterio

import klvrkit
from klvrkit.viewer import exports
from klvrkit.viewer.tilefacade import MultiChunkReaderShim
from viewer_export_helpers import (START, TRANSFORM, StandInFacade, boxes, state_viewer,  # noqa: F401
                                   stdout_lines, window_values)


@pytest.fixture
def real_viewer(tiled_halo, tk_root):
    from tiled_cases import START as FIRST

    with klvrkit.open(tiled_halo.path, mode="native_cpu") as ds:
        shim = MultiChunkReaderShim(ds)
        T, H, W, C = tiled_halo.values.shape
        dates = [FIRST + timedelta(days=t) for t in range(T)]
        yield state_viewer(tk_root, shim, dates=dates, H=H, W=W, C=C)


def read_raw(path):
    with rasterio.open(path) as src:
        profile = dict(src.profile, **src.tags(ns="IMAGE_STRUCTURE"))
        return profile, src.read(), src.descriptions, src.crs, src.transform


@pytest.mark.parametrize("crop", [None, (2, 3, 9, 11)])
def test_frame_file_is_the_facade_window(real_viewer, boxes, tmp_path, crop):
    v = real_viewer
    v.cropped_region = crop
    v.current_dt = v.obs_datetimes[1] + timedelta(hours=3)
    boxes.save_path = str(tmp_path / "frame.tif")
    v.save_current_frame_raw()
    left, top, right, bottom = crop or (0, 0, v.W, v.H)
    want = v.reader.reconstruct_window(t_idx=1, row_off=top, col_off=left,
                                       height=bottom - top, width=right - left)
    profile, data, desc, crs, transform = read_raw(boxes.save_path)
    np.testing.assert_array_equal(np.moveaxis(data, 0, -1), want)
    assert (profile["dtype"], profile["compress"], profile["PREDICTOR"]) == ("float32", "lzw", "2")
    assert np.isnan(profile["nodata"]) and crs.to_string() == "EPSG:32633"
    assert desc == ("Band_1", "Band_2")
    a, b, c, d, e, f = v.reader.dataset_meta["transform"]
    assert tuple(transform)[:6] == pytest.approx((a, b, a * left + b * top + c, d, e,
                                                  d * left + e * top + f))
    tag = "Crop" if crop else "Full"
    save = boxes.of("asksaveasfilename")[0][1]
    assert save == {"defaultextension": ".tif", "initialfile": f"Raw_20200102_{tag}.tif",
                    "filetypes": [("GeoTIFF", "*.tif")]}
    assert boxes.of("showinfo") == [("showinfo", "Success", f"Saved:\n{boxes.save_path}")]


def test_series_files_are_the_facade_windows(real_viewer, boxes, tmp_path, capsys):
    v = real_viewer
    boxes.folder = str(tmp_path)
    v.save_time_series_raw()
    names = sorted(os.listdir(tmp_path))
    assert names == [f"KLVR_Raw_2020010{d}_Full.tif" for d in (1, 2, 3, 4)]
    for t, name in enumerate(names):
        _, data, desc, _, transform = read_raw(tmp_path / name)
        want = v.reader.reconstruct_window(t_idx=t, height=v.H, width=v.W)
        np.testing.assert_array_equal(np.moveaxis(data, 0, -1), want)
        assert desc == (None, None) and tuple(transform)[:6] == tuple(
            v.reader.dataset_meta["transform"])
    assert stdout_lines(capsys) == ["Starting Batch Export of 4 frames...", "Batch Export Done."]
    assert boxes.of("showinfo") == [("showinfo", "Success", f"Exported 4 files to:\n{tmp_path}")]
    assert boxes.of("askdirectory")[0][1] == {"title": "Select Output Directory for Time Series"}


@pytest.mark.parametrize("flat, bands", [(False, 3), (True, 1)])
def test_window_shapes_and_requests(tk_root, flat, bands):
    reader = StandInFacade(bands, flat=flat)
    v = state_viewer(tk_root, reader, C=bands)
    v.cropped_region = (100.9, 50.2, 300, 150)
    values, transform = v._generate_raw_data_for_t(2)
    assert values.dtype == np.float32 and values.shape == (100, 200, bands)
    np.testing.assert_array_equal(values, window_values(2, 50, 100, 100, 200, bands)[..., :bands])
    assert reader.calls == [dict(t_idx=2, t_norm=None, row_off=50, col_off=100, height=100,
                                 width=200, band_idx=-1)]
    assert tuple(transform)[:6] == (30.0, 0.0, 3500.0, 0.0, -30.0, -600.0)


@pytest.mark.parametrize("action", ["save_current_frame_raw", "save_time_series_raw"])
@pytest.mark.parametrize("loaded", [False, True])
def test_not_loaded_or_cancelled_does_nothing(tk_root, boxes, capsys, action, loaded):
    v = state_viewer(tk_root, loaded=loaded)
    getattr(v, action)()
    dialogs = boxes.of("asksaveasfilename") + boxes.of("askdirectory")
    assert len(dialogs) == (1 if loaded else 0)
    assert v.reader.calls == [] and capsys.readouterr().out == ""
    assert [c for c in boxes.calls if c[0].startswith("show")] == []


@pytest.mark.parametrize("offset, want", [
    (timedelta(days=5), "20210301"),       # halfway between the first two: the first
    (timedelta(days=-40), "20210301"),
    (timedelta(days=400), "20210331"),
    (timedelta(days=14), "20210311"),
])
def test_frame_takes_the_nearest_observation(tk_root, boxes, offset, want):
    v = state_viewer(tk_root)
    v.current_dt = v.obs_datetimes[0] + offset
    v.save_current_frame_raw()
    assert boxes.of("asksaveasfilename")[0][1]["initialfile"] == f"Raw_{want}_Full.tif"


def test_same_day_observations_each_keep_a_file(tk_root, boxes, tmp_path):
    dates = [START, START + timedelta(hours=4), START + timedelta(days=1)]
    v = state_viewer(tk_root, dates=dates)
    v.cropped_region = (1, 2, 6, 8)
    boxes.folder = str(tmp_path)
    v.save_time_series_raw()
    names = ["KLVR_Raw_20210301_103000_Crop.tif", "KLVR_Raw_20210301_143000_Crop.tif",
             "KLVR_Raw_20210302_Crop.tif"]
    assert sorted(os.listdir(tmp_path)) == names
    for t, name in enumerate(names):
        with rasterio.open(tmp_path / name) as src:
            assert src.read(1)[0, 0] == window_values(t, 2, 1, 1, 1, 1)[0, 0, 0]
    assert boxes.of("showinfo")[0][2] == f"Exported 3 files to:\n{tmp_path}"


@pytest.mark.parametrize("answer", [True, False])
def test_existing_files_are_replaced_only_when_confirmed(tk_root, boxes, tmp_path, answer):
    v = state_viewer(tk_root)
    names = exports.series_file_names(v.obs_datetimes, "Full")
    for name in names[1:3]:
        (tmp_path / name).write_bytes(b"keep")
    boxes.folder, boxes.yes = str(tmp_path), answer
    v.save_time_series_raw()
    assert boxes.of("askyesno") == [("askyesno", "Replace Files",
                                     f"2 of the 4 files already exist in:\n{tmp_path}\n"
                                     "Replace them?")]
    if answer:
        assert sorted(os.listdir(tmp_path)) == sorted(names)
        assert (tmp_path / names[1]).read_bytes()[:2] in (b"II", b"MM")
    else:
        assert sorted(os.listdir(tmp_path)) == sorted(names[1:3]) and v.reader.calls == []
        assert all((tmp_path / n).read_bytes() == b"keep" for n in names[1:3])


def test_no_question_without_existing_files(tk_root, boxes, tmp_path):
    v = state_viewer(tk_root)
    (tmp_path / "other.tif").write_bytes(b"x")
    boxes.folder = str(tmp_path)
    v.save_time_series_raw()
    assert boxes.of("askyesno") == [] and len(os.listdir(tmp_path)) == 5


@pytest.mark.parametrize("fail_at", [0, 2])
def test_series_failure_keeps_earlier_files_and_no_partial(tk_root, boxes, tmp_path, capsys,
                                                           fail_at):
    v = state_viewer(tk_root, StandInFacade(2, fail_at=fail_at))
    boxes.folder = str(tmp_path)
    v.save_time_series_raw()
    names = exports.series_file_names(v.obs_datetimes, "Full")
    assert sorted(os.listdir(tmp_path)) == sorted(names[:fail_at])
    assert boxes.of("showerror") == [("showerror", "Export Error",
                                      f"chunk of frame {fail_at} is damaged")]
    assert boxes.of("showinfo") == []
    captured = capsys.readouterr()
    assert "Batch Export Done." not in captured.out and "Traceback" in captured.err
    assert not exports.export_running(v)


@pytest.mark.parametrize("describe", [True, False])
def test_failed_write_leaves_the_old_file(tk_root, boxes, tmp_path, monkeypatch, describe):
    target = tmp_path / exports.raw_frame_name(START, "Full")
    target.write_bytes(b"old")

    def broken(self, *a, **kw):
        raise rasterio.errors.RasterioIOError("disk full")

    v = state_viewer(tk_root)
    if describe:
        monkeypatch.setattr(rasterio.io.DatasetWriter, "set_band_description", broken)
        boxes.save_path = str(target)
        v.save_current_frame_raw()
    else:
        monkeypatch.setattr(rasterio.io.DatasetWriter, "write", broken)
        boxes.folder, boxes.yes = str(tmp_path), True
        v.save_time_series_raw()
    assert os.listdir(tmp_path) == [target.name] and target.read_bytes() == b"old"
    assert boxes.of("showerror") == [("showerror", "Export Error", "disk full")]


def test_missing_crs_is_an_export_error(tk_root, boxes, tmp_path):
    v = state_viewer(tk_root)
    v.meta = {"transform": list(TRANSFORM)}
    boxes.save_path = str(tmp_path / "f.tif")
    v.save_current_frame_raw()
    assert boxes.of("showerror") == [("showerror", "Export Error", "'crs'")]
    assert os.listdir(tmp_path) == []


def test_window_too_large_for_memory_is_refused_before_decoding(tk_root, boxes, tmp_path,
                                                                monkeypatch):
    monkeypatch.setattr(exports, "available_memory", lambda: 1000)
    v = state_viewer(tk_root)
    boxes.save_path = str(tmp_path / "f.tif")
    v.save_current_frame_raw()
    (kind, title, text), = boxes.of("showerror")
    assert title == "Export Error" and "10 x 12 window" in text
    assert v.reader.calls == [] and os.listdir(tmp_path) == []


@pytest.mark.parametrize("second", ["save_current_frame_raw", "save_time_series_raw",
                                    "save_current_view_as_tif", "export_gif_animation"])
def test_second_export_is_refused_while_the_series_runs(tk_root, boxes, tmp_path, second):
    from PIL import Image

    v = state_viewer(tk_root)
    v.cached_pil_img = Image.new("RGB", (10, 12))
    boxes.folder = str(tmp_path)
    v.reader.on_call = lambda t: getattr(v, second)() if t == 1 else None
    v.save_time_series_raw()
    assert boxes.of("showwarning") == [("showwarning", "Warning", exports.BUSY_TEXT)]
    assert len(boxes.of("askdirectory")) == 1 and boxes.of("asksaveasfilename") == []
    assert len(os.listdir(tmp_path)) == 4 and not exports.export_running(v)
