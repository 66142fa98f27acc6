"""Argument checks shared by the package: exact built-in types (a parameter declared with one
takes no subclass), numbers taken as integers, and value ranges."""

from __future__ import annotations

import math
import numbers
from typing import Any

__all__ = ["as_int", "check_exact_type", "type_error", "value_range"]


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


def value_range(value: Any, name: str = "valid_range") -> tuple[float, float] | None:
    """A (low, high) range as two floats, None for None. The encoder's routes check a range
    here before any work: a reversed one would make every value NoData."""
    if value is None:
        return None
    try:
        pair = list(value)
    except TypeError:
        pair = None
    if (pair is None or len(pair) != 2
            or not all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in pair)):
        raise ValueError(f"{name} must be a pair (low, high) of numbers, got {value!r}")
    low, high = float(pair[0]), float(pair[1])
    if not (math.isfinite(low) and math.isfinite(high)):
        raise ValueError(f"{name} must hold two finite numbers (low, high), got {value!r}")
    if low > high:
        raise ValueError(
            f"{name} {value!r} is reversed: low {low!r} is above high {high!r}; give (low, high)"
        )
    return low, high
