"""Exports of the real viewer over a container the project writes: the raw frame equals the
facade's window, the view GeoTIFF is what the renderer drew and where its region lies, the GIF
frames are the renderer's pictures and the view is put back; while an export runs, opening a
container or mask and changing the region are refused."""

import contextlib
import io
from types import SimpleNamespace

import numpy as np
import pytest
import rasterio
from PIL import Image

from klvrkit.viewer import exports
from viewer_export_helpers import press, read_gif


@pytest.fixture
def opened(viewer, dialogs, viewer_tiled_klvr):
    with contextlib.redirect_stdout(io.StringIO()):
        viewer.load_model(viewer_tiled_klvr)
    viewer.root.update()
    assert viewer.is_loaded
    return viewer


def draw(viewer, t_idx, crop=None):
    viewer.cropped_region = crop
    viewer.current_dt = viewer.obs_datetimes[t_idx]
    with contextlib.redirect_stdout(io.StringIO()):
        viewer.render_image_fast()


@pytest.mark.parametrize("crop", [None, (3, 4, 13, 17)])
def test_raw_frame_equals_the_facade_window(opened, dialogs, tmp_path, crop):
    v = opened
    draw(v, 2, crop)
    path = str(tmp_path / "raw.tif")
    dialogs.answer("filedialog", "asksaveasfilename", path)
    with contextlib.redirect_stdout(io.StringIO()):
        v.save_current_frame_raw()
    left, top, right, bottom = crop or (0, 0, v.W, v.H)
    want = v.reader.reconstruct_window(t_idx=2, row_off=top, col_off=left,
                                       height=bottom - top, width=right - left)
    with rasterio.open(path) as src:
        np.testing.assert_array_equal(np.moveaxis(src.read(), 0, -1), want)
        assert src.count == v.C and src.crs.to_string() == v.meta["crs"]
        assert src.transform * (0, 0) == pytest.approx(
            exports.source_transform(v.meta) * (left, top))


def test_view_file_is_the_picture_where_its_region_lies(opened, dialogs, tmp_path):
    v = opened
    draw(v, 1, (2, 5, 14, 19))
    path = str(tmp_path / "view.tif")
    dialogs.answer("filedialog", "asksaveasfilename", path)
    with contextlib.redirect_stdout(io.StringIO()):
        v.save_current_view_as_tif()
    with rasterio.open(path) as src:
        np.testing.assert_array_equal(np.moveaxis(src.read(), 0, -1),
                                      np.asarray(v.cached_pil_img))
        src_t = exports.source_transform(v.meta)
        assert src.transform * (0, 0) == pytest.approx(src_t * (2, 5))
        assert src.transform * (src.width, src.height) == pytest.approx(src_t * (14, 19))


def test_gif_frames_are_the_renders_and_the_view_comes_back(opened, dialogs, tmp_path):
    v = opened
    draw(v, 1)
    shown_dt, shown_img = v.current_dt, v.cached_pil_img.copy()
    pictures = []
    real_render = v.render_image_fast

    def render():
        real_render()
        pictures.append(v.cached_pil_img.copy())
    v.render_image_fast = render
    path = str(tmp_path / "anim.gif")
    dialogs.answer("filedialog", "asksaveasfilename", path)
    v.export_gif_animation()
    with contextlib.redirect_stdout(io.StringIO()):
        press(v, "Export", scale="1")
    sizes, durations, loop = read_gif(path)
    assert sizes == [p.size for p in pictures[:-1]] and len(sizes) == len(v.obs_datetimes)
    with Image.open(path) as gif:
        for k, picture in enumerate(pictures[:-1]):
            gif.seek(k)
            got = np.asarray(gif.convert("RGB"), dtype=np.int16)
            # the GIF palette rounds colours a little; the frame is the render's
            assert np.abs(got - np.asarray(picture, dtype=np.int16)).mean() < 8
    assert v.current_dt == shown_dt
    np.testing.assert_array_equal(np.asarray(v.cached_pil_img), np.asarray(shown_img))


def _event(x, y):
    return SimpleNamespace(x=x, y=y)


REFUSED = [
    ("load_model", lambda v, path: v.load_model(path)),
    ("load_mask", lambda v, path: v.load_mask()),
    ("reset_to_full_image", lambda v, path: v.reset_to_full_image()),
    ("on_canvas_release", lambda v, path: _select_in_picture(v)),
]


def _select_in_picture(v):
    v.crop_mode, v.crop_start = True, (v.img_offset_x + 5, v.img_offset_y + 5)
    v.on_canvas_release(_event(v.img_offset_x + 100, v.img_offset_y + 100))


@pytest.mark.parametrize("name, act", REFUSED, ids=[r[0] for r in REFUSED])
def test_container_mask_and_region_are_kept_while_an_export_runs(opened, dialogs,
                                                                 viewer_tiled_klvr, name, act):
    v = opened
    draw(v, 0, (2, 2, 14, 18))
    dialogs.answer("filedialog", "askopenfilename", viewer_tiled_klvr)
    reader, region = v.reader, v.cropped_region
    with exports.running_export(v):
        with contextlib.redirect_stdout(io.StringIO()):
            act(v, viewer_tiled_klvr)
    assert (v.reader, v.cropped_region) == (reader, region)
    assert dialogs.shown("messagebox", "showwarning") == [(("Warning", exports.BUSY_TEXT), {})]


def _release(v, crop_mode, start, end):
    v.crop_mode, v.crop_start = crop_mode, start
    v.on_canvas_release(_event(*end))


UNREFUSED = [
    ("release outside crop mode", None, lambda v: _release(v, False, (0, 0), (300, 300))),
    ("release before any press", None, lambda v: _release(v, True, None, (300, 300))),
    ("selection under 10 pixels", None, lambda v: _release(v, True, (5, 5), (14, 300))),
    ("selection beside the picture", None,
     lambda v: _release(v, True, (0, 0), (v.img_offset_x - 1, 200))),
    ("reset without a region", None, lambda v: v.reset_to_full_image()),
    ("release outside crop mode, region set", (2, 2, 14, 18),
     lambda v: _release(v, False, (0, 0), (300, 300))),
]


@pytest.mark.parametrize("crop, act", [c[1:] for c in UNREFUSED], ids=[c[0] for c in UNREFUSED])
def test_actions_that_change_nothing_pass_silently_while_an_export_runs(opened, dialogs, crop,
                                                                        act):
    v = opened
    draw(v, 0, crop)
    assert v.img_offset_x > 20      # the picture has a margin to its left
    with exports.running_export(v):
        with contextlib.redirect_stdout(io.StringIO()):
            act(v)
    assert v.cropped_region == crop
    assert dialogs.shown("messagebox", "showwarning") == []

