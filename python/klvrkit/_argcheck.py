"""Argument checks shared by the package: exact built-in types (a parameter declared with one
takes no subclass), numbers taken as integers, and value ranges."""

from __future__ import annotations

import math
import numbers
from typing import Any

__all__ = [
    "as_int",
    "check_box",
    "check_exact_type",
    "range_bounds",
    "refuse_empty_range",
    "type_error",
    "value_range",
]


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


def check_box(bbox: Any, *, show_box: bool = True) -> tuple[float, float, float, float]:
    """(west, south, east, north) of a box of four values that `float` converts, with west <
    east and south < north (a NaN fails both); `ValueError` otherwise, showing the box unless
    `show_box` is false."""
    values = [float(v) for v in bbox]
    if len(values) != 4:
        raise ValueError(f"bbox must hold four values (west, south, east, north), got "
                         f"{len(values)}")
    west, south, east, north = values
    if not (west < east and south < north):
        shown = f", got {tuple(values)!r}" if show_box else ""
        raise ValueError(f"bbox must be (west, south, east, north){shown}")
    return west, south, east, north


def _refuse_reversed(low: float, high: float, value: Any, name: str) -> None:
    # no value passes a range whose low end is above its high end: all of them would be NoData
    if low > high:
        raise ValueError(
            f"{name} {value!r} is reversed: low {low!r} is above high {high!r}; give (low, high)"
        )


def _pair(value: Any) -> list | None:
    """The two items of `value`, None where it has another count or is no sequence."""
    try:
        pair = list(value)
    except TypeError:
        return None
    return pair if len(pair) == 2 else None


def value_range(value: Any, name: str = "valid_range") -> tuple[float, float] | None:
    """A (low, high) range of two finite numbers as floats, None for None: the ranges of the
    folder loaders and of the configuration, which also serve as normalisation ends."""
    if value is None:
        return None
    pair = _pair(value)
    if (pair is None
            or not all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in pair)):
        raise ValueError(f"{name} must be a pair (low, high) of numbers, got {value!r}")
    low, high = float(pair[0]), float(pair[1])
    if not (math.isfinite(low) and math.isfinite(high)):
        raise ValueError(f"{name} must hold two finite numbers (low, high), got {value!r}")
    _refuse_reversed(low, high, value, name)
    return low, high


def range_bounds(value: Any, name: str = "valid_range") -> tuple:
    """(low, high) of a masking range, the two values as given, to be compared as they are;
    `ValueError` naming the range when it does not hold exactly two values."""
    pair = _pair(value)
    if pair is None:
        raise ValueError(f"{name} must hold exactly two values (low, high), got {value!r}")
    return pair[0], pair[1]


def refuse_empty_range(value: Any, name: str = "valid_range") -> None:
    """Refuse, before any work, a reversed masking range: no value passes it, so every value
    would become NoData and an empty result pass for a success. The ends are converted for
    this test alone; a NaN end leaves its side open, and a range of another count or with a
    text end is left to where the range is applied."""
    pair = None if value is None else _pair(value)
    if pair is None or any(isinstance(v, (str, bytes)) for v in pair):
        return
    try:
        low, high = float(pair[0]), float(pair[1])
    except (TypeError, ValueError):
        return
    _refuse_reversed(low, high, value, name)
