"""The manifest of a container: how the cube is cut into chunks and which member holds each chunk.

"manifest.json" is one JSON object, written in this order and read back by `Manifest.from_dict`::

    {
      "chunk_grid": {                       # one object per chunked axis, in axis order
        "time": {"n": 2, "regular": true, "size": 12},
        "y": {"n": 1, "regular": true, "size": 256},
        "x": {"n": 1, "regular": true, "size": 256}
      },
      "overlap": 0,                         # spatial overlap (halo) between chunks, pixels
      "t_overlap": 0,                       # temporal overlap between chunks, frames
      "chunks": [                           # entries in the order they were written
        {
          "id": [0, 0, 0],                  # index on each axis: time, y, x
          "bounds": {"time": [0, 12], "y": [0, 256], "x": [0, 256]},   # [start, end)
          "file": "chunks/t0000_y0000_x0000.klvrc",
          "size_bytes": 48213               # length of the chunk blob
        }
      ]
    }

``n`` is the number of chunks on the axis and ``size`` the length of its first chunk. All numbers
are non-negative integers; every ``file`` names a distinct member under "chunks/" ending in
".klvrc". Documents missing "overlap" or "t_overlap" read them as 0.
"""

from __future__ import annotations

import operator
from dataclasses import dataclass
from collections.abc import Iterable
from typing import Any

from klvrkit._argcheck import check_exact_type
from klvrkit.format.spec import CHUNK_DIR, CHUNK_SUFFIX

__all__ = ["AxisChunking", "ChunkEntry", "Manifest", "is_safe_member_name"]

_CHUNK_PREFIX = CHUNK_DIR + "/"


def _bad(where: str, what: str, value: Any) -> ValueError:
    return ValueError(f"manifest {where}: expected {what}, got {value!r}")


def _count(value: Any, where: str) -> int:
    """A non-negative integer read from a document (JSON integers only, no booleans)."""
    if type(value) is not int or value < 0:
        raise _bad(where, "a non-negative integer", value)
    return value


def _index(value: Any, where: str) -> int:
    """A non-negative integer taken from a caller's record (NumPy integers welcome)."""
    try:
        out = operator.index(value)
    except TypeError:
        raise _bad(where, "a non-negative integer", value) from None
    if isinstance(value, bool) or out < 0:
        raise _bad(where, "a non-negative integer", value)
    return out


def _member(d: Any, key: str, where: str) -> Any:
    if type(d) is not dict:
        raise _bad(where, "an object", d)
    if key not in d:
        raise ValueError(f"manifest {where}: missing {key!r}")
    return d[key]


def _pair(value: Any, where: str, take) -> list[int]:
    if type(value) not in (list, tuple) or len(value) != 2:
        raise _bad(where, "[start, end]", value)
    start, end = take(value[0], where), take(value[1], where)
    if end < start:
        raise _bad(where, "[start, end] with start <= end", value)
    return [start, end]


def is_safe_member_name(name: str) -> bool:
    """A relative member name that cannot step out of the folder an archive is unpacked into."""
    if not name or "\\" in name or "\0" in name:
        return False
    return all(part not in ("", ".", "..") for part in name.split("/"))


def _check_file(value: Any, where: str) -> str:
    if not (
        type(value) is str
        and value.startswith(_CHUNK_PREFIX)
        and value.endswith(CHUNK_SUFFIX)
        and is_safe_member_name(value)
    ):
        raise _bad(where, "a member name 'chunks/<stem>.klvrc'", value)
    return value


@dataclass(kw_only=True)
class AxisChunking:
    """How one axis is cut: ``n`` chunks, the first of length ``size``."""

    n: int
    regular: bool = True
    size: int

    @classmethod
    def from_dict(cls, d: dict, *, where: str = "chunk_grid") -> AxisChunking:
        check_exact_type(d, dict, "d")
        regular = _member(d, "regular", where)
        if type(regular) is not bool:
            raise _bad(f"{where}.regular", "true or false", regular)
        return cls(
            n=_count(_member(d, "n", where), f"{where}.n"),
            regular=regular,
            size=_count(_member(d, "size", where), f"{where}.size"),
        )

    def to_dict(self) -> dict:
        return {
            "n": _index(self.n, "chunk_grid.n"),
            "regular": bool(self.regular),
            "size": _index(self.size, "chunk_grid.size"),
        }


@dataclass(kw_only=True)
class ChunkEntry:
    """One chunk: its index per axis, its cube bounds per axis, its member name and blob size."""

    id: list[int]
    bounds: dict[str, list[int]]
    file: str
    size_bytes: int

    @classmethod
    def from_dict(cls, d: dict, *, where: str = "chunks[]") -> ChunkEntry:
        check_exact_type(d, dict, "d")
        ids = _member(d, "id", where)
        if type(ids) is not list:
            raise _bad(f"{where}.id", "a list of chunk indices", ids)
        bounds = _member(d, "bounds", where)
        if type(bounds) is not dict:
            raise _bad(f"{where}.bounds", "an object of [start, end] pairs", bounds)
        return cls(
            id=[_count(v, f"{where}.id") for v in ids],
            bounds={
                axis: _pair(pair, f"{where}.bounds[{axis!r}]", _count)
                for axis, pair in bounds.items()
            },
            file=_check_file(_member(d, "file", where), f"{where}.file"),
            size_bytes=_count(_member(d, "size_bytes", where), f"{where}.size_bytes"),
        )

    def to_dict(self) -> dict:
        where = f"chunk {self.file!r}"
        return {
            "id": [_index(v, f"{where} id") for v in self.id],
            "bounds": {
                str(axis): _pair(pair, f"{where} bounds[{axis!r}]", _index)
                for axis, pair in self.bounds.items()
            },
            "file": _check_file(self.file, f"{where} file"),
            "size_bytes": _index(self.size_bytes, f"{where} size_bytes"),
        }


@dataclass(kw_only=True)
class Manifest:
    """The chunk grid per axis, the chunk entries in stored order, and the chunk overlaps."""

    chunk_grid: dict[str, AxisChunking]
    chunks: list[ChunkEntry]
    overlap: int = 0
    t_overlap: int = 0

    @classmethod
    def from_dict(cls, d: dict) -> Manifest:
        check_exact_type(d, dict, "d")
        grid = _member(d, "chunk_grid", "document")
        if type(grid) is not dict:
            raise _bad("chunk_grid", "an object of axes", grid)
        chunks = _member(d, "chunks", "document")
        if type(chunks) is not list:
            raise _bad("chunks", "a list of chunk entries", chunks)
        axes = {}
        for axis, ac in grid.items():
            if type(ac) is not dict:
                raise _bad(f"chunk_grid[{axis!r}]", "an object", ac)
            axes[axis] = AxisChunking.from_dict(ac, where=f"chunk_grid[{axis!r}]")
        entries = []
        for i, entry in enumerate(chunks):
            if type(entry) is not dict:
                raise _bad(f"chunks[{i}]", "an object", entry)
            entries.append(ChunkEntry.from_dict(entry, where=f"chunks[{i}]"))
        _check_unique_files(e.file for e in entries)
        return cls(
            chunk_grid=axes,
            chunks=entries,
            overlap=_count(d.get("overlap", 0), "overlap"),
            t_overlap=_count(d.get("t_overlap", 0), "t_overlap"),
        )

    def to_dict(self) -> dict:
        chunks = [entry.to_dict() for entry in self.chunks]
        _check_unique_files(c["file"] for c in chunks)
        return {
            "chunk_grid": {str(axis): ac.to_dict() for axis, ac in self.chunk_grid.items()},
            "overlap": _index(self.overlap, "overlap"),
            "t_overlap": _index(self.t_overlap, "t_overlap"),
            "chunks": chunks,
        }


def _check_unique_files(files: Iterable[str]) -> None:
    seen: set[str] = set()
    for name in files:
        if name in seen:
            raise ValueError(f"manifest names chunk {name!r} more than once")
        seen.add(name)
