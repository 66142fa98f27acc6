"""The lazy residual track of one chunk in the "chunked_v1" layout: the compressed frame records
stay as stored and a frame is decoded only when a query needs it, within two bounded caches; a
pixel index of all outliers, built on the first pixel-series request, answers series in
logarithmic time.

A frame record: float32 frame scale, u32 length P and P bytes of one zstd frame of the frame's
position deltas (int32), u32 outlier count N, u32 length V and V bytes of the N quantised values
(int8 or int16) compressed by the track's value codec. Positions are flat indices into an
(H, W, C) frame, (row * W + col) * C + band, ascending.
"""

from __future__ import annotations

import numbers
import threading
from collections import OrderedDict

import numpy as np

from klvrkit import _codec

__all__ = ["_ChunkedResidualBackend"]

_SPARSE_CACHE_ENTRIES = 16
_SPARSE_CACHE_LIMIT = 2097152
_EMPTY = (np.empty(0, np.int64), np.empty(0, np.float32))
for _a in _EMPTY:
    _a.flags.writeable = False


def _frame_number(t) -> int:
    if isinstance(t, bool) or not isinstance(t, numbers.Number):
        raise TypeError(f"frame index must be a number, got {type(t).__name__}")
    return int(t)


def _read_only(a: np.ndarray) -> np.ndarray:
    a.flags.writeable = False
    return a


class _ChunkedResidualBackend:
    """Per-frame residual outliers of one chunk, decoded on demand.

    Safe to use from several threads: the caches and the pixel index are guarded by the
    backend's own lock; arrays handed out from a cache are read-only.
    """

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
        self._lock = threading.RLock()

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
        try:
            positions, values = _codec.residual_frame_decode(
                self._bytes, self._offsets, t, self.H, self.W, self.C,
                "lzma" if self._vals_codec == "lzma" else "zstd",
                "int8" if self._vals_np_dtype == np.int8 else "int16", scales)
        except IndexError as e:
            # the frame exists: what lies outside it is in the stored record
            raise ValueError(f"residual frame {t} record: {e}") from e
        if not positions.size:
            return _EMPTY
        return _read_only(positions), _read_only(values)

    def _decode_frame_outliers(self, t):
        """The frame outliers of `t` through the sparse cache (16 frames, `sparse_cache_limit`
        bytes)."""
        t = _frame_number(t)
        with self._lock:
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
        with self._lock:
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
        with self._lock:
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
