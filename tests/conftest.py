"""Shared pytest set-up: the package is imported from python/ (see pyproject)."""

import pytest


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
