"""Series export: one GeoTIFF per frame named by its date, repeated names kept apart, the
progress bar, argument refusals before the folder is made, and a real container read back."""

import os
import pathlib

import numpy as np
import pytest
import rasterio

import klvrkit
from klvrkit import interop
from klvrkit.interop import save_all_tifs


def listing(folder):
    return sorted(os.listdir(folder))


@pytest.mark.parametrize("timestamps, T, prefix, names", [
    (["2024-03-05", "2024-03-06"], 2, "Frame", ["Frame_20240305.tif", "Frame_20240306.tif"]),
    (["2024-03-05 10:30:00"], 1, "Frame", ["Frame_20240305.tif"]),
    (["2024-03-05T10:30:00Z"], 1, "Frame", ["Frame_20240305T10:30:00Z.tif"]),
    ([], 2, "Frame", ["Frame_0.tif", "Frame_1.tif"]),
    (["2024-01-01"], 3, "", ["_1.tif", "_2.tif", "_20240101.tif"]),
    # two acquisitions on one day: the later ones keep their own files
    (["2024-03-05 10:30:00", "2024-03-05 14:00:00", "2024-03-06", "2024-03-05 18:00:00"], 4,
     "S2", ["S2_20240305.tif", "S2_20240305_1.tif", "S2_20240305_3.tif", "S2_20240306.tif"]),
    # a date part that looks like a fallback: every name is checked, fallbacks too
    (["2024-03-05_2", "2024-03-05", "2024-03-05"], 3, "Frame",
     ["Frame_20240305_2.tif", "Frame_20240305.tif", "Frame_20240305_2_1.tif"]),
    (["x", "x_3", "x_3_1", "x"], 4, "F", ["F_x.tif", "F_x_3.tif", "F_x_3_1.tif", "F_x_3_2.tif"]),
    # a stored text is no path: it names a file of the folder, never a folder
    (["../../escape", "a/b", "c\\d"], 3, "",
     ["_.._.._escape.tif", "_a_b.tif", "_c_d.tif"]),
])
def test_file_names(tmp_path, fake, timestamps, T, prefix, names):
    ds = fake(T, timestamps=timestamps)
    save_all_tifs(ds, str(tmp_path / "out"), progress=False, name_prefix=prefix)
    assert listing(tmp_path / "out") == sorted(names)
    assert ds.reads == [(t, None) for t in range(T)]


@pytest.mark.parametrize("timestamps, names", [
    (["2024-03-05 10:30:00", "2024-03-05 14:00:00"],
     ["Frame_20240305.tif", "Frame_20240305_1.tif"]),
    (["2024-03-05_2", "2024-03-05", "2024-03-05"],
     ["Frame_20240305_2.tif", "Frame_20240305.tif", "Frame_20240305_2_1.tif"]),
])
def test_same_day_frames_each_hold_their_own_values(tmp_path, fake, timestamps, names):
    ds = fake(len(timestamps), timestamps=timestamps)
    save_all_tifs(ds, str(tmp_path), progress=False)
    for t, name in enumerate(names):
        with rasterio.open(tmp_path / name) as src:
            np.testing.assert_array_equal(src.read().transpose(1, 2, 0), ds.frame(t))


def test_frames_are_written_with_the_datasets_georeferencing(tmp_path, fake):
    ds = fake(2, crs="EPSG:4326")
    # frame 0 holds 0.5 and 0.75, truncated to the NoData value
    with pytest.warns(UserWarning, match="^2 of 76 valid values"):
        save_all_tifs(ds, str(tmp_path), out_dtype="int16", progress=False)
    with rasterio.open(tmp_path / "Frame_20240302.tif") as src:
        assert src.crs == rasterio.crs.CRS.from_string("EPSG:4326")
        assert src.transform == ds.transform and src.dtypes == ("int16", "int16")
        assert src.nodata == 0 and src.compression.value.lower() == "lzw"
        # the frame's quarters are truncated toward zero
        want = np.nan_to_num(ds.frame(1))
        np.testing.assert_array_equal(src.read().transpose(1, 2, 0),
                                      np.floor(want).astype(np.int16))


def test_every_frame_goes_through_the_frame_writer(tmp_path, fake, monkeypatch):
    ds = fake(2, crs="EPSG:4326")
    calls = []
    real = interop.save_frame_as_tif

    def save(*args, **kwargs):
        calls.append((args, kwargs))
        real(*args, **kwargs)
    monkeypatch.setattr(interop, "save_frame_as_tif", save)
    save_all_tifs(ds, str(tmp_path), "float64", progress=False)
    assert [len(args) for args, _ in calls] == [5, 5] and [kw for _, kw in calls] == [{}, {}]
    for t, (args, _) in enumerate(calls):
        frame, path, crs, transform, out_dtype = args
        np.testing.assert_array_equal(frame, ds.frame(t))
        assert path == os.path.join(str(tmp_path), f"Frame_2024030{t + 1}.tif")
        assert (crs, transform, out_dtype) == ("EPSG:4326", ds.transform, "float64")


def test_a_series_warns_once_for_what_lands_on_nodata(tmp_path, fake):
    ds = fake(3)
    ds.frame = lambda t: np.full((4, 5, 2), 0.25 if t else 3.0, np.float32)
    with pytest.warns(UserWarning) as caught:
        save_all_tifs(ds, str(tmp_path), out_dtype="uint8", progress=False)
    message, = [str(w.message) for w in caught]
    assert message.startswith(f"80 of 120 valid values in the files of {str(tmp_path)!r} are "
                              "written as 0, the NoData value of uint8 exports")
    # a frame written on its own afterwards warns for itself
    with pytest.warns(UserWarning, match=r"^40 of 40 valid values of '.*one\.tif'"):
        interop.save_frame_as_tif(ds.frame(1), str(tmp_path / "one.tif"), ds.crs,
                                  ds.transform, "uint8")


def test_no_frames_makes_only_the_folder(tmp_path, fake):
    save_all_tifs(fake(0), str(tmp_path / "a" / "b"))
    assert listing(tmp_path / "a" / "b") == []


def test_existing_folder_keeps_its_other_files(tmp_path, fake):
    (tmp_path / "keep.txt").write_text("x")
    save_all_tifs(fake(1), str(tmp_path), progress=False)
    assert listing(tmp_path) == ["Frame_20240301.tif", "keep.txt"]


def test_progress_bar(tmp_path, fake, capsys):
    save_all_tifs(fake(2), str(tmp_path / "bar"))
    assert "Exporting TIFs" in capsys.readouterr().err
    save_all_tifs(fake(2), str(tmp_path / "quiet"), progress=False)
    assert capsys.readouterr().err == ""


def test_missing_progress_library_exports_the_same(tmp_path, fake, hide_module, capsys):
    hide_module("tqdm")
    save_all_tifs(fake(2), str(tmp_path))
    assert listing(tmp_path) == ["Frame_20240301.tif", "Frame_20240302.tif"]
    assert capsys.readouterr().err == ""


class Text(str):
    pass


@pytest.mark.parametrize("kw, match", [
    ({"output_dir": pathlib.Path("out")}, "'output_dir'.*expected str, got PosixPath"),
    ({"output_dir": None}, "'output_dir'"),
    ({"out_dtype": Text("float32")}, "'out_dtype'.*got Text"),
    ({"name_prefix": None}, "'name_prefix'"),
])
def test_refusals_before_the_folder(tmp_path, fake, kw, match):
    args = {"output_dir": str(tmp_path / "out"), **kw}
    with pytest.raises(TypeError, match=match):
        save_all_tifs(fake(1), **args)
    assert listing(tmp_path) == []


def test_failure_stops_the_export_and_keeps_earlier_frames(tmp_path, fake, monkeypatch):
    ds = fake(3)
    real = interop.save_frame_as_tif

    def save(frame, path, *rest):
        if path.endswith("0302.tif"):
            raise OSError("disk full")
        real(frame, path, *rest)
    monkeypatch.setattr(interop, "save_frame_as_tif", save)
    with pytest.raises(OSError, match="disk full"):
        save_all_tifs(ds, str(tmp_path), progress=False)
    assert listing(tmp_path) == ["Frame_20240301.tif"]
    assert [t for t, _ in ds.reads] == [0, 1]
    # the failed series leaves no tally behind: a later frame warns for itself
    with pytest.warns(UserWarning, match="of uint8 exports"):
        real(np.full((2, 2), 0.5), str(tmp_path / "later.tif"), ds.crs, ds.transform, "uint8")


def test_real_container(tiled_export, tmp_path):
    with klvrkit.open(tiled_export.path, mode="native_cpu") as ds:
        save_all_tifs(ds, str(tmp_path), progress=False)
        frames = [ds.read(t=t) for t in range(ds.n_timestamps)]
        tr = ds.transform
    assert listing(tmp_path) == ["Frame_20200101T10:30:00Z.tif", "Frame_20200102T10:30:00Z.tif",
                                 "Frame_20200103T10:30:00Z.tif"]
    for name, frame in zip(listing(tmp_path), frames):
        with rasterio.open(tmp_path / name) as src:
            assert src.transform == tr and src.crs == rasterio.crs.CRS.from_string("EPSG:32633")
            np.testing.assert_array_equal(src.read().transpose(1, 2, 0), frame)
