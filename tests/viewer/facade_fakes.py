"""A fake multi-chunk dataset for the facade tests: chunks cut from global truth volumes (values,
NoData mask, residuals), each with a recording reader that holds its own grid widened by the
halos, as the dataset layer and the tiled encoder lay them out."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np

from klvrkit.format.affine import Affine
from klvrkit.format.meta import BandInfo, Meta, TimeInfo

TRANSFORM = (2.0, 0.0, 100.0, 0.0, -2.0, 60.0)


def make_meta(T, H, W, C, *, times=None, transform=TRANSFORM, **time_kw):
    time = None
    if times is not None or time_kw:
        time = TimeInfo(values=times, **time_kw)
    return Meta(shape=[T, H, W, C], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo(f"b{i}") for i in range(C)], crs="EPSG:32633",
                transform=None if transform is None else Affine(*transform), time=time)


def truth_values(T, H, W, C):
    """value of band b at frame t, row r, column c: 100 r + c + 0.25 b + 1000 t."""
    t, r, c, b = np.meshgrid(np.arange(T), np.arange(H), np.arange(W), np.arange(C),
                             indexing="ij")
    return (100.0 * r + c + 0.25 * b + 1000.0 * t).astype(np.float32)


class FakeDecoder:
    """Evaluates a chunk as its truth values: the coordinates are turned back into the chunk's
    own pixel (the cell rule of normalisation mode 3), and the time column is recorded."""

    def __init__(self, reader):
        self.reader = reader
        self.calls = []

    def forward(self, coords):
        coords = np.asarray(coords, dtype=np.float32)
        self.calls.append(coords.copy())
        r = self.reader
        _, H, W, C = r.dataset_meta["shape"]
        bh, bw = r.model_config.get("block_size", [1, 1])
        rows = np.clip(np.floor(coords[:, 1] * ((H + bh - 1) // bh)), 0, None).astype(int) * bh
        cols = np.clip(np.floor(coords[:, 0] * ((W + bw - 1) // bw)), 0, None).astype(int) * bw
        out = np.empty((coords.shape[0], bh, bw, C), dtype=np.float32)
        for p in range(bh):  # a block's sub-pixels: a loop of at most bh * bw
            for q in range(bw):
                rr = np.clip(rows + p, 0, H - 1)
                cc = np.clip(cols + q, 0, W - 1)
                out[:, p, q] = r.values_at(rr, cc)
        return out.reshape(coords.shape[0], -1)


class FakeReader:
    """A chunk reader over its own slice of the truth volumes, recording every call."""

    def __init__(self, *, values, mask=None, static=False, residual=None, bias=0.0,
                 t_norms=None, block=(1, 1), name="chunk"):
        T, H, W, C = values.shape
        self.name = name
        self.backend = "native"
        self.values = values
        self.bias = np.float32(bias)
        self.calls = []
        self.resets = 0
        self.mask_is_static = static
        self._mask = None if mask is None else np.asarray(mask)
        self.mask_vol = None if mask is None else True
        self._residual = residual
        self.has_residuals = residual is not None
        self.model_config = {"block_size": list(block)}
        self.dataset_meta = {
            "shape": [T, H, W, C], "n_bands": C, "norm_mode": 3, "data_range": [0.0, 1.0],
            "use_log": False,
            "t_norms": list(np.linspace(0, 1, T)) if t_norms is None else list(t_norms),
            "global_start_date": None, "global_end_date": None,
        }
        self.model = FakeDecoder(self)
        self._t = 0

    def values_at(self, rows, cols):
        """Truth at chunk pixels, at the frame nearest to the last decoded time."""
        t_norms = self.dataset_meta["t_norms"]
        t = self.model.calls[-1][0, 2] if self.model.calls else 0.0
        f = int(np.argmin(np.abs(np.asarray(t_norms) - t))) if len(t_norms) else 0
        return self.values[f, rows, cols] + self.bias

    def _frame(self, t):
        return 0 if self.mask_is_static else t

    def get_mask(self, t_idx):
        self.calls.append(("get_mask", t_idx))
        if self._mask is None:
            return None
        m = self._mask[self._frame(t_idx)]
        return m if np.asarray(m).any() else None

    def get_mask_decimated(self, t_idx, row_idx_np, col_idx_np):
        self.calls.append(("get_mask_decimated", t_idx, np.array(row_idx_np),
                           np.array(col_idx_np)))
        rows, cols = np.asarray(row_idx_np, np.int64), np.asarray(col_idx_np, np.int64)
        if self._mask is None:
            return np.zeros((rows.size, cols.size), dtype=bool)
        m = np.asarray(self._mask[self._frame(t_idx)]).astype(bool)
        rows = np.clip(rows, 0, m.shape[0] - 1)
        cols = np.clip(cols, 0, m.shape[1] - 1)
        return m[np.ix_(rows, cols)]

    def get_residual(self, t_idx):
        self.calls.append(("get_residual", t_idx))
        return None if self._residual is None else self._residual[t_idx]

    def get_pixel_mask_series(self, row, col):
        self.calls.append(("get_pixel_mask_series", row, col))
        if self._mask is None:
            return np.zeros(self.values.shape[0], dtype=bool)
        return np.asarray(self._mask)[:, row, col].astype(bool)

    def reset(self):
        self.resets += 1

    def called(self, name):
        return [c for c in self.calls if c[0] == name]


class ReaderCache(dict):
    """The dataset layer's reader cache: keyed by the tuple of a chunk id; `pop` releases."""


class FakeDataset:
    """The members of `KLVRDataset` that the facade uses, recording which chunk readers are
    asked for and every forwarded call."""

    def __init__(self, meta, entries, readers, *, overlap=0, t_overlap=0, flags=None,
                 mode="native_cpu"):
        self.mode = mode
        self._meta = meta
        self.manifest = SimpleNamespace(chunks=entries, overlap=overlap, t_overlap=t_overlap)
        self.n_timestamps, self.height, self.width = meta.n_frames, meta.height, meta.width
        self.n_bands = meta.n_bands
        self._readers = readers
        self._chunk_readers = ReaderCache()
        # every cell of the chunk grid holds a chunk
        self.covered_cells = SimpleNamespace(complete=True)
        self.requested = []
        self.calls = []
        self.closed = 0
        flags = flags or {}

        def peek(file):
            found = flags.get(file)
            if isinstance(found, Exception):
                raise found
            return found or {"has_residuals": False, "has_mask": False,
                             "mask_is_static": False}

        self._container = SimpleNamespace(peek_chunk_flags=peek)

    def _chunk_lease(self, entry, work):
        key = tuple(entry.id)
        self.requested.append(key)
        reader = self._readers[key]
        self._chunk_readers[key] = reader
        return work(reader)

    def _extract(self, **kw):
        self.calls.append(("_extract", kw))
        col0, row0, w, h = kw["window"]
        return np.zeros((h, w, self.n_bands), dtype=np.float32) + np.arange(self.n_bands)

    def read(self, time=None):
        self.calls.append(("read", time))
        return np.zeros((self.height, self.width, self.n_bands), np.float32) + \
            np.arange(self.n_bands, dtype=np.float32)

    def series(self, rowcol):
        self.calls.append(("series", rowcol))
        return np.zeros((self.n_timestamps, self.n_bands), np.float32)

    def close(self):
        self.closed += 1


def entry(cid, *, y, x, time=None, file=None):
    bounds = {"y": list(y), "x": list(x)}
    if time is not None:
        bounds["time"] = list(time)
    return SimpleNamespace(id=list(cid), bounds=bounds,
                           file=file or "t{:04d}_y{:04d}_x{:04d}.klvrc".format(*cid))


def _splits(n, cuts):
    edges = [0, *cuts, n]
    return list(zip(edges[:-1], edges[1:]))


def _widen(a, b, halo, n):
    return (max(a - halo, 0), min(b + halo, n)) if halo > 0 else (a, b)


def tiled_fake(T, H, W, C, *, y_cuts=(), x_cuts=(), t_cuts=(), overlap=0, t_overlap=0,
               nodata=None, residual=None, static=False, values=None, biases=None,
               with_time=True, **kw):
    """(dataset, entries, readers) of global truth volumes cut like the tiled encoder cuts a
    cube: every chunk's reader holds its core bounds widened by the halos."""
    values = truth_values(T, H, W, C) if values is None else values
    times = [f"2021-01-{d + 1:02d}" for d in range(T)]
    meta = make_meta(T, H, W, C, times=times)
    entries, readers = [], {}
    for it, (t0, t1) in enumerate(_splits(T, t_cuts)):
        for iy, (y0, y1) in enumerate(_splits(H, y_cuts)):
            for ix, (x0, x1) in enumerate(_splits(W, x_cuts)):
                a, b = _widen(t0, t1, t_overlap, T)
                r0, r1 = _widen(y0, y1, overlap, H)
                c0, c1 = _widen(x0, x1, overlap, W)
                cid = (it, iy, ix)
                e = entry(cid, y=(y0, y1), x=(x0, x1), time=(t0, t1) if with_time else None)
                own = (slice(a, b), slice(r0, r1), slice(c0, c1))
                mask = None if nodata is None else nodata[own].copy()
                if mask is not None and static:
                    mask = mask[:1]
                res = None if residual is None else residual[own].copy()
                bias = 0.0 if biases is None else biases[len(entries)]
                readers[cid] = FakeReader(values=values[own], mask=mask, static=static,
                                          residual=res, bias=bias,
                                          t_norms=np.arange(a, b) / max(T - 1, 1),
                                          name=e.file)
                entries.append(e)
    ds = FakeDataset(meta, entries, readers, overlap=overlap, t_overlap=t_overlap, **kw)
    return ds, entries, readers
