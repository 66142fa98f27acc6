"""An external mask file: which pixels it hides (declared nodata, 0 without one, NaN), its
resampling onto the frame, its errors in the "Mask Error" box, and the redraw it forces."""

import numpy as np
import pytest
import rasterio
from rasterio.transform import from_origin

from klvrkit.viewer.shellrules import mask_validity

H, W = 8, 6


def write_tif(path, bands, nodata=None, dtype=None):
    bands = np.asarray(bands)
    if bands.ndim == 2:
        bands = bands[None]
    with rasterio.open(path, "w", driver="GTiff", height=bands.shape[1], width=bands.shape[2],
                       count=bands.shape[0], dtype=dtype or bands.dtype,
                       transform=from_origin(500000.0, 4200000.0, 30.0, 30.0), nodata=nodata,
                       crs="EPSG:32633") as ds:
        ds.write(bands)
    return str(path)


@pytest.fixture
def opened(viewer, renders, fake_open, dialogs):
    fake_open.shape = [3, H, W, 4]
    viewer.load_model("cube.klvr")
    renders.clear()
    return viewer


def pattern(values, dtype):
    """An H x W band cycling through `values`."""
    return np.resize(np.asarray(values, dtype), (H, W))


@pytest.mark.parametrize("values, nodata, dtype, hidden", [
    ([0, 255, 7], 255, "uint8", [255]),
    ([0, 255, 7], None, "uint8", [0]),
    ([0.0, np.nan, 3.5], float("nan"), "float32", [np.nan]),
    ([0.0, np.nan, 3.5], None, "float32", [0.0]),
    ([0.0, -9999.0, 1.0], -9999.0, "float32", [-9999.0]),
    ([1, 2, 3], 0, "int16", []),
])
def test_pixels_hidden(opened, dialogs, tmp_path, capsys, values, nodata, dtype, hidden):
    band = pattern(values, dtype)
    path = write_tif(tmp_path / "mask.tif", band, nodata=nodata)
    dialogs.answer("filedialog", "askopenfilename", path)
    opened.load_mask()
    (args, kwargs), = dialogs.shown("filedialog", "askopenfilename")
    assert args == () and kwargs == {"filetypes": [("GeoTIFF", "*.tif;*.tiff")]}
    expected_hidden = np.zeros((H, W), bool)
    for value in hidden:
        expected_hidden |= np.isnan(band) if np.isnan(value) else band == value
    got = opened.external_mask_bool
    assert got.dtype == bool and got.shape == (H, W)
    assert np.array_equal(got, ~expected_hidden)
    assert opened.has_mask is True
    assert capsys.readouterr().out.splitlines()[-1] == f"External Mask Loaded: {path}"


@pytest.mark.parametrize("values, nodata, expected", [
    (np.array([[1.0, np.nan], [0.0, 2.0]]), float("nan"), [[True, False], [True, True]]),
    (np.array([[1.0, np.nan], [0.0, 2.0]]), np.float32("nan"), [[True, False], [True, True]]),
    (np.array([[1, 255], [0, 2]], np.uint8), 255.0, [[True, False], [True, True]]),
    (np.array([[1, 255], [0, 2]], np.uint8), None, [[True, True], [False, True]]),
    (np.array([[1, 5], [0, 2]], np.uint8), float("nan"), [[True, True], [True, True]]),
])
def test_mask_validity_rule(values, nodata, expected):
    assert mask_validity(values, nodata).tolist() == expected


def test_half_size_file_gives_two_by_two_blocks(opened, dialogs, tmp_path):
    small = np.arange(12, dtype=np.uint8).reshape(4, 3) % 2
    dialogs.answer("filedialog", "askopenfilename", write_tif(tmp_path / "half.tif", small))
    opened.load_mask()
    assert np.array_equal(opened.external_mask_bool,
                          np.kron(small, np.ones((2, 2), np.uint8)).astype(bool))


def test_only_band_one_counts(opened, dialogs, tmp_path):
    first = pattern([0, 1], "uint8")
    second = np.zeros((H, W), np.uint8)
    dialogs.answer("filedialog", "askopenfilename",
                   write_tif(tmp_path / "two.tif", np.stack([first, second])))
    opened.load_mask()
    assert np.array_equal(opened.external_mask_bool, first != 0)


def test_mask_forces_a_redraw_of_the_current_frame(opened, renders, dialogs, tmp_path):
    position = opened.time_slider.get()
    opened.global_vmin, opened.global_vmax = 0.1, 0.9
    dialogs.answer("filedialog", "askopenfilename",
                   write_tif(tmp_path / "m.tif", pattern([0, 1], "uint8")))
    opened.load_mask()
    assert len(renders) == 1 and renders[0]["external_mask_bool"] is opened.external_mask_bool
    assert opened.last_rendered_ts == position and opened.time_slider.get() == position
    # the stretch bounds are the renderer's to keep here
    assert (opened.global_vmin, opened.global_vmax) == (0.1, 0.9)


def test_mask_with_apply_mask_off(opened, renders, dialogs, tmp_path):
    opened.apply_mask.set(False)
    dialogs.answer("filedialog", "askopenfilename",
                   write_tif(tmp_path / "m.tif", pattern([0, 1], "uint8")))
    opened.load_mask()
    assert opened.has_mask and opened.apply_mask.get() is False
    assert renders[0]["apply_mask"] is False and renders[0]["has_mask"] is True


def test_second_file_replaces_the_first(opened, dialogs, tmp_path):
    dialogs.answer("filedialog", "askopenfilename",
                   write_tif(tmp_path / "a.tif", pattern([0, 1], "uint8")),
                   write_tif(tmp_path / "b.tif", np.full((H, W), 3, np.uint8)))
    opened.load_mask()
    opened.load_mask()
    assert opened.external_mask_bool.all()


def test_nothing_open_shows_no_dialog(viewer, renders, dialogs):
    viewer.load_mask()
    assert dialogs.calls == [] and viewer.external_mask_bool is None and renders == []


@pytest.mark.parametrize("answer", ["", None])
def test_cancelled_dialog(opened, renders, dialogs, answer):
    dialogs.answer("filedialog", "askopenfilename", answer)
    opened.load_mask()
    assert opened.external_mask_bool is None and not opened.has_mask and renders == []


def test_file_that_is_not_a_raster(opened, renders, dialogs, tmp_path, capsys):
    dialogs.answer("filedialog", "askopenfilename",
                   write_tif(tmp_path / "good.tif", pattern([0, 1], "uint8")))
    opened.load_mask()
    before = opened.external_mask_bool
    bad = tmp_path / "notes.tif"
    bad.write_text("not a GeoTIFF")
    dialogs.answer("filedialog", "askopenfilename", str(bad))
    capsys.readouterr()
    opened.load_mask()
    (args, _), = dialogs.shown("messagebox", "showerror")
    assert args[0] == "Mask Error" and "notes.tif" in args[1]
    assert opened.external_mask_bool is before and len(renders) == 1
    assert capsys.readouterr().out == ""


def test_failing_redraw_keeps_the_new_mask(opened, dialogs, tmp_path, capsys):
    def broken():
        raise RuntimeError("draw failed")

    opened.render_image_fast = broken
    dialogs.answer("filedialog", "askopenfilename",
                   write_tif(tmp_path / "m.tif", pattern([0, 1], "uint8")))
    capsys.readouterr()
    opened.load_mask()
    (args, _), = dialogs.shown("messagebox", "showerror")
    assert args == ("Mask Error", "draw failed")
    assert opened.external_mask_bool is not None and opened.has_mask
    assert "External Mask Loaded" not in capsys.readouterr().out


def test_the_menu_entry_loads_the_mask(opened, dialogs, tmp_path):
    from viewer_shell_harness import entry_index, menu_at

    dialogs.answer("filedialog", "askopenfilename",
                   write_tif(tmp_path / "m.tif", pattern([0, 1], "uint8")))
    menu = menu_at(opened, "File")
    menu.invoke(entry_index(menu, "Load Mask (Optional)..."))
    assert opened.external_mask_bool is not None
