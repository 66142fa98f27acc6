"""Frame GeoTIFFs: files read back with rasterio (values, dtype, NoData, compression, band
order, georeferencing, BigTIFF), the NaN and integer rules, argument refusals before any
folder is made, a failed write that keeps the earlier file, and the in-memory form."""

import os
import pathlib

import numpy as np
import pytest
import rasterio
from rasterio.transform import Affine

from klvrkit.interop import frame_to_rasterio, save_frame_as_tif

TR = Affine(10.0, 0.0, 300000.0, 0.0, -10.0, 5000000.0)
CRS = "EPSG:32633"


def frame3():
    f = np.array([[[1.5, -2.7, 2.7], [np.nan, 4.0, 5.0]],
                  [[6.0, np.nan, 7.25], [8.0, 9.0, -0.5]]], dtype=np.float32)
    return f


def read_back(path):
    with rasterio.open(path) as src:
        with open(path, "rb") as f:
            head = f.read(4)
        return (src.read(), src.dtypes, src.nodata, src.compression, src.crs, src.transform,
                head)


@pytest.mark.parametrize("out_dtype, want_dtype, nodata, expect", [
    ("float32", "float32", "nan", frame3()),
    ("float64", "float64", "nan", frame3()),
    ("f4", "float32", 0.0, frame3()),
    ("int16", "int16", 0.0, np.nan_to_num(frame3()).astype(np.int16)),
    ("int32", "int32", 0.0, np.nan_to_num(frame3()).astype(np.int32)),
    ("uint8", "uint8", 0.0, np.clip(np.nan_to_num(frame3()), 0, 255).astype(np.uint8)),
])
def test_frame_file(tmp_path, out_dtype, want_dtype, nodata, expect):
    f = frame3()
    before = f.copy()
    path = str(tmp_path / "a" / "b" / "c" / "frame.tif")
    save_frame_as_tif(f, path, CRS, TR, out_dtype)
    np.testing.assert_array_equal(f, before)
    data, dtypes, got_nodata, comp, crs, tr, head = read_back(path)
    assert dtypes == (want_dtype,) * 3
    assert np.isnan(got_nodata) if nodata == "nan" else got_nodata == nodata
    assert comp.value.lower() == "lzw" and head == b"II+\x00"     # BigTIFF, version 43
    assert crs == rasterio.crs.CRS.from_string(CRS) and tr == TR
    np.testing.assert_array_equal(data, expect.transpose(2, 0, 1))


def test_integer_rules_truncate_and_clip(tmp_path):
    f = np.array([[2.7, -2.7, 1e9, -1e9, np.inf, -np.inf, np.nan]], dtype=np.float64)
    for dtype, lo, hi in [("int16", -32768, 32767), ("uint8", 0, 255),
                          ("int64", None, None)]:
        path = str(tmp_path / f"{dtype}.tif")
        save_frame_as_tif(f, path, CRS, TR, dtype)
        with rasterio.open(path) as src:
            got = src.read(1)[0].tolist()
        if lo is None:
            info = np.iinfo(np.int64)
            assert got[:4] == [2, -2, 10 ** 9, -10 ** 9] and got[6] == 0
            assert got[4] > info.max - 2 ** 11 and got[5] == info.min
        else:
            assert got == [max(lo, 2), max(lo, -2), hi, lo, hi, lo, 0]


def test_integer_frames_are_clipped_into_a_narrower_type(tmp_path):
    f = np.array([[70000, -70000, 12]], dtype=np.int32)
    save_frame_as_tif(f, str(tmp_path / "n.tif"), CRS, TR, "int16")
    with rasterio.open(tmp_path / "n.tif") as src:
        assert src.read(1)[0].tolist() == [32767, -32768, 12]


def test_two_dimensional_frame_is_one_band(tmp_path):
    f = np.arange(6, dtype=np.float32).reshape(2, 3)
    save_frame_as_tif(f, str(tmp_path / "one.tif"), CRS, TR)
    with rasterio.open(tmp_path / "one.tif") as src:
        assert src.count == 1
        np.testing.assert_array_equal(src.read(1), f)
    with frame_to_rasterio(f, CRS, TR) as mem, mem.open() as src:
        assert src.count == 1
        np.testing.assert_array_equal(src.read(1), f)


def test_one_pixel_is_still_bigtiff(tmp_path):
    save_frame_as_tif(np.ones((1, 1)), str(tmp_path / "p.tif"), None, TR)
    assert (tmp_path / "p.tif").read_bytes()[:4] == b"II+\x00"


@pytest.mark.parametrize("kw, error, match", [
    ({"path": pathlib.Path("x.tif")}, TypeError, "'path'.*expected str, got PosixPath"),
    ({"out_dtype": np.float32}, TypeError, "'out_dtype'.*expected str, got type"),
    ({"path": None}, TypeError, "'path'"),
    ({"out_dtype": "notatype"}, TypeError, "notatype"),
    ({"frame": np.zeros((1, 2, 2, 2))}, ValueError, r"\(1, 2, 2, 2\)"),
])
def test_refusals_create_nothing(tmp_path, kw, error, match):
    args = dict(frame=np.zeros((2, 2)), path=str(tmp_path / "new" / "x.tif"), crs=CRS,
                transform=TR)
    args.update(kw)
    with pytest.raises(error, match=match):
        save_frame_as_tif(**args)
    assert os.listdir(tmp_path) == []


def test_failed_write_keeps_the_earlier_file(tmp_path, monkeypatch):
    path = str(tmp_path / "frame.tif")
    save_frame_as_tif(frame3(), path, CRS, TR)
    data = open(path, "rb").read()

    class Boom(Exception):
        pass

    real = rasterio.io.DatasetWriter.write

    def write(self, arr, indexes=None, window=None, masked=False):
        if indexes == 2:
            raise Boom("disk full")
        return real(self, arr, indexes, window, masked)
    monkeypatch.setattr(rasterio.io.DatasetWriter, "write", write)
    with pytest.raises(Boom):
        save_frame_as_tif(frame3() * 2, path, CRS, TR)
    assert open(path, "rb").read() == data
    assert os.listdir(tmp_path) == ["frame.tif"]


def test_written_file_has_ordinary_permissions(tmp_path):
    path = str(tmp_path / "frame.tif")
    save_frame_as_tif(frame3(), path, CRS, TR)
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(path).st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("dtype, nodata, want", [
    ("int16", 0, 0.0), ("int16", -9999, -9999.0), ("float32", "default", "nan"),
    ("float64", 2.5, 2.5),
])
def test_in_memory_frame(dtype, nodata, want):
    f = (np.arange(24).reshape(2, 3, 4) - 5).astype(dtype)
    args = (f, CRS, TR) if nodata == "default" else (f, CRS, TR, nodata)
    mem = frame_to_rasterio(*args)
    try:
        with mem.open() as src:
            assert src.dtypes == (dtype,) * 4 and src.crs == rasterio.crs.CRS.from_string(CRS)
            assert src.transform == TR and src.compression is None
            assert np.isnan(src.nodata) if want == "nan" else src.nodata == want
            np.testing.assert_array_equal(src.read(), f.transpose(2, 0, 1))
    finally:
        mem.close()


def test_in_memory_integer_frame_with_nan_nodata_is_the_librarys_refusal():
    with pytest.raises(ValueError, match="nodata"):
        frame_to_rasterio(np.zeros((2, 2), np.int16), CRS, TR)


@pytest.mark.parametrize("nodata", [None, "0", [0]])
def test_in_memory_refuses_other_nodata(nodata):
    with pytest.raises(TypeError, match="nodata"):
        frame_to_rasterio(np.zeros((2, 2)), CRS, TR, nodata)
