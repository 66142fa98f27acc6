"""examples/viewer_tour.py under the test display: every screenshot shows a picture."""

import gc
import importlib.util
import os
import sys
from unittest import mock

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_tour():
    spec = importlib.util.spec_from_file_location(
        "viewer_tour", os.path.join(ROOT, "examples", "viewer_tour.py"))
    module = importlib.util.module_from_spec(spec)
    # its dataclass looks its module up by name
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def test_tour_screenshots_show_pictures(xdisplay, tmp_path):
    from klvrkit.encoder import _fitloop

    tour = load_tour()
    # a short fit: the pictures need content, not quality
    with mock.patch.object(_fitloop, "_SMALL_DATA_TARGET_STEPS", 40):
        shots = tour.run(tmp_path / "shots")
    # the chart's figure and canvas hold the Tcl interpreter in a cycle: collected here, on the
    # main thread, not later on a progress bar's thread (where Tcl aborts)
    gc.collect()
    assert list(shots) == ["first_paint", "rgb_date", "ndvi_colorbar", "crop", "pixel_chart",
                           "model_info", "display_settings"]
    pictures = {}
    for name, path in shots.items():
        pixels = np.asarray(Image.open(path).convert("RGB")).reshape(-1, 3)
        colours = np.unique(pixels.astype(np.int32) @ np.array([65536, 256, 1]))
        assert len(colours) > 16, f"{name} is blank: {colours[:4].tolist()}"
        pictures[name] = pixels
    # each step changed what the canvas shows
    names = list(pictures)
    for a, b in zip(names, names[1:]):
        assert not np.array_equal(pictures[a], pictures[b]), (a, b)
    # the chart window's figure (900 x 500) with the first band's red curve drawn on it
    chart = np.asarray(Image.open(shots["pixel_chart"]).convert("RGB")).astype(np.int32)
    assert chart.shape == (500, 900, 3)
    red = (chart[..., 0] > 200) & (chart[..., 1] < 90) & (chart[..., 2] < 90)
    assert red.sum() > 100, red.sum()
