"""Model loading and reconstruction: `KLVRReader`, the read object of one chunk of a ".klvr"
container.

A reader opens a container (or takes one chunk blob with its chunk-local metadata), rebuilds the
chunk's normalised time axis, decodes the weights, the NoData mask and the residual track, and
makes the decoder ready in its decoder mode. Its queries return windows, frames, pixel series and
point values in physical units, residuals added and NoData set to NaN.
"""

from __future__ import annotations

import functools
import importlib
import math
import numbers
import operator
import os
import struct
import threading
from collections import OrderedDict
from collections.abc import Mapping, MutableMapping, Sized
from typing import Any

import numpy as np

from klvrkit import _codec
from klvrkit._argcheck import type_error
from klvrkit._locks import in_use_at_fork, lock_of, locked, new_lock, replaced
from klvrkit.exceptions import DecompressionError
from klvrkit.format.blobcodec import convert_field, read_chunk_bytes, to_count
from klvrkit.format.tempfiles import file_identity
from klvrkit.format.weights import decode_weight_section, weight_section_bytes
from klvrkit.utils.cellcoords import cell_coords
from klvrkit.utils import compression
from klvrkit.utils.compression import fast_decompress
from klvrkit.utils.gcpass import collect_garbage
from klvrkit.utils.timeaid import (nearest_frame, outside_range_text, print_notice,
                                   stored_frame_norms, time_range_seconds)

__all__ = ["KLVRReader"]

_MODES_TEXT = "native_wgpu, native_cpu, native_cuda, tcnn_cuda"
_U32 = struct.Struct("<I")
_U64_MAX = (1 << 64) - 1
_MASK_POINTS_CACHE_LIMIT = 2097152
_MASK_POINTS_CACHE_ENTRIES = 16
# Windows up to this many pixels take their NoData bits from the packed frame; larger ones
# unpack the whole frame once (kept for the next window of that frame), which is cheaper than
# sampling and blanking them cell by cell.
_MASK_WINDOW_CELLS = 1024
_NOT_LOADED = "Model not loaded."

_torch_module: Any = None
_torch_probed = False


def _changed_since(path) -> RuntimeError:
    """The refusal of a reader renewed in a forked child whose container file is no longer the
    one it read: another file, or none, would answer for it unseen."""
    return in_use_at_fork("KLVRReader", f", and its file {os.fspath(path)!r} has changed since")


def _torch():
    """PyTorch, imported on first need (it costs seconds to load); None when not installed."""
    global _torch_module, _torch_probed
    if not _torch_probed:
        try:
            import torch
        except ImportError:
            torch = None
        _torch_module, _torch_probed = torch, True
    return _torch_module


def _shape_text(shape) -> str:
    return "(" + ", ".join(str(int(v)) for v in shape) + ")"


def _chunk_shape(meta) -> tuple[int, int, int, int]:
    """(T, H, W, C) of a chunk's `dataset_meta`."""
    if not isinstance(meta, Mapping):
        raise ValueError("dataset_meta missing. Call load() first.")
    shape = meta["shape"]
    if len(shape) != 4:
        raise ValueError(f"dataset_meta shape must hold four sizes [T, H, W, C], got {shape!r}")
    return tuple(operator.index(v) for v in shape)


def _block(model_config) -> tuple[int, int]:
    bs = (model_config or {}).get("block_size", [1, 1])
    return int(bs[0]), int(bs[1])


def band_count(model_config) -> int:
    """The number of bands a chunk's model gives, its "n_bands" (1 when it does not say); a
    value that is no count of at least 1 raises `FieldError` naming the field."""
    return convert_field(lambda v: to_count(v, 1), (model_config or {}).get("n_bands", 1),
                         "model_config", "n_bands", "a count of at least 1")


def _value_range(meta) -> tuple[np.ndarray, np.ndarray]:
    """float32 (mins, widths) of a chunk's "data_range": one pair per band, or one for all."""
    data_range = meta["data_range"]
    if isinstance(data_range[0], (list, tuple, np.ndarray)):
        mins = np.array([r[0] for r in data_range], dtype=np.float32)
        maxs = np.array([r[1] for r in data_range], dtype=np.float32)
        return mins, maxs - mins
    lo, hi = float(data_range[0]), float(data_range[1])
    return np.array([lo], dtype=np.float32), np.array([hi - lo], dtype=np.float32)


def _grid_xy(rows, cols, H, W, bh, bw) -> tuple[np.ndarray, np.ndarray]:
    """Normalised x, y (float32) at which the field is evaluated for pixels (rows, cols) inside
    the grid: the centre of the pixel's cell (the pixel, or its block) by the shared cell rule
    of normalisation mode 3."""
    rows = np.asarray(rows, dtype=np.int64)
    cols = np.asarray(cols, dtype=np.int64)
    x_of_col, y_of_row = _cell_axes((H + bh - 1) // bh, (W + bw - 1) // bw)
    if bw != 1:
        cols = cols // bw
    if bh != 1:
        rows = rows // bh
    return x_of_col[cols], y_of_row[rows]


@functools.lru_cache(maxsize=64)
def _cell_axes(cells_h: int, cells_w: int) -> tuple[np.ndarray, np.ndarray]:
    """Normalised x of every cell column and y of every cell row (read-only): every point
    lookup of a chunk indexes these instead of computing them again."""
    x_of_col = np.ascontiguousarray(cell_coords(3, cells_h, cells_w, n_rows=1)[:, 0])
    y_of_row = np.ascontiguousarray(cell_coords(3, cells_h, cells_w, n_cols=1)[:, 1])
    x_of_col.flags.writeable = False
    y_of_row.flags.writeable = False
    return x_of_col, y_of_row


def _finite_time(t_norm) -> float:
    t = float(t_norm)
    if not math.isfinite(t):
        raise ValueError(f"t_norm must be a finite number, got {t_norm!r}")
    return t


def _frame_index(t_idx, T: int) -> int:
    t = _series_index(t_idx, "t_idx")
    if not 0 <= t < T:
        raise ValueError(f"time indices out of bounds (0..{T - 1})")
    return t


def _series_index(value, name: str) -> int:
    if isinstance(value, numbers.Number):
        return int(value)
    raise TypeError(f"{name} must be a number, got {type(value).__name__}")


def _real(value, name: str) -> float:
    if isinstance(value, numbers.Real):
        return float(value)
    raise TypeError(f"{name} must be a number, got {type(value).__name__}")


def _check_points(rows: np.ndarray, cols: np.ndarray, H: int, W: int, what: str = "point"):
    if rows.size and (rows.min() < 0 or rows.max() >= H or cols.min() < 0 or cols.max() >= W):
        raise ValueError(f"{what} coordinates out of bounds ({H}x{W})")


def _batch_rows(raw, rows: int, out_dim: int) -> np.ndarray:
    """A decoder batch as float32, refused unless it is exactly (rows, out_dim): a narrower
    result would otherwise be broadcast over every band."""
    raw = np.asarray(raw, dtype=np.float32)
    if raw.shape != (rows, out_dim):
        raise ValueError(
            f"decoder returned a batch of shape {_shape_text(raw.shape)}, expected "
            f"{_shape_text((rows, out_dim))}"
        )
    return raw


def _band_number(band_idx, n_bands: int) -> int:
    """`band_idx` as -1 (all bands) or a band number 1..n_bands: `TypeError` for a value that
    is no integer, `IndexError` for one out of range (0 would otherwise pick the last band)."""
    if isinstance(band_idx, bool) or not hasattr(type(band_idx), "__index__"):
        raise TypeError(f"band_idx must be an integer, got {type(band_idx).__name__}")
    band = operator.index(band_idx)
    if band != -1 and not 1 <= band <= n_bands:
        raise IndexError(
            f"band_idx must be -1 (all bands) or a band number 1..{n_bands}, got {band}"
        )
    return band


def _model_weight_count(model_config: dict) -> int | None:
    """The number of weights the model's flat buffer holds, from the core's description of the
    model (also of layouts only tiny-cuda-nn runs); None when it cannot lay the model out."""
    from klvrkit.models import layout

    try:
        return int(layout.describe(model_config)["n_params"])
    except (ImportError, ValueError, RuntimeError, TypeError):
        return None


_CODEC_DEFAULTS = {"main_codec": "zstd", "outlier_vals_codec": "lzma"}


def _block_codec(info: dict, key: str) -> str:
    """The codec of a residual block: "lzma" (xz or legacy LZMA), anything else zstd."""
    return "lzma" if info.get(key, _CODEC_DEFAULTS[key]) == "lzma" else "zstd"


def _decompress_exact(data, size: int, what: str) -> bytes:
    """One zstd frame that must hold exactly `size` bytes, refused before it is inflated
    otherwise; a size from a recipe is bounded like every payload, by MAX_OUTPUT_SIZE."""
    declared = _codec.zstd_frame_content_size(data, _U64_MAX)
    if declared != size:
        raise ValueError(f"{what} declares {declared} bytes, expected {size}")
    return fast_decompress(data, max_output_size=min(size, compression.MAX_OUTPUT_SIZE))


def _build_time_table(meta: Mapping) -> Mapping:
    """`meta` with its "t_norms" (one normalised time per frame) unless it has them already,
    by the frame time rule the encoder used; a map that cannot be written into comes back as a
    dict copy that holds them. A table that cannot be built is told in a line on standard output
    and left as it was: the reads that need the frames' times fail."""
    t_norms = meta.get("t_norms")
    if t_norms is None or (isinstance(t_norms, Sized) and len(t_norms) == 0):
        try:
            t_norms = stored_frame_norms(meta["timestamps"], meta["global_start_date"],
                                         meta["global_end_date"])
        except Exception as e:  # noqa: BLE001 - every reason is told alike
            print(f"Warning: Failed to reconstruct t_norms dynamically: {e}")
            return meta
        if not isinstance(meta, MutableMapping):
            meta = dict(meta)
        meta["t_norms"] = t_norms
    return meta


def _time_table(meta: Mapping, T: int):
    """The chunk's "t_norms" as stored, one per frame (`KeyError` when it has none): a table of
    another length (which would put frames at other times, or a series of another length out)
    fails the read that needs it."""
    t_norms = meta["t_norms"]
    if len(t_norms) != T:
        raise ValueError(f"the chunk's time table holds {len(t_norms)} times for its {T} "
                         "frames")
    return t_norms


def _build_legacy_dataset_meta(*, outer_meta, chunk_meta, chunk_entry, overlap=0, t_overlap=0):
    """The chunk-local `dataset_meta` map of one chunk from the container's `Meta`, the chunk's
    `ChunkMeta` and its manifest entry, its window widened by the halo (`overlap` pixels,
    `t_overlap` frames) and clipped to the dataset."""
    bounds = chunk_entry.bounds
    n_frames, height, width = outer_meta.n_frames, outer_meta.height, outer_meta.width
    tb = bounds["time"] if "time" in bounds else [0, n_frames]
    yb = bounds["y"] if "y" in bounds else [0, height]
    xb = bounds["x"] if "x" in bounds else [0, width]
    if overlap > 0:
        y0, y1 = max(yb[0] - overlap, 0), min(yb[1] + overlap, height)
        x0, x1 = max(xb[0] - overlap, 0), min(xb[1] + overlap, width)
    else:
        y0, y1, x0, x1 = yb[0], yb[1], xb[0], xb[1]
    if t_overlap > 0:
        t0, t1 = max(tb[0] - t_overlap, 0), min(tb[1] + t_overlap, n_frames)
    else:
        t0, t1 = tb[0], tb[1]
    t_local_n, h_local, w_local = int(t1 - t0), int(y1 - y0), int(x1 - x0)
    time = outer_meta.time
    global_timestamps = list(time.values) if time is not None and time.values else []
    chunk_timestamps = list(global_timestamps[t0:t1]) if global_timestamps else []
    transform = None
    if outer_meta.transform is not None:
        transform = outer_meta.transform.translate_pixel(x0, y0).to_list()
    if chunk_meta.train_time_range is not None:
        global_start = chunk_meta.train_time_range.start
        global_end = chunk_meta.train_time_range.end
    elif time is not None:
        global_start, global_end = time.global_start, time.global_end
    else:
        global_start = global_end = None
    scale_factor = 1.0
    if outer_meta.bands:
        scale_factor = float(outer_meta.bands[0].scale_factor)
    data_range = list(chunk_meta.train_data_range) if chunk_meta.train_data_range else [0.0, 1.0]
    extras = chunk_meta.extras
    return {
        "shape": [t_local_n, h_local, w_local, outer_meta.n_bands],
        "height": h_local,
        "width": w_local,
        "n_bands": outer_meta.n_bands,
        "timestamps": chunk_timestamps,
        "global_start_date": global_start,
        "global_end_date": global_end,
        "crs": outer_meta.crs,
        "transform": transform,
        "trans_matrix": transform,
        "scale_factor": scale_factor,
        "data_range": data_range,
        "use_log": bool(outer_meta.use_log),
        "block_size": list(chunk_meta.model_config.get("block_size", [1, 1])),
        "norm_mode": extras.get("norm_mode", 2),
        "local_xyz_params": extras.get("local_xyz_params"),
        "local_planar_params": extras.get("local_planar_params"),
        "bounds": None,
    }


class _FrameDecompressor:
    """One thread's zstd frame decompressor: the codec's, run with the GIL released."""

    __slots__ = ()

    @staticmethod
    def decompress(data, max_output_size: int) -> bytes:
        return fast_decompress(data, max_output_size=max_output_size)


class KLVRReader:
    """Reader for compressed model files: loads one chunk's model, decodes its NoData mask and
    residual track, and reconstructs data at any observed or normalised time.

    Queries may be called from several threads at once on one loaded reader: they take its
    lock (reentrant) one thread at a time, which also keeps `load_chunk_bytes` and `reset` from
    overlapping a query. In a forked child, a reader that another thread was loading or using
    at the fork loads the container it was loading or had loaded anew before its next use; one
    of a chunk given as bytes refuses with `RuntimeError`.
    """

    _MODE_MAP = {
        "native_cpu": ("native", "cpu"),
        "native_wgpu": ("native", "wgpu"),
        "native_cuda": ("native", "cuda"),
        "tcnn_cuda": ("tcnn", "cuda"),
    }
    _zstd_local = threading.local()

    def __init__(self, mode: str = "native_wgpu", *, decoder_pool=None,
                 gpu_quantized_upload: bool = True) -> None:
        if not isinstance(mode, str) or mode not in self._MODE_MAP:
            raise ValueError(f"Invalid mode '{mode}'. Choose from: {_MODES_TEXT}")
        if mode == "tcnn_cuda":
            self._check_tcnn()
        self.backend, self.device = self._MODE_MAP[mode]
        self.mode = mode
        self._gpu_quantized_upload = bool(gpu_quantized_upload) and mode == "native_wgpu"
        if decoder_pool is not None and mode != "native_wgpu":
            raise ValueError("decoder_pool is only supported by mode='native_wgpu'")
        self._decoder_pool = decoder_pool
        self._lock = new_lock()
        self.model = None
        self.model_config = None
        self.dataset_meta = None
        self.has_residuals = False
        self.quant_mode = None
        self._mask_version = "0.4"
        # the container whose first chunk `load` loaded, and the one it is loading, each with
        # the identity of the file it read (None until opened), from which a forked child loads
        # the reader anew. Normalised times are then the container's, which a dataset of it
        # clamps to its range; a chunk loaded by the dataset layer takes chunk-local times,
        # which may lie past its ends between time segments, unchanged
        self._file = self._opening = None
        self._file_identity = self._opening_identity = None
        self._drop_chunk_fields()

    @staticmethod
    def _check_tcnn() -> None:
        if _torch() is None:
            raise ImportError(
                "mode='tcnn_cuda' requires PyTorch CUDA and tiny-cuda-nn's torch bindings. "
                "The default native modes do not require them."
            )
        try:
            importlib.import_module("tinycudann")
        except ImportError as e:
            raise ImportError(
                "mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as "
                "'tinycudann'. Build/install tiny-cuda-nn for your CUDA/PyTorch environment "
                "first."
            ) from e
        if not _torch().cuda.is_available():
            raise RuntimeError(
                "mode='tcnn_cuda' requires torch.cuda.is_available(). Use mode='native_wgpu' "
                "or mode='native_cpu' on non-CUDA systems."
            )

    def _get_zstd_dctx(self):
        """The calling thread's zstd decompressor, shared by every reader on that thread."""
        dctx = getattr(KLVRReader._zstd_local, "dctx", None)
        if dctx is None:
            dctx = _FrameDecompressor()
            KLVRReader._zstd_local.dctx = dctx
        return dctx

    # ---- reset and memory ----------------------------------------------------------------

    def _drop_chunk_fields(self) -> None:
        """Mask, residual and memory fields of a reader without a chunk (caches aside)."""
        self.mask_vol = None
        self.mask_is_static = True
        self.residuals = None
        self._residual_backend = None
        self._residuals_decoded = False
        self._estimated_resident_bytes = 0
        self._mask_packed = None
        self._mask_shape = None
        self._mask_type = None
        self._bytes_per_frame = None
        self._mask_raw_bytes = None
        self._mask_frame_index = None

    def _clear_chunk_state(self) -> None:
        self._file = self._file_identity = None
        if self.model is not None:
            del self.model
        self.model = None
        self._drop_chunk_fields()
        self._new_mask_caches()

    def reset(self) -> None:
        """Reset the reader and free GPU memory."""
        with self._lock:
            replaced(self)
            self._clear_chunk_state()
            self.dataset_meta = None
            self.model_config = None
            self._mask_version = "0.4"
        collect_garbage(cuda_cache=True)

    @property
    def estimated_resident_bytes(self) -> int:
        """Estimated host plus device bytes retained by this loaded reader."""
        extra = 0
        if self._mask_frame_index is not None:
            extra += _MASK_POINTS_CACHE_LIMIT
        backend = self._residual_backend
        if backend is not None:
            extra += int(getattr(backend, "sparse_cache_limit", 0))
        return int(self._estimated_resident_bytes) + extra

    # ---- NoData masks --------------------------------------------------------------------

    def _new_mask_caches(self) -> None:
        self._mask_points_cache = OrderedDict()
        self._mask_points_cache_bytes = 0
        self._mask_frame_cache = {}
        self._mask_decimated_frame_cache = {}

    def _decode_mask(self, mask_bytes) -> None:
        with self._lock:
            self._new_mask_caches()
            if not mask_bytes:
                return
            self._decode_mask_v05(mask_bytes)

    def _decode_mask_v05(self, mask_bytes) -> None:
        mask_type, T, H, W, index = _codec.mask_index(mask_bytes)
        self._mask_type = int(mask_type)
        self._mask_shape_arr = np.array([T, H, W], dtype=np.int32)
        if H < 0 or W < 0:
            raise ValueError(f"mask frame size {H}x{W} is negative")
        meta_shape = self._meta_shape_or_none()
        # a mask of another grid or frame count would blank other pixels, or give series the
        # series queries cannot lay over the chunk's frames; records short of its frame count
        # are kept, and a frame without one fails when it is asked for
        if meta_shape is not None:
            mT, mH, mW, _ = meta_shape
            if (H, W) != (mH, mW):
                raise ValueError(f"mask frames are {H}x{W}, the chunk is {mH}x{mW}")
            if T != mT and (mask_type == 1 or T != 1):
                raise ValueError(f"mask holds {T} frames, the chunk has {mT}")
        self._mask_shape = (T, H, W)
        self._bytes_per_frame = (H * W + 7) // 8
        self._mask_raw_bytes = mask_bytes
        self._mask_frame_index = index
        self.mask_vol = True
        shape = _shape_text(self._mask_shape)
        if mask_type == 0:
            self.mask_is_static = True
            print(f"  -> Mask decoded (v0.5): {shape} (Static, 1 chunk)")
        elif mask_type == 1:
            self.mask_is_static = False
            print(f"  -> Mask decoded (v0.5): {shape} (Dynamic, {len(index)} chunks)")
        else:
            print(f"Warning: Unknown mask type {mask_type}, treating as Static.")
            self.mask_is_static = True

    def _meta_shape_or_none(self):
        meta = self.dataset_meta
        if isinstance(meta, Mapping) and "shape" in meta:
            return _chunk_shape(meta)
        return None

    def _mask_frame_packed(self, f: int) -> np.ndarray:
        """Packed bits of saved frame f: a read-only uint8 array of at most
        `_bytes_per_frame` bytes (bits it does not hold count as valid)."""
        offset, length = self._mask_frame_index[f]
        _, H, W = self._mask_shape
        return _codec.mask_frame(self._mask_raw_bytes, int(offset), int(length), H, W)

    def _ensure_mask_packed_cache(self) -> None:
        with self._lock:
            if self._mask_packed is not None:
                return
            _, H, W = self._mask_shape
            self._mask_packed = _codec.mask_frames(self._mask_raw_bytes,
                                                   self._mask_frame_index, H, W)
            self._bytes_per_frame = (H * W + 7) // 8

    def get_mask(self, t_idx):
        """The (H, W) bool NoData mask of frame `t_idx` (True = NoData), or None when there is
        nothing to mask."""
        lock_of(self)  # a reader torn by a fork is renewed; the getter itself takes no lock
        if self.mask_vol is None:
            return None
        return self._get_mask_v05(t_idx)

    def _get_mask_v05(self, t_idx):
        with self._lock:
            _, H, W = self._mask_shape
            f = 0 if self.mask_is_static else t_idx
            cache = getattr(self, "_mask_frame_cache", None)
            if cache is None:
                cache = self._mask_frame_cache = {}
            if f in cache:
                return cache[f]
            mask = _codec.mask_unpack(self._mask_frame_packed(operator.index(f)), H, W)
            if mask is None:
                cache[f] = None
                return None
            mask.flags.writeable = False
            for key in [k for k, v in cache.items() if v is not None]:
                del cache[key]
            cache[f] = mask
            return mask

    def get_mask_decimated(self, t_idx, row_idx_np, col_idx_np):
        """Sample a NoData mask grid without materialising the full frame."""
        lock_of(self)  # a reader torn by a fork is renewed; the getter itself takes no lock
        rows = np.asarray(row_idx_np).astype(np.int64)
        cols = np.asarray(col_idx_np).astype(np.int64)
        shape = (len(rows), len(cols))
        if self.mask_vol is None:
            return np.zeros(shape, dtype=bool)
        with self._lock:
            T, H, W = self._mask_shape
            f = 0 if self.mask_is_static else int(t_idx)
            if f < 0 or f >= T:
                return np.zeros(shape, dtype=bool)
            cache = getattr(self, "_mask_decimated_frame_cache", None)
            if cache is None:
                cache = self._mask_decimated_frame_cache = {}
            packed = cache.get(f)
            if packed is None:
                packed = self._mask_frame_packed(f)
                cache.clear()
                cache[f] = packed
        return _codec.mask_sample_grid(packed, H, W, rows, cols)

    def _mask_points_frame(self, effective_t):
        """Return a requested packed mask frame, retaining at most 2 MiB."""
        f = int(effective_t)
        with self._lock:
            cache = getattr(self, "_mask_points_cache", None)
            if cache is None:
                cache = self._mask_points_cache = OrderedDict()
                self._mask_points_cache_bytes = 0
            if f in cache:
                cache.move_to_end(f)
                return cache[f]
            packed = self._mask_frame_packed(f)
            size = packed.nbytes
            if size > _MASK_POINTS_CACHE_LIMIT:
                return packed
            while cache and (
                self._mask_points_cache_bytes + size > _MASK_POINTS_CACHE_LIMIT
                or len(cache) >= _MASK_POINTS_CACHE_ENTRIES
            ):
                _, old = cache.popitem(last=False)
                self._mask_points_cache_bytes -= old.nbytes
            cache[f] = packed
            self._mask_points_cache_bytes += size
            return packed

    def _mask_window(self, t_idx, row_off, col_off, height, width):
        """The (height, width) NoData mask of a small window, read from the frame's packed
        bits, so that it does not cost the whole frame's unpacking."""
        _, H, W = self._mask_shape
        f = 0 if self.mask_is_static else int(t_idx)
        rows = np.arange(row_off, row_off + height, dtype=np.int64)
        cols = np.arange(col_off, col_off + width, dtype=np.int64)
        return _codec.mask_sample_grid(self._mask_points_frame(f), H, W, rows, cols)

    def get_mask_points(self, t_idx, rows, cols):
        """Sample the mask at paired row/column coordinates."""
        lock_of(self)  # a reader torn by a fork is renewed; the getter itself takes no lock
        rows = np.asarray(rows).astype(np.int64)
        cols = np.asarray(cols).astype(np.int64)
        if rows.shape != cols.shape:
            raise ValueError("rows and cols must have the same shape")
        if self.mask_vol is None:
            return np.zeros(rows.shape, dtype=bool)
        T, H, W = self._mask_shape
        f = 0 if self.mask_is_static else int(t_idx)
        if f < 0 or f >= T:
            return np.zeros(rows.shape, dtype=bool)
        return _codec.mask_sample_points(self._mask_points_frame(f), H, W, rows, cols)

    def _frame_count(self) -> int:
        meta = self.dataset_meta
        if isinstance(meta, Mapping) and meta:
            return int(meta["shape"][0])
        return 1

    def _mask_series_bits(self, rows: np.ndarray, cols: np.ndarray) -> np.ndarray:
        """(N, T_mask) NoData bits of N pixels over the stored frames."""
        T_mask, H, W = self._mask_shape
        self._ensure_mask_packed_cache()
        n_frames = 1 if self.mask_is_static else T_mask
        bits = _codec.mask_series(self._mask_packed, H, W, n_frames, rows, cols)
        if self.mask_is_static and T_mask != 1:
            bits = np.repeat(bits, max(T_mask, 0), axis=1)
        return bits

    def get_pixel_mask_series(self, row, col):
        """NoData flags of one pixel: one per frame, or a single one for a static mask."""
        lock_of(self)  # a reader torn by a fork is renewed; the getter itself takes no lock
        T = self._frame_count()
        if self.mask_vol is None:
            return np.zeros(T, dtype=bool)
        rows = np.asarray([row], dtype=np.int64)
        cols = np.asarray([col], dtype=np.int64)
        return self._mask_series_bits(rows, cols)[0]

    def get_point_mask_series(self, rows, cols):
        """(N, T) NoData flags of N paired pixels over the chunk's frames."""
        lock_of(self)  # a reader torn by a fork is renewed; the getter itself takes no lock
        rows = np.asarray(rows, dtype=np.int64)
        cols = np.asarray(cols, dtype=np.int64)
        if rows.shape != cols.shape:
            raise ValueError("rows and cols must have the same shape")
        if rows.ndim != 1:
            raise ValueError("rows and cols must be one-dimensional")
        T = self._frame_count()
        if self.mask_vol is None or rows.size == 0:
            return np.zeros((rows.size, T), dtype=bool)
        bits = self._mask_series_bits(rows, cols)
        if bits.shape[1] == 1:
            bits = np.repeat(bits, T, axis=1)
        return bits

    # ---- residual track ------------------------------------------------------------------

    def _decode_residuals(self, res_bytes) -> None:
        """Decode residual data block."""
        if not res_bytes:
            return
        print("  -> Initializing residuals...")
        info = getattr(self, "residual_info", None)
        if info is None:
            raise RuntimeError("Missing 'residual_info' in KLVR Header. Cannot decode residuals.")
        view = memoryview(res_bytes)
        if len(view) < 4:
            raise ValueError(f"residual section of {len(view)} bytes has no main length")
        (main_len,) = _U32.unpack_from(view, 0)
        main = view[4 : 4 + main_len]
        tail = view[4 + main_len :]
        T, H, W, C = _chunk_shape(self.dataset_meta)
        count = T * H * W * C
        layout = info.get("outlier_layout", "chunked_v1")
        flat = None
        if main_len == 0:
            if layout != "chunked_v1":
                flat = np.zeros(count, dtype=np.float32)
                self.residuals = flat
        else:
            flat = self._decode_dense_main(main, info, count)
            self.residuals = flat
        applied = 0
        if len(tail) and tail[0] != 0:
            if layout == "chunked_v1":
                applied = self._decode_chunked_v1_outliers(tail[1:])
            elif layout == "bitmap_v1":
                applied = _codec.residual_bitmap_apply(tail[1:], flat,
                                                       _block_codec(info, "outlier_vals_codec"))
        if flat is not None and self.residuals is flat:
            self.residuals = flat.reshape(T, H, W, C)
        if self._residual_backend is not None:
            print(f"  -> Residuals lazy backend ready: shape "
                  f"{_shape_text(self._residual_backend.shape)} + {applied} outlier overrides")
        elif self.residuals is not None and applied:
            print(f"  -> Residuals loaded successfully: {_shape_text(self.residuals.shape)} + "
                  f"{applied} outlier overrides")
        elif self.residuals is not None:
            print(f"  -> Residuals loaded successfully: {_shape_text(self.residuals.shape)}")
        self._residuals_decoded = True

    def _decode_dense_main(self, main, info: dict, count: int) -> np.ndarray:
        dtype = info.get("dtype", "int16")
        scale = info.get("scale", 1.0)
        print(f"  -> Residual Format: {dtype} (Scale={float(scale)!r})")
        stored = dtype if dtype in ("int8", "int16") else "float16"
        try:
            return _codec.residual_dense_decode(main, _block_codec(info, "main_codec"), stored,
                                                float(scale), count)
        except ValueError:
            self.residuals = None
            raise

    def _decode_chunked_v1_outliers(self, tail) -> int:
        T, H, W, C, offsets, records = _codec.residual_chunked_parse(tail)
        dT, dH, dW, dC = _chunk_shape(self.dataset_meta)
        if (T, H, W, C) != (dT, dH, dW, dC):
            if (H, W, C) != (dH, dW, dC):
                raise ValueError(
                    f"chunked_v1 outlier frames are {_shape_text((H, W, C))}, the chunk's are "
                    f"{_shape_text((dH, dW, dC))}"
                )
            print(f"  WARN: outlier shape {_shape_text((T, H, W, C))} != dataset shape "
                  f"{_shape_text((dT, dH, dW, dC))}; using outlier-section shape.")
        info = self.residual_info or {}
        backend = _ChunkedResidualBackend(
            records, offsets, T, H, W, C,
            vals_codec=info.get("outlier_vals_codec", "lzma"),
            value_mode=info.get("value_mode", "perframe_int16"),
            band_scales=info.get("band_scales"),
            vals_dtype=info.get("dtype", "int16"),
        )
        outliers = int(info.get("outlier_count", 0))
        print(f"  -> Outlier mode: lazy (chunked={len(records) / 1024 / 1024:.1f} MB, "
              f"cache_size={backend.cache_size} frames)")
        self.residuals = None
        self._residual_backend = backend
        return outliers

    @locked
    def get_residual(self, t_idx):
        """The (H, W, C) float32 residuals of frame `t_idx` in physical units, or None."""
        backend = self._residual_backend
        if backend is not None:
            return backend.get_frame(t_idx)
        if self.residuals is None:
            return None
        return self.residuals[t_idx]

    def _check_residuals_ready(self) -> None:
        """A chunk that carries residuals must have them decoded before values are corrected."""
        if not (
            self.residuals is not None
            or self._residual_backend is not None
            or self._residuals_decoded
        ):
            raise RuntimeError(
                "the chunk carries residuals, but neither a residual volume nor a residual "
                "track is loaded"
            )

    def _wants_residuals(self, add_residuals) -> bool:
        if add_residuals and self.has_residuals:
            self._check_residuals_ready()
            return True
        return False

    # ---- weights -------------------------------------------------------------------------

    @staticmethod
    def _decode_weights_from_raw(weights_raw, q_info):
        """Return one contiguous float32 native weight array."""
        return decode_weight_section(weights_raw, q_info)

    def _load_weights_from_raw(self, weights_raw, q_info) -> None:
        if self._gpu_quantized_upload:
            packed_weights = importlib.import_module("klvrkit.reader.packedparams").packed_weights
            try:
                self.w_f32 = packed_weights(weights_raw, q_info)
                return
            except ValueError:
                pass
        self.w_f32 = self._decode_weights_from_raw(weights_raw, q_info)

    # ---- decoder -------------------------------------------------------------------------

    def _init_model(self, reload_callback=None) -> None:
        if self.backend == "tcnn":
            self._init_tcnn_model()
            return
        from klvrkit.reader.inferbridge import NativeDecoder

        native_config = dict(self.model_config)
        native_config["norm_mode"] = self.dataset_meta.get("norm_mode", 2)
        self.model = NativeDecoder(native_config, device=self.device,
                                   decoder_pool=self._decoder_pool)
        self.model.load_weights(self.w_f32, copy_fallback=False, reload_callback=reload_callback)
        self.device = self.model.device
        self.w_f32 = None

    def _init_tcnn_model(self) -> None:
        from klvrkit.models.Loomfield import Loomfield

        torch = _torch()
        cfg = self.model_config
        weights = self.w_f32
        if not isinstance(weights, np.ndarray):
            weights = weights.decode()
        self.w_tensor = torch.from_numpy(np.ascontiguousarray(weights, np.float32)).to(
            self.device)
        model = Loomfield(
            n_output_dims=cfg.get("n_bands", 1),
            xy_hash_size=cfg.get("xy_hash_size", 19),
            xy_base_resolution=cfg.get("xy_base_resolution", 512),
            xy_n_levels=cfg.get("xy_n_levels", 9),
            xy_per_level_scale=cfg.get("xy_per_level_scale", 1.43),
            xy_features_per_level=cfg.get("xy_features_per_level", 4),
            t_hash_size=cfg.get("t_hash_size", 21),
            t_base_resolution=cfg.get("t_base_resolution", 16),
            t_n_levels=cfg.get("t_n_levels", 9),
            t_per_level_scale=cfg.get("t_per_level_scale", 1.43),
            t_features_per_level=cfg.get("t_features_per_level", 4),
            spatial_scale=cfg.get("spatial_scale", 1.0),
            decoder_hidden=cfg.get("decoder_hidden", 128),
            n_hidden_layers=cfg.get("n_hidden_layers", 6),
            spatial_dims=cfg.get("spatial_dims", 3),
            disable_temporal=cfg.get("disable_temporal", False),
            block_size=tuple(cfg.get("block_size", [1, 1])),
            temporal_mode=cfg.get("temporal_mode", "hash3d"),
            code_hash_size=cfg.get("code_hash_size"),
            code_base_resolution=cfg.get("code_base_resolution"),
            code_n_levels=cfg.get("code_n_levels"),
            code_per_level_scale=cfg.get("code_per_level_scale"),
            code_features_per_level=cfg.get("code_features_per_level"),
            t1d_hash_size=cfg.get("t1d_hash_size"),
            t1d_base_resolution=cfg.get("t1d_base_resolution"),
            t1d_n_levels=cfg.get("t1d_n_levels"),
            t1d_per_level_scale=cfg.get("t1d_per_level_scale"),
            t1d_features_per_level=cfg.get("t1d_features_per_level"),
        ).to(self.device)
        self.model = model
        model.load_weights_from_flat_buffer(self.w_tensor)
        del self.w_tensor
        self.w_f32 = None

    # ---- loading -------------------------------------------------------------------------

    def load_chunk_bytes(self, chunk_bytes, dataset_meta, *, _prefetched_sections=None,
                         _prepared_weights=None) -> None:
        """Load one chunk blob described by its chunk-local `dataset_meta` map (which receives
        the rebuilt "t_norms"). The previous chunk is dropped first; a failed load leaves no
        model."""
        with self._lock:
            replaced(self)
            self._clear_chunk_state()
            self.w_f32 = None
            self._load_chunk(chunk_bytes, dataset_meta, _prefetched_sections, _prepared_weights)

    def _load_chunk(self, chunk_bytes, dataset_meta, sections, prepared) -> None:
        if sections is None:
            sections = read_chunk_bytes(chunk_bytes)
        chunk_meta = sections.chunk_meta
        self.model_config = dict(chunk_meta.model_config)
        if "spatial_dims" not in self.model_config:
            self.model_config["spatial_dims"] = chunk_meta.extras.get("spatial_dims", 2)
        if not isinstance(dataset_meta, Mapping):
            raise type_error("dataset_meta", Mapping, dataset_meta)
        self.dataset_meta = _build_time_table(dataset_meta)
        self.has_residuals = bool(chunk_meta.has_residuals)
        self.residual_info = (
            chunk_meta.residual_info.to_dict() if chunk_meta.residual_info is not None else None
        )
        self._mask_version = "0.9"
        q_info = chunk_meta.quantization_info.to_dict()
        self.quant_mode = q_info.get("mode", "float16")
        if prepared is None:
            n_weights = _model_weight_count(self.model_config)
            expected = weight_section_bytes(q_info, n_weights)
            if expected is None:
                weights_raw = fast_decompress(sections.weights_bytes)
            else:
                weights_raw = _decompress_exact(sections.weights_bytes, expected,
                                                "weights section")
            self._load_weights_from_raw(weights_raw, q_info)
        else:
            if len(prepared) != 2:
                raise ValueError(
                    f"_prepared_weights must be a pair (weights_raw, weights), got "
                    f"{len(prepared)} items"
                )
            weights_raw, self.w_f32 = prepared
        weight_bytes = int(self.w_f32.nbytes)
        if sections.mask_bytes:
            try:
                self._decode_mask(sections.mask_bytes)
            except (ValueError, IndexError, TypeError, OverflowError) as e:
                # a chunk read without its mask would serve NoData cells as values
                raise ValueError(f"Mask Load Error: {e}") from e
        if self.has_residuals:
            try:
                if not sections.residual_bytes:
                    raise ValueError("Residual payload is missing")
                self._decode_residuals(sections.residual_bytes)
            except Exception as e:  # noqa: BLE001 - every failure is the residual error
                self.residuals = None
                self._residual_backend = None
                self._residuals_decoded = False
                raise DecompressionError(f"Failed to load residuals: {e}") from e
        reload_callback = None
        if self._decoder_pool is not None and self.backend == "native":
            reload_callback = _reload_callback(weights_raw, q_info, self.w_f32)
        packed_input = not isinstance(self.w_f32, np.ndarray)
        try:
            self._init_model(reload_callback=reload_callback)
        except BaseException:
            self.model = None
            raise
        pooled = (
            self.backend == "native"
            and self.device == "wgpu"
            and bool(getattr(self.model, "uses_shared_wgpu_pool", False))
        )
        if pooled:
            retained = len(weights_raw)
        elif packed_input:
            retained = len(weights_raw) + weight_bytes
        else:
            copies = 2 if self.backend == "native" and self.device == "wgpu" else 1
            retained = copies * weight_bytes
        self._estimated_resident_bytes = (
            retained + len(sections.mask_bytes or b"") + len(sections.residual_bytes or b"")
        )

    def load(self, kvc_path) -> None:
        """Open the container at `kvc_path` and load its first chunk, in the chunk's own grid
        (its core bounds widened by the manifest's halos, as the chunk was trained)."""
        self._load(kvc_path)

    def _load(self, kvc_path, identity=None) -> None:
        """`load`; with `identity`, only the file that had it (`file_identity`), else the
        refusal of `_changed_since`."""
        from klvrkit.format.container import Container

        with self._lock:
            replaced(self)
            self._opening, self._opening_identity = kvc_path, identity
            try:
                if identity is not None:
                    # refused before the reader drops anything, so that every later use is
                    # refused for the same reason
                    self._check_same_file(kvc_path, identity)
                self._clear_chunk_state()
                if not os.path.exists(kvc_path):
                    raise FileNotFoundError(f"Model file not found: {kvc_path}")
                with Container.open(kvc_path) as cont:
                    if identity is not None and cont.identity != identity:
                        raise _changed_since(kvc_path)  # replaced since the check
                    self._opening_identity = cont.identity
                    if not cont.manifest.chunks:
                        raise ValueError(f"{kvc_path}: container has no chunks")
                    first = cont.manifest.chunks[0]
                    blob = cont.read_chunk(first.file)
                    sections = read_chunk_bytes(blob)
                    # the chunk is stored with its halo, so its record must be widened by it
                    manifest = cont.manifest
                    dataset_meta = _build_legacy_dataset_meta(
                        outer_meta=cont.meta, chunk_meta=sections.chunk_meta,
                        chunk_entry=first, overlap=int(manifest.overlap or 0),
                        t_overlap=int(manifest.t_overlap or 0),
                    )
                self.load_chunk_bytes(chunk_bytes=blob, dataset_meta=dataset_meta,
                                      _prefetched_sections=sections)
                self._file, self._file_identity = kvc_path, self._opening_identity
            finally:
                self._opening = self._opening_identity = None

    @staticmethod
    def _check_same_file(path, identity) -> None:
        try:
            now = file_identity(os.stat(path))
        except OSError as e:
            raise _changed_since(path) from e
        if now != identity:
            raise _changed_since(path)

    def _renew(self) -> None:
        """In a forked child, before the first use of a reader that another thread was loading
        or using at the fork: the container it was loading, else the one it had loaded, loaded
        anew, and only from the file it read (`_changed_since` when the path no longer names
        that file unchanged); without one (a chunk given as bytes) it refuses."""
        if self._opening is not None:
            path, identity = self._opening, self._opening_identity
        else:
            path, identity = self._file, self._file_identity
        if path is None:
            raise in_use_at_fork("KLVRReader")
        self._load(path, identity)

    # ---- reconstruction ------------------------------------------------------------------

    @staticmethod
    def _denorm(arr, meta):
        """Decoder values to physical units in place: value * (max - min) + min per band, then
        expm1 when the chunk was trained on log1p values."""
        mins, widths = _value_range(meta)
        use_log = bool(meta.get("use_log"))
        if (isinstance(arr, np.ndarray) and arr.dtype == np.float32 and arr.size
                and arr.flags.c_contiguous and arr.flags.writeable):
            # the window kernel, so that every query rounds the same way (expm1 above all)
            flat = arr.reshape(1, -1, arr.shape[-1])
            _codec.finish_window(flat, mins, widths, use_log, 0, 0, 1, flat.shape[1], None,
                                 None, None, None)
            return arr
        arr *= widths
        arr += mins
        if use_log:
            np.expm1(arr, out=arr)
        return arr

    def _require_model(self) -> None:
        if self.model is None:
            raise RuntimeError(_NOT_LOADED)

    def _time_of(self, meta, T: int, t_idx, t_norm) -> tuple[float, int]:
        """(time at which to evaluate, observed frame of its residuals and mask)."""
        if t_norm is not None:
            t = _finite_time(t_norm)
            if self._file is not None and not 0.0 <= t <= 1.0:
                t = self._clamped_time(t_norm, meta)
            return t, nearest_frame(_time_table(meta, T), t)
        if t_idx is None:
            raise ValueError("provide t_idx or t_norm")
        t = _frame_index(t_idx, T)
        return float(_time_table(meta, T)[t]), t

    @staticmethod
    def _clamped_time(t_norm, meta) -> float:
        """A normalised time past the container's range at the range's nearer end, told in a
        line on standard output as the time normaliser tells of a clamp."""
        t = min(1.0, max(0.0, float(t_norm)))
        try:
            span = time_range_seconds(meta.get("timestamps") or [],
                                      meta.get("global_start_date"), meta.get("global_end_date"))
        except (TypeError, ValueError, OverflowError):  # the range goes unnamed
            span = None
        print_notice(outside_range_text([(t_norm, t)], span, "frame indices are given as t_idx"))
        return t

    def _note_device(self) -> None:
        device = getattr(self.model, "last_device", None)
        if device is not None:
            self.device = device

    @locked
    def reconstruct_window(self, t_idx=None, row_off=0, col_off=0, height=0, width=0,
                           band_idx=-1, chunk_size=262144, apply_mask=True, add_residuals=True,
                           t_norm=None):
        """Values of a window of rows `row_off` .. `row_off + height - 1` and columns `col_off`
        .. `col_off + width - 1` at frame `t_idx` or normalised time `t_norm`: (height, width,
        C) float32 in physical units, or (height, width) for the band `band_idx` (from 1).
        After `load`, a `t_norm` outside [0, 1] is clamped to the nearer end, with a line on
        standard output."""
        self._require_model()
        if self.backend == "tcnn":
            return self._reconstruct_window_tcnn(t_idx, row_off, col_off, height, width,
                                                 band_idx, chunk_size, apply_mask, add_residuals,
                                                 t_norm)
        return self._reconstruct_window_native(t_idx, row_off, col_off, height, width, band_idx,
                                               apply_mask, add_residuals, t_norm)

    @locked
    def reconstruct_single_frame(self, t_idx, band_idx=-1, chunk_size=262144, apply_mask=True,
                                 add_residuals=True):
        """The whole frame `t_idx`: (H, W, C), or (H, W) for one band."""
        self._require_model()
        shape = self.dataset_meta["shape"]
        return self.reconstruct_window(t_idx, 0, 0, int(shape[1]), int(shape[2]), band_idx,
                                       chunk_size, apply_mask, add_residuals)

    def _check_norm_mode(self, meta) -> None:
        if meta.get("norm_mode") != 3:
            if self.backend == "tcnn":
                raise NotImplementedError("mode='tcnn_cuda' currently supports norm_mode=3 only")
            raise NotImplementedError(f"mode='{self.mode}' supports norm_mode=3 only")

    def _window_prologue(self, t_idx, row_off, col_off, height, width, t_norm):
        meta = self.dataset_meta
        T, H, W, _ = _chunk_shape(meta)
        self._check_norm_mode(meta)
        row_off, col_off = operator.index(row_off), operator.index(col_off)
        height, width = operator.index(height), operator.index(width)
        if (row_off < 0 or col_off < 0 or height <= 0 or width <= 0
                or row_off + height > H or col_off + width > W):
            raise ValueError(f"window out of bounds ({H}x{W})")
        t_val, res_idx = self._time_of(meta, T, t_idx, t_norm)
        return meta, H, W, row_off, col_off, height, width, t_val, res_idx

    def _reconstruct_window_native(self, t_idx, row_off, col_off, height, width, band_idx,
                                   apply_mask, add_residuals, t_norm):
        meta, H, W, row_off, col_off, height, width, t_val, res_idx = self._window_prologue(
            t_idx, row_off, col_off, height, width, t_norm)
        n_bands = band_count(self.model_config)
        band_idx = _band_number(band_idx, n_bands)
        bh, bw = _block(self.model_config)
        if (bh, bw) == (1, 1):
            out = self.model.forward_window(col_off, row_off, W, H, width, height * width, t_val)
            frame = _batch_rows(out, height * width, n_bands).reshape(height, width, n_bands)
        else:
            br0, br1 = row_off // bh, (row_off + height + bh - 1) // bh
            bc0, bc1 = col_off // bw, (col_off + width + bw - 1) // bw
            out = self.model.forward_window(bc0, br0, (W + bw - 1) // bw, (H + bh - 1) // bh,
                                            bc1 - bc0, (br1 - br0) * (bc1 - bc0), t_val)
            out = _batch_rows(out, (br1 - br0) * (bc1 - bc0), n_bands * bh * bw)
            frame = _block_mosaic(out, br1 - br0, bc1 - bc0, bh, bw, n_bands,
                                  row_off - br0 * bh, col_off - bc0 * bw, height, width)
        self._note_device()
        return self._finish_window(frame, meta, row_off, col_off, height, width, res_idx,
                                   band_idx, apply_mask, add_residuals)

    def _finish_window(self, frame, meta, row_off, col_off, height, width, res_idx, band_idx,
                       apply_mask, add_residuals):
        """Denormalise, add the frame's residuals and blank its NoData pixels, in one pass."""
        _, H, W, _ = _chunk_shape(meta)
        mins, widths = _value_range(meta)
        dense = positions = values = None
        if self._wants_residuals(add_residuals):
            backend = self._residual_backend
            if backend is not None:
                if (backend.H, backend.W, backend.C) != (H, W, frame.shape[2]):
                    raise ValueError(
                        f"residual frames of {_shape_text((backend.H, backend.W, backend.C))} "
                        f"do not fit a {H}x{W} window of {frame.shape[2]} bands"
                    )
                positions, values = backend._decode_frame_outliers(res_idx)
            elif self.residuals is not None:
                dense = np.ascontiguousarray(self.residuals[res_idx], dtype=np.float32)
        nodata = window_nodata = None
        if apply_mask and self.mask_vol is not None:
            if height * width <= _MASK_WINDOW_CELLS and 4 * height * width < H * W:
                window_nodata = self._mask_window(res_idx, row_off, col_off, height, width)
            else:
                nodata = self.get_mask(res_idx)
        _codec.finish_window(frame, mins, widths, bool(meta.get("use_log")), row_off, col_off,
                             H, W, nodata, dense, positions, values)
        if window_nodata is not None:
            frame[window_nodata] = np.nan
        if band_idx != -1:
            return frame[:, :, band_idx - 1]
        return frame

    def _reconstruct_window_tcnn(self, t_idx, row_off, col_off, height, width, band_idx,
                                 chunk_size, apply_mask, add_residuals, t_norm):
        meta, H, W, row_off, col_off, height, width, t_val, res_idx = self._window_prologue(
            t_idx, row_off, col_off, height, width, t_norm)
        n_bands = band_count(self.model_config)
        band_idx = _band_number(band_idx, n_bands)
        bh, bw = _block(self.model_config)
        if (bh, bw) == (1, 1):
            rr, cc = np.meshgrid(np.arange(row_off, row_off + height),
                                 np.arange(col_off, col_off + width), indexing="ij")
            x, y = _grid_xy(rr.ravel(), cc.ravel(), H, W, 1, 1)
            values = self._forward_tcnn(x, y, t_val, chunk_size)
            frame = values.reshape(height, width, n_bands)
        else:
            br0, br1 = row_off // bh, (row_off + height + bh - 1) // bh
            bc0, bc1 = col_off // bw, (col_off + width + bw - 1) // bw
            rr, cc = np.meshgrid(np.arange(br0, br1) * bh, np.arange(bc0, bc1) * bw,
                                 indexing="ij")
            x, y = _grid_xy(rr.ravel(), cc.ravel(), H, W, bh, bw)
            values = self._forward_tcnn(x, y, t_val, chunk_size)
            frame = _block_mosaic(values, br1 - br0, bc1 - bc0, bh, bw, n_bands,
                                  row_off - br0 * bh, col_off - bc0 * bw, height, width)
        return self._finish_window(frame, meta, row_off, col_off, height, width, res_idx,
                                   band_idx, apply_mask, add_residuals)

    def _forward_tcnn(self, x, y, t_val, chunk_size) -> np.ndarray:
        coords = np.empty((x.size, 3), dtype=np.float32)
        coords[:, 0], coords[:, 1], coords[:, 2] = x, y, t_val
        return self._forward_point_coords(coords, chunk_size)

    def _forward_point_coords(self, coords, chunk_size):
        """The decoder's raw (M, D) float32 outputs of (M, 3) normalised coordinates, evaluated in
        batches of at most `chunk_size` rows."""
        coords = np.ascontiguousarray(coords, dtype=np.float32)
        chunk_size = operator.index(chunk_size)
        if chunk_size <= 0:
            raise ValueError(f"chunk_size must be a positive integer, got {chunk_size}")
        bh, bw = _block(self.model_config)
        out_dim = band_count(self.model_config) * bh * bw
        n = coords.shape[0]
        out = np.empty((n, out_dim), dtype=np.float32)
        if n == 0:
            return out
        if self.backend == "tcnn":
            torch = _torch()
            self.model.eval()
            with torch.no_grad():
                for start in range(0, n, chunk_size):
                    stop = min(start + chunk_size, n)
                    batch = torch.from_numpy(coords[start:stop]).to(self.device)
                    preds = self.model(batch)[0]
                    out[start:stop] = _batch_rows(preds.float().cpu().numpy(), stop - start,
                                                  out_dim)
            return out
        if n <= chunk_size:
            # one batch: the engine's own array is the result
            raw = _batch_rows(self.model.forward(coords), n, out_dim)
            self._note_device()
            if raw.flags.writeable:
                return raw
            out[...] = raw
            return out
        into = getattr(self.model, "forward_into", None)
        for start in range(0, n, chunk_size):
            stop = min(start + chunk_size, n)
            if into is not None:
                into(coords[start:stop], out[start:stop])
            else:
                out[start:stop] = _batch_rows(self.model.forward(coords[start:stop]),
                                              stop - start, out_dim)
            self._note_device()
        return out

    @locked
    def reconstruct_pixel_series(self, row, col, chunk_size=65536, apply_mask=True,
                                 add_residuals=True):
        """One pixel at every observed frame: (T, C) float32 in physical units."""
        row = _series_index(row, "row")
        col = _series_index(col, "col")
        chunk_size = _series_index(chunk_size, "chunk_size")
        self._require_model()
        if self.backend == "tcnn":
            return self._reconstruct_pixel_series_tcnn(row, col, chunk_size=chunk_size,
                                                       apply_mask=apply_mask,
                                                       add_residuals=add_residuals)
        return self._reconstruct_pixel_series_native(row, col, apply_mask=apply_mask,
                                                     add_residuals=add_residuals)

    def _series_prologue(self, row, col):
        meta = self.dataset_meta
        T, H, W, _ = _chunk_shape(meta)
        self._check_norm_mode(meta)
        _check_points(np.asarray([row]), np.asarray([col]), H, W, "pixel")
        t_norms = np.asarray(_time_table(meta, T), dtype=np.float32)
        bh, bw = _block(self.model_config)
        x, y = _grid_xy([row], [col], H, W, bh, bw)
        coords = np.empty((T, 3), dtype=np.float32)
        coords[:, 0], coords[:, 1], coords[:, 2] = x[0], y[0], t_norms
        return meta, coords, bh, bw

    def _reconstruct_pixel_series_native(self, row, col, apply_mask=True, add_residuals=True):
        meta, coords, bh, bw = self._series_prologue(row, col)
        out = _batch_rows(self.model.forward(coords), coords.shape[0],
                          band_count(self.model_config) * bh * bw)
        self._note_device()
        return self._finish_series(out, meta, row, col, bh, bw, apply_mask, add_residuals)

    def _reconstruct_pixel_series_tcnn(self, row, col, chunk_size=65536, apply_mask=True,
                                       add_residuals=True):
        meta, coords, bh, bw = self._series_prologue(row, col)
        out = self._forward_point_coords(coords, chunk_size)
        return self._finish_series(out, meta, row, col, bh, bw, apply_mask, add_residuals)

    def _finish_series(self, out, meta, row, col, bh, bw, apply_mask, add_residuals):
        n_bands = band_count(self.model_config)
        if (bh, bw) == (1, 1):
            vals = out
        else:
            vals = np.ascontiguousarray(
                out.reshape(out.shape[0], bh, bw, n_bands)[:, row % bh, col % bw, :])
        vals = self._denorm(vals, meta)
        if self._wants_residuals(add_residuals):
            if self.residuals is not None:
                vals = vals + np.asarray(self.residuals[:, row, col, :], dtype=np.float32)
            elif self._residual_backend is not None:
                _add_track_series(vals, self._residual_backend.get_pixel_series(row, col))
        if apply_mask and self.mask_vol is not None:
            m = self.get_pixel_mask_series(row, col)
            if len(m) == vals.shape[0]:
                vals[m] = np.nan
            elif len(m) == 1 and m[0]:
                vals[...] = np.nan
        return vals

    def _lonlat_to_rowcol(self, lon, lat):
        """(row, col) of a position in the transform's x, y units; whole numbers are pixel
        centres."""
        lon, lat = _real(lon, "lon"), _real(lat, "lat")
        meta = self.dataset_meta
        if meta is None:
            raise RuntimeError("dataset_meta missing. Call load() first.")
        if "transform" not in meta:
            raise RuntimeError("GeoTransform missing in metadata.")
        transform = meta["transform"]
        min_lon = float(transform[2])
        res_lon = float(transform[0])
        max_lat = float(transform[5])
        res_lat = float(transform[4])
        col = (lon - min_lon) / res_lon - 0.5
        row = (lat - max_lat) / res_lat - 0.5
        return row, col

    def _point_prologue(self, rows, cols):
        rows = np.asarray(rows).astype(np.int64)
        cols = np.asarray(cols).astype(np.int64)
        if rows.shape != cols.shape:
            raise ValueError("rows and cols must have the same shape")
        return rows.reshape(-1), cols.reshape(-1)

    def _pick_block_cell(self, raw, rows, cols, lead_shape):
        """Each point's own values out of the decoder rows (block models: its cell)."""
        bh, bw = _block(self.model_config)
        n_bands = band_count(self.model_config)
        if (bh, bw) == (1, 1):
            return raw.reshape(*lead_shape, n_bands)
        blocks = raw.reshape(*lead_shape, bh, bw, n_bands)
        r, c = rows % bh, cols % bw
        if len(lead_shape) == 1:
            return blocks[np.arange(rows.size), r, c]
        n = np.arange(rows.size)[:, None]
        return blocks[n, np.arange(lead_shape[1])[None, :], r[:, None], c[:, None]]

    @locked
    def reconstruct_points(self, rows, cols, *, t_idx=None, t_norm=None, chunk_size=262144,
                           apply_mask=True, add_residuals=True):
        """Values of N paired pixels at frame `t_idx` or normalised time `t_norm`: (N, C) float32
        in physical units. After `load`, a `t_norm` outside [0, 1] is clamped to the nearer end,
        with a line on standard output."""
        self._require_model()
        rows, cols = self._point_prologue(rows, cols)
        meta = self.dataset_meta
        T, H, W, _ = _chunk_shape(meta)
        _check_points(rows, cols, H, W)
        t_value, residual_index = self._time_of(meta, T, t_idx, t_norm)
        bh, bw = _block(self.model_config)
        x, y = _grid_xy(rows, cols, H, W, bh, bw)
        coords = np.empty((rows.size, 3), dtype=np.float32)
        coords[:, 0], coords[:, 1], coords[:, 2] = x, y, t_value
        raw = self._forward_point_coords(coords, chunk_size)
        values = self._denorm(self._pick_block_cell(raw, rows, cols, (rows.size,)), meta)
        if self._wants_residuals(add_residuals):
            values += self._point_residuals(residual_index, rows, cols)
        if apply_mask and self.mask_vol is not None:
            values[self.get_mask_points(residual_index, rows, cols)] = np.nan
        return values

    def _point_residuals(self, t: int, rows, cols):
        if self.residuals is not None:
            return np.asarray(self.residuals[t, rows, cols, :], dtype=np.float32)
        if self._residual_backend is not None:
            return self._residual_backend.get_points(t, rows, cols)
        return np.float32(0.0)

    def _points_at_times(self, rows, cols, times, meta, chunk_size):
        """Denormalised (N, T', C) values of N pixels at T' normalised times, decoded in one
        fused workload of N * T' coordinates (point-major, times fastest)."""
        _, H, W, _ = _chunk_shape(meta)
        bh, bw = _block(self.model_config)
        x, y = _grid_xy(rows, cols, H, W, bh, bw)
        n, nt = rows.size, times.size
        coords = _codec.point_time_coords(np.ascontiguousarray(x, np.float32),
                                          np.ascontiguousarray(y, np.float32),
                                          np.ascontiguousarray(times, np.float32))
        raw = self._forward_point_coords(coords, chunk_size)
        return self._denorm(self._pick_block_cell(raw, rows, cols, (n, nt)), meta)

    @locked
    def reconstruct_points_times(self, rows, cols, t_indices, *, chunk_size=262144,
                                 apply_mask=True, add_residuals=True):
        """Values of N paired pixels at T' observed frames: (N, T', C) float32."""
        self._require_model()
        rows = np.asarray(rows).astype(np.int64)
        cols = np.asarray(cols).astype(np.int64)
        time_indices = np.asarray(t_indices).astype(np.int64)
        if rows.shape != cols.shape:
            raise ValueError("rows and cols must have the same shape")
        if time_indices.ndim != 1 or time_indices.size == 0:
            raise ValueError("t_indices must be a non-empty one-dimensional sequence")
        rows, cols = rows.reshape(-1), cols.reshape(-1)
        meta = self.dataset_meta
        T, H, W, _ = _chunk_shape(meta)
        _check_points(rows, cols, H, W)
        if time_indices.min() < 0 or time_indices.max() >= T:
            raise ValueError(f"time indices out of bounds (0..{T - 1})")
        times = np.asarray(_time_table(meta, T), dtype=np.float32)[time_indices]
        values = self._points_at_times(rows, cols, times, meta, chunk_size)
        residuals = self._wants_residuals(add_residuals)
        masking = apply_mask and self.mask_vol is not None
        for j, t in enumerate(time_indices.tolist()):
            if residuals:
                values[:, j, :] += self._point_residuals(t, rows, cols)
            if masking:
                values[self.get_mask_points(t, rows, cols), j, :] = np.nan
        return values

    @locked
    def reconstruct_point_series(self, rows, cols, *, chunk_size=262144, apply_mask=True,
                                 add_residuals=True):
        """N paired pixels at every observed frame: (N, T, C) float32 in physical units."""
        self._require_model()
        rows, cols = self._point_prologue(rows, cols)
        meta = self.dataset_meta
        T, H, W, C = _chunk_shape(meta)
        _check_points(rows, cols, H, W)
        values = self._points_at_times(rows, cols,
                                       np.asarray(_time_table(meta, T), np.float32), meta,
                                       chunk_size)
        if self._wants_residuals(add_residuals):
            if self.residuals is not None:
                values += np.asarray(self.residuals[:, rows, cols, :], dtype=np.float32
                                     ).transpose(1, 0, 2)
            elif self._residual_backend is not None:
                _add_track_series(values, self._residual_backend.get_pixel_series_many(rows,
                                                                                       cols))
        if apply_mask and self.mask_vol is not None:
            mask = self.get_point_mask_series(rows, cols)
            values[mask] = np.nan
        return values


def _add_track_series(values: np.ndarray, series: np.ndarray) -> None:
    """Add the residual track's series (frames on the second last axis, as many as the track
    holds) to `values` in place: a track of another frame count fails as the addition does,
    and a one-frame track, which the addition would lay over every frame, is refused alike."""
    T, T_track = values.shape[-2], series.shape[-2]
    if T_track == 1 and T > 1:
        raise ValueError(f"operands could not be broadcast together: a residual track of 1 "
                         f"frame over {T} frames")
    values += series


def _block_mosaic(out, n_br, n_bc, bh, bw, n_bands, rs0, cs0, height, width) -> np.ndarray:
    """Block outputs (n_br * n_bc rows of bh * bw * n_bands values) as the pixel window of
    `height` x `width` starting at mosaic row rs0, column cs0: a new float32 array."""
    mosaic = np.asarray(out, dtype=np.float32).reshape(n_br, n_bc, bh, bw, n_bands)
    mosaic = mosaic.transpose(0, 2, 1, 3, 4).reshape(n_br * bh, n_bc * bw, n_bands)
    return np.ascontiguousarray(mosaic[rs0 : rs0 + height, cs0 : cs0 + width])


def _reload_callback(weights_raw: bytes, q_info: dict, weights):
    """The decoder's weight loader: the packed weights, or a fresh float32 decode of the
    payload on every call."""
    cold_weights = weights_raw
    cold_q_info = dict(q_info)
    packed = None if isinstance(weights, np.ndarray) else weights

    def reload_callback():
        if packed is not None:
            return packed
        return KLVRReader._decode_weights_from_raw(cold_weights, cold_q_info)

    return reload_callback


# ---- lazy residual track -------------------------------------------------------------------
# The residual track of one chunk in the "chunked_v1" layout: the compressed frame records stay
# as stored and a frame is decoded only when a query needs it, within two bounded caches; a
# pixel index of all outliers, built on the first pixel-series request, answers series in
# logarithmic time.
#
# A frame record: float32 frame scale, u32 length P and P bytes of one zstd frame of the frame's
# position deltas (int32), u32 outlier count N, u32 length V and V bytes of the N quantised
# values (int8 or int16) compressed by the track's value codec. Positions are flat indices into
# an (H, W, C) frame, (row * W + col) * C + band, ascending.

_SPARSE_CACHE_ENTRIES = 16
_SPARSE_CACHE_LIMIT = 2097152
_NO_OUTLIERS = (np.empty(0, np.int64), np.empty(0, np.float32))
for _a in _NO_OUTLIERS:
    _a.flags.writeable = False


def _frame_number(t) -> int:
    if isinstance(t, bool) or not isinstance(t, numbers.Number):
        raise TypeError(f"frame index must be a number, got {type(t).__name__}")
    return int(t)


def _read_only(a: np.ndarray) -> np.ndarray:
    a.flags.writeable = False
    return a


class _ChunkedResidualBackend:
    """Per-frame residual outliers of one chunk, decoded on demand; used under its reader's
    lock. Arrays handed out from a cache are read-only."""

    def __init__(self, chunked_bytes, offsets, T, H, W, C, vals_codec="lzma", cache_size=16,
                 value_mode="perframe_int16", band_scales=None, vals_dtype="int16"):
        self._bytes = chunked_bytes
        self._offsets = offsets
        self.T = int(T)
        self.H = int(H)
        self.W = int(W)
        self.C = int(C)
        self._vals_codec = vals_codec
        self._cache: OrderedDict = OrderedDict()
        self.cache_size = int(cache_size)
        self._sparse_cache: OrderedDict = OrderedDict()
        self._sparse_cache_bytes = 0
        self.sparse_cache_limit = _SPARSE_CACHE_LIMIT
        self._vals_np_dtype = np.dtype(np.int8 if str(vals_dtype) == "int8" else "<i2")
        self._value_mode = value_mode
        self._band_scales = None
        if value_mode == "native" and band_scales is not None:
            scales = [float(s) for s in band_scales]
            if len(scales) == 1 and self.C > 1:
                scales = scales * self.C
            self._band_scales = np.asarray(scales, dtype=np.float32)
        self._pix_built = False
        self._pix_spat = None
        self._pix_t = None
        self._pix_band = None
        self._pix_val = None

    @property
    def shape(self) -> tuple[int, int, int, int]:
        return (self.T, self.H, self.W, self.C)

    # ---- one frame -----------------------------------------------------------------------

    def _decode_frame_outliers_uncached(self, t):
        """Flat positions (int64, ascending) and physical values (float32) of frame `t`."""
        t = _frame_number(t)
        if t < 0:
            raise IndexError(f"residual frame index {t} is negative")
        if t >= self.T:
            raise IndexError(f"residual frame index {t} outside the {self.T} frames")
        scales = self._band_scales if self._value_mode == "native" else None
        positions, values = _codec.residual_frame_decode(
            self._bytes, self._offsets, t, self.H, self.W, self.C,
            "lzma" if self._vals_codec == "lzma" else "zstd",
            "int8" if self._vals_np_dtype == np.int8 else "int16", scales)
        if not positions.size:
            return _NO_OUTLIERS
        return _read_only(positions), _read_only(values)

    def _decode_frame_outliers(self, t):
        """The frame outliers of `t` through the sparse cache (16 frames, `sparse_cache_limit`
        bytes)."""
        t = _frame_number(t)
        hit = self._sparse_cache.get(t)
        if hit is not None:
            self._sparse_cache.move_to_end(t)
            return hit
        pair = self._decode_frame_outliers_uncached(t)
        size = pair[0].nbytes + pair[1].nbytes
        if size <= self.sparse_cache_limit:
            while self._sparse_cache and (
                self._sparse_cache_bytes + size > self.sparse_cache_limit
                or len(self._sparse_cache) >= _SPARSE_CACHE_ENTRIES
            ):
                _, (p, v) = self._sparse_cache.popitem(last=False)
                self._sparse_cache_bytes -= p.nbytes + v.nbytes
            self._sparse_cache[t] = pair
            self._sparse_cache_bytes += size
        return pair

    def get_frame(self, t):
        """The dense (H, W, C) float32 residual frame `t`, zero where no outlier is stored."""
        hit = self._cache.get(t)
        if hit is not None:
            self._cache.move_to_end(t)
            return hit
        positions, values = self._decode_frame_outliers(t)
        frame = _codec.residual_frame_dense(positions, values, self.H, self.W, self.C)
        frame.flags.writeable = False
        self._cache[t] = frame
        if len(self._cache) > self.cache_size:
            self._cache.popitem(last=False)
        return frame

    # ---- pixel index and lookups ---------------------------------------------------------

    def _build_pixel_index(self) -> None:
        frames = [self._decode_frame_outliers(t) for t in range(self.T)]
        columns = _codec.residual_pixel_index([p for p, _ in frames], [v for _, v in frames],
                                              self.C)
        self._pix_spat, self._pix_t, self._pix_band, self._pix_val = columns
        self._pix_built = True

    def _pixel_index(self):
        if not self._pix_built:
            self._build_pixel_index()
        return self._pix_spat, self._pix_t, self._pix_band, self._pix_val

    def _check_pixels(self, rows: np.ndarray, cols: np.ndarray) -> None:
        if rows.shape != cols.shape:
            raise ValueError("rows and cols must have the same shape")
        if rows.size and (
            rows.min() < 0 or rows.max() >= self.H or cols.min() < 0 or cols.max() >= self.W
        ):
            raise ValueError(f"point coordinates out of bounds ({self.H}x{self.W})")

    def get_pixel_series(self, row, col) -> np.ndarray:
        """Residuals of pixel (row, col) in every frame and band: a new (T, C) float32 array."""
        row, col = int(row), int(col)
        self._check_pixels(np.array([row]), np.array([col]))
        return _codec.residual_pixel_series(*self._pixel_index(), row * self.W + col, self.T,
                                            self.C)

    def get_pixel_series_many(self, rows, cols) -> np.ndarray:
        """`get_pixel_series` of N pixels at once: a new (N, T, C) float32 array."""
        rows = np.asarray(rows, dtype=np.int64).reshape(-1)
        cols = np.asarray(cols, dtype=np.int64).reshape(-1)
        self._check_pixels(rows, cols)
        return _codec.residual_pixel_series_many(*self._pixel_index(), rows * self.W + cols,
                                                 self.T, self.C)

    def get_points(self, t, rows, cols) -> np.ndarray:
        """Residuals of N paired pixels in frame `t`: a new (N, C) float32 array."""
        rows = np.asarray(rows, dtype=np.int64).reshape(-1)
        cols = np.asarray(cols, dtype=np.int64).reshape(-1)
        self._check_pixels(rows, cols)
        positions, values = self._decode_frame_outliers(_frame_number(t))
        return _codec.residual_points(positions, values, rows, cols, self.W, self.C)

    def estimated_total_bytes(self) -> int:
        return len(self._bytes)
