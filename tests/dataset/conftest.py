"""Tiled containers shared by the dataset tests, trained once per session."""

import pytest

from tiled_cases import build_tiled, smooth_cube


@pytest.fixture(scope="session")
def tiled_2x2(tmp_path_factory):
    """4 frames of 12 x 10 pixels, 2 bands, in 2 x 2 chunks with a halo of 2 pixels."""
    values, nodata = smooth_cube(4, 12, 10, 2, seed=1)
    path = tmp_path_factory.mktemp("tiled") / "grid.klvr"
    return build_tiled(path, values, nodata, y_cuts=[6], x_cuts=[5], overlap=2, seed=10)


@pytest.fixture(scope="session")
def tiled_time(tmp_path_factory):
    """6 frames of 6 x 8 pixels in two time segments with a halo of 1 frame, and two columns
    of chunks without spatial halo."""
    values, nodata = smooth_cube(6, 6, 8, 2, seed=2)
    path = tmp_path_factory.mktemp("tiled") / "segments.klvr"
    return build_tiled(path, values, nodata, x_cuts=[4], t_cuts=[3], t_overlap=1, seed=20)
