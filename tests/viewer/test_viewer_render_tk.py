"""Frame display of the viewer on a real Tk root, on containers the project writes: the first
paint, decoded dates, masks and residuals, composites and colour bars, the canvas item, region
selection, pixel picking and a failing decode."""

from __future__ import annotations

import contextlib
import io

import numpy as np
import pytest

from shared_builds import build_once
from viewer_render_cases import build_case
from viewer_shell_harness import Calls

from klvrkit.viewer import render as R
from klvrkit.viewer.tilefacade import MultiChunkReaderShim

T, H, W = 3, 24, 20
HLS_NAMES = ["blue", "green", "red", "nir"]


@pytest.fixture(scope="module")
def four_band(tmp_path_factory):
    """Bands named blue, green, red, nir; an overview; per-frame masks and residuals."""
    return build_once(tmp_path_factory, "render-four", lambda folder: build_case(
        folder / "four.klvr", T=T, H=H, W=W, C=4, common_names=HLS_NAMES, seed=3))


@pytest.fixture(scope="module")
def two_band(tmp_path_factory):
    return build_once(tmp_path_factory, "render-two", lambda folder: build_case(
        folder / "two.klvr", T=T, H=H, W=W, C=2, seed=4))


@pytest.fixture(scope="module")
def one_band(tmp_path_factory):
    return build_once(tmp_path_factory, "render-one", lambda folder: build_case(
        folder / "one.klvr", T=T, H=H, W=W, C=1, overview=False, seed=5))


@pytest.fixture
def decodes(monkeypatch):
    """Every grid decode of the facade, recorded (its keyword arguments) and passed on."""
    seen = []
    real = MultiChunkReaderShim.render_decimated_window

    def spy(self, **kwargs):
        seen.append(kwargs)
        return real(self, **kwargs)
    monkeypatch.setattr(MultiChunkReaderShim, "render_decimated_window", spy)
    return seen


@pytest.fixture
def open_viewer(make_viewer):
    """Opens a container in a viewer on the test root (dialogs recorded), its chart replaced
    by a recorder."""
    def open_(case):
        viewer = make_viewer()
        viewer.popup_trend_window = Calls()
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            viewer.load_model(case.path)
        viewer.root.update()
        assert viewer.is_loaded, out.getvalue()
        return viewer
    return open_


def show(viewer, t_idx, **state):
    """Render observation `t_idx` with the given viewer attributes."""
    for name, value in state.items():
        setattr(viewer, name, value)
    viewer.current_dt = viewer.obs_datetimes[t_idx]
    with contextlib.redirect_stdout(io.StringIO()):
        viewer.render_image_fast()
    viewer.root.update()
    return np.asarray(viewer.cached_pil_img)


def full_frame(viewer, t_idx):
    """The dataset's own full-resolution decode of a frame."""
    return viewer.reader.reconstruct_window(t_idx=t_idx, height=viewer.H, width=viewer.W)


def rgb_display(viewer, values, nodata=None):
    rgb = values[..., R.band_list(viewer.bands_idx, values.shape[-1])]
    return R.to_uint8(R.apply_stretch(rgb, viewer.global_vmin, viewer.global_vmax), nodata)


def canvas_point(viewer, row, col):
    """Canvas position of the centre of a frame pixel of the shown region."""
    ext_l, ext_t, ext_r, ext_b = viewer._render_extent
    rw, rh = viewer._render_dims
    px = (col + 0.5 - ext_l) * rw / (ext_r - ext_l)
    py = (row + 0.5 - ext_t) * rh / (ext_b - ext_t)
    return (round(viewer.img_offset_x + px * viewer.img_scale),
            round(viewer.img_offset_y + py * viewer.img_scale))


INVALID = "Invalid crop region."


def drag(viewer, start, end, *, motion=True):
    """Press, move and release the first button on the canvas; what was printed."""
    canvas = viewer.main_canvas
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        canvas.event_generate("<ButtonPress-1>", x=start[0], y=start[1])
        if motion:
            canvas.event_generate("<B1-Motion>", x=(start[0] + end[0]) // 2,
                                  y=(start[1] + end[1]) // 2)
            canvas.event_generate("<B1-Motion>", x=end[0], y=end[1])
        canvas.event_generate("<ButtonRelease-1>", x=end[0], y=end[1])
        viewer.root.update()
    return out.getvalue()


# ---- frame pipeline ------------------------------------------------------------------------

def test_first_paint_comes_from_the_overview(four_band, decodes, open_viewer):
    viewer = open_viewer(four_band)
    assert decodes == []
    assert viewer._render_extent == (0, 0, W, H) and viewer._render_dims == (W, H)
    picture = np.asarray(viewer.cached_pil_img)
    np.testing.assert_array_equal(picture, rgb_display(viewer, viewer._overview))


def test_later_date_is_decoded_on_the_grid(four_band, decodes, open_viewer):
    viewer = open_viewer(four_band)
    picture = show(viewer, 1)
    (call,) = decodes
    assert call["t_idx"] == 1 and call["apply_mask"] is True
    assert viewer.reader.has_residuals and call["add_residuals"] is True
    np.testing.assert_array_equal(call["row_idx_np"], np.arange(H))
    np.testing.assert_array_equal(call["col_idx_np"], np.arange(W))
    nodata = four_band.nodata[1]
    assert nodata.any() and not picture[nodata].any()
    expected = rgb_display(viewer, full_frame(viewer, 1), nodata)
    np.testing.assert_array_equal(picture, expected)


def test_residuals_follow_the_container_and_mode_defaults_to_rgb(four_band, decodes,
                                                                 open_viewer):
    viewer = open_viewer(four_band)
    viewer.reader.has_residuals = False
    # a viewer without the display-mode variable renders the colour composite
    del viewer.display_mode
    show(viewer, 2)
    assert decodes[0]["add_residuals"] is False and viewer.cached_pil_img.mode == "RGB"


def test_large_region_is_sampled_at_nearest_rows_and_columns(four_band, decodes,
                                                            open_viewer):
    viewer = open_viewer(four_band)
    picture = show(viewer, 2, max_render_dim=7)
    rows, cols = R.grid_indices(0, H, 7), R.grid_indices(0, W, 7)
    np.testing.assert_array_equal(decodes[0]["row_idx_np"], rows)
    assert viewer._render_dims == (7, 7) and picture.shape == (7, 7, 3)
    frame = full_frame(viewer, 2)[np.ix_(rows, cols)]
    expected = rgb_display(viewer, frame, four_band.nodata[2][np.ix_(rows, cols)])
    np.testing.assert_array_equal(picture, expected)


def test_crop_of_observation_zero_is_decoded(four_band, decodes, open_viewer):
    viewer = open_viewer(four_band)
    show(viewer, 0, cropped_region=(3, 5, 11, 9))
    (call,) = decodes
    np.testing.assert_array_equal(call["row_idx_np"], np.arange(5, 9))
    np.testing.assert_array_equal(call["col_idx_np"], np.arange(3, 11))
    assert viewer._render_dims == (8, 4)


EXTERNAL = np.ones((H, W), bool)
EXTERNAL[2:6, 4:9] = False


@pytest.mark.parametrize("t_idx", [0, 1])
def test_external_mask_blacks_out_its_pixels(four_band, decodes, open_viewer, t_idx):
    viewer = open_viewer(four_band)
    picture = show(viewer, t_idx, external_mask_bool=EXTERNAL, has_mask=True)
    assert not picture[~EXTERNAL].any()
    if t_idx:
        assert decodes[0]["apply_mask"] is False
        # the stored mask is not applied: only the external one marks NoData
        stored_only = four_band.nodata[t_idx] & EXTERNAL
        assert picture[stored_only].any()


def test_masking_off_shows_stored_nodata_pixels(four_band, decodes, open_viewer):
    viewer = open_viewer(four_band)
    viewer.apply_mask.set(False)
    picture = show(viewer, 1)
    assert decodes[0]["apply_mask"] is False
    assert picture[four_band.nodata[1]].any()


def test_failing_decode_leaves_the_previous_picture(four_band, open_viewer, monkeypatch):
    viewer = open_viewer(four_band)
    show(viewer, 1)
    before = (viewer.cached_pil_img, viewer.tk_image_ref, viewer._render_extent,
              viewer._render_dims, viewer.img_scale)

    def fail(**kwargs):
        raise RuntimeError("Unsupported viewer decode backend: fake")
    monkeypatch.setattr(viewer.reader, "render_decimated_window", fail)
    viewer.cropped_region = (2, 2, 8, 8)
    with pytest.raises(RuntimeError, match="fake"):
        viewer.render_image_fast()
    assert (viewer.cached_pil_img, viewer.tk_image_ref, viewer._render_extent,
            viewer._render_dims, viewer.img_scale) == before
    # a pick still maps through the region the canvas shows
    viewer.ts_mode = True
    x, y = canvas_point(viewer, 20, 15)
    viewer.main_canvas.event_generate("<ButtonPress-1>", x=x, y=y)
    assert viewer.popup_trend_window == [((20, 15), {})]


def test_nothing_happens_before_a_container_is_open(viewer):
    viewer.render_image_fast()
    assert viewer.cached_pil_img is None and not hasattr(viewer, "_render_extent")
    assert viewer.main_canvas.find_all() == ()


# ---- composites ----------------------------------------------------------------------------

def test_stretch_bounds_are_computed_once(four_band, open_viewer):
    viewer = open_viewer(four_band)
    bounds = (viewer.global_vmin, viewer.global_vmax)
    assert None not in bounds
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        viewer.current_dt = viewer.obs_datetimes[2]
        viewer.render_image_fast()
    assert "Stretch" not in out.getvalue()
    assert (viewer.global_vmin, viewer.global_vmax) == bounds
    viewer.stretch_mode.set("Linear")
    viewer.global_vmin = viewer.global_vmax = None
    with contextlib.redirect_stdout(out):
        viewer.render_image_fast()
    lines = [line for line in out.getvalue().splitlines() if line.startswith("Stretch")]
    assert lines == [R.stretch_line("Linear", viewer.global_vmin, viewer.global_vmax)]


@pytest.mark.parametrize("mode, bounds", [
    ("Linear", (0.0, 100.0)), ("Linear 5%", (5.0, 95.0)), ("Optimized Linear", (0.0, 100.0)),
    ("Unknown", (2.0, 98.0)),
])
def test_stretch_methods_read_the_stretch_mode(viewer, mode, bounds):
    viewer.stretch_mode.set(mode)
    sample = viewer._stretch_sample(np.array([[0, 0, 0], [np.nan, 1, 2], [0.2, 0, 0.4]]))
    np.testing.assert_allclose(sample, [0.2, 0, 0.4])
    ramp = np.arange(101.0)
    got = viewer._compute_stretch_bounds(ramp)
    assert got == pytest.approx(bounds)


def test_stretch_none_shows_data_values(four_band, open_viewer):
    viewer = open_viewer(four_band)
    viewer.stretch_mode.set("None")
    values = np.array([[[0.25, 2.0, -1.0]]], np.float32)
    picture = viewer._render_composite_image(values, "RGB", None, 1, 1)
    assert picture.mode == "RGB" and list(picture.getpixel((0, 0))) == [63, 255, 0]


def ndvi_colours(values, red, nir, nodata):
    return R.colormap_rgb(R.ndvi(values[..., red], values[..., nir], nodata), "RdYlGn", -1.0,
                          1.0)


@pytest.mark.parametrize("case, red, nir", [("four_band", 2, 3), ("two_band", 0, 1)])
def test_ndvi_uses_the_named_red_and_nir_bands(request, open_viewer, case, red, nir):
    data = request.getfixturevalue(case)
    viewer = open_viewer(data)
    viewer.display_mode.set("NDVI")
    picture = show(viewer, 1)
    expected = ndvi_colours(full_frame(viewer, 1), red, nir, data.nodata[1])
    np.testing.assert_array_equal(picture[:H, :W], expected)
    # the colour bar sits right of a 4-pixel pad
    assert picture.shape[1] == W + 4 + 12 + R.COLORBAR_TEXT_WIDTH
    assert not picture[:, W:W + 4].any()


def test_ndvi_without_colour_bar(four_band, open_viewer):
    viewer = open_viewer(four_band)
    viewer.display_mode.set("NDVI")
    viewer.show_colorbar.set(False)
    assert show(viewer, 1).shape == (H, W, 3)


@pytest.mark.parametrize("case, mode", [("one_band", "NDVI"), ("one_band", "RGB"),
                                        ("two_band", "RGB")])
def test_fewer_than_three_bands_show_grey_band_zero(request, open_viewer, case, mode):
    data = request.getfixturevalue(case)
    viewer = open_viewer(data)
    viewer.display_mode.set(mode)
    picture = show(viewer, 1)
    assert viewer.cached_pil_img.mode == "L"
    np.testing.assert_array_equal(picture, R.grey_image(full_frame(viewer, 1)[..., 0],
                                                        data.nodata[1]))


def test_unknown_mode_is_refused(four_band, open_viewer):
    viewer = open_viewer(four_band)
    with pytest.raises(ValueError, match="Unknown mode HSV"):
        viewer._render_composite_image(np.zeros((2, 2, 4)), "HSV", None, 2, 2)


# ---- colour bars ---------------------------------------------------------------------------

def test_colour_bars_are_shared_by_height_bucket(viewer, capsys):
    bar = viewer._get_cached_colorbar("RdYlGn", -1.0, 1.0, 1200)
    assert bar.size == (156, 1216)
    assert viewer._get_cached_colorbar("RdYlGn", -1, 1, 1210) is bar
    assert viewer._get_cached_colorbar(cmap_name="RdYlGn", vmin=-1.0, vmax=1.0,
                                       height=1232) is bar
    assert viewer._get_cached_colorbar("RdYlGn", -1.0, 1.0, 1233).size == (157, 1248)
    pixels = np.asarray(bar)
    assert pixels[0, 0].tolist() == R.colorbar_strip("RdYlGn", 1216)[0, 0].tolist()
    # white labels beside the strip, none printed about the default font
    assert (pixels[:, 36:] == 255).all(axis=-1).any()
    assert capsys.readouterr().out == ""


def test_colour_bar_label_failure_keeps_the_strip(viewer, capsys, monkeypatch):
    from PIL import ImageDraw


    def broken(image):
        raise OSError("no drawing today")
    monkeypatch.setattr(ImageDraw, "Draw", broken)
    bar = viewer._get_cached_colorbar("viridis", 0.0, 1.0, 64)
    assert capsys.readouterr().out == ("Warning: Could not add colorbar text labels: "
                                       "no drawing today\n")
    np.testing.assert_array_equal(np.asarray(bar)[:, :12], R.colorbar_strip("viridis", 64))
    assert not np.asarray(bar)[:, 12:].any()
    assert viewer._get_cached_colorbar("viridis", 0, 1, 70) is bar


@pytest.mark.parametrize("H_, W_, size, at", [
    (80, 80, (216, 80), (84, 8)),
    (50, 80, (216, 64), (84, 0)),
])
def test_picture_with_colour_bar(viewer, H_, W_, size, at):
    arr = np.linspace(-1, 1, H_ * W_, dtype=np.float32).reshape(H_, W_)
    arr[0, 0] = np.nan
    with_bar = viewer._render_with_colorbar(arr, cmap_name="RdYlGn", vmin=-1.0, vmax=1.0)
    alone = viewer._render_without_colorbar(arr, "RdYlGn", -1.0, 1.0)
    assert with_bar.size == size and alone.size == (W_, H_)
    pixels = np.asarray(with_bar)
    np.testing.assert_array_equal(pixels[:H_, :W_], np.asarray(alone))
    assert pixels[0, 0].tolist() == [0, 0, 0]
    bar = viewer._get_cached_colorbar("RdYlGn", -1.0, 1.0, H_)
    np.testing.assert_array_equal(pixels[at[1]:at[1] + 64, at[0]:], np.asarray(bar))


# ---- canvas --------------------------------------------------------------------------------

@pytest.mark.parametrize("canvas, picture, scale, offset", [
    ((800, 600), (100, 50), 8.0, (0, 100)),
    ((1000, 700), (1600, 1600), 0.4375, (150, 0)),
    ((1, 1), (1600, 1200), 0.5, (0, 0)),
])
def test_picture_is_fitted_and_centred(viewer, monkeypatch, canvas, picture, scale, offset):
    from PIL import Image

    monkeypatch.setattr(viewer.main_canvas, "winfo_width", lambda: canvas[0])
    monkeypatch.setattr(viewer.main_canvas, "winfo_height", lambda: canvas[1])
    viewer.display_cropped_image(Image.new("RGB", picture, (200, 10, 10)))
    item = viewer.canvas_image_id
    viewer.display_cropped_image(Image.new("RGB", picture, (10, 200, 10)))
    assert viewer.canvas_image_id == item
    assert (viewer.img_scale, viewer.img_offset_x, viewer.img_offset_y) == (scale, *offset)
    assert viewer.main_canvas.coords(item) == [float(v) for v in offset]
    assert (viewer.tk_image_ref.width(), viewer.tk_image_ref.height()) == (
        int(picture[0] * scale), int(picture[1] * scale))


def test_canvas_item_is_reused_below_the_selection(four_band, open_viewer):
    viewer = open_viewer(four_band)
    item = viewer.canvas_image_id
    viewer.crop_btn.invoke()
    canvas = viewer.main_canvas
    canvas.event_generate("<ButtonPress-1>", x=5, y=5)
    canvas.event_generate("<B1-Motion>", x=40, y=40)
    show(viewer, 1)
    assert viewer.canvas_image_id == item
    assert canvas.find_all() == (item, viewer.crop_rect_id)
    assert canvas.itemcget(viewer.crop_rect_id, "outline") == "yellow"
    assert float(canvas.itemcget(viewer.crop_rect_id, "width")) == 2.0


# ---- region selection ----------------------------------------------------------------------

@pytest.mark.parametrize("corners", ["forward", "backward"])
def test_crop_drag_selects_and_nests(four_band, open_viewer, corners):
    viewer = open_viewer(four_band)
    viewer.crop_btn.invoke()
    assert viewer.crop_mode and viewer.crop_btn.cget("text") == "✂ Stop Selecting"
    a, b = canvas_point(viewer, 4, 3), canvas_point(viewer, 16, 13)
    drag(viewer, *((a, b) if corners == "forward" else (b, a)))
    assert viewer.cropped_region == (3, 4, 13, 16)
    assert viewer._render_extent == (3, 4, 13, 16) and viewer.crop_rect_id is None
    # a second selection zooms into the shown region
    drag(viewer, canvas_point(viewer, 6, 5), canvas_point(viewer, 10, 9))
    assert viewer.cropped_region == (5, 6, 9, 10)
    assert viewer.crop_mode
    viewer.reset_to_full_image()
    assert viewer.cropped_region is None and viewer._render_extent == (0, 0, W, H)


def test_selection_needs_ten_canvas_pixels(four_band, open_viewer):
    viewer = open_viewer(four_band)
    viewer.crop_btn.invoke()
    scale = viewer.img_scale
    assert scale > 10
    # the canvas point of the corner shared by frame pixels (9, 9) and (10, 10)
    ex = viewer.img_offset_x + round(10 * scale)
    ey = viewer.img_offset_y + round(10 * scale)
    # 9 pixels wide: ignored without a message, its rectangle stays
    assert INVALID not in drag(viewer, (ex - 4, ey - 5), (ex + 5, ey + 5))
    assert viewer.cropped_region is None and viewer.crop_rect_id is not None
    # 10 by 10 across the corner: one frame pixel each way
    assert INVALID not in drag(viewer, (ex - 5, ey - 5), (ex + 5, ey + 5))
    assert viewer.cropped_region == (9, 9, 10, 10)


def test_selection_inside_one_frame_pixel_is_invalid(four_band, open_viewer):
    viewer = open_viewer(four_band)
    viewer.crop_btn.invoke()
    x, y = canvas_point(viewer, 10, 10)
    assert INVALID in drag(viewer, (x - 5, y - 5), (x + 5, y + 5))
    assert viewer.cropped_region is None


def test_press_and_release_without_motion_selects_nothing(four_band, open_viewer):
    viewer = open_viewer(four_band)
    viewer.crop_btn.invoke()
    point = canvas_point(viewer, 12, 12)
    assert INVALID not in drag(viewer, point, point, motion=False)
    assert viewer.crop_rect_id is None and viewer.cropped_region is None


def test_reset_without_region_does_nothing(four_band, decodes, open_viewer):
    viewer = open_viewer(four_band)
    viewer.crop_btn.invoke()
    viewer.main_canvas.event_generate("<ButtonPress-1>", x=5, y=5)
    viewer.main_canvas.event_generate("<B1-Motion>", x=8, y=8)
    rect = viewer.crop_rect_id
    viewer.reset_to_full_image()
    assert viewer.crop_rect_id == rect and decodes == []
    viewer.crop_btn.invoke()
    assert viewer.crop_rect_id is None and viewer.main_canvas.find_all() == (
        viewer.canvas_image_id,)


# ---- pixel picking -------------------------------------------------------------------------

def test_time_series_mode_ends_selection(four_band, open_viewer):
    viewer = open_viewer(four_band)
    viewer.crop_btn.invoke()
    viewer.main_canvas.event_generate("<ButtonPress-1>", x=5, y=5)
    viewer.main_canvas.event_generate("<B1-Motion>", x=30, y=30)
    viewer.ts_btn.invoke()
    assert viewer.ts_mode and not viewer.crop_mode and viewer.crop_rect_id is None
    assert viewer.main_canvas.find_all() == (viewer.canvas_image_id,)
    assert str(viewer.main_canvas.cget("cursor")) == "crosshair"
    assert viewer.ts_btn.cget("text") == "📈 Exit Time Series"
    assert viewer.crop_btn.cget("text") == "✂ Select Region"
    assert str(viewer.crop_btn.cget("state")) == "disabled"
    viewer.ts_btn.invoke()
    assert not viewer.ts_mode and not viewer.crop_mode
    assert str(viewer.main_canvas.cget("cursor")) == ""
    assert viewer.ts_btn.cget("text") == "📈 Time Series"
    assert str(viewer.crop_btn.cget("state")) == "normal"


@pytest.mark.parametrize("crop, row, col", [(None, 17, 6), ((3, 4, 13, 16), 9, 12)])
def test_pick_opens_the_chart_of_the_pixel(four_band, open_viewer, crop, row, col):
    viewer = open_viewer(four_band)
    show(viewer, 0, cropped_region=crop)
    viewer.ts_btn.invoke()
    x, y = canvas_point(viewer, row, col)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        viewer.main_canvas.event_generate("<ButtonPress-1>", x=x, y=y)
    assert viewer.popup_trend_window == [((row, col), {})]
    assert out.getvalue() == f"Clicked Pixel: {row}, {col}\n"


def test_pick_without_a_container_opens_nothing(viewer):
    viewer.popup_trend_window = Calls()
    viewer.ts_btn.invoke()
    viewer.main_canvas.event_generate("<ButtonPress-1>", x=5, y=5)
    assert viewer.popup_trend_window == []
    assert str(viewer.main_canvas.cget("cursor")) == "crosshair"


def test_pick_outside_the_frame_or_in_crop_mode_opens_nothing(four_band, open_viewer):
    viewer = open_viewer(four_band)
    viewer.ts_btn.invoke()
    right = viewer.img_offset_x + round(W * viewer.img_scale) + 3
    viewer.main_canvas.event_generate("<ButtonPress-1>", x=right, y=20)
    viewer.crop_mode = True
    viewer.main_canvas.event_generate("<ButtonPress-1>", x=viewer.img_offset_x + 5, y=20)
    assert viewer.popup_trend_window == []


# ---- data range ----------------------------------------------------------------------------

@pytest.mark.parametrize("args", [(), (False,), (True,), ({"to_tensor": False},)])
def test_data_range_ignores_its_flag(viewer, args):
    viewer.meta = {"data_range": [[0, 1], [-1, 2]]}
    kwargs = args[0] if args and isinstance(args[0], dict) else {}
    low, high = viewer._get_data_range(*([] if kwargs else args), **kwargs)
    np.testing.assert_array_equal(low, [0, -1])
    np.testing.assert_array_equal(high, [1, 2])
    viewer.meta = {}
    with pytest.raises(KeyError):
        viewer._get_data_range()
