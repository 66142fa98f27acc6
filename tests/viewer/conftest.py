"""Viewer fixtures: small real tiled containers for the facade; the display (DISPLAY or a private
Xvfb) and a real Tk root; the viewer on that root with its dialogs recorded and its renders
counted; containers the project writes (tiled encoder, single-model encoder); stand-ins for the
dataset layer; a pinned local time zone."""

import gc
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "dataset"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "reader"))


@pytest.fixture(scope="session")
def tiled_halo(tmp_path_factory):
    """4 frames of 12 x 10 pixels, 2 bands, 2 x 2 chunks with a halo of 2 pixels."""
    from tiled_cases import build_tiled_once

    return build_tiled_once(tmp_path_factory, "tiled_halo", "halo.klvr", (4, 12, 10, 2),
                            cube_seed=5, y_cuts=[6], x_cuts=[5], overlap=2, seed=30)


@pytest.fixture(scope="session")
def tiled_segments(tmp_path_factory):
    """6 frames of 6 x 8 pixels in two time segments with a halo of 1 frame, two columns of
    chunks with a halo of 1 pixel."""
    from tiled_cases import build_tiled_once

    return build_tiled_once(tmp_path_factory, "tiled_segments", "segments.klvr", (6, 6, 8, 2),
                            cube_seed=6, x_cuts=[4], t_cuts=[3], overlap=1, t_overlap=1,
                            seed=40)


@pytest.fixture(scope="session")
def xdisplay():
    """The X display the Tk tests draw on: DISPLAY when set, else a private Xvfb
    (1920 x 1080 x 24) that is stopped by its pid at the end of the session."""
    from xdisplay import display

    with display() as name:
        yield name


@pytest.fixture
def tk_root(xdisplay):
    """A real Tk root on the test display, destroyed after the test."""
    import tkinter

    root = tkinter.Tk()
    try:
        yield root
    finally:
        try:
            root.destroy()
        except tkinter.TclError:
            pass
        # Tk objects caught in reference cycles (a figure and its canvas) must be freed here, on
        # the main thread: Tcl aborts the process when a later collection runs on another thread
        gc.collect()


# ---- the viewer on a real root, its dialogs as recorders, containers the project writes ------

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tiled"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "encoder"))

GOLDEN = os.path.join(os.path.dirname(HERE), "fixtures", "golden", "encoder")


@pytest.fixture
def dialogs(monkeypatch):
    """Recorders in place of the file dialogs, message boxes and simple dialogs the viewer
    module binds; nothing modal ever opens."""
    from viewer_shell_harness import Dialogs

    from klvrkit.viewer import interactive

    recorded = Dialogs()
    for name in ("filedialog", "messagebox", "simpledialog"):
        monkeypatch.setattr(interactive, name, getattr(recorded, name))
    return recorded


def _release(viewer):
    """Close what an open container holds (dataset, pool), whatever state a test left."""
    reader = getattr(viewer, "reader", None)
    if reader is not None and hasattr(reader, "reset"):
        try:
            reader.reset()
        except Exception:  # noqa: BLE001 - teardown of a test that may have broken it
            pass
    pool = getattr(viewer, "decoder_pool", None)
    if pool is not None:
        pool.clear()


@pytest.fixture
def make_viewer(tk_root, dialogs):
    """make_viewer(master=tk_root, mode="native_cpu") -> a `KLVRInteractiveViewer`; pass
    master=None for one that creates (and here destroys) its own root. Every viewer made is
    released after the test."""
    import tkinter

    from klvrkit.viewer.interactive import KLVRInteractiveViewer

    made = []
    default = object()

    def make(master=default, mode="native_cpu"):
        viewer = KLVRInteractiveViewer(master=tk_root if master is default else master,
                                       mode=mode)
        made.append(viewer)
        return viewer

    yield make
    for viewer in made:
        _release(viewer)
        if viewer.root is not tk_root:
            try:
                viewer.root.destroy()
            except tkinter.TclError:
                pass


@pytest.fixture
def viewer(make_viewer):
    """A viewer in mode "native_cpu" on the test's real Tk root, dialogs recorded."""
    return make_viewer()


@pytest.fixture
def renders(viewer):
    """The `viewer`'s renders, recorded instead of drawn (its `render_image_fast` replaced on
    the instance)."""
    from viewer_shell_harness import RenderRecorder

    recorder = RenderRecorder(viewer)
    viewer.render_image_fast = recorder
    return recorder


@pytest.fixture(scope="session")
def viewer_tiled_klvr(tmp_path_factory):
    """A multi-chunk container from the tiled encoder: 3 frames of 20 x 16 pixels, 3 bands,
    2 x 2 chunks with a halo of 2 pixels, NaN discs as NoData (dynamic masks), residuals and a
    baked overview of 10 x 8 pixels, encoded once per run. Returns its path."""
    pytest.importorskip("klvrkit._native")
    from shared_builds import build_once

    return build_once(tmp_path_factory, "viewer_tiled_klvr", _encode_viewer_tiled)


def _encode_viewer_tiled(folder):
    from readback import dates_for, smooth_cube, write_geotiff_folder

    from klvrkit.tiled.encoder import encode_tiled

    cube = smooth_cube(3, 20, 16, 3, seed=12)
    tifs = write_geotiff_folder(folder / "tifs", cube, dates_for(3))
    params = {
        "xy_hash_size": 8, "xy_base_resolution": 4, "xy_n_levels": 2, "xy_per_level_scale": 1.5,
        "xy_features_per_level": 2, "t_hash_size": 6, "t_base_resolution": 2, "t_n_levels": 2,
        "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
        "decoder_hidden": 16, "n_hidden_layers": 1, "disable_temporal": False,
        "epochs": 1, "lr": 0.01, "batch_size": 512, "train_mode": "native_cpu",
        "early_stop": False,
    }
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()):
        out = encode_tiled(tifs, folder / "tiled.klvr", xy_tile_size=10, overlap=2,
                           params_override=params, save_residuals=True,
                           residual_threshold=0.05, bake_preview=True, preview_max_dim=10)
    return str(out)


@pytest.fixture(scope="session")
def viewer_single_klvr(tmp_path_factory):
    """Single-chunk containers from the single-model encoder over 3 frames of 6 x 5 pixels, 2
    bands, static NoData mask: `path` without residuals and `rectified`, its companion with
    them, written once per run. Returns a namespace of the two paths."""
    from shared_builds import build_once

    return build_once(tmp_path_factory, "viewer_single_klvr", _save_viewer_single)


def _save_viewer_single(folder):
    import contextlib
    import io
    from types import SimpleNamespace
    from unittest import mock

    import numpy as np
    import torch
    from fitforge_cases import prepared

    from klvrkit.encoder import _fitloop

    rng = np.random.default_rng(3)
    t = np.linspace(0, 1, 3)[:, None, None, None]
    y = np.arange(6)[None, :, None, None]
    x = np.arange(5)[None, None, :, None]
    volume = (500 + 300 * np.sin(3 * t + 0.5 * y + 0.3 * x + np.arange(2))).astype(np.float32)
    nodata = np.broadcast_to(rng.random((1, 6, 5)) < 0.2, (3, 6, 5)).copy()
    nodata[:, 0, 0] = True
    torch.manual_seed(3)
    path = folder / "single.klvr"
    with contextlib.redirect_stdout(io.StringIO()), mock.patch.object(
            _fitloop, "_SMALL_DATA_TARGET_STEPS", 30):
        comp = prepared(volume, nodata)
        comp.train_backend = "torch"
        comp.build_klvr_model(
            xy_hash_size=8, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=2.0,
            xy_features_per_level=2, t_hash_size=8, t_base_resolution=4, t_n_levels=2,
            t_per_level_scale=2.0, t_features_per_level=2, spatial_scale=1.0,
            decoder_hidden=16, n_hidden_layers=1)
        comp.fit(epochs=1, batch_size=64)
        comp.save_klvr(str(path), quantization_bit=16, mask_mode="static",
                       save_residuals=True, residual_threshold=1.0)
    return SimpleNamespace(path=str(path), rectified=str(folder / "single-rectified.klvr"))


@pytest.fixture(scope="session")
def viewer_nomask_klvr():
    """A stored single-chunk container without a NoData mask (2 bands, float16 weights)."""
    return os.path.join(GOLDEN, "float16_nomask.klvr")


@pytest.fixture
def fake_open(monkeypatch):
    """Stand-ins for the dataset layer, the facade and the overview reader, installed where
    the viewer's `load_model` looks them up; configure the next container on the returned
    `viewer_shell_fakes.FakeOpen` (shape, dtype, timestamps, mask, overview) before opening
    any path. The facade stand-in decodes nothing."""
    from viewer_shell_fakes import FakeOpen

    return FakeOpen().install(monkeypatch)


@pytest.fixture
def pinned_tz(monkeypatch):
    """pinned_tz("Europe/Berlin"): the process's local time zone for this test (TZ and
    time.tzset()), the previous one restored afterwards."""
    import time

    def pin(zone):
        monkeypatch.setenv("TZ", zone)
        time.tzset()

    yield pin
    monkeypatch.undo()
    time.tzset()
