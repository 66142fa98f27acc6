"""Shared pytest set-up: the package is imported from python/ (see pyproject)."""

import gc
import sys
from pathlib import Path

import pytest

from shared_builds import build_once


def pytest_collection_finish(session):
    # The package collects garbage itself (reader resets, chunk fits), and each full collection
    # walks every object alive: here every test module and collected item as well. What
    # collection left alive lives to the end of the run, so it is kept out of those walks.
    gc.collect()
    gc.freeze()


def _kernel_sets():
    try:
        from klvrkit import _native
    except ImportError:
        return []
    return list(_native._kernel_sets())


@pytest.fixture(params=_kernel_sets())
def kernel_set(request):
    """Runs the test once per kernel variant this machine runs (portable first), forced in the
    engine for the test's duration."""
    from klvrkit import _native

    _native._force_kernel_set(request.param)
    yield request.param
    _native._force_kernel_set(None)


@pytest.fixture
def nfs_locks(monkeypatch):
    """`fcntl.flock` answering as the Linux NFS client does, for the test's duration."""
    fcntl = pytest.importorskip("fcntl")
    from nfs_client import nfs_flock

    monkeypatch.setattr(fcntl, "flock", nfs_flock)


@pytest.fixture(scope="session")
def halo_encodes(tmp_path_factory):
    """(grid, residuals) -> (path, cube, training record of each chunk): the tiny
    `encode_tiled` containers with halos of tests/tiled/readback.py, encoded once per run."""
    sys.path.insert(0, str(Path(__file__).parent / "tiled"))
    from readback import halo_containers

    return build_once(tmp_path_factory, "halo", halo_containers)


@pytest.fixture(scope="session")
def halo_containers(halo_encodes):
    """(grid, residuals) -> (path, cube) of `halo_encodes`."""
    return {key: (path, cube) for key, (path, cube, _) in halo_encodes.items()}
