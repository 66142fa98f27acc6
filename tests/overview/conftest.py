"""Overview fixtures: a small real tiled container (chunks trained by the single-model encoder,
with NoData masks and residual tracks), copied fresh for each test that rewrites it."""

import os
import shutil
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "dataset"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "encoder"))


@pytest.fixture(scope="session")
def tiled_overview(tmp_path_factory):
    """4 frames of 12 x 10 pixels, 2 bands, 2 x 2 chunks with a halo of 2 pixels."""
    from tiled_cases import build_tiled_once

    return build_tiled_once(tmp_path_factory, "tiled_overview", "grid.klvr", (4, 12, 10, 2),
                            cube_seed=7, y_cuts=[6], x_cuts=[5], overlap=2, seed=50)


@pytest.fixture
def container_copy(tiled_overview, tmp_path):
    """A private copy of the tiled container, which the test may rewrite."""
    target = tmp_path / "cube.klvr"
    shutil.copyfile(tiled_overview.path, target)
    return target
