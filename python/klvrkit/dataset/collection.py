"""Many containers on one grid read as one cube: `KLVRCollection` keeps a validated set of
".klvr" files sharing one CRS, resolution, band list and time axis, saves it as a small JSON
collection file, and answers point and window queries across its members, in memory, as a
stream of `QueryBlock` records or into a ".npy" file.

The collection holds member metadata only; member containers are opened lazily through the
dataset layer, at most `max_open` at a time besides those that queries on other threads are
still reading, and all of them share one `ChunkReaderPool`. Queries may run from several
threads at once, also while members are added or removed: each reads the members as they were
when it began. Routing is one vectorised pass per member; every decode goes through the
member's `query`.
"""

from __future__ import annotations

import contextlib
import contextvars
import ctypes
import fnmatch
import glob
import json
import math
import numbers
import os
import re
import threading
from collections import OrderedDict
from collections.abc import Mapping
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field, replace
from pathlib import Path, PurePath
from types import MappingProxyType
from typing import Any

import numpy as np

from klvrkit._argcheck import as_int, check_box
from klvrkit._locks import after_fork, held_at_fork, new_lock, replaced
from klvrkit.dataset.cache import ChunkReaderPool, path_key
from klvrkit.dataset.dataset import KLVRDataset
from klvrkit.exceptions import CoordinateError, KLVRError
from klvrkit.format.container import Container
from klvrkit.format.tempfiles import TempBeside
from klvrkit.utils.timeaid import QueryNotices, frame_of_label
from klvrkit.utils.timeaid import time_key as _time_key

__all__ = ["KLVRCollection", "QueryBlock", "QueryMemoryError"]

COLLECTION_FORMAT = "klvr_collection"
COLLECTION_VERSION = "1.0"
_GIB = 1024 * 1024 * 1024

_UNITS = (("kib", 1024), ("mib", 1024 ** 2), ("gib", 1024 ** 3), ("kb", 1000),
          ("mb", 1000 ** 2), ("gb", 1000 ** 3), ("b", 1))
_DECIMAL = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_INTEGER = re.compile(r"[+-]?[0-9]+")
_WILDCARDS = ("*", "?", "[")
_ROTATION_TOLERANCE = 1e-12
_RESOLUTION_TOLERANCE = 1e-12
_IS_WINDOWS = os.name == "nt"
_GPU_MODES = ("native_wgpu", "native_cuda")


class _MemoryStatus(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint32), ("memory_load", ctypes.c_uint32),
                ("total_phys", ctypes.c_uint64), ("avail_phys", ctypes.c_uint64),
                ("total_page_file", ctypes.c_uint64), ("avail_page_file", ctypes.c_uint64),
                ("total_virtual", ctypes.c_uint64), ("avail_virtual", ctypes.c_uint64),
                ("avail_extended_virtual", ctypes.c_uint64)]


def _global_memory_status(status_pointer) -> int:
    return ctypes.windll.kernel32.GlobalMemoryStatusEx(status_pointer)


@dataclass
class _Member:
    """Serializable metadata for one collection member."""

    id: str
    href: str
    bbox: list
    shape: list
    size_bytes: int
    modified_ns: int

    def to_dict(self) -> dict[str, Any]:
        return {"id": self.id, "href": self.href, "bbox": list(self.bbox),
                "shape": list(self.shape), "size_bytes": self.size_bytes,
                "modified_ns": self.modified_ns}


@dataclass(frozen=True)
class _Roster:
    """The members at one moment, in id order, with their lookup by path key and their boxes,
    one row (west, south, east, north) per member, and the collection's axes (CRS, resolution,
    bands, timestamps) as they stood when it was put in place, None for none: a query routes
    and indexes against one roster throughout, and add, remove and load replace it as a whole,
    after the axes, so that a child forked meanwhile takes the axes back from it."""

    members: tuple[_Member, ...]
    by_path_key: Mapping[str, _Member]
    boxes: np.ndarray
    axes: tuple | None = None

    @classmethod
    def of(cls, members=(), axes=None) -> _Roster:
        ordered = tuple(sorted(members, key=lambda m: m.id))
        boxes = np.array([m.bbox for m in ordered], dtype=np.float64).reshape(len(ordered), 4)
        boxes = boxes.copy()  # owning its data, so that no view of it can be made writeable
        boxes.flags.writeable = False
        # of members sharing a path key, the last in id order is the entry
        return cls(ordered, MappingProxyType({path_key(m.href): m for m in ordered}), boxes,
                   axes)

    @property
    def bounds(self):
        if not self.members:
            return None
        box = self.boxes
        return (float(box[:, 0].min()), float(box[:, 1].min()), float(box[:, 2].max()),
                float(box[:, 3].max()))

    def holds(self, member: _Member) -> bool:
        """Whether `member` is one of its records, the very object."""
        return any(m is member for m in self.members)

    def member_indices_for_points(self, points: np.ndarray) -> np.ndarray:
        """Each point's member: the index of the first whose box holds it, -1 for none."""
        assignment = np.full(points.shape[0], -1, dtype=np.int64)
        x, y = points[:, 0], points[:, 1]
        with np.errstate(invalid="ignore"):
            for i, (west, south, east, north) in enumerate(self.boxes.tolist()):
                hit = (assignment == -1) & (x >= west) & (x < east) & (y >= south) & (y < north)
                assignment[hit] = i
        return assignment


@dataclass(frozen=True)
class _Query:
    """The selection of one query as its first step took it, which every later step goes on
    with: the roster it routes against, the times (frame positions, or the caller's values with
    `interpolate`) with their labels, built once, the band positions and the length of the
    observed time axis. A run of its times is the record narrowed by `frames`."""

    roster: _Roster
    times: tuple
    labels: tuple[str, ...]
    bands: tuple[int, ...]
    interpolate: bool
    n_observed: int

    def frames(self, t0: int, t1: int) -> _Query:
        """The record of the times at positions t0 to t1 - 1, their labels sliced with them."""
        return replace(self, times=self.times[t0:t1], labels=self.labels[t0:t1])

    def handed(self, *, on_submit=None, place=None) -> _Times:
        """Its times as a step hands them to the next, with the record and what the step
        prepared for the next (see `_Times`)."""
        times = _Times(self.times)
        times.query, times.on_submit, times.place = self, on_submit, place
        return times

    def member_time(self):
        """The `time` a member's query takes: None for every observed frame in order, else
        the selection, or its one value."""
        count = len(self.times)
        if (not self.interpolate and count == self.n_observed
                and np.array_equal(np.asarray(self.times, dtype=np.int64), np.arange(count))):
            return None
        return list(self.times) if count > 1 else self.times[0]


class _Times(list):
    """A query's times as one of its steps hands them to the next step, which goes on with the
    query's record (`query`) rather than taking the roster and building the labels anew, and
    with what the step prepared for it: a call to run once the member jobs run (`on_submit`),
    the destination of each window tile's values (`place`)."""

    query: _Query
    on_submit: Any
    place: Any


def _prepared(times, query: _Query, name: str):
    """What the step that handed `times` on prepared under `name`, for its own record only."""
    return getattr(times, name) if isinstance(times, _Times) and times.query is query else None


@dataclass(eq=False)
class _OpenFile:
    """A member container the collection holds open for the record `member`: `users` counts
    the reads that hold it now, per thread; a retired one has left the open set, or never
    entered it, and is closed when its last read lets go (`dataset` None once it is).

    Only a thread itself changes its own count, so that a read gives its use back without
    waiting for the collection's lock, a wait that a signal's handler may cut short."""

    dataset: KLVRDataset | None
    member: _Member
    users: dict = field(default_factory=dict)
    retired: bool = False


@dataclass(frozen=True)
class QueryBlock:
    """One block of a streamed collection query: `data` with its time labels `times`, and
    either the positions of its points (`point_indices`) or its output-grid `window`
    (col_off, row_off, width, height) with the tile's `bbox` (west, south, east, north)."""

    data: np.ndarray
    times: Any
    point_indices: np.ndarray | None = None
    window: tuple | None = None
    bbox: tuple | None = None


class QueryMemoryError(KLVRError):
    """Raised when an in-memory query exceeds the configured memory limit."""


# ---- settings -----------------------------------------------------------------------------

def _available_memory_bytes() -> int:
    """Available physical memory from the operating system; 4 GiB when it cannot tell."""
    if _IS_WINDOWS:
        status = _MemoryStatus()
        status.length = ctypes.sizeof(_MemoryStatus)
        if _global_memory_status(ctypes.byref(status)):
            return int(status.avail_phys)
    try:
        pages = int(os.sysconf("SC_AVPHYS_PAGES"))
        page_size = int(os.sysconf("SC_PAGE_SIZE"))
    except (AttributeError, ValueError, OSError):
        return 4 * _GIB
    if pages < 0 or page_size < 0:
        return 4 * _GIB
    return pages * page_size


def _parse_memory_limit(value) -> int:
    """A byte budget from a count or a text with a unit (kb/mb/gb powers of 1000, kib/mib/gib
    of 1024); absent gives a quarter of the available memory within 256 MiB to 8 GiB."""
    if value is None:
        return max(min(_available_memory_bytes() // 4, 8 * _GIB), 256 * 1024 * 1024)
    if isinstance(value, bool):
        raise TypeError("memory_limit must be a byte count or a string such as '4 GiB'")
    if isinstance(value, numbers.Integral):
        if value <= 0:
            raise ValueError("memory_limit must be positive")
        return int(value)
    text = str(value).strip().lower().replace(" ", "")
    for unit, multiplier in _UNITS:
        if text.endswith(unit):
            amount = text[:-len(unit)]
            if not _DECIMAL.fullmatch(amount):
                raise ValueError(f"invalid memory_limit: {value!r} ({amount!r} is not a number)")
            number = float(amount)
            if not math.isfinite(number):
                raise ValueError(f"invalid memory_limit: {value!r} is not a finite amount")
            if number <= 0:
                raise ValueError("memory_limit must be positive")
            return int(number * multiplier)
    try:
        if not _INTEGER.fullmatch(text):
            raise ValueError(f"{text!r} is not a whole number of bytes")
        count = int(text)
    except ValueError as e:
        raise ValueError(f"invalid memory_limit: {value!r}") from e
    if count <= 0:
        raise ValueError("memory_limit must be positive")
    return count


def _format_bytes(value) -> str:
    value = as_int(value, "value")
    if value >= _GIB:
        return f"{value / _GIB:.2f} GiB"
    if value >= 1024 * 1024:
        return f"{value / (1024 * 1024):.1f} MiB"
    if value >= 1024:
        return f"{value / 1024:.1f} KiB"
    return f"{value} B"


def _tuple_form(values) -> str:
    return "(" + ", ".join(repr(float(v)) for v in values) + ")"


# ---- admission ----------------------------------------------------------------------------

def _suffix(name: str) -> str:
    """The final component's suffix, from its last dot when that dot is neither its first nor
    its last character."""
    dot = name.rfind(".")
    return "" if dot <= 0 or dot == len(name) - 1 else name[dot:]


def _path_items(paths) -> list[str]:
    if isinstance(paths, (str, bytes, os.PathLike)):
        return [os.fsdecode(os.fspath(paths))]
    items = []
    for item in paths:
        if not isinstance(item, (str, bytes, os.PathLike)):
            raise TypeError(f"paths must hold path texts or path objects, got "
                            f"{type(item).__name__}: {item!r}")
        items.append(os.fsdecode(os.fspath(item)))
    return items


def _as_paths(paths) -> list[str]:
    """The distinct resolved container paths that `paths` (a file, folder, pattern or an
    iterable of them) names, in case-folded order."""
    expanded = []
    for text in _path_items(paths):
        if any(c in text for c in _WILDCARDS):
            expanded.extend(glob.glob(text))
        elif os.path.isdir(text):
            expanded.extend(os.path.join(text, name) for name in os.listdir(text)
                            if fnmatch.fnmatch(name, "*.klvr"))
        else:
            expanded.append(text)
    by_key: dict[str, str] = {}
    for text in expanded:
        if _suffix(PurePath(text).name).lower() != ".klvr":
            continue
        resolved = os.path.realpath(text)
        by_key[resolved.casefold()] = resolved
    return [by_key[k] for k in sorted(by_key)]


def _meta_bbox(meta) -> tuple[float, float, float, float]:
    """(west, south, east, north) of the four outer pixel corners of a container's grid."""
    transform = meta.transform
    if transform is None:
        raise CoordinateError("collection members must contain a geospatial transform")
    width, height = meta.width, meta.height
    corners = [transform.map_pixel_to_world(c, r)
               for c, r in ((0, 0), (width, 0), (0, height), (width, height))]
    xs, ys = [p[0] for p in corners], [p[1] for p in corners]
    return float(min(xs)), float(min(ys)), float(max(xs)), float(max(ys))


def _text_form(value) -> str:
    return value if isinstance(value, str) else str(value)


def _member_of_entry(path: Path, position: int, entry) -> _Member:
    """The member that entry `position` of the "members" of the collection file `path` holds,
    its relative `href` resolved against the file's folder."""
    if not isinstance(entry, dict):
        raise ValueError(f"{path}: entry {position} of \"members\" must be an object, got "
                         f"{entry!r}")
    href = Path(entry["href"])
    href = href if href.is_absolute() else Path(os.path.realpath(path.parent / href))
    box = entry["bbox"]
    if (not isinstance(box, list) or len(box) != 4
            or not all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in box)):
        raise ValueError(f"{path}: member {_text_form(entry['id'])!r} has a \"bbox\" of "
                         f"{box!r}; it must hold four numbers")
    return _Member(id=_text_form(entry["id"]), href=str(href), bbox=[float(v) for v in box],
                   shape=[int(v) for v in entry["shape"]],
                   size_bytes=int(entry.get("size_bytes", 0)),
                   modified_ns=int(entry.get("modified_ns", 0)))


def _group_by_member(assignment: np.ndarray) -> list[tuple[int, np.ndarray]]:
    """(member index, ascending point indices) for every member that received points."""
    counts = np.bincount(assignment + 1)  # slot 0 counts the unrouted points
    present = np.flatnonzero(counts[1:])
    if present.size == 1 and counts[0] == 0:
        return [(int(present[0]), np.arange(assignment.size))]
    return [(int(m), np.flatnonzero(assignment == m)) for m in present]


def _covers_all(indices: np.ndarray, n: int) -> bool:
    return indices.size == n and (n == 0 or (indices[0] == 0 and indices[-1] == n - 1))


def _copy_cells(dst: np.ndarray, src: np.ndarray) -> None:
    """dst[...] = src for float32 arrays whose last axis holds the bands of one cell: each cell
    moves as one item, which a transposed source copies several times faster."""
    n = src.shape[-1]
    if n > 1 and dst.strides[-1] == src.strides[-1] == src.itemsize:
        cell = np.dtype((np.void, src.itemsize * n))
        try:
            np.copyto(dst.view(cell)[..., 0], src.view(cell)[..., 0])
            return
        except ValueError:  # a layout the item view cannot take
            pass
    dst[...] = src


class _NanFill:
    """NaN written over the data of a ".npy" result by sequential writes on a thread of its
    own, so that the first band of tiles decodes meanwhile; `wait` returns once every cell
    holds NaN and passes on a failure of the writes."""

    _BLOCK = 1 << 22

    def __init__(self, result: np.memmap) -> None:
        self._path, self._offset = result.filename, result.offset
        self._nbytes = result.size * result.itemsize
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="klvr-npy-fill", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            block = np.full(max(1, min(self._nbytes, self._BLOCK) // 4), np.nan,
                            dtype=np.float32)
            raw = memoryview(block).cast("B")
            left = self._nbytes
            with open(self._path, "r+b") as f:
                f.seek(self._offset)
                while left:
                    n = min(left, raw.nbytes)
                    f.write(raw[:n])
                    left -= n
        except BaseException as e:  # noqa: BLE001 - passed on by wait
            self._error = e

    def wait(self) -> None:
        if self.failed():
            raise self._error

    def failed(self) -> bool:
        """Whether the fill failed, once it has ended."""
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        return self._error is not None


class _BandWriter:
    """Tiles of a ".npy" result gathered in memory one band of rows (one time run) at a time
    and written out with one sequential write per frame: writing through the mapping page by
    page is several times slower. The tiles of a band cover it, so it starts unfilled; one
    buffer serves every band. No band is written before `fill` (the NaN fill) has ended."""

    def __init__(self, result: np.memmap, fill: _NanFill) -> None:
        self._result = result
        self._fill = fill
        self._band = None  # (t0, t1, row_off, buffer)
        self._buffer = None
        self.flushed: set = set()

    def place(self, t0, t1, row_off, h, col_off, w) -> np.ndarray:
        if self._band is None or self._band[:3] != (t0, t1, row_off):
            if self._band is not None:
                self.flush()
            _, _, width, n_bands = self._result.shape
            spare = self._buffer
            if spare is None or spare.shape[0] < t1 - t0 or spare.shape[1] < h:
                # fresh pages cost more than the decode that fills them: kept for later bands
                spare = self._buffer = np.empty((t1 - t0, h, width, n_bands), dtype=np.float32)
            self._band = (t0, t1, row_off, spare[:t1 - t0, :h])
        return self._band[3][:, :, col_off:col_off + w]

    def blank(self, tiles) -> None:
        """NaN in the band in hand wherever one of `tiles` (unfinished ones) lies."""
        if self._band is not None:
            t0, _, row_off, buffer = self._band
            for s0, _, r0, _, col_off, w in tiles:
                if (s0, r0) == (t0, row_off):
                    buffer[:, :, col_off:col_off + w] = np.nan

    def flush(self) -> set:
        """Write the band in hand, once the fill has ended; the (t0, row_off) of every band
        written so far."""
        self._fill.wait()
        if self._band is not None:
            t0, t1, row_off, buffer = self._band
            self._band = None
            _, height, width, n_bands = self._result.shape
            row_bytes = width * n_bands * 4
            with open(self._result.filename, "r+b") as f:
                for k in range(t1 - t0):
                    f.seek(self._result.offset + ((t0 + k) * height + row_off) * row_bytes)
                    f.write(buffer[k].data)
            self.flushed.add((t0, row_off))
        return self.flushed


class _WindowTarget:
    """The result of a window query and how its tiles reach it: in memory, or mapped on its
    ".npy" file and written there band by band (`_BandWriter`) once the NaN `fill` has ended,
    or, without a fill, through the mapping over the NaN set beforehand."""

    def __init__(self, result: np.ndarray, *, on_file: bool, fill: _NanFill | None = None):
        self.result = result
        self._on_file = on_file
        self._fill = fill
        self._writer = None if fill is None else _BandWriter(result, fill)
        self._done: set = set()

    def place(self, t0, t1, row_off, h, col_off, w) -> np.ndarray:
        if self._writer is not None:
            return self._writer.place(t0, t1, row_off, h, col_off, w)
        return self.result[t0:t1, row_off:row_off + h, col_off:col_off + w]

    def put(self, t0, block: QueryBlock) -> None:
        col_off, row_off, w, h = block.window
        target = self.place(t0, t0 + block.data.shape[0], row_off, h, col_off, w)
        if not np.may_share_memory(block.data, target):  # else decoded in place
            # by position, not by label: repeated times each get their own slot
            _copy_cells(target, block.data)
        self._done.add((t0, row_off, col_off))

    def finish(self) -> None:
        if self._writer is not None:
            self._writer.flush()

    def abandon(self, tiles) -> None:
        """After a failure: a file the NaN fill failed on is removed; on a file that stays,
        those of the query's `tiles` (as `_tile_grid` gives them) not finished read NaN."""
        if self._fill is not None and self._fill.failed():
            # no value reached the file, nor NaN: left, its zeros would read as data
            with contextlib.suppress(OSError):
                os.unlink(self.result.filename)
            return
        if not self._on_file:
            return
        # the file keeps the finished tiles; the fill left NaN in the tiles not begun, but
        # the band in hand and the tile in progress may hold part of a decode
        later = [tile for tile in tiles if (tile[0], tile[2], tile[4]) not in self._done]
        if self._writer is not None:
            self._writer.blank(later)
            self._writer.flush()
        elif later:
            t0, t1, row_off, h, col_off, w = later[0]
            self.result[t0:t1, row_off:row_off + h, col_off:col_off + w] = np.nan


def _tile_grid(n_times: int, height: int, width: int, chunk_shape):
    """(t0, t1, row_off, h, col_off, w) of every output tile in block order: time runs, then
    rows, then columns."""
    sizes = list(chunk_shape)
    if len(sizes) != 3:
        raise ValueError(f"chunk_shape must hold 3 values (times, rows, columns), got "
                         f"{len(sizes)}")
    tc, rc, cc = (max(1, int(v)) for v in sizes)
    for t0 in range(0, n_times, tc):
        for row_off in range(0, height, rc):
            for col_off in range(0, width, cc):
                yield (t0, min(t0 + tc, n_times), row_off, min(rc, height - row_off), col_off,
                       min(cc, width - col_off))


class KLVRCollection:
    """A mutable, indexed collection of georeferenced datasets. Members are opened lazily and
    retained in a small most-recently-used set."""

    def __init__(self, path=None, *, mode="native_wgpu", memory_limit=None, cache_limit=None,
                 max_open=None, workers=None) -> None:
        if not isinstance(mode, str):
            raise TypeError(f"mode must be a text, got {type(mode).__name__}: {mode!r}")
        max_open = None if max_open is None else as_int(max_open, "max_open")
        workers = None if workers is None else as_int(workers, "workers")
        self.mode = mode
        self.memory_limit = _parse_memory_limit(memory_limit)
        if cache_limit is None:
            cache_limit = (_GIB if mode in _GPU_MODES
                           else min(max(_available_memory_bytes() // 4, _GIB), 4 * _GIB))
        else:
            cache_limit = _parse_memory_limit(cache_limit)
        self.cache_limit = int(cache_limit)
        self.max_open = max_open if max_open is not None else (2 if mode in _GPU_MODES else 8)
        if self.max_open <= 0:
            raise ValueError("max_open must be positive")
        if workers is None:
            workers = min(os.cpu_count() or 1, 4) if mode == "native_cpu" else 1
        self.workers = workers
        if self.workers <= 0:
            raise ValueError("workers must be positive")
        self._path: Path | None = None
        # guards the roster, the axes its members fix and the open set, which every thread
        # that queries shares
        self._lock = new_lock()
        self._roster = _Roster.of()
        # path key -> member container held open, the least recently used first
        self._open_files: OrderedDict[str, _OpenFile] = OrderedDict()
        self._reader_pool = ChunkReaderPool(self.cache_limit)
        self._crs = None
        self._resolution = None
        self._bands: list[dict] = []
        self._timestamps: list[str] = []
        if path is not None:
            self._load_into(Path(os.fspath(path)))
        after_fork(self)

    def _axes(self) -> tuple:
        return self._crs, self._resolution, self._bands, self._timestamps

    def _after_fork(self) -> None:
        """In a forked child: the reads of the parent's other threads hold nothing, and when
        another thread held the lock at the fork, the axes are those that the roster was put
        in place with, since a change of the membership sets them first, and an open file of a
        record the roster no longer holds leaves the open set, since a refresh puts the new
        record in place first."""
        me = threading.get_ident()
        for held in self._open_files.values():
            for thread in [t for t in held.users if t != me]:
                del held.users[thread]
        if held_at_fork(self):
            crs, resolution, bands, timestamps = self._roster.axes or (None, None, [], [])
            self._crs, self._resolution = crs, resolution
            self._bands, self._timestamps = bands, timestamps
            for key in [k for k, f in self._open_files.items()
                        if not self._roster.holds(f.member)]:
                idle = self._withdraw(key)
                if idle is not None:
                    with contextlib.suppress(Exception):
                        idle.close()
            replaced(self)

    @classmethod
    def load(cls, path, *, mode="native_wgpu", memory_limit=None, cache_limit=None,
             max_open=None, workers=None) -> KLVRCollection:
        """The collection saved in the collection file `path`; no member is opened."""
        return cls(path, mode=mode, memory_limit=memory_limit, cache_limit=cache_limit,
                   max_open=max_open, workers=workers)

    def __enter__(self) -> KLVRCollection:
        return self

    def __exit__(self, exc_type, exc_val, exc_tb) -> bool:
        self.close()
        return False

    # ---- read-only view ---------------------------------------------------------------------

    @property
    def members(self) -> list[dict]:
        return [m.to_dict() for m in self._current_roster().members]

    @property
    def crs(self):
        return self._crs

    @property
    def resolution(self):
        return self._resolution

    @property
    def band_names(self) -> list[str]:
        return [str(b["name"]) if "name" in b else f"B{p}"
                for p, b in enumerate(self._bands, start=1)]

    @property
    def timestamps(self) -> list[str]:
        return list(self._timestamps)

    @property
    def bounds(self):
        return self._current_roster().bounds

    # ---- the roster and the open set as fields -----------------------------------------------
    # Each read is a new list or map of the current roster: changing it never changes the
    # membership, which add, remove and load replace whole.

    @property
    def _members(self) -> list[_Member]:
        """The member records, in member-index (id) order."""
        return list(self._current_roster().members)

    @property
    def _member_lookup(self) -> dict[str, _Member]:
        """Path key of each member's `href` to its record, the one in `_members`."""
        return dict(self._current_roster().by_path_key)

    @property
    def _bbox_index(self) -> np.ndarray:
        """(M, 4) float64 boxes (west, south, east, north) in member order, read-only."""
        # a view: its writeable flag cannot be set back, unlike the roster's own array's
        return self._current_roster().boxes.view()

    @property
    def _datasets(self) -> Mapping[str, KLVRDataset]:
        """Path key to the dataset held open for it, the least recently used first."""
        with self._lock:
            return MappingProxyType({k: f.dataset for k, f in self._open_files.items()})

    # ---- membership -------------------------------------------------------------------------

    def add(self, paths) -> int:
        """Admit containers given as files, folders (one level), patterns or an iterable of
        them; the number of files added or refreshed."""
        items = _path_items(paths)
        candidates = _as_paths(items)
        if not candidates:
            shown = repr(items[0]) if isinstance(paths, (str, bytes, os.PathLike)) else \
                "[" + ", ".join(repr(t) for t in items) + "]"
            raise FileNotFoundError(f"no .klvr files matched {shown}")
        count = 0
        for path in candidates:
            if not os.path.isfile(path):
                raise FileNotFoundError(path)
            with Container.open(path) as container:
                meta = container.meta
                bbox = _meta_bbox(meta)
                status = container.stat
            name = PurePath(path).name
            suffix = _suffix(name)
            record = _Member(id=name[:-len(suffix)] if suffix else name, href=path,
                             bbox=list(bbox), shape=[int(v) for v in meta.shape],
                             size_bytes=int(status.st_size), modified_ns=int(status.st_mtime_ns))
            key = self._path_key(path)
            with self._lock:
                roster = self._roster
                self._accept_metadata(meta, path)
                known = roster.by_path_key.get(key)
                if known is not None:
                    members = [record if m is known else m for m in roster.members]
                elif any(m.id == record.id for m in roster.members):
                    raise ValueError(f"duplicate member id {record.id!r}; rename one file or "
                                     f"remove the old member")
                else:
                    members = [*roster.members, record]
                refreshed = _Roster.of(members, self._axes())
                held = self._open_files.get(key) if known is not None else None
                # no call between the new record and the old file's leaving the open set: an
                # interrupt leaves both or neither
                self._roster = refreshed
                if held is not None:
                    del self._open_files[key]
                idle = self._retire(held)
            if known is not None:
                # the file may have been replaced: its open dataset and decoded models are of
                # the old one
                self._forget_source(key, idle)
            count += 1
        return count

    def remove(self, member) -> bool:
        """Take out the member with this id or container path; False when none matches."""
        if not isinstance(member, (str, os.PathLike)):
            raise TypeError(f"member must be an id or a path, got {type(member).__name__}: "
                            f"{member!r}")
        wanted = os.fsdecode(os.fspath(member))
        key = self._path_key(wanted)
        with self._lock:
            roster = self._roster
            found = next((m for m in roster.members
                          if m.id == wanted or self._path_key(m.href) == key), None)
            if found is None:
                return False
            members = [m for m in roster.members if m is not found]
            axes = self._axes() if members else (None, None, [], [])
            remaining = _Roster.of(members, axes)
            source = self._path_key(found.href)
            held = self._open_files.get(source)
            # as in a refresh: a path added again must not find the removed file open
            self._roster = remaining
            if held is not None:
                del self._open_files[source]
            if not members:
                self._crs, self._resolution = None, None
                self._bands, self._timestamps = [], []
            idle = self._retire(held)
        self._forget_source(source, idle)
        return True

    def save(self, path=None) -> Path:
        """Write the collection file (to `path`, else where it was loaded from or last saved)
        through a ".part" file; its absolute path. What is at the ".part" name is removed
        first and what is at the collection file's name is replaced; a folder at either gives
        `IsADirectoryError`, and a device node `ValueError`, each left as it is."""
        if path is not None:
            target = Path(os.path.realpath(os.fspath(path)))
        elif self._path is None:
            raise ValueError("provide a path the first time a collection is saved")
        else:
            target = Path(self._path)
        folder = target.parent
        folder.mkdir(parents=True, exist_ok=True)
        roster = self._current_roster()
        members = []
        for m in roster.members:
            record = m.to_dict()
            record["href"] = self._serialize_href(Path(m.href), folder)
            members.append(record)
        bounds = roster.bounds
        doc = {
            "format": COLLECTION_FORMAT,
            "version": COLLECTION_VERSION,
            "crs": self._crs,
            "resolution": None if self._resolution is None else list(self._resolution),
            "bands": self._bands,
            "timestamps": self._timestamps,
            "bounds": None if bounds is None else list(bounds),
            "members": members,
        }
        text = json.dumps(doc, indent=2, ensure_ascii=False, allow_nan=False)
        with TempBeside(target, name=target.name + ".part") as part:
            part.file.write(text.encode("utf-8"))
            part.commit()
        self._path = target
        return target

    def close(self) -> None:
        """Close the open member datasets and empty the shared reader pool; a dataset a query
        on another thread is reading is closed when that read ends."""
        while True:
            with self._lock:
                if not self._open_files:
                    break
                idle = self._withdraw(next(iter(self._open_files)))
            if idle is not None:
                idle.close()
        self._reader_pool.close()

    def cache_info(self) -> dict:
        return self._reader_pool.info()

    def prefetch(self, *, points=None, bbox=None, time=0, interpolate=False,
                 workers=None) -> int:
        """Load the member chunk models that a query of `points` or `bbox` at `time` will need
        into the shared reader pool; the number of chunk models touched."""
        if (points is None) == (bbox is None):
            raise ValueError("provide exactly one of points= or bbox=")
        n_workers = self._worker_count(
            None if workers is None else as_int(workers, "workers"),
            "parallel model prefetch currently requires mode='native_cpu'")
        interpolate = bool(interpolate)
        roster = self._current_roster()
        jobs = []
        if points is not None:
            coords, _ = self._normalize_points(points)
            for m, idx in _group_by_member(roster.member_indices_for_points(coords)):
                jobs.append((roster.members[m], {"points": coords[idx]}))
        else:
            west, south, east, north = check_box(bbox, show_box=False)
            for member, (mw, ms, me, mn) in zip(roster.members, roster.boxes.tolist()):
                box = (max(west, mw), max(south, ms), min(east, me), min(north, mn))
                if box[0] < box[2] and box[1] < box[3]:
                    jobs.append((member, {"bbox": box}))

        notices = QueryNotices()
        total = notices.run(self._prefetch_members, jobs, time, interpolate, n_workers)
        notices.tell()
        return total

    def _prefetch_members(self, jobs, time, interpolate, n_workers) -> int:
        """The prefetch of (member, selector) `jobs`, each through a dataset of its own."""

        def warm(member, selector) -> int:
            dataset = KLVRDataset(member.href, mode=self.mode, reader_pool=self._reader_pool)
            try:
                return int(dataset.prefetch(**selector, time=time, interpolate=interpolate))
            finally:
                dataset.close()

        if n_workers == 1 or len(jobs) < 2:
            return int(sum(warm(*job) for job in jobs))
        total = 0
        with ThreadPoolExecutor(max_workers=min(n_workers, len(jobs)),
                                thread_name_prefix="klvr-prefetch") as pool:
            futures = [pool.submit(contextvars.copy_context().run, warm, *job) for job in jobs]
            try:
                for future in futures:
                    total += future.result()
            except BaseException:
                for future in futures:
                    future.cancel()
                raise
        return int(total)

    def _worker_count(self, workers, refusal) -> int:
        """`workers`, or the collection's own when None; more than one outside mode
        "native_cpu" is refused with the message `refusal`."""
        n_workers = self.workers if workers is None else workers
        if n_workers <= 0:
            raise ValueError("workers must be positive")
        if self.mode != "native_cpu" and n_workers > 1:
            raise ValueError(refusal)
        return n_workers

    def query(self, *, points=None, bbox=None, time=None, bands=None, interpolate=False,
              resolution=None, out_shape=None, batch_size=4096, workers=None, stream=False,
              out=None, chunk_shape=(8, 512, 512)):
        """Values at `points` (x, y) or over the output grid of `bbox` (west, south, east,
        north): a float32 array, NaN where no member answers, in memory, mapped on the ".npy"
        file `out`, or with `stream` a lazy sequence of `QueryBlock` records."""
        interpolate, stream = bool(interpolate), bool(stream)
        batch_size = as_int(batch_size, "batch_size")
        if workers is not None:
            workers = as_int(workers, "workers")
        if type(chunk_shape) is not tuple:
            raise TypeError(f"chunk_shape must be a tuple, got {type(chunk_shape).__name__}")
        if (points is None) == (bbox is None):
            raise ValueError("provide exactly one of points= or bbox=")
        if stream and out is not None:
            raise ValueError("stream=True and out= cannot be used together")
        if batch_size <= 0:
            raise ValueError("batch_size must be positive")
        n_workers = self._worker_count(
            workers, "parallel member queries currently require mode='native_cpu'")
        times = self._resolve_times(time, interpolate=interpolate)
        band_list = self._resolve_bands(bands)
        notices = QueryNotices()
        if points is not None:
            if resolution is not None or out_shape is not None:
                raise ValueError("resolution and out_shape are only valid for bbox queries")
            answer = notices.run(self._query_points, points, times, band_list,
                                 interpolate=interpolate, batch_size=batch_size,
                                 workers=n_workers, stream=stream, out=out)
        else:
            answer = notices.run(self._query_bbox, bbox, times, band_list,
                                 interpolate=interpolate, resolution=resolution,
                                 out_shape=out_shape, stream=stream, out=out,
                                 chunk_shape=chunk_shape, workers=n_workers)
        if stream:
            return notices.telling(answer)
        notices.tell()
        return answer

    def info(self) -> str:
        roster = self._current_roster()
        bounds = roster.bounds
        lines = [
            f"KLVRCollection: {'<unsaved>' if self._path is None else str(self._path)}",
            f"  members:       {len(roster.members)}",
            f"  bounds:        {'None' if bounds is None else _tuple_form(bounds)}",
            f"  crs:           {self._crs}",
            f"  resolution:    "
            f"{'None' if self._resolution is None else _tuple_form(self._resolution)}",
            f"  bands:         {', '.join(self.band_names)}",
            f"  timestamps:    {len(self._timestamps)}",
            f"  memory limit:  {_format_bytes(self.memory_limit)}",
            f"  model cache:   {_format_bytes(self.cache_info()['resident_bytes'])}/"
            f"{_format_bytes(self.cache_limit)}",
            f"  open files:    {len(self._open_files)}/{self.max_open}",
            f"  workers:       {self.workers}",
        ]
        return "\n".join(lines)

    # ---- the collection file ----------------------------------------------------------------

    def _load_into(self, path) -> None:
        resolved = Path(os.path.realpath(os.fspath(path)))
        with open(resolved, encoding="utf-8") as f:
            doc = json.loads(f.read())
        if not isinstance(doc, dict):
            raise ValueError(f"{resolved}: a collection file holds one JSON object, got "
                             f"{type(doc).__name__}")
        if doc.get("format") != COLLECTION_FORMAT:
            raise ValueError(f"not a KLVR collection: {resolved}")
        version = _text_form(doc["version"]) if "version" in doc else ""
        if not version.startswith("1."):
            raise ValueError(f"unsupported KLVR collection version: {version!r}")
        resolution = doc.get("resolution")
        resolution = tuple(float(v) for v in resolution) if resolution else None
        bands = doc.get("bands", [])
        if not isinstance(bands, list):
            raise ValueError(f"{resolved}: \"bands\" must be an array, got {bands!r}")
        timestamps = [_text_form(v) for v in (doc.get("timestamps") or [])]
        entries = doc.get("members") or []
        if not isinstance(entries, list):
            raise ValueError(f"{resolved}: \"members\" must be an array, got {entries!r}")
        members = [_member_of_entry(resolved, position, entry)
                   for position, entry in enumerate(entries)]
        with self._lock:
            self._path = resolved
            self._crs = doc.get("crs")
            self._resolution = resolution
            self._bands = list(bands)
            self._timestamps = timestamps
            self._roster = _Roster.of(members, self._axes())

    def _accept_metadata(self, meta, path) -> None:
        t = meta.transform
        if not (abs(t.b) <= _ROTATION_TOLERANCE and abs(t.d) <= _ROTATION_TOLERANCE):
            raise CoordinateError(f"{path}: rotated transforms are not supported in collections")
        resolution = (abs(float(t.a)), abs(float(t.e)))
        bands = [b.to_dict() for b in meta.bands]
        time = meta.time
        timestamps = [str(v) for v in time.values] if time is not None and time.values else []
        if not self._roster.members:
            self._crs, self._resolution = meta.crs, resolution
            self._bands, self._timestamps = bands, timestamps
            return
        if not self._same_crs(self._crs, meta.crs):
            raise ValueError(f"{path}: CRS {meta.crs!r} does not match collection CRS "
                             f"{self._crs!r}")
        ours = self._resolution
        if ours is None or not all(abs(a - b) <= _RESOLUTION_TOLERANCE
                                   for a, b in zip(resolution, ours)):
            raise ValueError(f"{path}: resolution {_tuple_form(resolution)} does not match "
                             f"{'None' if ours is None else _tuple_form(ours)}")
        if [b.get("name") for b in bands] != [b.get("name") for b in self._bands]:
            raise ValueError(f"{path}: band names do not match the collection")
        if timestamps != self._timestamps:
            raise ValueError(f"{path}: time axis does not match the collection")

    @staticmethod
    def _same_crs(left, right) -> bool:
        for value in (left, right):
            if value is not None and not isinstance(value, str):
                raise TypeError(f"a CRS must be a text or None, got {type(value).__name__}")
        if left is None or right is None:
            return left is None and right is None
        if left == right:
            return True
        try:
            from rasterio.crs import CRS

            return bool(CRS.from_user_input(left) == CRS.from_user_input(right))
        except Exception:
            return False

    def _rebuild_index(self) -> None:
        """Derive the id order, path lookup and boxes afresh from the members."""
        with self._lock:
            self._roster = _Roster.of(self._roster.members, self._roster.axes)

    def _current_roster(self) -> _Roster:
        with self._lock:
            return self._roster

    @staticmethod
    def _path_key(path) -> str:
        return path_key(path)

    @staticmethod
    def _serialize_href(path, base) -> str:
        try:
            relative = os.path.relpath(path, base)
        except ValueError:  # another drive: no relative path
            return os.fspath(path)
        if relative == os.pardir or relative.startswith(os.pardir + os.sep):
            return os.fspath(path)
        return relative

    def _open_dataset(self, member: _Member) -> KLVRDataset:
        """The member's dataset in the open set, owned by the collection: used at once and
        never closed by the caller, since opening other members, `remove` or `close` may
        close it; a read that may overlap those on another thread goes through
        `_with_dataset`."""
        href, key = member.href, self._path_key(member.href)
        while True:
            # opening evicted what it had to with this one held: letting go must not take it
            held = self._hold(member, lambda held: held, evict=False)
            if not held.retired:
                return held.dataset
            # it served no one and is closed now. A record of no member is refused; one that a
            # refresh, `remove` or `close` on another thread replaced or withdrew meanwhile is
            # opened again as the member it is now
            member = self._current_roster().by_path_key.get(key)
            if member is None:
                raise ValueError(f"{href}: not a member of this collection")

    def _with_dataset(self, member: _Member, work):
        """What `work(dataset)` returns, run with the member's open dataset held: no eviction,
        `remove`, refresh or `close` on another thread closes it before `work` ends."""
        return self._hold(member, lambda held: work(held.dataset))

    def _hold(self, member: _Member, work, evict: bool = True):
        """What `work(held)` returns, run with the member's `_OpenFile` (the open set's, or
        opened now as it is) held by this thread for the call. The use is counted and given
        back in this frame, each with no call between the count and its mark, so that an
        interrupt wherever it lands leaves no use counted."""
        key = self._path_key(member.href)
        me = threading.get_ident()
        held, evicted = None, False
        try:
            with self._lock:
                found = self._open_files.get(key)
                if found is not None:
                    self._open_files.move_to_end(key)
                    found.users[me] = found.users.get(me, 0) + 1
                    held = found
            if held is None:
                # opened outside the lock, so that other members' reads go on meanwhile
                opened = KLVRDataset(member.href, mode=self.mode, reader_pool=self._reader_pool)
                try:
                    with self._lock:
                        found = self._open_files.get(key)
                        if found is None:
                            # A record that a refresh replaced or `remove` took out meanwhile
                            # serves this call alone: the file may have been replaced, and its
                            # dataset must not serve later calls as the member's.
                            found = _OpenFile(opened, member,
                                              retired=not self._roster.holds(member))
                            if not found.retired:
                                self._open_files[key] = found
                                opened = None
                        else:  # another thread opened it meanwhile
                            self._open_files.move_to_end(key)
                        found.users[me] = found.users.get(me, 0) + 1
                        held = found
                        if held.dataset is opened:
                            opened = None  # retired: closed as its last read lets go
                finally:
                    if opened is not None:
                        opened.close()
                # a miss may take the open set over its bound; a failed close of an evicted
                # dataset ends the evictions of this call
                self._evict()
            evicted = True
            return work(held)
        finally:
            if held is not None:
                count = held.users[me] - 1
                if count:
                    held.users[me] = count
                else:
                    del held.users[me]
                # the use is given back: an interrupt from here on leaves at most a retired
                # dataset unclosed, which goes with its last reference
                self._let_go(held, evict and evicted)

    def _let_go(self, held: _OpenFile, evict: bool) -> None:
        """Close `held` once it is retired and no read holds it; then evict when asked."""
        with self._lock:
            closing = held.dataset if held.retired and not held.users else None
            if closing is not None:
                held.dataset = None
        if closing is not None:
            closing.close()
        if evict:
            self._evict()

    def _evict(self) -> None:
        """Close the least recently used files that no read holds while more than `max_open`
        are open, one at a time: a failing close ends the call, the rest wait for the next
        one."""
        while True:
            with self._lock:
                if len(self._open_files) <= self.max_open:
                    return
                key = next((k for k, f in self._open_files.items() if not f.users), None)
                if key is None:  # all in use: each is closed once released, if still over
                    return
                idle = self._withdraw(key)
            idle.close()

    def _withdraw(self, key: str) -> KLVRDataset | None:
        """Take the file open under `key` out of the open set, the lock held: its dataset to
        close now, or None when none is open or reads hold it (retired, the last read to let
        go closes it)."""
        return self._retire(self._open_files.pop(key, None))

    @staticmethod
    def _retire(held: _OpenFile | None) -> KLVRDataset | None:
        """For `held`, taken out of the open set, the lock held: its dataset to close now, or
        None when there is none or reads hold it (retired, the last read to let go closes
        it)."""
        if held is None:
            return None
        if held.users:
            held.retired = True
            return None
        return held.dataset

    def _forget_source(self, key: str, idle: KLVRDataset | None) -> None:
        """Close the withdrawn dataset `idle` of the file under `key` and drop the file's
        decoded models from the pool, also when the close fails."""
        try:
            if idle is not None:
                idle.close()
        finally:
            self._reader_pool.invalidate_source(key)

    # ---- selections ---------------------------------------------------------------------------

    def _member_indices_for_points(self, points) -> np.ndarray:
        """Each of the (N, 2) `points`' member index, -1 where no member holds it."""
        coords, _ = self._normalize_points(points)
        return self._current_roster().member_indices_for_points(coords)

    def _resolve_bands(self, bands) -> list[int]:
        count = len(self._bands)
        if bands is None:
            return list(range(count))
        items = [bands] if isinstance(bands, (str, int)) else list(bands)
        names = self.band_names
        out = []
        for band in items:
            if isinstance(band, str):
                if band not in names:
                    raise KeyError(f"unknown band {band!r}; available bands: {names!r}")
                out.append(names.index(band))
                continue
            index = int(band)
            if not 0 <= index < count:
                raise IndexError(f"band index {index} out of range")
            out.append(index)
        return out

    def _resolve_times(self, time, *, interpolate) -> list:
        if not self._timestamps:
            if time is None:
                return [0]
            if isinstance(time, (list, tuple, np.ndarray)):
                return list(time)
            return [time]
        if time is None:
            return list(range(len(self._timestamps)))
        if isinstance(time, slice):
            if interpolate:
                raise ValueError("slice time selection is only available for observed "
                                 "timestamps")
            start = 0 if time.start is None else self._timestamp_index(time.start)
            stop = (len(self._timestamps) if time.stop is None
                    else self._timestamp_index(time.stop) + 1)
            step = 1 if time.step is None else int(time.step)
            return list(range(start, stop, step))
        if isinstance(time, (list, tuple, np.ndarray)):
            return list(time) if interpolate else [self._timestamp_index(v) for v in time]
        return [time] if interpolate else [self._timestamp_index(time)]

    def _timestamp_index(self, value) -> int:
        """The position of a frame index or a time label on the observed axis: an exact match
        (UTC written as "Z" or "+00:00", or the same instant, a time without an offset read as
        UTC) anywhere wins over the first frame of the same day."""
        if isinstance(value, (int, np.integer)):
            index = int(value)
            if 0 <= index < len(self._timestamps):
                return index
            raise IndexError(f"time index {index} out of range")
        found = frame_of_label(self._timestamps, value)
        if found is None:
            raise KeyError(f"timestamp {value!r} is not in the observed time axis")
        return found

    def _time_labels(self, values, interpolate) -> tuple[str, ...]:
        if interpolate:
            return tuple(_time_key(v) for v in values)
        if self._timestamps:
            return tuple(self._timestamps[int(v)] for v in values)
        return tuple(str(v) for v in values)

    def _query_record(self, times, bands, interpolate) -> _Query:
        """The record of the resolved selections `times` and `bands`: the query's own when an
        earlier step of it handed `times` on, else one against the current roster with the
        time labels built."""
        if isinstance(times, _Times):
            query = times.query
            if (query.times == tuple(times) and query.bands == tuple(bands)
                    and query.interpolate == bool(interpolate)):
                return query
        return _Query(roster=self._current_roster(), times=tuple(times),
                      labels=self._time_labels(times, interpolate), bands=tuple(bands),
                      interpolate=bool(interpolate), n_observed=len(self._timestamps))

    def _ensure_memory(self, output_bytes) -> None:
        needed = as_int(output_bytes, "output_bytes")
        if needed > self.memory_limit:
            raise QueryMemoryError(
                f"query output requires approximately {_format_bytes(needed)}, exceeding the "
                f"configured {_format_bytes(self.memory_limit)} memory limit; use stream=True, "
                f"specify out='result.npy', reduce the spatial resolution, or query a shorter "
                f"time range")

    @staticmethod
    def _normalize_points(points) -> tuple[np.ndarray, bool]:
        coords = np.asarray(points, dtype=np.float64)
        single = coords.ndim == 1
        if single:
            if coords.shape != (2,):
                raise ValueError("a point must be an (x, y) pair")
            coords = coords.reshape(1, 2)
        if coords.ndim != 2 or coords.shape[1] != 2:
            raise ValueError("points must have shape (N, 2)")
        return coords, single

    # ---- point queries ------------------------------------------------------------------------

    def _query_points(self, points, times, bands, *, interpolate, batch_size, workers, stream,
                      out):
        query = self._query_record(times, bands, interpolate)
        coords, single = self._normalize_points(points)
        shape = (coords.shape[0], len(query.times), len(query.bands))
        if stream:
            return self._iter_point_blocks(coords, query.handed(), list(query.bands),
                                           interpolate=query.interpolate, batch_size=batch_size,
                                           workers=workers)
        early = []

        def allocate():
            # while the workers decode: NumPy's fill runs without the GIL
            early.append(np.full(shape, np.nan, dtype=np.float32))

        handed = query.handed(on_submit=allocate if out is None else None)
        blocks = self._iter_point_blocks(coords, handed, list(query.bands),
                                         interpolate=query.interpolate, batch_size=batch_size,
                                         workers=workers)
        if out is None:
            self._ensure_memory(shape[0] * shape[1] * shape[2] * 4)
            result = None
        else:
            result = self._create_output(out, shape)
            result[...] = np.nan
        with contextlib.closing(blocks):
            for block in blocks:
                if result is None and early:
                    result = early[0]
                if result is None:
                    if _covers_all(block.point_indices, shape[0]):
                        # one member answered every point in order: its answer is the result
                        result = block.data
                        continue
                    result = np.full(shape, np.nan, dtype=np.float32)
                result[block.point_indices] = block.data
        if result is None:
            result = np.full(shape, np.nan, dtype=np.float32)
        if single:
            result = result[0]
        if len(query.times) == 1:
            result = result[..., 0, :]
        return result

    def _iter_point_blocks(self, points, times, bands, *, interpolate, batch_size, workers):
        """Blocks of the (N, 2) `points`' values per member, routed at the first request; a
        `_Times` given as `times` may carry a call to run once the member jobs run on worker
        threads."""
        query = self._query_record(times, bands, interpolate)
        if not query.times:
            return
        on_submit = _prepared(times, query, "on_submit")
        roster, times, bands = query.roster, query.handed(), list(query.bands)
        jobs = []
        for m, idx in _group_by_member(roster.member_indices_for_points(points)):
            member = roster.members[m]
            if workers > 1:
                jobs.append((member, idx))
            else:
                jobs.extend((member, idx[k:k + batch_size])
                            for k in range(0, idx.size, batch_size))
        if workers <= 1 or len(jobs) <= 1:
            for member, idx in jobs:
                data = self._query_member_points(member, points[idx], times, bands,
                                                 query.interpolate, shared_handle=True)
                yield QueryBlock(data=data, times=query.labels, point_indices=idx)
            return
        pool = ThreadPoolExecutor(max_workers=min(workers, len(jobs)),
                                  thread_name_prefix="klvr-query")
        try:
            def job(member, idx):
                # the worker gathers its own points: submitting stays quick
                return self._query_member_points(member, points[idx], times, bands,
                                                 query.interpolate)

            # each job runs in a copy of the query's context, so its notices reach the query
            futures = {pool.submit(contextvars.copy_context().run, job, member, idx): idx
                       for member, idx in jobs}
            if on_submit is not None:
                on_submit()
            for future in as_completed(futures):
                yield QueryBlock(data=future.result(), times=query.labels,
                                 point_indices=futures[future])
        finally:
            pool.shutdown(wait=True)

    def _query_member_points(self, member, points, times, bands, interpolate,
                             shared_handle=False) -> np.ndarray:
        """One member's (n, T, B) at `points`: through the collection's open dataset of it,
        leased for the call, or a dataset of the call's own."""
        query = self._query_record(times, bands, interpolate)

        def read(dataset):
            answer = np.asarray(dataset.query(points=points, time=query.member_time(),
                                              bands=query.bands,
                                              interpolate=query.interpolate), dtype=np.float32)
            if len(query.times) == 1:
                return answer[:, None, :] if answer.ndim == 2 else answer.reshape(1, 1, -1)
            return answer[None] if answer.ndim == 2 else answer
        if shared_handle:
            return self._with_dataset(member, read)
        with contextlib.closing(KLVRDataset(member.href, mode=self.mode,
                                            reader_pool=self._reader_pool)) as dataset:
            return read(dataset)

    # ---- window queries -----------------------------------------------------------------------

    def _query_bbox(self, bbox, times, bands, *, interpolate, resolution, out_shape, stream, out,
                    chunk_shape, workers):
        box = check_box(bbox, show_box=False)
        query = self._query_record(times, bands, interpolate)
        grid = self._output_grid(box, resolution, out_shape)
        if stream:
            return self._iter_window_blocks(box, query.handed(), list(query.bands),
                                            interpolate=query.interpolate, grid=grid,
                                            chunk_shape=chunk_shape, workers=workers)
        target = self._window_target(query, grid, out, chunk_shape)
        tiles = _tile_grid(len(query.times), grid[0], grid[1], chunk_shape)
        handed = query.handed(place=target.place)
        blocks = self._iter_window_blocks(box, handed, list(query.bands),
                                          interpolate=query.interpolate, grid=grid,
                                          chunk_shape=chunk_shape, workers=workers)
        try:
            with contextlib.closing(blocks):
                # the blocks come in the order of the tiles
                for block, (t0, *_) in zip(blocks, tiles):
                    target.put(t0, block)
            target.finish()
        except BaseException:
            target.abandon(_tile_grid(len(query.times), grid[0], grid[1], chunk_shape))
            raise
        result = target.result
        return result[0] if len(query.times) == 1 else result

    def _window_target(self, query, grid, out, chunk_shape) -> _WindowTarget:
        """The result of a window query: in memory after the memory guard, unfilled since its
        tiles cover it, or on the ".npy" file `out`, its NaN set or under way."""
        height, width = grid[0], grid[1]
        shape = (len(query.times), height, width, len(query.bands))
        if out is None:
            self._ensure_memory(shape[0] * shape[1] * shape[2] * shape[3] * 4)
            result = np.empty(shape, dtype=np.float32)
        else:
            result = self._create_output(out, shape)
        first = next(_tile_grid(shape[0], height, width, chunk_shape), None)
        if out is not None and isinstance(result, np.memmap) and first is not None:
            band_bytes = (first[1] - first[0]) * first[3] * width * shape[3] * 4
            if band_bytes <= self.memory_limit:
                # the fill ends before the first band is written: a process killed midway
                # leaves NaN, not 0.0, in unfinished cells
                return _WindowTarget(result, on_file=True, fill=_NanFill(result))
        if out is not None:
            # before any tile, which is decoded in place
            result[...] = np.nan
        return _WindowTarget(result, on_file=out is not None)

    def _output_grid(self, bbox, resolution, out_shape) -> tuple[int, int, float, float]:
        west, south, east, north = bbox
        if resolution is not None and out_shape is not None:
            raise ValueError("provide resolution or out_shape, not both")
        if out_shape is not None:
            sizes = list(out_shape)
            if len(sizes) != 2:
                raise ValueError(f"out_shape must hold 2 values (height, width), got "
                                 f"{len(sizes)}")
            height, width = int(sizes[0]), int(sizes[1])
            if height <= 0 or width <= 0:
                raise ValueError("out_shape must contain positive integers")
            return height, width, (east - west) / width, (north - south) / height
        if resolution is None:
            if self._resolution is None:
                raise ValueError("resolution is required for a collection without native "
                                 "resolution")
            xres, yres = self._resolution
        elif isinstance(resolution, numbers.Real):
            xres = yres = float(resolution)
        else:
            pair = list(resolution)
            if len(pair) != 2:
                raise ValueError(f"resolution must hold 2 values (x, y), got {len(pair)}")
            xres, yres = abs(float(pair[0])), abs(float(pair[1]))
        if xres <= 0 or yres <= 0:
            raise ValueError("resolution must be positive")
        # the plain ceiling: a cell past the box edge reads NaN or the value at its centre
        width = max(1, math.ceil((east - west) / xres))
        height = max(1, math.ceil((north - south) / yres))
        return height, width, float(xres), float(yres)

    def _iter_window_blocks(self, bbox, times, bands, *, interpolate, grid, chunk_shape,
                            workers):
        """The block of every tile, in block order; a `_Times` given as `times` may carry
        `place` (tile bounds to the tile's destination view), into which a tile read as member
        windows is then decoded, its block's data being that view."""
        query = self._query_record(times, bands, interpolate)
        place = _prepared(times, query, "place")
        height, width, xres, yres = grid
        west, south, east, north = bbox
        for t0, t1, row_off, h, col_off, w in _tile_grid(len(query.times), height, width,
                                                          chunk_shape):
            run = query.frames(t0, t1)
            ys = north - (row_off + np.arange(h) + 0.5) * yres
            xs = west + (col_off + np.arange(w) + 0.5) * xres
            target = None if place is None else place(t0, t1, row_off, h, col_off, w)
            data = self._grid_tile(run, xs, ys, target)
            if data is None:
                data = self._point_tile(run, xs, ys, workers)
            yield QueryBlock(
                data=data, times=run.labels, window=(col_off, row_off, w, h),
                bbox=(west + col_off * xres, north - (row_off + h) * yres,
                      min(east, west + (col_off + w) * xres), north - row_off * yres))

    def _point_tile(self, query, xs, ys, workers) -> np.ndarray:
        """(len(times), h, w, B) of the cells centred at `ys` x `xs`, queried as points, each
        member's share in one request."""
        h, w = ys.size, xs.size
        centres = np.empty((h * w, 2), dtype=np.float64)
        centres[:, 0] = np.tile(xs, h)
        centres[:, 1] = np.repeat(ys, w)
        answer = self._query_points(centres, query.handed(), list(query.bands),
                                    interpolate=query.interpolate, batch_size=max(4096, h * w),
                                    workers=workers, stream=False, out=None)
        data = np.asarray(answer, dtype=np.float32).reshape(h, w, len(query.times),
                                                            len(query.bands))
        return data.transpose(2, 0, 1, 3)

    def _grid_tile(self, query, xs, ys, out=None) -> np.ndarray | None:
        """The tile of `_point_tile` read as member windows (into `out` when given), which the
        engine decodes faster than points; None unless each member's share of the cells
        falls on consecutive pixels of that member (the pixels the point route would pick),
        in which case both routes decode the same pixels and give the same values."""
        roster, times, bands = query.roster, query.times, query.bands
        h, w, n_t = ys.size, xs.size, len(times)
        self._ensure_memory(n_t * h * w * len(bands) * 4)
        plan = self._grid_shares(roster, xs, ys)
        if plan is None:
            return None
        shares, owner = plan
        data = np.empty((n_t, h, w, len(bands)), np.float32) if out is None else out
        decoded = np.zeros((h, w), dtype=bool)
        for m, r0, r1, c0, c1, window in shares:
            claim = owner[r0:r1, c0:c1] == m
            decoded[r0:r1, c0:c1] |= claim
        if not decoded.all():
            # cells no member holds, or whose owner's image stops short of them
            data[...] = np.nan
        for m, r0, r1, c0, c1, window in shares:
            claim = owner[r0:r1, c0:c1] == m
            if not claim.any():
                continue
            whole = bool(claim.all())

            def read(dataset):
                for k, value in enumerate(times):
                    piece = dataset.read(value if query.interpolate else int(value),
                                         window=window, bands=bands,
                                         interpolate=query.interpolate)
                    target = data[k, r0:r1, c0:c1]
                    if whole:
                        target[...] = piece
                    else:
                        np.copyto(target, piece, where=claim[..., None])
            self._with_dataset(roster.members[m], read)
        return data

    def _grid_shares(self, roster, xs, ys):
        """(shares, owner) of the cells centred at `ys` x `xs`: each member's share as (member
        index, first row, end row, first column, end column, its window) and each cell's
        owner (-1 for none); None when a member's pixels under them are not consecutive."""
        boxes = roster.boxes
        # the point route's membership test, split by axis: a cell's owner is the first
        # member whose box holds its centre
        y_in = (ys[:, None] >= boxes[:, 1]) & (ys[:, None] < boxes[:, 3])
        x_in = (xs[:, None] >= boxes[:, 0]) & (xs[:, None] < boxes[:, 2])
        shares, owner = [], np.full((ys.size, xs.size), -1, dtype=np.int32)
        for m in np.flatnonzero(y_in.any(axis=0) & x_in.any(axis=0)).tolist():
            rows, cols = np.flatnonzero(y_in[:, m]), np.flatnonzero(x_in[:, m])
            r0, c0 = int(rows[0]), int(cols[0])
            part = owner[r0:rows[-1] + 1, c0:cols[-1] + 1]
            part[part < 0] = m
            found = self._member_pixels(roster.members[m], xs[cols], ys[rows])
            if found is None:
                return None
            (i0, i1, j0, j1), window = found
            if window is not None:
                shares.append((m, r0 + i0, r0 + i1, c0 + j0, c0 + j1, window))
        return shares, owner

    def _member_pixels(self, member, xs, ys):
        """The member pixels under the centres `xs` (of one row) and `ys` (of one column), as
        the member's point lookup finds them: ((first, end) of the `ys`, (first, end) of the
        `xs` that land inside its image, its window (row_off, col_off, height, width) of them
        or None when none do); None when those pixels are not consecutive on either axis."""
        def pixels(dataset):
            t = dataset.transform
            if t is None or t.b != 0 or t.d != 0:
                return None
            # on a north-up grid a column depends on x alone and a row on y alone; the other
            # coordinate is the origin's, exactly on the image's first row or column
            _, cols = dataset.pixels_of(np.column_stack([xs, np.full(xs.shape, t.f)]))
            rows, _ = dataset.pixels_of(np.column_stack([np.full(ys.shape, t.c), ys]))
            return rows, cols
        found = self._with_dataset(member, pixels)
        if found is None:
            return None
        rows, cols = found
        spans = []
        for run in (rows, cols):
            inside = np.flatnonzero(run >= 0)
            if inside.size == 0:
                return (0, 0, 0, 0), None
            lo, hi = int(inside[0]), int(inside[-1]) + 1
            if not np.array_equal(run[lo:hi], run[lo] + np.arange(hi - lo)):
                return None
            spans.append((lo, hi, int(run[lo])))
        (i0, i1, row0), (j0, j1, col0) = spans
        return (i0, i1, j0, j1), (row0, col0, i1 - i0, j1 - j0)

    @staticmethod
    def _create_output(path, shape) -> np.ndarray:
        if type(shape) is not tuple:
            raise TypeError(f"shape must be a tuple, got {type(shape).__name__}")
        target = Path(os.fspath(path))
        if _suffix(target.name).lower() != ".npy":
            raise ValueError("the first collection release supports out= only for .npy files")
        target.parent.mkdir(parents=True, exist_ok=True)
        if math.prod(shape) == 0:
            # nothing to map: the file holds the header of an empty array
            empty = np.zeros(shape, dtype=np.float32)
            with open(target, "wb") as f:
                np.save(f, empty)
            return empty
        return np.lib.format.open_memmap(target, mode="w+", dtype=np.float32, shape=shape)

