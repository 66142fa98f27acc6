"""Fixtures of the reader tests."""

import pytest

from native_cases import make_model


@pytest.fixture
def small_model():
    return make_model()
