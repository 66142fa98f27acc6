"""Frame GeoTIFFs: files read back with rasterio (values, dtype, NoData, compression, band
order, georeferencing, BigTIFF), the NaN and integer rules (truncation, clipping, valid values
that land on NoData), argument refusals before any folder is made, a failed write that keeps
the earlier file, a target that is no file, and the in-memory form."""

import errno
import os
import pathlib
import re
import stat
import warnings

import numpy as np
import pytest
import rasterio
from rasterio.transform import Affine

from klvrkit.interop import frame_to_rasterio, save_frame_as_tif
from squatters import SPECIAL_KINDS, run_past, special_file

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
    # fractions truncated toward zero: 2.7 is written as 2 and -2.7 as -2, NaN as 0
    ("int16", "int16", 0.0, np.array([[[1, -2, 2], [0, 4, 5]], [[6, 0, 7], [8, 9, 0]]], np.int16)),
    ("int32", "int32", 0.0, np.array([[[1, -2, 2], [0, 4, 5]], [[6, 0, 7], [8, 9, 0]]], np.int32)),
    ("uint8", "uint8", 0.0, np.array([[[1, 0, 2], [0, 4, 5]], [[6, 0, 7], [8, 9, 0]]], np.uint8)),
])
def test_frame_file(tmp_path, out_dtype, want_dtype, nodata, expect):
    f = frame3()
    before = f.copy()
    path = str(tmp_path / "a" / "b" / "c" / "frame.tif")
    with warnings.catch_warnings():
        # uint8 writes -2.7 and -0.5 as NoData; what that warning says is tested below
        warnings.simplefilter("ignore", UserWarning)
        save_frame_as_tif(f, path, CRS, TR, out_dtype)
    np.testing.assert_array_equal(f, before)
    data, dtypes, got_nodata, comp, crs, tr, head = read_back(path)
    assert dtypes == (want_dtype,) * 3
    assert np.isnan(got_nodata) if nodata == "nan" else got_nodata == nodata
    assert comp.value.lower() == "lzw" and head == b"II+\x00"     # BigTIFF, version 43
    assert crs == rasterio.crs.CRS.from_string(CRS) and tr == TR
    np.testing.assert_array_equal(data, expect.transpose(2, 0, 1))


def below(x):
    return np.nextafter(np.float32(x), np.float32(0))


NEAR_HALF = np.array([[0.6, 2.99, 0.5, 1.5, 2.5, -2.5, below(0.5), -below(0.5), below(2.5),
                       1e9, -1e9, np.inf, -np.inf, np.nan]], dtype=np.float32)


def saved(tmp_path, frame, out_dtype):
    """(band 1 as written, its NoData mask as rasterio reads it, the warnings raised)."""
    path = str(tmp_path / f"{out_dtype}.tif")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        save_frame_as_tif(frame, path, CRS, TR, out_dtype)
    with rasterio.open(path) as src:
        band = src.read(1, masked=True)
    return band.data, np.ma.getmaskarray(band), [str(w.message) for w in caught]


@pytest.mark.parametrize("out_dtype, expect, on_nodata", [
    # 0.6 2.99 .5 1.5 2.5 -2.5 .49999997 -.49999997 2.4999998 1e9 -1e9 inf -inf NaN
    ("uint8", [0, 2, 0, 1, 2, 0, 0, 0, 2, 255, 0, 255, 0, 0], 7),
    ("int16", [0, 2, 0, 1, 2, -2, 0, 0, 2, 32767, -32768, 32767, -32768, 0], 4),
    ("uint16", [0, 2, 0, 1, 2, 0, 0, 0, 2, 65535, 0, 65535, 0, 0], 7),
    ("int32", [0, 2, 0, 1, 2, -2, 0, 0, 2, 10 ** 9, -10 ** 9, 2 ** 31 - 1, -2 ** 31, 0], 4),
    ("float32", NEAR_HALF[0].tolist(), 0),
])
def test_integer_types_truncate_clip_and_count_what_lands_on_nodata(tmp_path, out_dtype, expect,
                                                                     on_nodata):
    data, masked, caught = saved(tmp_path, NEAR_HALF, out_dtype)
    np.testing.assert_array_equal(data[0], np.array(expect, dtype=data.dtype))
    if on_nodata:
        message, = caught
        assert message.startswith(f"{on_nodata} of 13 valid values of ")
        assert f"of {out_dtype} exports" in message and "run from -inf to inf" in message
        # the NaN and the valid values written as 0 are all that rasterio masks
        assert masked.sum() == on_nodata + 1
    else:
        assert caught == [] and masked.sum() == 1


def test_int64_clips_below_its_top_without_wrapping(tmp_path):
    f = np.array([[2.5, -2.5, 1e30, -1e30, np.inf, -np.inf]])
    data, _, _ = saved(tmp_path, f, "int64")
    info = np.iinfo(np.int64)
    assert data[0].tolist()[:2] == [2, -2] and data[0][3] == data[0][5] == info.min
    assert info.max - 2 ** 11 < data[0][2] == data[0][4] <= info.max


def test_a_scaled_frame_is_named_in_the_warning_and_exports_once_divided(tmp_path):
    scale = np.float32(1 / 255)
    dn = np.arange(1, 256, dtype=np.float32).reshape(15, 17)
    frame = dn * scale  # a uint8 source read back in the planner's units
    data, masked, caught = saved(tmp_path, frame, "uint8")
    message, = caught
    # DN 1 to 254 read back below 1: they become the file's NoData, and the warning says so
    assert re.match(r"254 of 255 valid values of '.*uint8.tif' are written as 0", message)
    assert "from 0.00392157 to 1" in message and masked.sum() == 254
    assert set(np.unique(data)) == {0, 1}
    # divided by the scale (255 comes back as 254.99998) and rounded it is the DN again
    data, masked, caught = saved(tmp_path, np.rint(frame / scale), "uint8")
    assert caught == [] and not masked.any()
    np.testing.assert_array_equal(data, dn.astype(np.uint8))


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


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("kind", SPECIAL_KINDS)
def test_a_target_that_is_no_file(tmp_path, kind):
    # a folder gives the system's error for writing one and a device node is refused, both
    # kept; a FIFO or socket is replaced by the rename, never opened
    if kind == "device":
        target = str(tmp_path / "cube.klvr")
        if not hasattr(os, "mknod") or os.geteuid() != 0:
            pytest.skip("making a device node needs root")
        os.mknod(target, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the null device's numbers
    else:
        target = special_file(kind, tmp_path)
    held = os.lstat(target)
    failed = run_past(target, save_frame_as_tif, frame3(), target, CRS, TR, timeout=20)
    if kind == "folder":
        assert len(failed) == 1 and type(failed[0]) is IsADirectoryError, failed
        assert (failed[0].errno, failed[0].filename) == (errno.EISDIR, target)
        assert os.path.samestat(os.lstat(target), held)
    elif kind == "device":
        assert len(failed) == 1 and type(failed[0]) is ValueError, failed
        assert str(failed[0]).startswith(f"{target!r} is a character device")
        assert os.path.samestat(os.lstat(target), held) and stat.S_ISCHR(os.lstat(target).st_mode)
    else:
        assert failed == []
        with rasterio.open(target) as ds:
            np.testing.assert_array_equal(np.moveaxis(ds.read(), 0, -1), frame3())
    assert os.listdir(tmp_path) == ["cube.klvr"]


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
