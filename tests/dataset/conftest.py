"""Tiled containers shared by the dataset tests, trained once per run."""

import pytest

from tiled_cases import build_tiled_once


@pytest.fixture(scope="session")
def tiled_2x2(tmp_path_factory):
    """4 frames of 12 x 10 pixels, 2 bands, in 2 x 2 chunks with a halo of 2 pixels."""
    return build_tiled_once(tmp_path_factory, "tiled_2x2", "grid.klvr", (4, 12, 10, 2),
                            cube_seed=1, y_cuts=[6], x_cuts=[5], overlap=2, seed=10)


@pytest.fixture(scope="session")
def tiled_time(tmp_path_factory):
    """6 frames of 6 x 8 pixels in two time segments with a halo of 1 frame, and two columns
    of chunks without spatial halo."""
    return build_tiled_once(tmp_path_factory, "tiled_time", "segments.klvr", (6, 6, 8, 2),
                            cube_seed=2, x_cuts=[4], t_cuts=[3], t_overlap=1, seed=20)


@pytest.fixture(scope="session")
def tiled_2x2_reseeded(tmp_path_factory):
    """`tiled_2x2`'s grid, chunks and axes, trained from another seed: other values."""
    return build_tiled_once(tmp_path_factory, "tiled_2x2_reseeded", "grid.klvr", (4, 12, 10, 2),
                            cube_seed=1, y_cuts=[6], x_cuts=[5], overlap=2, seed=11)
