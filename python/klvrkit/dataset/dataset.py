"""A multi-chunk container read as one cube: `KLVRDataset` answers windows, frames, pixel
series and map points in physical units across the chunk models of one ".klvr" file.

One rule each, shared by every read: a chunk's own grid starts at its core bounds widened by
the manifest's halo (`overlap` pixels, `t_overlap` frames) and clipped to the image
(`chunk_extent`, `chunk_origin`, `chunk_frames`); where halos overlap, chunks blend by the
weights of `_feather_1d`, masked and non-finite cells weighing 0; a global frame is
served by the chunks whose core time bounds hold it, and a chunk is decoded at its own time
(`chunk_time`); a map point reads the pixel that `pixels_of` gives it.
A cell of the chunk grid may have no chunk (the tiled encoder leaves out cells that are all
NoData, and those `only_tiles` does not choose): it reads as NoData, also where a neighbour's
halo reaches into it. Python loops over chunks only; the decoding runs in the engine.
"""

from __future__ import annotations

import math
import numbers
import operator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np

from klvrkit import _codec
from klvrkit._argcheck import check_box
from klvrkit._locks import locked, new_lock
from klvrkit.dataset.cache import ChunkReaderPool, source_key
from klvrkit.utils.timeaid import (chunk_time, frame_of_label, is_time_label, nearest_frame,
                                   outside_range_text, tell_time_notice, time_key,
                                   time_range_seconds, utc_bound, utc_datetime, utc_seconds)

__all__ = ["KLVRDataset", "chunk_extent", "chunk_frames", "chunk_origin"]

_MODES = ("native_cpu", "native_wgpu", "native_cuda", "tcnn_cuda")
# host bytes a read-ahead worker may spend preparing one chunk
_PREPARE_BUDGET = 1 << 30
_PREPARE_WORKERS = 4
# A point query's result up to this size is blended in one pass once every chunk's piece is
# decoded (the pieces are kept until then); a larger one piece by piece into a running sum.
_ONE_PASS_BLEND_BYTES = 1 << 25


def _widen(start: int, end: int, halo: int, extent: int) -> tuple[int, int]:
    if halo > 0:
        return max(start - halo, 0), min(end + halo, extent)
    return start, end


def _halo(manifest, name: str) -> int:
    return int(getattr(manifest, name, 0) or 0)


def chunk_frames(time_bounds, manifest, n_frames: int) -> tuple[int, int]:
    """[first, end) global frames of a chunk's own frames: its core time bounds widened by the
    manifest's `t_overlap` and clipped to the `n_frames` of the series. Chunk-local frame k is
    global frame k + first."""
    return _widen(time_bounds[0], time_bounds[1], _halo(manifest, "t_overlap"), n_frames)


def chunk_extent(entry, manifest, meta) -> tuple[int, int, int, int, int, int]:
    """(t0, t1, y0, y1, x0, x1), ends exclusive: chunk `entry`'s own grid in the dataset, its
    core bounds (the whole axis where it has none) widened by the manifest's halos and clipped
    to the image, as the chunk was trained and stored."""
    bounds = entry.bounds
    t0, t1 = chunk_frames(bounds.get("time", (0, meta.n_frames)), manifest, meta.n_frames)
    overlap = _halo(manifest, "overlap")
    y0, y1 = _widen(*bounds.get("y", (0, meta.height)), overlap, meta.height)
    x0, x1 = _widen(*bounds.get("x", (0, meta.width)), overlap, meta.width)
    return t0, t1, y0, y1, x0, x1


def chunk_origin(entry, manifest, meta) -> tuple[int, int, int]:
    """(frame, row, column) of the dataset at which chunk `entry`'s own grid starts: its core
    bounds' starts moved back by the manifest's halos and clipped at 0. Chunk-local frame k,
    row r, column c are global frame k + origin[0], row r + origin[1], column c + origin[2]."""
    t0, _, y0, _, x0, _ = chunk_extent(entry, manifest, meta)
    return t0, y0, x0


def _feather_1d(idx, core0, core1, ext0, ext1) -> np.ndarray:
    """float32 blend weight of each global index `idx` along one axis of a chunk whose core is
    [core0, core1) and whose own grid is [ext0, ext1): the halo rule of every blended read."""
    return _codec.halo_weights(np.asarray(idx, dtype=np.int64), core0, core1, ext0, ext1)


class _Blend:
    """One read's cells filled from chunk pieces. With `blend` (chunks with halos) the pieces
    add into a weighted sum, or with `one_pass` are kept and summed at once in the end, and the
    result is their weighted mean, NaN where no weight arrived; without, each piece is copied
    into NaN. With `mask_empty` the cells that lie in no chunk's cell become NaN at the end."""

    def __init__(self, shape, *, blend: bool, mask_empty: bool, one_pass: bool = False) -> None:
        self._shape = shape
        self._blend = blend
        self._mask_empty = mask_empty
        self._pieces = [] if blend and one_pass else None
        if not blend:
            self._out = np.full(shape, np.nan, dtype=np.float32)
        elif self._pieces is None:
            self._acc = np.zeros(shape, dtype=np.float32)
            self._wsum = np.zeros(shape[:-1], dtype=np.float32)

    def add_window(self, piece, row: int, col: int, wy, wx) -> None:
        """A (len(wy), len(wx), C) piece at (row, col) of an (H, W, C) read, weighed by
        wy[i] * wx[j]."""
        if self._blend:
            _codec.blend_window(self._acc, self._wsum, np.ascontiguousarray(piece, np.float32),
                                row, col, wy, wx)
        else:
            self._out[row:row + wy.size, col:col + wx.size] = piece

    def add_points(self, piece, points, frames, weights) -> None:
        """A (k, f, C) piece at the ascending int64 `points` and `frames` of an (N, F, C) read,
        weighed by `weights` per point."""
        if not self._blend:
            whole = frames.size == self._shape[1]
            self._out[(points,) if whole else np.ix_(points, frames)] = piece
            return
        piece = np.ascontiguousarray(piece, np.float32)
        if self._pieces is not None:
            self._pieces.append((piece, points, frames, weights))
        else:
            _codec.blend_points(self._acc, self._wsum, piece, points, frames, weights)

    def result(self, empty) -> np.ndarray:
        """The read's float32 cells; `empty()`, a bool mask over all axes but the last, is
        asked for only with `mask_empty`."""
        if not self._blend:
            out = self._out
        elif self._pieces is not None:
            out = np.empty(self._shape, dtype=np.float32)  # the blend writes every cell
            _codec.blend_point_shares(out, self._pieces)
        else:
            out = self._acc
            _codec.blend_finish(out.reshape(-1, out.shape[-1]), self._wsum.reshape(-1))
        if self._mask_empty:
            out[empty()] = np.nan
        return out


@dataclass(frozen=True)
class _Place:
    """Where one chunk sits: its core bounds and its halo-widened extent, ends exclusive."""

    entry: object
    key: tuple
    core: tuple  # (t0, t1, y0, y1, x0, x1)
    ext: tuple

    def holds_frame(self, t: int) -> bool:
        return self.core[0] <= t < self.core[1]


class CoveredCells:
    """Which cells of a dataset's chunk grid hold a chunk.

    `spans`: per axis (frames, rows, columns) the sorted spans [start, stop) of the chunk
    cores; `covered`: bool of shape (time spans, row spans, column spans), a cell per span
    of each axis, True where a chunk's core is that cell. A position in no span of its axis (a
    part of the axis that no chunk covers) is in no cell. `complete`: every position of the
    cube is in a covered cell.
    """

    def __init__(self, cores, extents) -> None:
        self.spans = tuple(sorted({core[2 * k:2 * k + 2] for core in cores}) for k in range(3))
        index = [{span: i for i, span in enumerate(spans)} for spans in self.spans]
        self.covered = np.zeros([len(spans) for spans in self.spans], dtype=bool)
        for core in cores:
            self.covered[tuple(index[k][core[2 * k:2 * k + 2]] for k in range(3))] = True
        self._starts = [np.array([a for a, _ in spans], dtype=np.int64) for spans in self.spans]
        self._stops = [np.array([b for _, b in spans], dtype=np.int64) for spans in self.spans]
        gapless = all(sum(b - a for a, b in spans) == extent
                      for spans, extent in zip(self.spans, extents))
        self.complete = bool(gapless and self.covered.all())

    def nodata(self, frames, rows, cols) -> np.ndarray:
        """bool, True where the cell of a position holds no chunk: `frames`, `rows` and `cols`
        are integer arrays (or numbers) broadcast against each other; `frames` None asks
        whether the cell holds no chunk at any frame."""
        covered = self.covered if frames is not None else self.covered.any(axis=0)
        axes = [(k, v) for k, v in enumerate((frames, rows, cols)) if v is not None]
        shape = np.broadcast_shapes(*(np.shape(v) for _, v in axes))
        if covered.size == 0:
            return np.ones(shape, dtype=bool)
        where, inside = [], np.ones(shape, dtype=bool)
        for k, values in axes:
            values = np.asarray(values, dtype=np.int64)
            i = np.maximum(np.searchsorted(self._starts[k], values, side="right") - 1, 0)
            inside &= (values >= self._starts[k][i]) & (values < self._stops[k][i])
            where.append(i)
        return ~(inside & covered[tuple(where)])


def _is_int(value) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


# ---- the dataset -------------------------------------------------------------------------

class _ReaderMap:
    """The dataset's chunk readers as a mapping keyed by `tuple(entry.id)`; `pop(key, None)`
    takes one out of the cache for good."""

    def __init__(self, pool: ChunkReaderPool, source: str) -> None:
        self._pool = pool
        self._source = source

    def pop(self, key, default=None):
        reader = self._pool.pop(self._source, tuple(key))
        return default if reader is None else reader

    def __contains__(self, key) -> bool:
        return self._pool.holds(self._source, tuple(key))

    def keys(self) -> list[tuple]:
        return self._pool.source_keys(self._source)

    def __iter__(self):
        return iter(self.keys())

    def __len__(self) -> int:
        return self._pool.source_info(self._source)[0]


class KLVRDataset:
    """One multi-chunk container read as one cube of shape (T, H, W, C).

    `mode` is the decoder mode of its chunk readers ("native_wgpu", the default, falls back to
    the CPU without a WebGPU adapter). With `reader_pool` the decoded chunk models live in that
    shared `ChunkReaderPool` and outlive the dataset; without, the dataset keeps its own, at
    most `max_cached_readers` of them. `decoder_pool` is a shared WGPU decoder pool for
    mode "native_wgpu".

    Attributes:
        shape: (T, H, W, C), frames, rows, columns and bands; also as `n_timestamps`,
            `height`, `width` and `n_bands`.
        crs: the coordinate reference system as text, or None.
        timestamps: the frames' date-time texts (ISO 8601) as the container stores them, one
            per frame; empty when it stores none.
        band_names: one name per band.
        transform: the pixel-to-map transform as a rasterio `Affine`, or None.
        mode: the decoder mode asked for.
        path: the container's path as given.

    Reads: `read` (a frame or a window of it), `series` (a pixel at every frame), `query` (map
    points at frame indices or, with `interpolate`, at dates), `prefetch`; `pixels_of` gives
    the pixels under map points. Values are float32 in the data's own units with NoData as
    NaN, and a cell without a chunk is NoData.

    A chunk that cannot be loaded fails the read with what its load raised (`ValueError` or a
    `KLVRError` for damaged bytes, `OSError` from the disk, `MemoryError`, whatever a signal
    handler raised meanwhile). Nothing of the failure is kept: the next read of the chunk reads
    and loads it again, and fails again with its own error or, once the cause is gone, answers.

    Reads may come from several threads at once; they take the dataset's lock one thread at a
    time, and each chunk reader is leased to one thread at a time. The lock is reentrant, so a
    signal handler may read the dataset that the thread it interrupted is reading.
    """

    def __init__(self, path, *, mode="native_wgpu", reader_pool=None, max_cached_readers=9,
                 decoder_pool=None) -> None:
        from klvrkit.format.container import Container

        if not isinstance(mode, str) or mode not in _MODES:
            raise ValueError(f"Invalid mode {mode!r}. Choose from: {', '.join(_MODES)}")
        if not _is_int(max_cached_readers) or max_cached_readers < 1:
            raise ValueError(f"max_cached_readers must be a positive integer, got "
                             f"{max_cached_readers!r}")
        if decoder_pool is not None and mode != "native_wgpu":
            raise ValueError("decoder_pool is only supported by mode='native_wgpu'")
        if reader_pool is not None and not isinstance(reader_pool, ChunkReaderPool):
            raise TypeError(f"reader_pool must be a ChunkReaderPool or None, got "
                            f"{type(reader_pool).__name__}")
        self.mode = mode
        self.max_cached_readers = int(max_cached_readers)
        self.decoder_pool = decoder_pool
        self.path = path
        self._closed = True
        self._lock = new_lock()
        self._container = Container.open(path)
        # a reader loaded from the file this path named before never answers for this one
        self._source = source_key(path, self._container.identity)
        try:
            self._setup()
        except BaseException:
            self._container.close()
            raise
        self._own_pool = reader_pool is None
        self._pool = (ChunkReaderPool(None, max_entries=self.max_cached_readers)
                      if reader_pool is None else reader_pool)
        self._chunk_readers = _ReaderMap(self._pool, self._source)
        self._flavour = (mode, id(decoder_pool))
        self._chunk_ranges: dict[tuple, object] = {}
        self._closed = False

    def _setup(self) -> None:
        meta = self._meta = self._container.meta
        self.manifest = self._container.manifest
        T, H, W, C = meta.n_frames, meta.height, meta.width, meta.n_bands
        self.shape = (T, H, W, C)
        self.n_timestamps, self.height, self.width, self.n_bands = T, H, W, C
        time = meta.time
        self.timestamps = list(time.values) if time is not None and time.values else []
        self.crs = meta.crs
        self._overlap = int(self.manifest.overlap or 0)
        self._t_overlap = int(self.manifest.t_overlap or 0)
        # the declared shape is checked against the chunks before anything is sized by it
        self._places = self._check_places()
        self._check_bands()
        self._check_records()
        names = [b.name for b in meta.bands]
        self.band_names = names[:C] + [f"B{i + 1}" for i in range(len(names), C)]
        self._by_key = {p.key: p for p in self._places}
        start = time.global_start if time is not None else None
        end = time.global_end if time is not None else None
        try:
            for k, value in enumerate(self.timestamps):
                if value is None:
                    raise ValueError(f"time.values[{k}] is null, not a date-time")
            self._range = time_range_seconds(self.timestamps, start, end)
            self._t_norms = self._frame_norms()
        except (TypeError, ValueError, OverflowError) as e:
            raise ValueError(f"{self._container._path!r}: cannot read its time axis: {e}") from e

    def _check_records(self) -> None:
        """The metadata lists a time stamp per frame (or none) and no more band records than
        bands (the bands it does not name are named by their number), and the transform puts
        the image's corners at finite map positions; refused naming the field otherwise."""
        where, meta = self._container._path, self._meta
        n = len(self.timestamps)
        if n and n != self.n_timestamps:
            raise ValueError(f"{where!r}: time.values holds {n} time stamps for its "
                             f"{self.n_timestamps} frames")
        n = len(meta.bands)
        if n > self.n_bands:
            raise ValueError(f"{where!r}: bands lists {n} band records for its {self.n_bands} "
                             f"bands")
        t = meta.transform
        if t is not None:
            cols = np.array([0.0, self.width, 0.0, self.width])
            rows = np.array([0.0, 0.0, self.height, self.height])
            with np.errstate(all="ignore"):
                corners = [t.a * cols + t.b * rows + t.c, t.d * cols + t.e * rows + t.f]
            if not np.isfinite(corners).all():
                raise ValueError(f"{where!r}: transform {t.to_list()} puts the corners of the "
                                 f"{self.height}x{self.width} image at map positions that are "
                                 f"not finite")

    def _check_places(self) -> list[_Place]:
        """Core and widened bounds of every chunk; the manifest is outside input, so bounds
        beyond the image and repeated ids are refused naming the chunk."""
        T, H, W = self.n_timestamps, self.height, self.width
        places, seen = [], {}
        for entry in self.manifest.chunks:
            key = tuple(entry.id)
            if key in seen:
                raise ValueError(f"{self._container._path!r}: chunk {entry.file!r} has the id "
                                 f"{list(key)} of chunk {seen[key]!r}")
            seen[key] = entry.file
            core = []
            for axis, extent in (("time", T), ("y", H), ("x", W)):
                start, end = entry.bounds.get(axis, (0, extent))
                if end > extent:
                    raise ValueError(
                        f"{self._container._path!r}: chunk {entry.file!r} has {axis} bounds "
                        f"[{start}, {end}) beyond the image's {extent}")
                core += [start, end]
            ext = chunk_extent(entry, self.manifest, self._meta)
            places.append(_Place(entry, key, tuple(core), ext))
        cells = CoveredCells([p.core for p in places], (T, H, W))
        self._check_tiling(places, cells)
        self.covered_cells = cells
        # a cell without a chunk reads as NoData also where a neighbour's halo reaches into it
        self._masks_empty_cells = self._overlap > 0 and not cells.complete
        return places

    def _check_tiling(self, places: list[_Place], cells: CoveredCells) -> None:
        """The chunk cores sit on one grid, as the writer cuts the cube: on each axis their
        bounds are pieces of one partition of it, and no two chunks share a cell. A cell may
        have none (the tiled encoder leaves out cells that are
        all NoData and those that `only_tiles` does not select; no chunk at all is an
        all-NoData cube): it reads as NoData. Where the chunks leave part of an axis uncovered,
        the manifest's chunk grid must cut that axis and the chunks must be pieces of its cut,
        so that a declared shape which neither the chunks nor the grid account for is refused
        before any read sizes a result by it."""
        extents = {"time": self.n_timestamps, "y": self.height, "x": self.width}
        where = self._container._path
        for k, (axis, extent) in enumerate(extents.items()):
            end, gap = 0, None
            for start, stop in cells.spans[k]:
                if start < end:
                    raise ValueError(f"{where!r}: its chunks do not tile the {axis} axis of "
                                     f"{extent}: [{start}, {stop}) overlaps the chunk ending "
                                     f"at {end}")
                if start > end and gap is None:
                    gap = f"nothing covers [{end}, {start})"
                end = stop
            if gap is None and end == extent:
                continue
            cut = self._grid_cut(axis, extent)
            if cut is None:
                grid = self.manifest.chunk_grid.get(axis)
                declared = ("declares no cut of it" if grid is None else
                            f"(n={grid.n}, size={grid.size}) does not cut it")
                raise ValueError(f"{where!r}: its chunks do not tile the {axis} axis of "
                                 f"{extent}: {gap or f'they end at {end}'}, and its chunk "
                                 f"grid {declared}")
            for p in places:
                start, stop = p.core[2 * k:2 * k + 2]
                if not cut(start, stop):
                    grid = self.manifest.chunk_grid[axis]
                    raise ValueError(
                        f"{where!r}: chunk {p.entry.file!r} has {axis} bounds [{start}, "
                        f"{stop}), which are not a piece of the chunk grid's cut of that axis "
                        f"({grid.n} pieces of {grid.size} over {extent})")
        owners: dict[tuple, str] = {}
        for p in places:
            other = owners.setdefault(p.core, p.entry.file)
            if other != p.entry.file:
                raise ValueError(f"{where!r}: chunks {other!r} and {p.entry.file!r} have the "
                                 f"same bounds")

    def _check_bands(self) -> None:
        """The declared band count is the output count of the chunks' models: the first chunk
        whose metadata reads says it here when its model states it (each chunk's load checks
        its own). Where it does not, the container lists a band record per band, unless it
        declares one band. One chunk is read: the encoder writes every model alike."""
        from klvrkit.reader.reader import band_count

        C, where = self.n_bands, self._container._path
        unread = None
        for place in self._places:
            try:
                chunk_meta = self._container.peek_chunk_meta(place.entry.file)
                band_count(chunk_meta.model_config)
            except ValueError as e:
                unread = unread or e
                continue
            if "n_bands" in chunk_meta.model_config:
                self._check_chunk_bands(place, chunk_meta)
                return
            break
        else:
            if unread is not None:
                raise unread
        n_records = len(self._meta.bands)
        if C > max(1, n_records):
            raise ValueError(f"{where!r} declares {C} bands, but no chunk's model states its "
                             f"band count and it lists {n_records} band records")

    def _check_chunk_bands(self, place: _Place, chunk_meta) -> None:
        """A chunk whose model states a band count other than the declared one is refused."""
        from klvrkit.reader.reader import band_count

        if "n_bands" not in chunk_meta.model_config:
            return
        n = band_count(chunk_meta.model_config)
        if n != self.n_bands:
            raise ValueError(f"{self._container._path!r} declares {self.n_bands} bands but the "
                             f"model of its chunk {place.entry.file!r} gives {n}")

    def _grid_cut(self, axis: str, extent: int):
        """Whether [start, stop) is a piece of the manifest's cut of `axis`, as a test, or
        None when the manifest does not cut an axis of `extent` the way the tiled encoder
        does: `n` pieces of `size` but the last, which ends the axis and is shorter than two
        pieces (one piece of `size` == `extent` when `n` is 1)."""
        grid = self.manifest.chunk_grid.get(axis)
        if grid is None or not grid.regular:
            return None
        n, size = grid.n, grid.size
        if n < 1 or size < 1:
            return None
        last = extent - (n - 1) * size
        if not (last == size if n == 1 else 0 < last < 2 * size):
            return None

        def is_piece(start: int, stop: int) -> bool:
            i, offset = divmod(start, size)
            return offset == 0 and i < n and stop == (start + size if i < n - 1 else extent)

        return is_piece

    def _frame_norms(self) -> np.ndarray | None:
        """Normalised time of every frame over the dataset's range, by the frame time rule
        its chunks were trained with; None without time stamps (frames are then evenly
        spaced)."""
        from klvrkit.utils.timeaid import frame_time_norms

        if self._range is None or not self.timestamps:
            return None
        time = self._meta.time
        norms = frame_time_norms([utc_datetime(s) for s in self.timestamps],
                                 utc_bound(time.global_start), utc_bound(time.global_end))
        return np.asarray(norms, dtype=np.float64)

    @property
    def file_identity(self) -> tuple[int, int, int, int, int]:
        """(device, inode, size, mtime_ns, ctime_ns) of the container file as this dataset
        opened it."""
        return self._container.identity

    @property
    def transform(self):
        """The pixel-to-map transform as a rasterio `Affine`, or None."""
        t = self._meta.transform
        return None if t is None else t.to_rasterio()

    # ---- lifecycle -----------------------------------------------------------------------

    def close(self) -> None:
        """Close the archive and drop the dataset's own readers; a shared pool keeps its."""
        if self._closed:
            return
        self._closed = True
        try:
            if self._own_pool:
                self._pool.close()
        finally:
            self._container.close()

    def __enter__(self) -> KLVRDataset:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(f"KLVRDataset {self.path!r} is closed")

    # ---- chunk readers -------------------------------------------------------------------

    def _new_reader(self):
        from klvrkit.reader.reader import KLVRReader

        return KLVRReader(self.mode, decoder_pool=self.decoder_pool)

    def _chunk_meta_of(self, place: _Place, sections) -> dict:
        from klvrkit.reader.reader import _build_legacy_dataset_meta

        meta = _build_legacy_dataset_meta(outer_meta=self._meta, chunk_meta=sections.chunk_meta,
                                          chunk_entry=place.entry, overlap=self._overlap,
                                          t_overlap=self._t_overlap)
        if not self.timestamps:
            # without time stamps the chunk's frames sit where the dataset spaces them, evenly
            first, n = place.ext[0], place.ext[1] - place.ext[0]
            meta["t_norms"] = [self._frame_norm(first + k) for k in range(n)]
        return meta

    def _loader(self, place: _Place, prepared=None):
        def load():
            from klvrkit.format.blobcodec import read_chunk_bytes

            self._check_open()
            if prepared is not None:
                blob, sections, weights = None, prepared.sections, (prepared.weights_raw,
                                                                     prepared.weights)
            else:
                blob = self._container.read_chunk(place.entry.file)
                sections, weights = read_chunk_bytes(blob), None
            self._check_chunk_bands(place, sections.chunk_meta)
            dataset_meta = self._chunk_meta_of(place, sections)
            reader = self._new_reader()
            reader.load_chunk_bytes(blob, dataset_meta, _prefetched_sections=sections,
                                    _prepared_weights=weights)
            return reader
        return load

    def _lease(self, place: _Place, work, prepared=None):
        return self._pool.lease(self._source, place.key, self._loader(place, prepared), work,
                                self._flavour)

    def _place_of(self, entry) -> _Place:
        key = tuple(entry.id)
        place = self._by_key.get(key)
        if place is None:
            raise KeyError(f"chunk id {list(key)} is not in the manifest of {self.path!r}")
        return place

    def _chunk_lease(self, entry, work):
        """What `work(reader)` returns, run with the loaded reader of chunk `entry`, cached by
        the dataset layer, leased to the calling thread: no other thread uses it until `work`
        ends."""
        self._check_open()
        return self._lease(self._place_of(entry), work)

    def _chunk_reader(self, entry):
        """The loaded reader of chunk `entry` for single-threaded inspection: its lease has
        ended when it is returned, so code that may share the dataset between threads uses
        `_chunk_lease`."""
        return self._chunk_lease(entry, lambda reader: reader)

    def set_max_cached_readers(self, n) -> int:
        """A new limit of the dataset's own cached readers, least recently used released
        first; the number it released (a shared pool is bounded by its byte budget instead and
        releases none here). A closed dataset keeps the limit and releases none."""
        if not _is_int(n) or n < 1:
            raise ValueError(f"max_cached_readers must be a positive integer, got {n!r}")
        self.max_cached_readers = int(n)
        if self._own_pool:
            return self._pool.set_max_entries(int(n))
        return 0

    def chunk_reader_cache_info(self) -> dict:
        """"entries" and "estimated_resident_bytes" of this container's loaded readers (none
        once closed, also while a shared pool still holds them), and the counters of the WGPU
        decoder pool under "decoder_pool" (None without one)."""
        entries, nbytes = (0, 0) if self._closed else self._pool.source_info(self._source)
        pool = self.decoder_pool
        return {
            "entries": entries,
            "estimated_resident_bytes": nbytes,
            "max_cached_readers": self.max_cached_readers,
            "decoder_pool": pool.cache_info() if hasattr(pool, "cache_info") else None,
        }

    # ---- selection -----------------------------------------------------------------------

    def _frame_index(self, t) -> int:
        if not _is_int(t):
            raise TypeError(f"a frame index must be an integer, got {type(t).__name__}: {t!r}")
        t = int(t)
        if not 0 <= t < self.n_timestamps:
            raise IndexError(f"frame index {t} out of range (0..{self.n_timestamps - 1})")
        return t

    def _band_list(self, bands) -> list[int] | None:
        """The band positions asked for; None for all of them in order, which needs no copy."""
        if bands is None:
            return None
        items = [bands] if _is_int(bands) else list(bands)
        out = []
        for b in items:
            if not _is_int(b):
                raise TypeError(f"bands must hold integers, got {type(b).__name__}: {b!r}")
            if not 0 <= b < self.n_bands:
                raise IndexError(f"band index {b} out of range (0..{self.n_bands - 1})")
            out.append(int(b))
        return None if out == list(range(self.n_bands)) else out

    def _inverse(self):
        t = self._meta.transform
        if t is None:
            raise ValueError(f"{self.path!r} has no transform; map coordinates are unavailable")
        det = t.a * t.e - t.b * t.d
        if det == 0:
            raise ValueError(f"{self.path!r} has a singular transform {t.to_list()}")
        return t, det

    def pixels_of(self, points) -> tuple[np.ndarray, np.ndarray]:
        """(rows, cols), int64, of the pixels under map points (x, y) in the dataset's CRS, one
        pair or an (N, 2) array: -1 for both where a point lies outside the image or is not
        finite. Every read of map points takes its pixels by this rule."""
        xy = np.ascontiguousarray(self._point_xy(points))
        return _codec.points_to_pixels(xy, self._coefficients(), self.height, self.width)

    def _coefficients(self) -> tuple[float, ...]:
        """(a, b, c, d, e, f) of the pixel-to-map transform, refused without an inverse."""
        t, _ = self._inverse()
        return t.a, t.b, t.c, t.d, t.e, t.f

    def _positions_of(self, x, y) -> tuple[np.ndarray, np.ndarray]:
        """Fractional (column, row) of map positions: a box's edges, and where a point outside
        the image falls; the pixel that a read takes is `pixels_of`'s."""
        t, det = self._inverse()
        dx, dy = np.asarray(x, np.float64) - t.c, np.asarray(y, np.float64) - t.f
        if t.b == 0 and t.d == 0:
            return dx / t.a, dy / t.e
        return (t.e * dx - t.b * dy) / det, (t.a * dy - t.d * dx) / det

    def _window_of(self, window, bbox, rowcol, latlng) -> tuple[int, int, int, int]:
        """(row0, col0, height, width) inside the image of the one spatial selector given; the
        whole image when none is."""
        given = [n for n, v in (("window", window), ("bbox", bbox), ("rowcol", rowcol),
                                ("latlng", latlng)) if v is not None]
        if len(given) > 1:
            raise ValueError(f"give one of window=, bbox=, rowcol=, latlng=, got {given}")
        if window is not None:
            col0, row0, w, h = (operator.index(v) for v in window)
        elif rowcol is not None:
            row0, col0 = (operator.index(v) for v in rowcol)
            h = w = 1
        elif latlng is not None:
            row0, col0 = self._latlng_pixel(latlng)
            h = w = 1
        elif bbox is not None:
            found = self._bbox_window(bbox)
            if found is None:
                raise ValueError(f"bbox {tuple(bbox)!r} holds no pixel centre of the image")
            row0, col0, h, w = found
        else:
            row0, col0, h, w = 0, 0, self.height, self.width
        return self._inside(row0, col0, h, w)

    def _inside(self, row0, col0, h, w) -> tuple[int, int, int, int]:
        """The window (row0, col0, h, w), refused unless it is a window of the image."""
        H, W = self.height, self.width
        if h <= 0 or w <= 0 or row0 < 0 or col0 < 0 or row0 + h > H or col0 + w > W:
            raise self._outside(row0, col0, h, w)
        return row0, col0, h, w

    def _outside(self, row0, col0, h, w) -> ValueError:
        return ValueError(f"window (col_off={col0}, row_off={row0}, width={w}, height={h}) is "
                          f"not inside the {self.height}x{self.width} image")

    def _latlng_pixel(self, latlng) -> tuple[int, int]:
        """(row, col) of the pixel under a map position (lat, lng), which is (y, x); outside the
        image refused naming the pixel its position falls in."""
        lat, lng = (float(v) for v in latlng)
        rows, cols = self.pixels_of((lng, lat))
        if rows[0] >= 0:
            return int(rows[0]), int(cols[0])
        c, r = self._positions_of(lng, lat)
        if not (np.isfinite(c) and np.isfinite(r)):
            raise ValueError(f"latlng {tuple(latlng)!r} is not a finite position")
        raise self._outside(math.floor(r), math.floor(c), 1, 1)

    def _bbox_window(self, bbox):
        """(row0, col0, height, width) of the image pixels whose centre lies in a box (west,
        south, east, north) of map units; None when it holds none."""
        west, south, east, north = check_box(bbox)
        cols, rows = self._positions_of([west, east, west, east], [south, south, north, north])
        # an unbounded box side stops just outside the image
        rows = np.clip(rows, -1.0, self.height + 1.0)
        cols = np.clip(cols, -1.0, self.width + 1.0)
        row0 = max(0, math.ceil(float(rows.min()) - 0.5))
        row1 = min(self.height, math.ceil(float(rows.max()) - 0.5))
        col0 = max(0, math.ceil(float(cols.min()) - 0.5))
        col1 = min(self.width, math.ceil(float(cols.max()) - 0.5))
        if row1 <= row0 or col1 <= col0:
            return None
        return row0, col0, row1 - row0, col1 - col0

    def _norm_and_clamped(self, value) -> tuple[float, bool]:
        """(dataset-normalised time, whether it lay outside the range) of a time given with
        interpolation: numbers are normalised time, dates and date texts are placed on the
        dataset's range; a time outside the range is clamped to its nearer end, as the frames
        were when they were normalised, since the chunk models know no time beyond them."""
        if isinstance(value, bool):
            raise TypeError(f"a time must be a number, a date or a date text, got {value!r}")
        if isinstance(value, numbers.Real):
            v = float(value)
            if not math.isfinite(v):
                raise ValueError(f"a normalised time must be finite, got {value!r}")
            return min(1.0, max(0.0, v)), not 0.0 <= v <= 1.0
        if self._range is None:
            raise ValueError(f"{self.path!r} has no time range to place {value!r} on")
        try:
            secs = utc_seconds(value)
        except (TypeError, ValueError) as e:
            raise ValueError(f"cannot read {value!r} as a date: {e}") from e
        g0, span = self._range
        if span == 0:  # one instant: every frame sits at 0
            return 0.0, secs != g0
        v = (secs - g0) / span
        return min(1.0, max(0.0, v)), not 0.0 <= v <= 1.0

    def _global_norms(self, values) -> list[float]:
        """`_norm_and_clamped` of each time; those outside the range are told of in one notice."""
        found = [self._norm_and_clamped(v) for v in values]
        outside = [(v, n) for v, (n, clamped) in zip(values, found) if clamped]
        if outside:
            tell_time_notice(outside_range_text(outside, self._range))
        return [n for n, _ in found]

    def _global_norm(self, value) -> float:
        return self._global_norms([value])[0]

    def _frame_norm(self, t: int) -> float:
        if self._t_norms is not None:
            return float(self._t_norms[t])
        return t / (self.n_timestamps - 1) if self.n_timestamps > 1 else 0.0

    def _nearest_frame(self, t_norm: float) -> int:
        if self._t_norms is not None:
            return nearest_frame(self._t_norms, t_norm)
        last = max(self.n_timestamps - 1, 0)
        return int(round(min(max(t_norm, 0.0), 1.0) * last))

    def _times(self, time, interpolate):
        """The requested times as [(global frame, normalised time or None)] and whether a
        single time was asked (the result then has no time axis). Without interpolation a
        time is a frame index or a date naming one of the frames, as a collection takes it."""
        if interpolate:
            if time is None:
                values = [self._frame_norm(t) for t in range(self.n_timestamps)]
                single = self.n_timestamps == 1
            elif isinstance(time, (str, bytes)) or is_time_label(time) or np.ndim(time) == 0:
                values, single = [time], True
            else:
                values, single = list(time), False
            norms = self._global_norms(values)
            return [(self._nearest_frame(v), v) for v in norms], single
        if time is None:
            return [(t, None) for t in range(self.n_timestamps)], self.n_timestamps == 1
        if _is_int(time) or is_time_label(time):
            return [(self._frame_of(time), None)], True
        try:
            frames = None if isinstance(time, bytes) else iter(time)
        except TypeError:
            frames = None
        if frames is None:
            raise TypeError(f"time must be a frame index (an integer), a date naming a frame "
                            f"or a list of them without interpolate=True, got "
                            f"{type(time).__name__}: {time!r}")
        return [(self._frame_of(t), None) for t in frames], False

    def _frame_of(self, t) -> int:
        """The global frame of a frame index, or of a date naming one of the frames."""
        if not is_time_label(t):
            return self._frame_index(t)
        found = frame_of_label([time_key(s) for s in self.timestamps], t)
        if found is None:
            raise KeyError(f"timestamp {t!r} is not in the observed time axis")
        return found

    def _local_time(self, place: _Place, reader, frame: int, t_norm):
        """The reader's time keywords for one chunk: its own frame, or its own time value."""
        if t_norm is None:
            return {"t_idx": frame - place.ext[0]}
        chunk_range = self._chunk_ranges.get(place.key)
        if chunk_range is None:
            meta = reader.dataset_meta
            chunk_range = self._chunk_ranges[place.key] = time_range_seconds(
                meta["timestamps"], meta["global_start_date"], meta["global_end_date"])
        return {"t_norm": chunk_time(chunk_range, self._range, t_norm)}

    # ---- reads -------------------------------------------------------------------------

    @locked
    def _extract(self, *, window=None, bbox=None, rowcol=None, latlng=None, bands=None,
                 t_idx=None, t_norm=None) -> np.ndarray:
        """(h, w, B) float32 of one window at frame `t_idx` (which wins) or normalised time
        `t_norm`: masked cells NaN, residuals added, chunk halos blended."""
        self._check_open()
        if t_idx is not None:
            frame, tn = self._frame_index(t_idx), None
        elif t_norm is not None:
            tn = self._global_norm(t_norm)
            frame = self._nearest_frame(tn)
        else:
            raise ValueError("provide t_idx or t_norm")
        band_list = self._band_list(bands)
        row0, col0, h, w = self._window_of(window, bbox, rowcol, latlng)
        cells = self._cells((h, w, self.n_bands))
        for place in self._places:
            if not place.holds_frame(frame):
                continue
            _, _, ey0, ey1, ex0, ex1 = place.ext
            r0, r1 = max(row0, ey0), min(row0 + h, ey1)
            c0, c1 = max(col0, ex0), min(col0 + w, ex1)
            if r1 <= r0 or c1 <= c0:
                continue
            piece = self._lease(place, lambda reader: reader.reconstruct_window(
                row_off=r0 - ey0, col_off=c0 - ex0, height=r1 - r0, width=c1 - c0,
                **self._local_time(place, reader, frame, tn)))
            _, _, y0, y1, x0, x1 = place.core
            cells.add_window(piece, r0 - row0, c0 - col0,
                             _feather_1d(np.arange(r0, r1), y0, y1, ey0, ey1),
                             _feather_1d(np.arange(c0, c1), x0, x1, ex0, ex1))
        out = cells.result(lambda: self.covered_cells.nodata(
            frame, np.arange(row0, row0 + h)[:, None], np.arange(col0, col0 + w)))
        return out if band_list is None else out[..., band_list]

    def _cells(self, shape, one_pass: bool = False) -> _Blend:
        """The accumulator of a read of `shape`: blended where the chunks have halos."""
        return _Blend(shape, blend=self._overlap > 0, mask_empty=self._masks_empty_cells,
                      one_pass=one_pass)

    def read(self, time=None, *, t=None, bands=None, window=None, rows=None, cols=None,
             interpolate=False) -> np.ndarray:
        """Frame `time` (or `t`) as (h, w, B) float32: the whole image, or the window
        `window=(row_off, col_off, height, width)` in pixels, or the pixels `rows=` and
        `cols=` (slices of whole pixels; an axis not given is whole). NoData is NaN; `bands`
        are positions from 0. A window not inside the image raises `ValueError` naming it.
        With `interpolate` the time is a normalised time or a date placed on the dataset's
        time range, as `query` takes it, instead of a frame index."""
        if time is not None and t is not None:
            raise ValueError("give the frame as time= or t=, not both")
        frame = time if time is not None else t
        if frame is None:
            raise ValueError("provide the frame index as time= or t=")
        box = self._read_window(window, rows, cols)
        when = {"t_norm": frame} if interpolate else {"t_idx": frame}
        return self._extract(bands=bands, window=box, **when)

    def _read_window(self, window, rows, cols):
        """`read`'s window as `_extract` takes it, (col_off, row_off, width, height); None for
        the whole image."""
        if window is not None:
            if rows is not None or cols is not None:
                raise ValueError("give the window as window= or as rows=/cols=, not both")
            try:
                values = list(window)
            except TypeError:
                raise ValueError(f"window must be (row_off, col_off, height, width), got "
                                 f"{window!r}") from None
            if len(values) != 4 or not all(_is_int(v) for v in values):
                raise ValueError(f"window must be four integers (row_off, col_off, height, "
                                 f"width), got {window!r}")
            row0, col0, h, w = (int(v) for v in values)
            if h <= 0 or w <= 0 or row0 < 0 or col0 < 0 or row0 + h > self.height \
                    or col0 + w > self.width:
                raise ValueError(f"window (row_off={row0}, col_off={col0}, height={h}, "
                                 f"width={w}) is not inside the {self.height}x{self.width} "
                                 f"image")
            return col0, row0, w, h
        if rows is None and cols is None:
            return None
        row0, row1 = self._pixel_span("rows", rows, self.height)
        col0, col1 = self._pixel_span("cols", cols, self.width)
        return col0, row0, col1 - col0, row1 - row0

    @staticmethod
    def _pixel_span(name, span, extent) -> tuple[int, int]:
        """[start, stop) of a slice of whole pixels on an axis of `extent` pixels."""
        if span is None:
            return 0, extent
        if not isinstance(span, slice):
            raise ValueError(f"{name} must be a slice of pixels, got {span!r}")
        start = 0 if span.start is None else span.start
        stop = extent if span.stop is None else span.stop
        if not (_is_int(start) and _is_int(stop)) or span.step not in (None, 1):
            raise ValueError(f"{name} must be a slice of whole pixels with step 1, got "
                             f"{span!r}")
        if not 0 <= start < stop <= extent:
            raise ValueError(f"{name} {span!r} is not a non-empty span inside the image's "
                             f"{extent} {name}")
        return int(start), int(stop)

    @locked
    def series(self, rowcol, *, bands=None) -> np.ndarray:
        """One pixel (row, col) at every frame: (T, B) float32."""
        self._check_open()
        row, col = self._series_pixel(rowcol)
        band_list = self._band_list(bands)
        T = self.n_timestamps
        cells = self._cells((1, T, self.n_bands))
        for place in self._places:
            et0, _, ey0, ey1, ex0, ex1 = place.ext
            t0, t1, y0, y1, x0, x1 = place.core
            if not (ey0 <= row < ey1 and ex0 <= col < ex1) or t1 <= t0:
                continue
            values = self._lease(place, lambda reader: reader.reconstruct_pixel_series(
                row - ey0, col - ex0))
            piece = np.ascontiguousarray(np.asarray(values, np.float32)[None, t0 - et0:t1 - et0])
            cells.add_points(piece, np.zeros(1, np.int64), np.arange(t0, t1, dtype=np.int64),
                             _feather_1d([row], y0, y1, ey0, ey1)
                             * _feather_1d([col], x0, x1, ex0, ex1))
        out = cells.result(lambda: self.covered_cells.nodata(np.arange(T), row, col)[None])[0]
        return out if band_list is None else out[:, band_list]

    def _series_pixel(self, rowcol) -> tuple[int, int]:
        """`series`'s pixel (row, col): two integers inside the image."""
        try:
            pair = tuple(rowcol)
        except TypeError:
            pair = ()
        if len(pair) != 2 or not all(_is_int(v) for v in pair):
            raise TypeError(f"rowcol must be one pixel (row, col) of two integers, got "
                            f"{rowcol!r}")
        row, col = (int(v) for v in pair)
        if not (0 <= row < self.height and 0 <= col < self.width):
            raise ValueError(f"pixel (row={row}, col={col}) is not inside the "
                             f"{self.height}x{self.width} image")
        return row, col

    @staticmethod
    def _point_xy(points) -> np.ndarray:
        """(N, 2) float64 map points (x, y)."""
        xy = np.asarray(points, dtype=np.float64)
        if xy.ndim == 1 and xy.size == 2:
            xy = xy.reshape(1, 2)
        if xy.ndim != 2 or xy.shape[1] != 2:
            raise ValueError(f"points must be (x, y) pairs of shape (N, 2), got shape "
                             f"{xy.shape}")
        return xy

    def _route(self, points):
        """The points' number and, per place, its share of them: (positions, local rows, local
        columns, blend weights) in ascending position, the pixel rule of `pixels_of` and the
        halo ramp of `_feather_1d` (exact for any image size), found in one pass; None for a
        place with none. The places sit on a grid of row spans by column spans, not
        necessarily on every cell of it nor covering the image: a point that no place's extent
        holds is in no share."""
        xy = np.ascontiguousarray(self._point_xy(points))
        transform = self._coefficients()
        row_span = [p.ext[2:4] + p.core[2:4] for p in self._places]
        col_span = [p.ext[4:6] + p.core[4:6] for p in self._places]
        row_spans, col_spans = sorted(set(row_span)), sorted(set(col_span))
        row_of = {s: i for i, s in enumerate(row_spans)}
        col_of = {s: j for j, s in enumerate(col_spans)}
        # places of several time segments share one cell
        cell = [(row_of[r], col_of[c]) for r, c in zip(row_span, col_span)]
        cells = sorted(set(cell))
        box_of = {g: k for k, g in enumerate(cells)}
        starts, idx, lr, lc, wgt = _codec.route_points(
            xy, transform, self.height, self.width,
            np.array(row_spans, dtype=np.int64).reshape(-1, 4),
            np.array(col_spans, dtype=np.int64).reshape(-1, 4),
            np.array(cells, dtype=np.int64).reshape(-1, 2))
        shares = []
        for g in cell:
            k = box_of[g]
            s0, s1 = int(starts[k]), int(starts[k + 1])
            shares.append(None if s0 == s1 else
                          (idx[s0:s1], lr[s0:s1], lc[s0:s1], wgt[s0:s1]))
        return xy.shape[0], shares

    @locked
    def query(self, *, points, time=None, bands=None, interpolate=False) -> np.ndarray:
        """Values at map points (x, y) in the dataset's CRS: (n, B) for one time, (n, T, B) for
        a list of times or all frames (`time` None; (n, B) when there is one frame). NaN
        outside the image. Without `interpolate` times are frame indices or dates of frames
        (the first frame of a date's day when no frame has its time); with it numbers are
        normalised times (0 to 1 over the dataset's time range) and dates or date texts are
        placed on that range. A time outside the range is clamped to its nearer end, with a
        warning."""
        self._check_open()
        n, shares = self._route(points)
        times, single = self._times(time, interpolate)
        band_list = self._band_list(bands)
        shape = (n, len(times), self.n_bands)
        cells = self._cells(shape, one_pass=4 * math.prod(shape) <= _ONE_PASS_BLEND_BYTES)
        for place, share in zip(self._places, shares):
            if share is None:
                continue
            jobs = [j for j, (frame, _) in enumerate(times) if place.holds_frame(frame)]
            if not jobs:
                continue
            idx, lr, lc, wgt = share
            piece = self._lease(place, lambda reader: self._decode_points(
                reader, place, lr, lc, [times[j] for j in jobs]))
            cells.add_points(piece, idx, np.asarray(jobs, dtype=np.int64), wgt)
        out = cells.result(lambda: self._nodata_points(n, shares, times))
        if band_list is not None:
            out = out[..., band_list]
        return out[:, 0] if single else out

    def _nodata_points(self, n: int, shares, times) -> np.ndarray:
        """(n, len(times)) bool of the `n` points of `_route`'s shares whose cell has no chunk
        at the time, by the pixel the router found; a point in no share is outside every
        chunk."""
        rows = np.full(n, -1, dtype=np.int64)
        cols = rows.copy()
        for place, share in zip(self._places, shares):
            if share is not None:
                idx, lr, lc, _ = share
                rows[idx], cols[idx] = lr + place.ext[2], lc + place.ext[4]
        frames = np.array([frame for frame, _ in times], dtype=np.int64)
        return self.covered_cells.nodata(frames, rows[:, None], cols[:, None])

    def _decode_points(self, reader, place, lr, lc, times) -> np.ndarray:
        """(k, len(times), C) values of chunk-local pixels at the given times."""
        if all(tn is None for _, tn in times):
            frames = [frame - place.ext[0] for frame, _ in times]
            if len(frames) == 1:
                return reader.reconstruct_points(lr, lc, t_idx=frames[0])[:, None]
            return reader.reconstruct_points_times(lr, lc, frames)
        return np.stack([reader.reconstruct_points(lr, lc,
                                                   **self._local_time(place, reader, f, tn))
                         for f, tn in times], axis=1)

    def prefetch(self, *, points=None, bbox=None, time=0, interpolate=False) -> int:
        """Load the chunk models that a query of `points` or `bbox` at `time` will need; they
        stay in the reader pool (also after `close` when the pool is shared). The number of
        chunk models touched."""
        self._check_open()
        if (points is None) == (bbox is None):
            raise ValueError("provide exactly one of points= or bbox=")
        times, _ = self._times(time, interpolate)
        frames = {frame for frame, _ in times}
        if points is not None:
            # the query's own routing: a place warmed is a place the query reads
            _, shares = self._route(points)
            spatial = [p for p, share in zip(self._places, shares) if share is not None]
        else:
            spatial = self._places_in_box(bbox)
        touched = [p for p in spatial if any(p.holds_frame(f) for f in frames)]
        self._warm(touched)
        return len(touched)

    def _places_in_box(self, bbox) -> list[_Place]:
        """The places whose extent holds a pixel whose centre lies in the box."""
        found = self._bbox_window(bbox)
        if found is None:
            return []
        row0, col0, h, w = found
        return [p for p in self._places
                if p.ext[2] < row0 + h and row0 < p.ext[3]
                and p.ext[4] < col0 + w and col0 < p.ext[5]]

    def _warm(self, places: list[_Place]) -> None:
        """Load readers of `places` not yet in the pool: the blobs parsed and their weights
        decoded on a few worker threads, the decoders made here."""
        from klvrkit.reader.preparation import PreparedChunk, prepare_chunk

        missing = [p for p in places if p.key not in self._chunk_readers]
        prepared = {}
        if len(missing) > 1:
            quantized = self.mode == "native_wgpu"

            def prepare(place):
                blob = self._container.read_chunk(place.entry.file)
                return prepare_chunk(blob, _PREPARE_BUDGET, quantized=quantized)

            with ThreadPoolExecutor(max_workers=min(_PREPARE_WORKERS, len(missing)),
                                    thread_name_prefix="klvr-prepare") as workers:
                for place, result in zip(missing, workers.map(prepare, missing)):
                    if isinstance(result, PreparedChunk):
                        prepared[place.key] = result
        for place in places:
            self._lease(place, lambda reader: None, prepared.get(place.key))

