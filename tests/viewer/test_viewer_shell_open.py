"""Opening a container in the viewer: containers the project writes, through the File menu and
by path, in the native modes; the state, title, slider range and console lines; the failures
that end in the "Error" box; the reset between containers."""

import os
from datetime import datetime

import numpy as np
import pytest

from klvrkit.viewer import interactive
from viewer_shell_fakes import overview_image

OPEN_LINES_TILED = [
    "[viewer] overview 10x8 loaded - full-extent first paint is instant; zoom loads chunks on "
    "demand",
    "[viewer] opened native container: 4 chunks, 20x16 px",
    "[viewer] chunk reader LRU cache: max 9 host-cached models",
]
POOL_LINE = "[viewer] shared WGPU decoder pool: max 9 resident model slots"
MASK_DYNAMIC = ["Mask available (Type: Dynamic)", "Apply Mask is ON — filtering pixels"]
TILED_TIMES = [datetime(2021, 1, 1, 10, 30), datetime(2021, 1, 9, 10, 30),
               datetime(2021, 1, 17, 10, 30)]


def lines(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.fixture
def crop_btn_sync(viewer):
    """`_sync_crop_btn` as the renderer defines it, counted."""
    calls = []

    def sync():
        calls.append(viewer.crop_mode)
        viewer.crop_btn.config(text="✂ Stop Selecting" if viewer.crop_mode
                               else "✂ Select Region")

    viewer._sync_crop_btn = sync
    return calls


def check_open_state(v, path, pool):
    from klvrkit.reader.inferbridge import NativeWgpuDecoderPool
    from klvrkit.viewer.tilefacade import MultiChunkReaderShim

    assert v.is_loaded is True
    assert isinstance(v.reader, MultiChunkReaderShim) and v.reader._ds.path == path
    assert v.loaded_path == path and v.root.title() == "Kelvara Viewer - tiled.klvr"
    assert isinstance(v.decoder_pool, NativeWgpuDecoderPool) if pool else v.decoder_pool is None
    assert v.meta is v.reader.dataset_meta and (v.H, v.W, v.C) == (20, 16, 3)
    assert v.has_mask is True and v.mask_is_static is False
    assert v._overview.shape == (10, 8, 3) and v._overview.dtype == np.float32
    assert v.bands_idx == [0, 1, 2] and v.stretch_mode.get() == "Linear 2%"
    assert v.obs_datetimes == TILED_TIMES
    assert v.valid_dates_set == {"2021-01-01", "2021-01-09", "2021-01-17"}
    slider = v.time_slider
    assert float(slider.cget("from")) == TILED_TIMES[0].timestamp()
    assert float(slider.cget("to")) == TILED_TIMES[-1].timestamp()
    assert slider.get() == TILED_TIMES[0].timestamp()
    assert v.time_label.cget("text") == "Date: 2021-01-01"
    assert str(v.time_label.cget("fg")) == "blue"
    assert v.last_rendered_ts == TILED_TIMES[0].timestamp()
    assert v.current_dt == TILED_TIMES[0]
    assert v.global_vmin is None and v.global_vmax is None


@pytest.mark.parametrize("mode, device, pool", [("native_cpu", "cpu", False),
                                                ("native_wgpu", "gpu", True)])
def test_open_from_the_file_menu(make_viewer, dialogs, viewer_tiled_klvr, capsys, mode,
                                 device, pool):
    from viewer_shell_harness import entry_index, menu_at

    v = make_viewer(mode=mode)
    from viewer_shell_harness import RenderRecorder

    renders = v.render_image_fast = RenderRecorder(v)
    dialogs.answer("filedialog", "askopenfilename", viewer_tiled_klvr)
    menu = menu_at(v, "File")
    menu.invoke(entry_index(menu, "Open Model..."))
    (args, kwargs), = dialogs.shown("filedialog", "askopenfilename")
    assert args == () and kwargs == {
        "defaultextension": ".klvr",
        "filetypes": [("KLVR Container", "*.klvr"), ("All Files", "*.*")]}
    check_open_state(v, viewer_tiled_klvr, pool)
    assert v.mode_var.get() == mode and v.device == device
    assert lines(capsys) == OPEN_LINES_TILED + ([POOL_LINE] if pool else []) + MASK_DYNAMIC
    assert [r["current_dt"] for r in renders] == [TILED_TIMES[0]]
    assert dialogs.shown("messagebox", "showerror") == []


def test_open_by_path_shows_no_dialog_and_keeps_the_focus(viewer, renders, dialogs,
                                                          viewer_tiled_klvr, monkeypatch):
    touched = []
    for name in ("lift", "focus_force", "update"):
        monkeypatch.setattr(viewer.root, name, lambda *a, name=name: touched.append(name))
    viewer.load_model(viewer_tiled_klvr)
    assert dialogs.calls == [] and touched == []
    assert viewer.is_loaded and len(renders) == 1


def test_the_dialog_comes_after_the_window_is_raised(viewer, dialogs, monkeypatch):
    order = []
    for name in ("lift", "focus_force", "update"):
        monkeypatch.setattr(viewer.root, name, lambda *a, name=name: order.append(name))
    monkeypatch.setattr(interactive, "filedialog", type("F", (), {
        "askopenfilename": staticmethod(lambda **kw: order.append("dialog") or "")}))
    viewer.load_model()
    assert order == ["lift", "focus_force", "update", "dialog"]


@pytest.mark.parametrize("answer", ["", None, ()])
def test_cancelled_dialog_changes_nothing(viewer, renders, dialogs, viewer_tiled_klvr,
                                          capsys, answer):
    viewer.load_model(viewer_tiled_klvr)
    viewer.root.update()
    capsys.readouterr()
    reader, pool, drawn = viewer.reader, viewer.decoder_pool, len(renders)
    dialogs.answer("filedialog", "askopenfilename", answer)
    viewer.load_model()
    assert capsys.readouterr().out == ""
    assert viewer.is_loaded and viewer.reader is reader and viewer.decoder_pool is pool
    assert not reader._ds._closed and len(renders) == drawn


def test_reopening_releases_the_open_container(make_viewer, dialogs, viewer_tiled_klvr, capsys):
    from viewer_shell_harness import RenderRecorder

    v = make_viewer(mode="native_wgpu")
    v.render_image_fast = RenderRecorder(v)
    v._sync_crop_btn = lambda: None
    v.load_model(viewer_tiled_klvr)
    first_reader, first_pool = v.reader, v.decoder_pool
    order = []
    first_ds_close = first_reader._ds.close
    first_reader._ds.close = lambda: (order.append("dataset closed"), first_ds_close())
    pool_clear = first_pool.clear
    first_pool.clear = lambda: (order.append("pool cleared"), pool_clear())[1]
    capsys.readouterr()
    v.load_model(viewer_tiled_klvr)
    assert order == ["dataset closed", "pool cleared"]
    assert first_reader._ds._closed
    assert v.reader is not first_reader and v.decoder_pool is not first_pool
    out = lines(capsys)
    assert out == ["Unloading previous model..."] + OPEN_LINES_TILED + [POOL_LINE] + MASK_DYNAMIC
    check_open_state(v, viewer_tiled_klvr, pool=True)


def test_single_chunk_container_from_the_single_model_encoder(viewer, renders,
                                                               viewer_single_klvr, capsys):
    for path in (viewer_single_klvr.path, viewer_single_klvr.rectified):
        viewer._sync_crop_btn = lambda: None
        viewer.load_model(path)
        assert viewer.is_loaded and (viewer.H, viewer.W, viewer.C) == (6, 5, 2)
        assert viewer.bands_idx == [0] and viewer.has_mask and viewer.mask_is_static
        assert viewer.root.title() == "Kelvara Viewer - " + os.path.basename(path)
        assert len(viewer.obs_datetimes) == 3 and viewer._overview is None
    assert viewer.reader.has_residuals
    out = lines(capsys)
    assert "[viewer] opened native container: 1 chunks, 6x5 px" in out
    assert "Mask available (Type: Static)" in out
    assert not any(line.startswith("[viewer] overview") for line in out)


def test_container_without_a_mask(viewer, renders, viewer_nomask_klvr, capsys):
    viewer.load_model(viewer_nomask_klvr)
    assert viewer.is_loaded and viewer.has_mask is False and viewer.mask_is_static is True
    assert not any(line.startswith(("Mask available", "Apply Mask"))
                   for line in lines(capsys))


def test_mask_lines_follow_the_switch_which_stays(viewer, renders, viewer_tiled_klvr, capsys):
    viewer.apply_mask.set(False)
    viewer.load_model(viewer_tiled_klvr)
    out = lines(capsys)
    assert out[-2:] == ["Mask available (Type: Dynamic)", "Apply Mask is OFF — using all pixels"]
    assert viewer.apply_mask.get() is False


# ---- failures end in the "Error" box -----------------------------------------------------

def test_not_a_container(viewer, renders, dialogs, tmp_path, viewer_tiled_klvr,
                         crop_btn_sync, capsys):
    viewer.load_model(viewer_tiled_klvr)
    previous = viewer.reader
    bad = tmp_path / "notes.klvr"
    bad.write_text("not a zip archive")
    viewer.load_model(str(bad))
    (args, _), = dialogs.shown("messagebox", "showerror")
    assert args[0] == "Error" and args[1] and not args[1].startswith("Error")
    captured = capsys.readouterr()
    assert "Traceback" in captured.err
    # the previous container is released although the new one did not open
    assert previous._ds._closed and viewer.is_loaded is False and viewer.decoder_pool is None
    assert viewer.reader is previous and viewer.meta == {} and viewer.obs_datetimes == []


def test_pool_that_cannot_be_built(make_viewer, dialogs, viewer_tiled_klvr, monkeypatch):
    import klvrkit.reader.inferbridge as inferbridge

    v = make_viewer(mode="native_wgpu")
    reader = v.reader
    monkeypatch.setattr(inferbridge, "HAS_NATIVE", False)
    v.load_model(viewer_tiled_klvr)
    (args, _), = dialogs.shown("messagebox", "showerror")
    assert args == ("Error", "shared WGPU decoder pools require the klvrkit._native extension")
    assert v.decoder_pool is None and v.reader is reader and not v.is_loaded


def test_missing_file(viewer, dialogs, tmp_path):
    viewer.load_model(str(tmp_path / "gone.klvr"))
    (args, _), = dialogs.shown("messagebox", "showerror")
    assert args[0] == "Error" and "gone.klvr" in args[1]
    assert not viewer.is_loaded


def test_metadata_without_timestamps(viewer, renders, dialogs, fake_open):
    fake_open.timestamps = None
    fake_open.dtype = "UInt8"
    fake_open.shape = [3, 40, 30, 6]
    viewer.load_model("cube.klvr")
    (args, _), = dialogs.shown("messagebox", "showerror")
    assert args == ("Error", "list index out of range")
    assert viewer.is_loaded is False and renders == []
    assert viewer.reader.dataset_meta is viewer.meta and viewer.meta["shape"] == [3, 40, 30, 6]
    assert viewer.bands_idx == [0, 3, 2] and viewer.stretch_mode.get() == "None"


def test_dataset_error_text_reaches_the_user(viewer, dialogs, fake_open):
    fake_open.dataset_error = ValueError("'x.klvr': cannot read its time axis: bad date")
    viewer.load_model("x.klvr")
    (args, _), = dialogs.shown("messagebox", "showerror")
    assert args == ("Error", "'x.klvr': cannot read its time axis: bad date")


def test_a_failing_first_render_leaves_the_container_open(viewer, dialogs, viewer_tiled_klvr):
    def render():
        raise RuntimeError("renderer broke")

    viewer.render_image_fast = render
    viewer.load_model(viewer_tiled_klvr)
    (args, _), = dialogs.shown("messagebox", "showerror")
    assert args == ("Error", "renderer broke")
    assert viewer.is_loaded is True and viewer.last_rendered_ts == TILED_TIMES[0].timestamp()


# ---- the state table with stand-ins for the dataset layer --------------------------------

@pytest.mark.parametrize("bands, expected", [(1, [0]), (2, [0]), (3, [0, 1, 2]), (4, [0, 1, 2]),
                                             (5, [0, 3, 2]), (8, [0, 3, 2])])
def test_bands_shown(viewer, renders, fake_open, bands, expected):
    fake_open.shape = [3, 40, 30, bands]
    viewer.load_model("cube.klvr")
    assert viewer.bands_idx == expected and viewer.C == bands


@pytest.mark.parametrize("dtype, stretch", [
    ("uint8", "None"), ("UINT8", "None"), ("int8", "None"), ("Byte", "None"),
    ("uint16", "Linear 2%"), ("int16", "Linear 2%"), ("float32", "Linear 2%"),
    (None, "Linear 2%"), ("", "Linear 2%"),
])
def test_stretch_by_data_type(viewer, renders, fake_open, dtype, stretch):
    fake_open.dtype = dtype
    viewer.stretch_mode.set("Optimized Linear")
    viewer.load_model("cube.klvr")
    assert viewer.stretch_mode.get() == stretch


@pytest.mark.parametrize("mask, static, no_attr, has_mask, is_static, line", [
    (False, False, False, False, True, None),
    (True, True, False, True, True, "Mask available (Type: Static)"),
    (True, False, False, True, False, "Mask available (Type: Dynamic)"),
    (True, False, True, True, True, "Mask available (Type: Static)"),
])
def test_mask_state(viewer, renders, fake_open, capsys, mask, static, no_attr, has_mask,
                    is_static, line):
    fake_open.mask, fake_open.mask_is_static = mask, static
    fake_open.no_static_attribute = no_attr
    viewer.mask_is_static = not is_static
    viewer.load_model("cube.klvr")
    assert (viewer.has_mask, viewer.mask_is_static) == (has_mask, is_static)
    out = [x for x in lines(capsys) if x.startswith(("Mask", "Apply"))]
    assert out == ([] if line is None else [line, "Apply Mask is ON — filtering pixels"])


@pytest.mark.parametrize("overview, shown", [
    (None, None),
    (overview_image(12, 9), "[viewer] overview 12x9 loaded - full-extent first paint is "
                            "instant; zoom loads chunks on demand"),
    (ValueError("overview.tif declares too many pixels"), None),
])
def test_overview(viewer, renders, fake_open, capsys, overview, shown):
    fake_open.overview = overview
    viewer.load_model("cube.klvr")
    out = lines(capsys)
    assert out[0] == (shown or "[viewer] opened native container: 2 chunks, 40x30 px")
    assert (viewer._overview is None) == (shown is None) and viewer.is_loaded


def test_one_observation_gives_equal_bounds(viewer, renders, fake_open):
    fake_open.timestamps = ["2022-06-05 08:00:00"]
    viewer.load_model("cube.klvr")
    at = datetime(2022, 6, 5, 8).timestamp()
    assert (float(viewer.time_slider.cget("from")), float(viewer.time_slider.cget("to"))) == (
        at, at)
    assert viewer.time_slider.get() == at and len(renders) == 1


def test_unsorted_timestamps_keep_their_order(viewer, renders, fake_open):
    fake_open.timestamps = ["2021-03-01", "2021-01-01", "2021-02-01"]
    viewer.load_model("cube.klvr")
    assert viewer.obs_datetimes == [datetime(2021, 3, 1), datetime(2021, 1, 1),
                                    datetime(2021, 2, 1)]
    assert float(viewer.time_slider.cget("from")) == datetime(2021, 3, 1).timestamp()
    assert float(viewer.time_slider.cget("to")) == datetime(2021, 2, 1).timestamp()


@pytest.mark.parametrize("mode, pool", [("native_cpu", False), ("native_wgpu", True)])
def test_dataset_receives_the_limits_and_the_pool(make_viewer, fake_open, monkeypatch, capsys,
                                                  mode, pool):
    monkeypatch.setenv("KLVRKIT_VIEWER_MAX_CACHED_CHUNKS", "4")
    monkeypatch.setenv("KLVRKIT_VIEWER_WGPU_SLOTS", "3")
    v = make_viewer(mode=mode)
    v.render_image_fast = lambda: None
    v.load_model("cube.klvr")
    (_, path, got_mode, cached, got_pool), = [e for e in fake_open.log if e[0] == "dataset"]
    assert (path, got_mode, cached) == ("cube.klvr", mode, 4)
    assert got_pool is v.decoder_pool
    if pool:
        assert got_pool.max_slots == 3
    else:
        assert got_pool is None
    out = lines(capsys)
    assert "[viewer] chunk reader LRU cache: max 4 host-cached models" in out
    assert ("[viewer] shared WGPU decoder pool: max 3 resident model slots" in out) == pool


def test_mode_follows_the_dataset(viewer, renders, fake_open, monkeypatch):
    real = fake_open.shim

    def shim(ds):
        reader = real(ds)
        reader.mode, reader.device = "native_cuda", "gpu"
        return reader

    monkeypatch.setattr("klvrkit.viewer.tilefacade.MultiChunkReaderShim", shim)
    viewer.load_model("cube.klvr")
    assert viewer.mode_var.get() == "native_cuda" and viewer.device == "gpu"


# ---- the reset between containers --------------------------------------------------------

def test_reset_returns_the_state_of_no_container(viewer, renders, fake_open, crop_btn_sync):
    viewer.load_model("first.klvr")
    v = viewer
    v.external_mask_bool = np.ones((40, 30), bool)
    v.tk_image_ref = v.canvas_image_id = v.cached_pil_img = object()
    v.global_vmin, v.global_vmax = 0.1, 0.9
    v.cropped_region, v.crop_mode = (1, 2, 10, 20), True
    v.crop_btn.config(text="✂ Stop Selecting")
    v.main_canvas.create_line(0, 0, 5, 5)
    v.crop_rect_id = v.main_canvas.create_rectangle(1, 1, 4, 4)
    kept = {name: getattr(v, name) for name in ("reader", "device", "_overview", "loaded_path",
                                                "mask_is_static", "bands_idx")}
    title = v.root.title()
    v._reset_app_state()
    assert fake_open.opened[0].closed and v.decoder_pool is None
    assert (v.is_loaded, v.meta, v.H, v.W, v.C, v.has_mask) == (False, {}, 0, 0, 0, False)
    for name in ("external_mask_bool", "tk_image_ref", "canvas_image_id", "global_vmax",
                 "global_vmin", "cached_pil_img", "cropped_region", "crop_rect_id"):
        assert getattr(v, name) is None, name
    assert v.crop_mode is False and crop_btn_sync == [False]
    assert v.crop_btn.cget("text") == "✂ Select Region"
    assert v.main_canvas.find_all() == ()
    assert (v.obs_datetimes, v.valid_dates_set, v.last_rendered_ts) == ([], set(), -1.0)
    assert {name: getattr(v, name) for name in kept} == kept and v.root.title() == title


def test_reopening_discards_the_external_mask(viewer, renders, fake_open, crop_btn_sync):
    viewer.load_model("first.klvr")
    viewer.external_mask_bool = np.ones((40, 30), bool)
    viewer.load_model("second.klvr")
    assert viewer.external_mask_bool is None
    assert [e[0] for e in fake_open.log].count("close") == 1


# ---- shape and loadability ----------------------------------------------------------------

class Reader:
    def __init__(self, meta):
        self.dataset_meta = meta


@pytest.mark.parametrize("shape, expected", [([12, 300, 400, 6], (300, 400, 6)),
                                             ([0, 1, 2, 3], (1, 2, 3)),
                                             ((5, 7, 9, 1), (7, 9, 1))])
def test_spatial_coords(viewer, shape, expected):
    meta = {"shape": shape}
    got = viewer._prepare_spatial_coords(Reader(meta))
    assert got[0] is meta and got[1:] == expected and len(got) == 4


@pytest.mark.parametrize("meta, error, text", [
    (None, RuntimeError, "No dataset metadata available."),
    ({"shape": [300, 400, 6]}, ValueError, "not enough values"),
    ({"shape": [1, 300, 400, 6, 2]}, ValueError, "too many values"),
    ({}, KeyError, "shape"),
])
def test_spatial_coords_refused(viewer, meta, error, text):
    with pytest.raises(error, match=text):
        viewer._prepare_spatial_coords(Reader(meta))


def test_loadable_path(viewer, viewer_tiled_klvr, viewer_single_klvr):
    assert viewer._resolve_loadable_path(viewer_tiled_klvr) is None
    assert viewer._resolve_loadable_path(viewer_single_klvr.path) == viewer_single_klvr.path


class CountedContainer:
    """Container.open as a scoped context over a manifest of `n` chunks; records closing."""

    def __init__(self, n, error=None):
        self.n, self.error, self.closed = n, error, False

    def __enter__(self):
        if self.error:
            raise self.error
        from types import SimpleNamespace

        return SimpleNamespace(manifest=SimpleNamespace(chunks=[object()] * self.n))

    def __exit__(self, *exc):
        self.closed = True
        return False


@pytest.mark.parametrize("chunks, loadable", [(0, True), (1, True), (2, False), (7, False)])
def test_loadable_path_by_chunk_count(viewer, monkeypatch, chunks, loadable):
    from klvrkit.format.container import Container

    opened = CountedContainer(chunks)
    monkeypatch.setattr(Container, "open", staticmethod(lambda path: opened))
    assert viewer._resolve_loadable_path("c.klvr") == ("c.klvr" if loadable else None)
    assert opened.closed


def test_opening_decodes_no_chunk(viewer, renders, viewer_tiled_klvr, monkeypatch):
    from klvrkit.format.container import Container

    def refuse(self, name):
        raise AssertionError(f"chunk {name} read while opening")

    monkeypatch.setattr(Container, "read_chunk", refuse)
    viewer.load_model(viewer_tiled_klvr)
    assert viewer.is_loaded and viewer._overview is not None
