"""The view GeoTIFF export, read back with rasterio: the picture on view as 8-bit bands,
BigTIFF, LZW, no nodata, and a geotransform that puts a cropped, decimated or colour-bar-widened
picture where its region lies."""

import os
from datetime import datetime

import numpy as np
import pytest
import rasterio
from PIL import Image

from viewer_export_helpers import boxes, state_viewer, stdout_lines  # noqa: F401

SRC = (30.0, 0.0, 500.0, 0.0, -30.0, 900.0)


def picture(mode, width, height):
    """A picture whose every pixel differs from its neighbours in each channel."""
    y, x = np.mgrid[0:height, 0:width]
    planes = [(x + 3 * y) % 256, (2 * x + y) % 256, (x * y) % 256]
    if mode == "L":
        return Image.fromarray(planes[0].astype(np.uint8), "L")
    return Image.fromarray(np.dstack(planes).astype(np.uint8), "RGB")


def shown(viewer, img, extent, dims, crop=None):
    viewer.cached_pil_img, viewer._render_extent, viewer._render_dims = img, extent, dims
    viewer.cropped_region = crop


@pytest.fixture
def viewer(tk_root):
    v = state_viewer(tk_root, H=100, W=80)
    v.reader.dataset_meta["transform"] = list(SRC)
    return v


@pytest.mark.parametrize("mode, size", [("RGB", (40, 30)), ("L", (500, 300))])
def test_picture_is_written_band_for_band(viewer, boxes, tmp_path, capsys, mode, size):
    img = picture(mode, *size)
    shown(viewer, img, (0, 0, 80, 100), size)
    boxes.save_path = str(tmp_path / "view.tif")
    viewer.save_current_view_as_tif()
    with rasterio.open(boxes.save_path) as src:
        data, profile = src.read(), src.profile
        structure = src.tags(ns="IMAGE_STRUCTURE")
    want = np.asarray(img)
    want = want[np.newaxis] if mode == "L" else np.moveaxis(want, -1, 0)
    np.testing.assert_array_equal(data, want)
    assert (profile["dtype"], profile["count"], profile["width"], profile["height"]) == (
        "uint8", len(want), size[0], size[1])
    assert profile["nodata"] is None and structure["COMPRESSION"] == "LZW"
    assert "PREDICTOR" not in structure and profile["crs"].to_string() == "EPSG:32633"
    with open(boxes.save_path, "rb") as f:
        assert f.read(4) == b"II+\x00"          # BigTIFF
    assert stdout_lines(capsys) == [f"Saved view to {boxes.save_path}"]
    assert boxes.of("showinfo") == [] and os.listdir(tmp_path) == ["view.tif"]


@pytest.mark.parametrize("extent, dims, size, crop, want", [
    # no crop, picture and frame match
    ((0, 0, 80, 100), (80, 100), (80, 100), None, SRC),
    # a crop rendered pixel for pixel
    ((10, 20, 60, 50), (50, 30), (50, 30), (10, 20, 60, 50), (30, 0, 800, 0, -30, 300)),
    # a crop wider than the render limit, decimated to 1600 columns
    ((10, 20, 2010, 50), (1600, 30), (1600, 30), (10, 20, 2010, 50),
     (37.5, 0, 800, 0, -30, 300)),
    # the crop above in NDVI with its colour bar: the frame's part keeps the region's scale
    ((10, 20, 60, 50), (50, 30), (170, 64), (10, 20, 60, 50), (30, 0, 800, 0, -30, 300)),
    # a decimated whole frame
    ((0, 0, 3200, 2000), (1600, 1000), (1600, 1000), None, (60, 0, 500, 0, -60, 900)),
])
def test_transform_follows_the_rendered_region(viewer, boxes, tmp_path, extent, dims, size,
                                               crop, want):
    shown(viewer, picture("RGB", *size), extent, dims, crop)
    boxes.save_path = str(tmp_path / "view.tif")
    viewer.save_current_view_as_tif()
    with rasterio.open(boxes.save_path) as src:
        assert tuple(src.transform)[:6] == pytest.approx(want)


@pytest.mark.parametrize("mode, current, name", [
    ("RGB", datetime(2023, 1, 15, 18), "KLVR_RGB_20230115.tif"),
    ("NDVI", datetime(2021, 3, 3), "KLVR_NDVI_20210303.tif"),
    ("RGB", None, "output.tif"),
])
def test_dialog_proposes_mode_and_date(viewer, boxes, mode, current, name):
    shown(viewer, picture("RGB", 8, 6), (0, 0, 80, 100), (8, 6))
    viewer.display_mode.set(mode)
    viewer.current_dt = current
    viewer.save_current_view_as_tif()
    assert boxes.calls == [("asksaveasfilename", {
        "defaultextension": ".tif", "initialfile": name,
        "filetypes": [("GeoTIFF", "*.tif;*.tiff")]})]


@pytest.mark.parametrize("loaded, img", [(False, None), (True, None), (False, "RGB")])
def test_nothing_on_view_warns(tk_root, boxes, loaded, img):
    v = state_viewer(tk_root, loaded=loaded)
    v.cached_pil_img = picture(img, 4, 4) if img else None
    v.save_current_view_as_tif()
    assert boxes.calls == [("showwarning", "Warning", "No image rendered yet.")]


def test_cancel_writes_nothing(viewer, boxes, tmp_path, capsys):
    shown(viewer, picture("RGB", 8, 6), (0, 0, 80, 100), (8, 6))
    viewer.save_current_view_as_tif()
    assert len(boxes.calls) == 1 and capsys.readouterr().out == ""


def test_unwritable_folder_is_an_error_box(viewer, boxes, tmp_path, capsys):
    shown(viewer, picture("RGB", 8, 6), (0, 0, 80, 100), (8, 6))
    boxes.save_path = str(tmp_path / "missing" / "view.tif")
    viewer.save_current_view_as_tif()
    (kind, title, text), = boxes.of("showerror")
    assert title == "Error" and text.startswith("Failed to save TIF:\n") and len(text) > 20
    assert "Traceback" in capsys.readouterr().err and os.listdir(tmp_path) == []


def test_failed_write_keeps_the_old_file(viewer, boxes, tmp_path, monkeypatch):
    def broken(self, *a, **kw):
        raise rasterio.errors.RasterioIOError("disk full")

    monkeypatch.setattr(rasterio.io.DatasetWriter, "write", broken)
    target = tmp_path / "view.tif"
    target.write_bytes(b"old")
    shown(viewer, picture("RGB", 8, 6), (0, 0, 80, 100), (8, 6))
    boxes.save_path = str(target)
    viewer.save_current_view_as_tif()
    assert boxes.of("showerror") == [("showerror", "Error", "Failed to save TIF:\ndisk full")]
    assert os.listdir(tmp_path) == ["view.tif"] and target.read_bytes() == b"old"
