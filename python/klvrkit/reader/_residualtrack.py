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
import struct
import threading
from collections import OrderedDict

import numpy as np

from klvrkit.reader import _payloads

__all__ = ["_ChunkedResidualBackend"]

_RECORD_HEAD = struct.Struct("<fI")
_RECORD_COUNTS = struct.Struct("<II")
_SPARSE_CACHE_ENTRIES = 16
_SPARSE_CACHE_LIMIT = 2097152
_EMPTY = (np.empty(0, np.int64), np.empty(0, np.float32))
for _a in _EMPTY:
    _a.flags.writeable = False


def _frame_number(t) -> int:
    if isinstance(t, bool) or not isinstance(t, numbers.Number):
        raise TypeError(f"frame index must be a number, got {type(t).__name__}")
    return int(t)


def _expand_ranges(lo: np.ndarray, hi: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(owner, index) of every index in the ranges [lo[i], hi[i]): owner i, in range order."""
    counts = hi - lo
    total = int(counts.sum())
    owner = np.repeat(np.arange(lo.size), counts)
    starts = np.cumsum(counts) - counts
    return owner, lo[owner] + (np.arange(total) - starts[owner])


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

    def _record(self, t: int) -> memoryview:
        if t < 0:
            raise IndexError(f"residual frame index {t} is negative")
        if t + 1 >= len(self._offsets):
            raise IndexError(
                f"residual frame index {t} is outside the offset table of "
                f"{len(self._offsets)} entries"
            )
        start, end = int(self._offsets[t]), int(self._offsets[t + 1])
        if not start <= end <= len(self._bytes):
            raise ValueError(
                f"residual frame {t} record [{start}, {end}) lies outside the records area of "
                f"{len(self._bytes)} bytes"
            )
        return memoryview(self._bytes)[start:end]

    def _decode_frame_outliers_uncached(self, t):
        """Flat positions (int64, ascending) and physical values (float32) of frame `t`."""
        t = _frame_number(t)
        rec = self._record(t)

        def need(off: int, n: int, field: str) -> None:
            if off + n > len(rec):
                raise ValueError(
                    f"residual frame {t} record of {len(rec)} bytes ends inside its {field}"
                )

        need(0, 8, "scale and position length")
        frame_scale, p_len = _RECORD_HEAD.unpack_from(rec, 0)
        need(8, p_len, "position block")
        pos_blob = rec[8 : 8 + p_len]
        need(8 + p_len, 8, "count and value length")
        count, v_len = _RECORD_COUNTS.unpack_from(rec, 8 + p_len)
        if count == 0:
            return _EMPTY
        need(16 + p_len, v_len, "value block")
        frame_size = self.H * self.W * self.C
        if count > frame_size:
            raise ValueError(
                f"residual frame {t} declares {count} outliers in a frame of {frame_size} values"
            )
        vals_blob = rec[16 + p_len : 16 + p_len + v_len]
        width = self._vals_np_dtype.itemsize
        deltas = np.frombuffer(
            _payloads.zstd_exact(pos_blob, 4 * count, f"residual frame {t} positions"), "<i4"
        )
        positions = np.cumsum(deltas, dtype=np.int64)
        if positions[0] < 0 or positions[-1] >= frame_size or (
            count > 1 and np.any(deltas[1:] <= 0)
        ):
            raise ValueError(
                f"residual frame {t} positions are not ascending within 0..{frame_size - 1}"
            )
        raw_vals = _payloads.codec_exact(
            self._vals_codec, vals_blob, width * count, f"residual frame {t} values"
        )
        vals = np.frombuffer(raw_vals, self._vals_np_dtype).astype(np.float32)
        if self._value_mode == "native" and self._band_scales is not None:
            vals *= self._band_scales[positions % self.C]
        else:
            vals *= np.float32(frame_scale)
        return _read_only(positions), _read_only(vals)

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
            frame = np.zeros((self.H, self.W, self.C), np.float32)
            if positions.size:
                frame.reshape(-1)[positions] = values
            frame.flags.writeable = False
            self._cache[t] = frame
            if len(self._cache) > self.cache_size:
                self._cache.popitem(last=False)
            return frame

    # ---- pixel index and lookups ---------------------------------------------------------

    def _build_pixel_index(self) -> None:
        if self.C > np.iinfo(np.int16).max + 1:
            raise ValueError(f"a residual track of {self.C} bands does not fit the pixel index")
        spat, frames, bands, vals = [], [], [], []
        for t in range(self.T):
            positions, values = self._decode_frame_outliers(t)
            if not positions.size:
                continue
            spat.append(positions // self.C)
            frames.append(np.full(positions.size, t, np.int32))
            bands.append((positions % self.C).astype(np.int16))
            vals.append(values)
        if spat:
            spat_all = np.concatenate(spat)
            order = np.argsort(spat_all, kind="stable")
            self._pix_spat = spat_all[order]
            self._pix_t = np.concatenate(frames)[order]
            self._pix_band = np.concatenate(bands)[order]
            self._pix_val = np.concatenate(vals)[order]
        else:
            self._pix_spat = np.empty(0, np.int64)
            self._pix_t = np.empty(0, np.int32)
            self._pix_band = np.empty(0, np.int16)
            self._pix_val = np.empty(0, np.float32)
        self._pix_built = True

    def _check_pixels(self, rows: np.ndarray, cols: np.ndarray) -> None:
        if rows.size and (
            rows.min() < 0 or rows.max() >= self.H or cols.min() < 0 or cols.max() >= self.W
        ):
            raise ValueError(f"point coordinates out of bounds ({self.H}x{self.W})")

    def get_pixel_series(self, row, col) -> np.ndarray:
        """Residuals of pixel (row, col) in every frame and band: a new (T, C) float32 array."""
        return self.get_pixel_series_many([row], [col])[0]

    def get_pixel_series_many(self, rows, cols) -> np.ndarray:
        """`get_pixel_series` of N pixels at once: a new (N, T, C) float32 array."""
        rows = np.asarray(rows, dtype=np.int64).reshape(-1)
        cols = np.asarray(cols, dtype=np.int64).reshape(-1)
        if rows.shape != cols.shape:
            raise ValueError("rows and cols must have the same shape")
        self._check_pixels(rows, cols)
        with self._lock:
            if not self._pix_built:
                self._build_pixel_index()
            spat, frames, bands, vals = self._pix_spat, self._pix_t, self._pix_band, self._pix_val
        out = np.zeros((rows.size, self.T, self.C), np.float32)
        ids = rows * self.W + cols
        point, entry = _expand_ranges(np.searchsorted(spat, ids, side="left"),
                                      np.searchsorted(spat, ids, side="right"))
        out[point, frames[entry], bands[entry]] = vals[entry]
        return out

    def get_points(self, t, rows, cols) -> np.ndarray:
        """Residuals of N paired pixels in frame `t`: a new (N, C) float32 array."""
        rows = np.asarray(rows, dtype=np.int64).reshape(-1)
        cols = np.asarray(cols, dtype=np.int64).reshape(-1)
        if rows.shape != cols.shape:
            raise ValueError("rows and cols must have the same shape")
        self._check_pixels(rows, cols)
        positions, values = self._decode_frame_outliers(_frame_number(t))
        n, m = rows.size, positions.size
        out = np.zeros((n, self.C), np.float32)
        if m == 0 or n == 0:
            return out
        ids = rows * self.W + cols
        pix = positions // self.C
        lo = np.searchsorted(pix, ids, side="left")
        hi = np.searchsorted(pix, ids, side="right")
        point, entry = _expand_ranges(lo, hi)
        out[point, positions[entry] % self.C] = values[entry]
        return out

    def estimated_total_bytes(self) -> int:
        return len(self._bytes)
