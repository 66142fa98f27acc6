"""Facade fixtures: the fake dataset helpers, and small real tiled containers (chunks trained by
the single-model encoder) shared with the dataset tests' builders."""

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
    from tiled_cases import build_tiled, smooth_cube

    values, nodata = smooth_cube(4, 12, 10, 2, seed=5)
    path = tmp_path_factory.mktemp("facade") / "halo.klvr"
    return build_tiled(path, values, nodata, y_cuts=[6], x_cuts=[5], overlap=2, seed=30)


@pytest.fixture(scope="session")
def tiled_segments(tmp_path_factory):
    """6 frames of 6 x 8 pixels in two time segments with a halo of 1 frame, two columns of
    chunks with a halo of 1 pixel."""
    from tiled_cases import build_tiled, smooth_cube

    values, nodata = smooth_cube(6, 6, 8, 2, seed=6)
    path = tmp_path_factory.mktemp("facade") / "segments.klvr"
    return build_tiled(path, values, nodata, x_cuts=[4], t_cuts=[3], overlap=1, t_overlap=1,
                       seed=40)


@pytest.fixture(scope="session")
def xdisplay():
    """The X display the Tk tests draw on: DISPLAY when set, else a private Xvfb
    (1920 x 1080 x 24) that is stopped by its pid at the end of the session."""
    from xdisplay import PrivateXvfb

    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    server = PrivateXvfb()
    os.environ["DISPLAY"] = server.display
    try:
        yield server.display
    finally:
        os.environ.pop("DISPLAY", None)
        server.stop()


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
