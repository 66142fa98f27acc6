"""The one GeoTIFF header reader of the input tools: every field, from a path or from an open
dataset, the file closed again, the raster library's errors unchanged."""

import numpy as np
import pytest
import rasterio

from klvrkit.encoder.geotiff import GeoTiffHeader, read_geotiff_header
from klvrkit.format.affine import Affine


@pytest.mark.parametrize("kwargs, expected", [
    (dict(nodata=65535, descriptions=["red", None, "nir"]),
     dict(crs="EPSG:32650", nodata=65535.0, descriptions=("red", None, "nir"))),
    (dict(crs=None), dict(crs=None, nodata=None, descriptions=(None, None, None))),
])
def test_header_fields(gen, tmp_path, kwargs, expected):
    path = gen.write_tif(tmp_path / "a.tif", gen.frame_data(1, bands=3, h=6, w=5, dtype="uint16"), **kwargs)
    header = read_geotiff_header(path)
    assert isinstance(header, GeoTiffHeader)
    assert (header.height, header.width, header.count) == (6, 5, 3)
    assert header.dtype == "uint16" and header.dtypes == ("uint16",) * 3
    assert header.transform == Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4000000.0)
    assert header.bounds == (500000.0, 4000000.0 - 6 * 30.0, 500000.0 + 5 * 30.0, 4000000.0)
    for name, value in expected.items():
        assert getattr(header, name) == value, name


def test_open_dataset_is_read_and_left_open(gen, tmp_path):
    path = gen.write_tif(tmp_path / "a.tif", gen.frame_data(2))
    with rasterio.open(path) as ds:
        assert read_geotiff_header(ds) == read_geotiff_header(path)
        assert not ds.closed
        assert np.array_equal(ds.read(1), gen.frame_data(2)[0])


def test_unreadable_file_raises_the_raster_library_error(tmp_path):
    (tmp_path / "x.tif").write_bytes(b"not a tiff")
    with pytest.raises(rasterio.errors.RasterioIOError):
        read_geotiff_header(tmp_path / "x.tif")
