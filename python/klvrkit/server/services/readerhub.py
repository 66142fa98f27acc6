"""The registry of loaded containers that the HTTP application serves: `CubeService` and its one
process-wide instance `readerhub_instance`.

Each loaded container gets a generated identifier, a `KLVRReader` holding its first chunk
decoded, a metadata record built once at load time and the JSON text served for it. Request
threads call the registry at once: one registry lock guards the maps and is never held during a
reader call, and each reader's own lock serialises its uses (queries, `use_reader` blocks and
the `reset` of `unload`, which takes that lock itself), so calls for different identifiers
never wait for each other. A child forked while another thread was entering or removing an
identifier keeps it only when it is in every map.
"""

from __future__ import annotations

import json
import numbers
import operator
import uuid
from dataclasses import dataclass
from typing import Any

import numpy as np

from klvrkit import _codec
from klvrkit._argcheck import type_error
from klvrkit._locks import after_fork, held_at_fork, lock_of, new_lock, replaced
from klvrkit.reader import KLVRReader

__all__ = ["CubeService", "readerhub_instance"]


def _check_text(value: Any, name: str) -> None:
    if not isinstance(value, str):
        raise type_error(name, str, value)


def _check_number(value: Any, name: str) -> None:
    if not isinstance(value, numbers.Number):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")


def _entry_at(values: Any, i: int) -> Any:
    if isinstance(values, list) and len(values) > i:
        return values[i]
    return None


def _selected(bands: list[dict], band_indices: list) -> list[dict]:
    """The band records at `band_indices`; `IndexError` naming the valid band numbers."""
    n = len(bands)
    for i in band_indices:
        if not isinstance(i, numbers.Integral):
            raise TypeError(f"band_indices must hold integers, got {type(i).__name__} {i!r}")
        if not -n <= i < n:
            raise IndexError(f"band {i} is out of range: the container has {n} "
                             f"band{'' if n == 1 else 's'}, numbered 0 to {n - 1} "
                             f"(or -{n} to -1 counting from the last)")
    return [bands[i] for i in band_indices]


def _compact_json(value: Any) -> bytes:
    return json.dumps(value, allow_nan=True, separators=(",", ":")).encode("utf-8")


@dataclass(frozen=True)
class _Served:
    """The JSON text served for one entry, written once at load: the metadata record, and the
    text before each series entry's "values" (its "t" and "t_index") joined, with the offsets
    of the pieces."""

    metadata_json: bytes
    series_heads: bytes
    head_offsets: np.ndarray

    @classmethod
    def of(cls, metadata: dict) -> _Served:
        pieces = [b'{"t":' + _compact_json(ts["datetime"]) + b',"t_index":' +
                  _compact_json(ts["index"]) + b',"values":' for ts in metadata["timestamps"]]
        offsets = np.zeros(len(pieces) + 1, np.int64)
        np.cumsum([len(p) for p in pieces], out=offsets[1:])
        return cls(_compact_json(metadata), b"".join(pieces), offsets)


class _InUse(Exception):
    """A use asked not to wait found the reader in use."""


class _ExitOf(property):
    """A use's `__exit__`: on a use, the compiled lock's own method, found by property's
    compiled lookup; on the class, where `ExitStack`, `enterContext` and other callers of
    `type(cm).__exit__` look, this object, which called with the use lets the lock go."""

    def __call__(self, use, *exc):
        return use._exit(*exc)


class _Use:
    """One use of a registered entry for a `with` block: entering looks the entry up and takes
    its reader's lock, giving the reader; `metadata` and `served` are the entry's record and
    served texts. The block's end releases the lock through the lock's own `__exit__`, so
    that no Python code runs between the block's last step and the release, a place where a
    signal's handler could cut the release short. Entering takes the lock inside its `try`,
    so an exception anywhere in it lets the lock go: the lock is held exactly while the block
    runs."""

    # looked up by `with` before it enters, as the compiled lock's own method
    __exit__ = _ExitOf(operator.attrgetter("_exit"))

    def __init__(self, service: CubeService, file_id: str, wait: bool) -> None:
        with service._lock:
            reader = service._readers.get(file_id)
            self.metadata = service._metadata.get(file_id)
            self.served = service._served.get(file_id)
        if reader is None:
            raise KeyError(file_id)
        self._service, self._file_id, self._wait = service, file_id, wait
        self._reader = reader
        # The reader's queries and its reset take this lock too; held across the whole use, it
        # keeps a reset out from between the use's calls and covers `get_pixel_mask_series`,
        # which does not take it itself. In a forked child, a reader that another thread used
        # at the fork is loaded anew here first.
        self._lock = lock_of(reader)
        self._exit = self._lock.__exit__

    def __enter__(self):
        lock, service = self._lock, self._service
        try:
            if not lock.acquire(blocking=self._wait):
                raise _InUse
            # An unload may have removed the entry while this call waited; its reader is then
            # reset (or about to be) and must not be touched.
            with service._lock:
                current = service._readers.get(self._file_id) is self._reader
            if not current:
                raise KeyError(self._file_id)
            return self._reader
        except BaseException:
            # Released first, with no call before it: held, it is this call's, since only an
            # acquire that waits can be cut short and one of a lock this thread holds already
            # (a use inside a use) counts up at once; not held, the release refuses.
            try:
                lock.release()
            except RuntimeError:
                pass
            raise


class CubeService:
    """Loaded containers by identifier, with their metadata records and pixel-series queries."""

    def __init__(self) -> None:
        self._readers: dict[str, Any] = {}
        self._metadata: dict[str, dict] = {}
        self._served: dict[str, _Served] = {}
        self._lock = new_lock()
        after_fork(self)

    def _after_fork(self) -> None:
        # another thread may have been between the maps' writes of one identifier
        if held_at_fork(self):
            maps = (self._readers, self._metadata, self._served)
            whole = set.intersection(*(set(m) for m in maps))
            for m in maps:
                for file_id in [k for k in m if k not in whole]:
                    del m[file_id]
            replaced(self)

    # ---- loading ---------------------------------------------------------------------------

    def load(self, file_path: str, mode: str = "native_wgpu") -> str:
        """Open the container at `file_path` with a new reader in decoder `mode`; its new
        identifier. Every error of the reader reaches the caller and nothing is registered."""
        _check_text(file_path, "file_path")
        _check_text(mode, "mode")
        file_id = str(uuid.uuid4())
        reader = KLVRReader(mode=mode)
        reader.load(file_path)
        metadata = self._extract_metadata(reader)
        served = _Served.of(metadata)
        with self._lock:
            self._readers[file_id] = reader
            self._metadata[file_id] = metadata
            self._served[file_id] = served
        return file_id

    def _extract_metadata(self, reader: Any) -> dict:
        """The metadata record of a loaded reader (its first chunk's sizes, times and bands).
        Band names and wavelengths come from the reader's `dataset_meta`, which for a container
        opened by the reader's `load` holds none: its bands are then unnamed."""
        meta = reader.dataset_meta
        config = reader.model_config or {}
        shape = meta["shape"]
        n_t, height, width = int(shape[0]), int(shape[1]), int(shape[2])
        band_names = meta.get("band_names")
        band_wavelengths = meta.get("band_wavelengths")
        n_bands = config.get("n_bands", 1)
        bands = [{"index": i, "name": _entry_at(band_names, i),
                  "wavelength": _entry_at(band_wavelengths, i)} for i in range(n_bands)]
        raw = meta.get("timestamps") or []
        t_norms = meta.get("t_norms")
        t_norms = [] if t_norms is None else list(t_norms)
        timestamps = [{"index": k, "datetime": str(ts), "t_norm": float(tn)}
                      for k, (ts, tn) in enumerate(zip(raw, t_norms))]
        bounds = resolution = None
        transform = meta.get("transform")
        if transform is not None:
            a, _b, c, _d, e, f = (float(v) for v in transform)
            bounds = {"left": c, "bottom": f + e * height, "right": c + a * width, "top": f}
            resolution = [abs(a), abs(e)]
        return {
            "file_path": meta.get("source_path", ""),
            "height": height,
            "width": width,
            "n_bands": n_bands,
            "n_timestamps": n_t,
            "crs": meta.get("crs"),
            "bounds": bounds,
            "resolution": resolution,
            "band_names": band_names,
            "has_residuals": bool(reader.has_residuals),
            "has_mask": reader.mask_vol is not None,
            "timestamps": timestamps,
            "global_start_date": meta.get("global_start_date"),
            "global_end_date": meta.get("global_end_date"),
            "bands": bands,
        }

    # ---- lookups ---------------------------------------------------------------------------

    def is_loaded(self, file_id: str) -> bool:
        _check_text(file_id, "file_id")
        with self._lock:
            return file_id in self._readers

    def get_metadata(self, file_id: str) -> dict:
        """The registered metadata record; `KeyError` with the identifier when unknown."""
        _check_text(file_id, "file_id")
        with self._lock:
            if file_id not in self._metadata:
                raise KeyError(file_id)
            return self._metadata[file_id]

    def metadata_json(self, file_id: str) -> bytes:
        """The metadata record as compact UTF-8 JSON, written once at load (NaN as Python's json
        writes it); `KeyError` with the identifier when unknown."""
        _check_text(file_id, "file_id")
        with self._lock:
            if file_id not in self._served:
                raise KeyError(file_id)
            return self._served[file_id].metadata_json

    def get_reader(self, file_id: str) -> Any:
        """The registered reader. Use it inside `use_reader` to keep queries and `unload` of the
        same identifier from overlapping with that use."""
        _check_text(file_id, "file_id")
        with self._lock:
            if file_id not in self._readers:
                raise KeyError(file_id)
            return self._readers[file_id]

    def use_reader(self, file_id: str) -> _Use:
        """The registered reader, held for the `with` block's duration: other queries of the
        identifier and its `unload` wait until the block ends. `KeyError` with the identifier
        when it is unknown or was unloaded while this call waited."""
        _check_text(file_id, "file_id")
        return _Use(self, file_id, True)

    @property
    def loaded_count(self) -> int:
        with self._lock:
            return len(self._readers)

    # ---- queries ---------------------------------------------------------------------------

    def pixel_series(self, file_id: str, row: int, col: int, band_indices: list[int] | None = None,
                     apply_mask: bool = True) -> dict:
        """One pixel's values at every time of the container's first chunk, residuals added,
        for the bands `band_indices` (all when None; `IndexError` naming the valid band numbers
        for one out of range), with its "nan_mask" when masking applies."""
        series, bands, nan_mask, metadata, _served = self._series_parts(
            file_id, row, col, band_indices, apply_mask)
        rows = series.astype(np.float64).tolist()
        record: dict = {
            "series": [{"t": ts["datetime"], "t_index": ts["index"], "values": values}
                       for ts, values in zip(metadata["timestamps"], rows)],
            # copies, so that a caller editing its answer cannot edit the registered record
            "bands": [dict(b) for b in bands],
        }
        if nan_mask is not None:
            record["nan_mask"] = nan_mask.tolist()
        return record

    def pixel_series_json(self, file_id: str, row: int, col: int,
                          band_indices: list[int] | None = None, apply_mask: bool = True,
                          wait: bool = True) -> bytes | None:
        """`pixel_series` as compact UTF-8 JSON, written without a Python object per value:
        values in their shortest float32 form, masked and non-finite values as null. With
        `wait` false, None at once instead of waiting while another use holds the entry."""
        parts = self._series_parts(file_id, row, col, band_indices, apply_mask, wait)
        if parts is None:
            return None
        series, bands, nan_mask, _metadata, served = parts
        offsets = served.head_offsets
        n = min(series.shape[0], len(offsets) - 1)   # one entry per timestamp, as zip pairs them
        parts = [b'{"series":[',
                 _codec.json_float32_rows(np.ascontiguousarray(series[:n], np.float32),
                                          served.series_heads, offsets[:n + 1], b"}", b","),
                 b'],"bands":', _compact_json(bands)]
        if nan_mask is not None:
            parts += [b',"nan_mask":', _codec.json_bools(nan_mask)]
        parts.append(b"}")
        return b"".join(parts)

    def _series_parts(self, file_id: str, row: int, col: int, band_indices: list[int] | None,
                      apply_mask: bool, wait: bool = True) -> tuple | None:
        """(values (T, selected bands), their band records, one NoData flag per time or None,
        the metadata record, the served text) of a pixel-series query; None when `wait` is
        false and the entry is in use."""
        _check_text(file_id, "file_id")
        _check_number(row, "row")
        _check_number(col, "col")
        if band_indices is not None and not isinstance(band_indices, list):
            raise type_error("band_indices", list, band_indices)
        use = _Use(self, file_id, wait)
        try:
            with use as reader:
                metadata, served = use.metadata, use.served
                bands = metadata["bands"]
                if band_indices is not None:
                    bands = _selected(bands, band_indices)
                series = reader.reconstruct_pixel_series(row, col, apply_mask=apply_mask,
                                                         add_residuals=True)
                nan_mask = None
                if apply_mask and reader.mask_vol is not None:
                    nan_mask = np.asarray(reader.get_pixel_mask_series(row, col), bool)
        except _InUse:
            return None
        series = np.asarray(series)
        # A static mask gives one flag for all times; the record has one per time.
        if nan_mask is not None and nan_mask.shape == (1,) and series.shape[0] != 1:
            nan_mask = np.repeat(nan_mask, series.shape[0])
        if band_indices is not None:
            series = series[:, np.asarray(band_indices, dtype=np.intp)]
        return series, bands, nan_mask, metadata, served

    # ---- unloading -------------------------------------------------------------------------

    def unload(self, file_id: str) -> bool:
        """Remove the entry, then reset its reader, which waits for a running use of it; false
        when the identifier is unknown."""
        _check_text(file_id, "file_id")
        with self._lock:
            # looked up first and then taken out by `del` alone, so that an interrupt leaves the
            # identifier in every map or in none
            reader = self._readers.get(file_id)
            if reader is None:
                return False
            del self._readers[file_id]
            del self._metadata[file_id]
            del self._served[file_id]
        reader.reset()
        return True

    def unload_all(self) -> int:
        """Unload every entry in registration order; the number registered at the start."""
        with self._lock:
            file_ids = list(self._readers)
        for file_id in file_ids:
            self.unload(file_id)
        return len(file_ids)


readerhub_instance = CubeService()
