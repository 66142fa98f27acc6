import importlib
import importlib.util
import pathlib
import re

import pytest

from klvrkit._argcheck import check_exact_type
from klvrkit.exceptions import CoordinateError, DecompressionError, KLVRError


@pytest.mark.parametrize("value, expected, message", [
    (bytearray(b"x"), bytes, "(expected bytes, got bytearray)"),
    (memoryview(b"x"), bytes, "(expected bytes, got memoryview)"),
    ((1, 2), list, "(expected list, got tuple)"),
    (pathlib.Path("a"), str, "(expected str, got PosixPath)"),
    (True, int, "(expected int, got bool)"),
])
def test_exact_type_refuses_subclasses_and_lookalikes(value, expected, message):
    with pytest.raises(TypeError) as info:
        check_exact_type(value, expected, "blob")
    assert str(info.value) == f"Argument 'blob' has incorrect type {message}"


def test_exact_type_accepts_the_type_itself():
    check_exact_type(b"x", bytes, "blob")
    check_exact_type([], list, "items")
    check_exact_type(3, (int, float), "n")


@pytest.mark.parametrize("cls", [DecompressionError, CoordinateError])
def test_package_errors_share_one_root(cls):
    assert issubclass(cls, KLVRError) and issubclass(KLVRError, Exception)
    with pytest.raises(KLVRError, match="boom"):
        raise cls("boom")


@pytest.mark.parametrize("package", ["klvrkit", "klvrkit.reader", "klvrkit.encoder",
                                     "klvrkit.server", "klvrkit.utils"])
def test_package_docstrings_name_modules_that_exist(package):
    # A package's docstring is its map; a module that moved or went away must not stay on it.
    doc = importlib.import_module(package).__doc__
    named = set(re.findall(r"`(klvrkit(?:\.\w+)+)`", doc or ""))
    assert named, f"{package} has no docstring naming its modules"
    missing = []
    for name in sorted(named):
        # A module is found without being imported; any other name is looked up in its module.
        try:
            found = importlib.util.find_spec(name) is not None
        except ModuleNotFoundError:
            found = False
        if not found:
            module, _, attr = name.rpartition(".")
            found = hasattr(importlib.import_module(module), attr)
        if not found:
            missing.append(name)
    assert missing == []
