"""Argument checks shared by the package: exact built-in types (a parameter declared with one
takes no subclass) and numbers taken as integers."""

from __future__ import annotations

import numbers
from typing import Any

__all__ = ["as_int", "check_exact_type", "type_error"]


def _type_name(tp: type | tuple[type, ...]) -> str:
    if isinstance(tp, tuple):
        return " or ".join(t.__name__ for t in tp)
    return tp.__name__


def type_error(name: str, expected: type | tuple[type, ...], value: Any) -> TypeError:
    return TypeError(
        f"Argument '{name}' has incorrect type "
        f"(expected {_type_name(expected)}, got {type(value).__name__})"
    )


def check_exact_type(value: Any, expected: type | tuple[type, ...], name: str) -> None:
    """Raise `TypeError` unless ``type(value)`` is exactly ``expected`` (or one of them)."""
    types = expected if isinstance(expected, tuple) else (expected,)
    if type(value) not in types:
        raise type_error(name, expected, value)


def as_int(value: Any, name: str) -> int:
    """A number as an integer, a fraction truncated toward zero; `TypeError` naming the argument
    for anything that is not a real number."""
    if isinstance(value, numbers.Real):
        return int(value)
    raise TypeError(f"{name} must be a number, got {type(value).__name__}")
