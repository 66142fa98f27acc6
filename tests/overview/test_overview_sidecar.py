"""The sidecar GeoTIFF: encoding and reading back through a container, the format's rules
(NaN to 0, infinities to finite extremes, band order, transform), the reader's refusals and
what loading the module imports."""

import subprocess
import sys

import numpy as np
import pytest
import rasterio
from rasterio.io import MemoryFile
from rasterio.transform import Affine

from childenv import child_env
from klvrkit import overview
from klvrkit.overview import SIDECAR_NAME, _overview_tif_bytes, read_overview

# what the GeoTIFF library raises for a member it cannot read
LIBRARY_ERRORS = (rasterio.errors.RasterioError, OSError)
TR = Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4000000.0)


class Box:
    """A container holding at most one sidecar, counting the calls made of it."""

    def __init__(self, blob=None):
        self.blob, self.calls = blob, []

    def has_sidecar(self, name):
        self.calls.append(("has", name))
        return self.blob is not None

    def read_sidecar(self, name):
        self.calls.append(("read", name))
        return self.blob


def image(shape, dtype=np.float32):
    return (np.arange(np.prod(shape)).reshape(shape) % 97).astype(dtype)


def test_no_sidecar_gives_none_without_touching_the_library():
    box = Box()
    assert read_overview(box) is None
    assert box.calls == [("has", SIDECAR_NAME)]


@pytest.mark.parametrize("shape, dtype, crs, tr", [
    ((5, 7, 3), np.float32, "EPSG:32633", TR),
    ((4, 6, 1), np.float32, None, TR),
    ((3, 3, 2), np.float64, "EPSG:4326", Affine.identity()),
    ((2, 5, 2), np.int16, None, Affine(2.0, 0.5, 10.0, -0.25, -2.0, 20.0)),
])
def test_round_trip(shape, dtype, crs, tr):
    arr = image(shape, dtype)
    before = arr.copy()
    blob = _overview_tif_bytes(arr, tr, crs)
    np.testing.assert_array_equal(arr, before)
    got, got_tr = read_overview(Box(blob))
    assert got.dtype == np.float32 and got.shape == shape
    np.testing.assert_array_equal(got, arr.astype(np.float32))
    assert tuple(got_tr)[:6] == tuple(tr)[:6]
    with MemoryFile(blob) as mem, mem.open() as src:
        assert src.driver == "GTiff" and src.count == shape[2]
        assert src.dtypes == ("float32",) * shape[2]
        assert src.compression.value.lower() == "deflate" and src.nodata is None
        assert (src.crs is None) == (crs is None)
        if crs is not None:
            assert src.crs == rasterio.crs.CRS.from_user_input(crs)
        assert not src.is_tiled and src.descriptions == (None,) * shape[2]


def test_nan_and_infinities_become_finite():
    arr = np.array([[[np.nan, np.inf, -np.inf, 1.5]]], dtype=np.float32)
    got, _ = read_overview(Box(_overview_tif_bytes(arr, TR, None)))
    big = np.finfo(np.float32).max
    np.testing.assert_array_equal(got[0, 0], [0.0, big, -big, 1.5])


@pytest.mark.parametrize("arr", [np.zeros((4, 4)), np.zeros((1, 2, 3, 1)), np.zeros(5)])
def test_encoder_refuses_other_than_three_axes(arr):
    with pytest.raises(ValueError, match="shape"):
        _overview_tif_bytes(arr, TR, None)


@pytest.mark.parametrize("blob", [b"", b"not a tiff at all", b"\x89PNG\r\n\x1a\n" + bytes(64)])
def test_damaged_member_raises_instead_of_none(blob):
    with pytest.raises(LIBRARY_ERRORS):
        read_overview(Box(blob))


def test_truncated_member_raises():
    blob = _overview_tif_bytes(image((40, 40, 2)), TR, None)
    with pytest.raises(LIBRARY_ERRORS):
        read_overview(Box(blob[: len(blob) // 2]))


def test_other_raster_formats_are_refused():
    with MemoryFile() as mem:
        with mem.open(driver="PNG", height=2, width=2, count=1, dtype="uint8") as dst:
            dst.write(np.ones((1, 2, 2), dtype=np.uint8))
        png = mem.read()
    with pytest.raises(LIBRARY_ERRORS):
        read_overview(Box(png))


@pytest.mark.parametrize("limit, refused", [(1 << 30, False), (6 * 5 * 2 * 4, False),
                                            (6 * 5 * 2 * 4 - 1, True)])
def test_declared_size_limit(monkeypatch, limit, refused):
    blob = _overview_tif_bytes(image((6, 5, 2)), TR, None)
    monkeypatch.setattr(overview, "MAX_OVERVIEW_BYTES", limit)
    if refused:
        with pytest.raises(ValueError, match=r"6 x 5 pixels x 2 bands \(240 bytes\)"):
            read_overview(Box(blob))
    else:
        assert read_overview(Box(blob))[0].shape == (6, 5, 2)


def test_a_small_member_declaring_a_huge_raster_is_refused(tmp_path):
    # a sparse 200000 x 200000 file is small on disk and as a member
    with rasterio.open(tmp_path / "big.tif", "w", driver="GTiff", height=200000, width=200000,
                       count=1, dtype="float32", compress="deflate", sparse_ok=True,
                       tiled=True) as dst:
        dst.write(np.ones((1, 1, 1), dtype=np.float32), window=((0, 1), (0, 1)))
    blob = (tmp_path / "big.tif").read_bytes()
    assert len(blob) < 1 << 24
    with pytest.raises(ValueError, match="over the limit"):
        read_overview(Box(blob))


def test_module_loads_without_raster_or_facade_modules():
    code = ("import sys, klvrkit.overview, klvrkit.interop; "
            "bad = [m for m in ('rasterio', 'xarray', 'tqdm', 'klvrkit.viewer', "
            "'klvrkit.dataset', 'torch') if m in sys.modules]; print(bad)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=child_env())
    assert out.stdout.strip() == "[]"


def test_parallel_deflate_gives_the_single_threaded_bytes():
    arr = np.sin(np.arange(300 * 200 * 3, dtype=np.float32) / 7).reshape(300, 200, 3)
    with MemoryFile() as mem:
        with mem.open(driver="GTiff", height=300, width=200, count=3, dtype="float32",
                      crs="EPSG:32633", transform=TR, compress="deflate") as dst:
            dst.write(arr.transpose(2, 0, 1))
        mem.seek(0)
        plain = mem.read()
    assert _overview_tif_bytes(arr, TR, "EPSG:32633") == plain


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16])
def test_bytes_equal_those_of_the_numpy_working_copy(dtype):
    rng = np.random.default_rng(5)
    arr = (rng.normal(size=(70, 90, 3)) * 100).astype(dtype)
    if np.issubdtype(dtype, np.floating):
        # infinities of a wider type overflow the float32 conversion: float32 only
        odd = [np.nan, np.inf, -np.inf] if dtype == np.float32 else [np.nan, 1e30, -0.0]
        arr.flat[rng.choice(arr.size, 300, replace=False)] = odd * 100
        arr[0, 0] = [-0.0, 0.0, -0.0]
    work = np.nan_to_num(arr, nan=0.0).astype(np.float32, copy=False)
    with MemoryFile() as mem:
        with mem.open(driver="GTiff", height=70, width=90, count=3, dtype="float32",
                      crs="EPSG:32633", transform=TR, compress="deflate") as dst:
            dst.write(np.ascontiguousarray(work.transpose(2, 0, 1)))
        mem.seek(0)
        plain = mem.read()
    before = arr.copy()
    assert _overview_tif_bytes(arr, TR, "EPSG:32633") == plain
    np.testing.assert_array_equal(arr, before)
