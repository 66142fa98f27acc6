"""A multi-chunk dataset with the face of one reader: `MultiChunkReaderShim`.

The viewer and the overview renderer are written against a single `KLVRReader`. The facade wraps
a `KLVRDataset` and offers, under the reader's names, the methods `reset`, `reconstruct_window`,
`reconstruct_pixel_series`, `reconstruct_single_frame`, `get_mask`, `get_pixel_mask_series`,
`get_residual` and `_lonlat_to_rowcol`, and the attributes `device`, `mode`, `has_residuals`,
`mask_vol`, `dataset_meta`, `model` and `is_composite`. It holds no callable model: every chunk
has its own model and coordinate space, so callers test `is_composite` and render through
`reconstruct_window`, `reconstruct_pixel_series` or `render_decimated_window`, which decodes only
the sampled pixels of each chunk at that chunk's own time and blends the chunk halos.

A chunk's own grid starts at its core bounds widened by the manifest's halo (`overlap` pixels,
`t_overlap` frames) and clipped to the image; its masks, residual frames and time table are
addressed from there. Python loops over chunks only; each chunk's share is one decoder call.
"""

from __future__ import annotations

import math
from datetime import datetime, timezone

import numpy as np

from klvrkit import _codec
from klvrkit.utils.gcpass import collect_garbage, collection_deferred

__all__ = ["MultiChunkReaderShim"]

# points per call of a torch chunk network
_TCNN_BATCH = 2_097_152

_MODEL_CALL_REFUSED = (
    "MultiChunkReaderShim.model is not directly callable. "
    "Use shim.reconstruct_window(...) for batched inference."
)
_COORDS_REFUSED = (
    "MultiChunkReaderShim._coords_from_rowcol: composite chunks have per-chunk coord spaces. "
    "Use reconstruct_window() instead."
)


class _CompositeMaskSentinel:
    """Stands for a single reader's `mask_vol`: true, holding no mask data."""

    def __bool__(self) -> bool:
        return True

    def __repr__(self) -> str:
        return "<composite-mask>"


class _CompositeModelSentinel:
    """Stands for a single reader's `model`: switches to evaluation, refuses to evaluate."""

    def eval(self):
        return self

    def __bool__(self) -> bool:
        return True

    def __call__(self, *args, **kwargs):
        raise NotImplementedError(_MODEL_CALL_REFUSED)

    def parameters(self):
        return iter(())


def _parse_timestamp(s) -> datetime:
    """A date or date-time value or text as a date-time ("Z" means UTC; a blank may separate
    date and time); naive when it carries no UTC offset."""
    text = s if isinstance(s, str) else str(s)
    text = text.replace("Z", "+00:00")
    if "T" not in text and " " in text:
        text = text.replace(" ", "T", 1)
    return datetime.fromisoformat(text)


def _utc(dt: datetime) -> datetime:
    """A naive date-time read as UTC, so the result does not depend on the host's zone."""
    return dt.replace(tzinfo=timezone.utc) if dt.tzinfo is None else dt


def _span_seconds(start: datetime, end: datetime) -> float:
    secs = (end - start).total_seconds()
    return 1.0 if secs == 0 else secs


def _halo(manifest, name: str) -> int:
    return int(getattr(manifest, name, 0) or 0)


def _index_slice(idx: np.ndarray):
    """`idx` as a slice when it is an ascending arithmetic run (the usual decimated grid), so
    that indexing is a strided view instead of a gather; else `idx` itself."""
    if idx.size == 0:
        return idx
    first = int(idx[0])
    if idx.size == 1:
        return slice(first, first + 1)
    steps = np.diff(idx)
    step = int(steps[0])
    if step <= 0 or not (steps == step).all():
        return idx
    return slice(first, int(idx[-1]) + 1, step)


def _cells(sel_rows: np.ndarray, sel_cols: np.ndarray):
    """An index of the cells sel_rows x sel_cols of a grid, by slices where they are runs."""
    r, c = _index_slice(sel_rows), _index_slice(sel_cols)
    if isinstance(r, slice) or isinstance(c, slice):
        return r, c
    return np.ix_(r, c)


def _zeros(shape) -> np.ndarray:
    """float32 zeros written on this thread: fresh pages first touched by the blend kernel's
    threads fault in under contention, several times slower than the kernel itself."""
    out = np.empty(shape, dtype=np.float32)
    out.fill(0)
    return out


def _blend(acc, wsum, cells, values, wy, wx) -> None:
    """Add a chunk's (n_y, n_x, bands) values at the grid cells `cells` to the weighted sum,
    with weights wy[i] * wx[j] (a cell with a non-finite band weighs 0); one pass of the
    dataset layer's blend kernel, through a scratch sum where the cells are no window."""
    rows, cols = cells
    wy = np.ascontiguousarray(wy, dtype=np.float32)
    wx = np.ascontiguousarray(wx, dtype=np.float32)
    if (isinstance(rows, slice) and isinstance(cols, slice) and rows.step == 1
            and cols.step == 1):
        _codec.blend_window(acc, wsum, values, rows.start, cols.start, wy, wx)
        return
    part, part_w = _zeros(values.shape), _zeros(values.shape[:2])
    _codec.blend_window(part, part_w, values, 0, 0, wy, wx)
    acc[cells] += part
    wsum[cells] += part_w


def _pixel_grid_coords(local_rows, local_cols, Hc: int, Wc: int, bh: int, bw: int,
                       t_val: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(coords, in-block rows, in-block columns) of the rows x columns grid of a chunk in
    normalisation mode 3: an (n_y, n_x, 3) float32 array of (x, y, t) at the centre of each
    pixel's cell (the pixel, or its block), computed in double precision and clipped to [0, 1]
    before rounding to float32, the encoder's cell rule."""
    rows = np.asarray(local_rows, dtype=np.int64)
    cols = np.asarray(local_cols, dtype=np.int64)
    if (bh, bw) == (1, 1):
        x = (cols + 0.5) / Wc
        y = (rows + 0.5) / Hc
        sub_r = sub_c = None
    else:
        H_blk, W_blk = (Hc + bh - 1) // bh, (Wc + bw - 1) // bw
        x = (cols // bw + 0.5) / W_blk
        y = (rows // bh + 0.5) / H_blk
        sub_r, sub_c = rows % bh, cols % bw
    coords = _codec.grid_time_coords(np.clip(x, 0.0, 1.0).astype(np.float32),
                                     np.clip(y, 0.0, 1.0).astype(np.float32),
                                     float(np.float32(t_val)))
    return coords, sub_r, sub_c


def _value_range(data_range, bands: int):
    """(mins, widths) float32 of a chunk's "data_range" (one pair per band, or one pair for all
    bands), or None when it maps nothing."""
    dr = data_range
    if dr is None or len(dr) == 0:
        return None
    if len(dr) == bands and isinstance(dr[0], (list, tuple)):
        mins = np.array([p[0] for p in dr], dtype=np.float32)
        maxs = np.array([p[1] for p in dr], dtype=np.float32)
        return mins, maxs - mins
    if len(dr) == 2:
        lo, hi = float(dr[0]), float(dr[1])
        return np.array([lo], dtype=np.float32), np.array([hi - lo], dtype=np.float32)
    return None


def _to_physical(raw: np.ndarray, data_range, use_log: bool, bands: int) -> np.ndarray:
    """(N, bands) decoder values in physical units: the data range, then expm1 for log
    values; one pass of the reader's own window kernel, so both round alike."""
    rng = _value_range(data_range, bands)
    if rng is None and not use_log:
        return raw
    if rng is None:
        rng = (np.zeros(1, np.float32), np.ones(1, np.float32))
    if raw.dtype != np.float32 or not raw.flags.c_contiguous or not raw.flags.writeable:
        raw = np.array(raw, dtype=np.float32, order="C")
    if raw.size:
        flat = raw.reshape(1, -1, bands)
        _codec.finish_window(flat, rng[0], rng[1], bool(use_log), 0, 0, 1, flat.shape[1],
                             None, None, None, None)
    return raw


class MultiChunkReaderShim:
    """A multi-chunk `KLVRDataset` behind the attributes and methods of one `KLVRReader`."""

    is_composite = True

    def __init__(self, dataset) -> None:
        self._ds = dataset
        self.mode = dataset.mode
        if self.mode in ("native_wgpu", "native_cuda"):
            self.device = "gpu"
        elif self.mode == "tcnn_cuda":
            self.device = "cuda"
        else:
            self.device = "cpu"
        has_residuals, has_mask, all_static = self._chunk_flags(dataset)
        self.has_residuals = has_residuals
        self.mask_vol = _CompositeMaskSentinel() if has_mask else None
        self.mask_is_static = bool(has_mask and all_static)
        self.quant_mode = None
        self.model = _CompositeModelSentinel()
        self.dataset_meta = self._image_meta(dataset._meta)
        # what each band is ("red", "nir", ...), None where the container does not say
        self.band_common_names = [b.common_name for b in dataset._meta.bands]

    @staticmethod
    def _chunk_flags(dataset) -> tuple[bool, bool, bool]:
        """(any residuals, any mask, every mask static) from the container's peek of each
        chunk; a chunk whose flags cannot be read counts toward nothing."""
        has_residuals, has_mask, all_static = False, False, True
        for entry in dataset.manifest.chunks:
            try:
                flags = dataset._container.peek_chunk_flags(entry.file)
            except Exception:  # noqa: BLE001 - an unreadable chunk is left out of the flags
                continue
            if flags["has_residuals"]:
                has_residuals = True
            if flags["has_mask"]:
                has_mask = True
                if all_static:
                    all_static = bool(flags["mask_is_static"])
        return has_residuals, has_mask, all_static

    @staticmethod
    def _image_meta(m) -> dict:
        transform = m.transform.to_list() if m.transform is not None else None
        time = m.time
        timestamps = list(time.values) if time is not None and time.values else []
        start = time.global_start if time is not None and time.global_start else None
        end = time.global_end if time is not None and time.global_end else None
        if start is None:
            start = timestamps[0] if timestamps else None
        if end is None:
            end = timestamps[-1] if timestamps else None
        scale_factor = float(m.bands[0].scale_factor) if m.bands else 1.0
        dtype = getattr(m, "dtype", None)
        meta = {
            "shape": [m.n_frames, m.height, m.width, m.n_bands],
            "height": m.height,
            "width": m.width,
            "n_bands": m.n_bands,
            "dtype": str(dtype) if dtype else "",
            "timestamps": timestamps,
            "global_start_date": start,
            "global_end_date": end,
            "crs": m.crs,
            "transform": transform,
            "trans_matrix": None if transform is None else list(transform),
            "scale_factor": scale_factor,
            "data_range": [0.0, 1.0],
            "use_log": bool(m.use_log),
            "block_size": [1, 1],
            "norm_mode": 2,
            "local_xyz_params": None,
            "local_planar_params": None,
            "bounds": None,
        }
        meta["t_norms"] = MultiChunkReaderShim._frame_norms(timestamps, start, end)
        return meta

    @staticmethod
    def _frame_norms(timestamps, start, end) -> list[float]:
        """Each frame's normalised time over the range; empty, never partial, when any of it
        cannot be read."""
        if not timestamps or not start or not end:
            return []
        from klvrkit.utils.timeaid import frame_time_norms

        try:
            g0, g1 = _parse_timestamp(start), _parse_timestamp(end)
            norms = frame_time_norms([_parse_timestamp(s) for s in timestamps], g0, g1)
            return [float(v) for v in norms]
        except Exception:  # noqa: BLE001 - a time axis that does not read has no norms
            return []

    def reset(self) -> None:
        """Close the wrapped dataset (errors swallowed); may be called again."""
        try:
            self._ds.close()
        except Exception:  # noqa: BLE001 - unloading never fails the caller
            pass

    # ---- forwarded reconstruction --------------------------------------------------------

    def reconstruct_window(self, t_idx=None, t_norm=None, row_off=0, col_off=0, height=0,
                           width=0, band_idx=-1):
        """(height, width, C) float32 of a window of the whole image at global frame `t_idx`
        or normalised time `t_norm`; (height, width, 1) for band `band_idx` (from 0)."""
        if height <= 0 or width <= 0:
            return np.zeros((0, 0, self._ds.n_bands), dtype=np.float32)
        out = self._ds._extract(window=(col_off, row_off, width, height), bbox=None,
                                rowcol=None, latlng=None, bands=None, t_idx=t_idx,
                                t_norm=t_norm)
        if band_idx is not None and band_idx >= 0 and out.shape[-1] > 1:
            return out[..., band_idx:band_idx + 1]
        return out

    def reconstruct_pixel_series(self, row, col):
        """(T, C) float32 of the global pixel (`row`, `col`) over every frame."""
        row, col = int(row), int(col)
        return self._ds.series(rowcol=(row, col))

    def reconstruct_single_frame(self, t_idx, band_idx=-1, chunk_size=262144, apply_mask=True,
                                 add_residuals=True):
        """The whole frame `t_idx`: (H, W, C), or (H, W) for band `band_idx` (from 0) or a
        one-band image. Masks, residuals and batching are the dataset layer's."""
        frame = self._ds.read(time=int(t_idx))
        n_bands = frame.shape[-1]
        if band_idx is not None and band_idx >= 0 and n_bands > 1:
            return frame[..., band_idx]
        if n_bands == 1:
            return frame[..., 0]
        return frame

    def _placement(self):
        """(manifest, spatial halo)."""
        manifest = self._ds.manifest
        return manifest, _halo(manifest, "overlap")

    def _frame_chunks(self, t: int, n_frames: int):
        """(entry, bounds, chunk-local frame) of each chunk whose core time bounds hold global
        frame `t`, in manifest order (no "time" bounds: frames 0 to `n_frames`)."""
        for entry in self._ds.manifest.chunks:
            bounds = entry.bounds
            tb = bounds.get("time", (0, n_frames))
            if tb[0] <= t < tb[1]:
                yield entry, bounds, t - self._own_frames(tb)[0]

    def _own_frames(self, tb) -> tuple[int, int]:
        """[first, end) global frames of the own frames of a chunk with core time bounds `tb`:
        the dataset layer's rule, which the encoder's frame layout follows."""
        from klvrkit.dataset.dataset import chunk_frames

        return chunk_frames(tb, self._ds.manifest, self._ds._meta.n_frames)

    # ---- composite masks -----------------------------------------------------------------

    def get_mask(self, t_idx):
        """(H, W) bool NoData mask of global frame `t_idx` (True = NoData); pixels that no
        chunk holds at that frame are NoData."""
        m = self._ds._meta
        H, W, T = m.height, m.width, m.n_frames
        out = np.ones((H, W), dtype=bool)
        t = int(t_idx)
        overlap = self._placement()[1]
        for entry, bounds, local_t in self._frame_chunks(t, T):
            (y0, y1), (x0, x1) = bounds["y"], bounds["x"]
            oy, ox = max(0, y0 - overlap), max(0, x0 - overlap)
            chunk_mask = self._ds._chunk_lease(entry, lambda cr: (
                cr.get_mask(local_t) if cr.mask_vol is not None else None))
            if chunk_mask is None:
                out[y0:y1, x0:x1] = False
            else:
                out[y0:y1, x0:x1] = np.asarray(chunk_mask)[y0 - oy:y1 - oy,
                                                           x0 - ox:x1 - ox].astype(bool)
        return out

    def get_mask_decimated(self, t_idx, row_idx_np, col_idx_np):
        """(R, K) bool NoData mask at the global rows x columns; pixels that no chunk holds
        are valid, and only chunks that hold requested pixels are asked."""
        n_rows, n_cols = len(row_idx_np), len(col_idx_np)
        out = np.zeros((n_rows, n_cols), dtype=bool)
        if t_idx is None:
            return out
        rows, cols = np.asarray(row_idx_np), np.asarray(col_idx_np)
        overlap = self._placement()[1]
        for entry, bounds, local_t in self._frame_chunks(int(t_idx), self._ds.n_timestamps):
            (y0, y1), (x0, x1) = bounds["y"], bounds["x"]
            y_pos = np.flatnonzero((rows >= y0) & (rows < y1))
            x_pos = np.flatnonzero((cols >= x0) & (cols < x1))
            if y_pos.size == 0 or x_pos.size == 0:
                continue
            chunk_mask = self._ds._chunk_lease(entry, lambda cr: (
                cr.get_mask(local_t) if cr.mask_vol is not None else None))
            if chunk_mask is None:
                continue
            oy, ox = max(0, y0 - overlap), max(0, x0 - overlap)
            lr = rows[y_pos].astype(np.int64) - oy
            lc = cols[x_pos].astype(np.int64) - ox
            out[np.ix_(y_pos, x_pos)] = np.asarray(chunk_mask)[np.ix_(lr, lc)].astype(bool)
        return out

    def get_pixel_mask_series(self, row, col):
        """(T,) bool NoData flags of the global pixel over every frame, from the chunk whose
        core holds it (the later one in manifest order where cores share it)."""
        T = self._ds._meta.n_frames
        row, col = int(row), int(col)
        out = np.ones(T, dtype=bool)
        manifest, overlap = self._placement()
        for entry in manifest.chunks:
            bounds = entry.bounds
            (y0, y1), (x0, x1) = bounds["y"], bounds["x"]
            if not (y0 <= row < y1 and x0 <= col < x1):
                continue
            t0, t1 = bounds.get("time", (0, T))
            t1 = min(t1, T)
            local_r = row - max(0, y0 - overlap)
            local_c = col - max(0, x0 - overlap)

            def mask_series(cr):
                if cr.mask_vol is None:
                    return None, None
                return (np.asarray(cr.get_pixel_mask_series(local_r, local_c)).astype(bool),
                        getattr(cr, "mask_is_static", False))
            series, static = self._ds._chunk_lease(entry, mask_series)
            if series is None:
                out[t0:t1] = False
                continue
            origin, own_end = self._own_frames((t0, t1))
            if series.size == 1 and static:
                # a static mask answers with its one frame, which holds for all of them
                series = np.repeat(series, max(own_end - origin, 1))
            # the chunk's own frames start at `origin`; only its core frames are pasted
            a = max(t0, origin)
            b = min(t1, origin + series.size)
            if b > a:
                out[a:b] = series[a - origin:b - origin]
        return out

    # ---- composite residuals -------------------------------------------------------------

    def get_residual(self, t_idx):
        """(H, W, C) float32 residual correction of global frame `t_idx`, 0 where no chunk
        corrects; None when no chunk has residuals for that frame."""
        if not self.has_residuals:
            return None
        m = self._ds._meta
        H, W, C, T = m.height, m.width, m.n_bands, m.n_frames
        out = np.zeros((H, W, C), dtype=np.float32)
        filled = False
        overlap = self._placement()[1]
        for entry, bounds, local_t in self._frame_chunks(int(t_idx), T):
            res = self._ds._chunk_lease(entry, lambda cr: (
                cr.get_residual(local_t) if cr.has_residuals else None))
            (y0, y1), (x0, x1) = bounds["y"], bounds["x"]
            if res is None:
                continue
            res = np.asarray(res)
            if res.ndim == 2:
                res = res[:, :, None]
            oy, ox = max(0, y0 - overlap), max(0, x0 - overlap)
            out[y0:y1, x0:x1, :] = res[y0 - oy:y1 - oy, x0 - ox:x1 - ox]
            filled = True
        return out if filled else None

    # ---- coordinates ---------------------------------------------------------------------

    def _lonlat_to_rowcol(self, lon, lat):
        """(row, col) of the pixel that holds the map position (`lon`, `lat`) in the dataset's
        CRS: the floor of its fractional row and column (north-up transforms)."""
        transform = self._ds._meta.transform
        if transform is None:
            raise ValueError("dataset has no transform; lonlat unavailable")
        col = (float(lon) - float(transform.c)) / float(transform.a)
        row = (float(lat) - float(transform.f)) / float(transform.e)
        return math.floor(row), math.floor(col)

    def _coords_from_rowcol(self, *args, **kwargs):
        raise NotImplementedError(_COORDS_REFUSED)

    # ---- decimated rendering ------------------------------------------------------------

    def _chunk_t_val(self, chunk_reader, t_idx, t_norm, tb):
        """The chunk model's own time coordinate for global frame `t_idx` (which wins) or
        global normalised time `t_norm`; `tb` is the chunk's core time bounds."""
        meta = chunk_reader.dataset_meta
        if t_idx is not None:
            origin, end = self._own_frames(tb)
            local_t = int(t_idx) - origin
            t_norms = meta.get("t_norms") or []
            if 0 <= local_t < len(t_norms):
                return float(t_norms[local_t])
            return float(local_t) / max(1, (end - origin) - 1)
        if t_norm is None:
            return 0.0
        outer = self._ds._meta.time
        if outer is None or not outer.global_start or not outer.global_end:
            return float(t_norm)
        g0 = _utc(_parse_timestamp(outer.global_start))
        g1 = _utc(_parse_timestamp(outer.global_end))
        c0 = _utc(_parse_timestamp(meta["global_start_date"]))
        c1 = _utc(_parse_timestamp(meta["global_end_date"]))
        target = g0.timestamp() + float(t_norm) * _span_seconds(g0, g1)
        return (target - c0.timestamp()) / _span_seconds(c0, c1)

    def _decode_grid_native(self, cr, local_rows, local_cols, t_val_f, bh, bw):
        """(n_y, n_x, bands) physical values of a native chunk on its local rows x columns at
        chunk time `t_val_f`, in one decoder call."""
        meta = cr.dataset_meta
        if meta.get("norm_mode") != 3:
            raise NotImplementedError("native viewer render supports norm_mode=3 only")
        bands = meta["n_bands"]
        shape = meta["shape"]
        Hc, Wc = int(shape[1]), int(shape[2])
        coords, sub_r, sub_c = _pixel_grid_coords(local_rows, local_cols, Hc, Wc, bh, bw,
                                                  t_val_f)
        n_y, n_x = coords.shape[0], coords.shape[1]
        raw = np.asarray(cr.model.forward(coords.reshape(-1, 3)))
        if sub_r is not None:
            cells = raw.reshape(n_y, n_x, bh, bw, bands)
            raw = cells[np.arange(n_y)[:, None], np.arange(n_x)[None, :], sub_r[:, None],
                        sub_c[None, :]]
        raw = raw.reshape(n_y * n_x, bands)
        raw = _to_physical(raw, meta.get("data_range"), bool(meta.get("use_log", False)), bands)
        return raw.reshape(n_y, n_x, bands)

    def _decode_grid_tcnn(self, cr, local_rows, local_cols, t_val_f, bh, bw):
        """Decode a decimated grid with the optional tcnn CUDA backend."""
        import torch

        meta = cr.dataset_meta
        device = cr.device
        B = meta["n_bands"]
        block_mode = (bh, bw) != (1, 1)
        rows_t = torch.as_tensor(np.asarray(local_rows), dtype=torch.int64, device=device)
        cols_t = torch.as_tensor(np.asarray(local_cols), dtype=torch.int64, device=device)
        grid_r, grid_c = torch.meshgrid(rows_t, cols_t, indexing="ij")
        r, c = grid_r.reshape(-1), grid_c.reshape(-1)
        n_points = r.numel()

        def spatial_coords(rows, cols):
            return _torch_spatial_coords(torch, meta, rows, cols)

        if not block_mode:
            spatial = spatial_coords(r, c)
        else:
            shape = meta["shape"]
            H, W = int(shape[1]), int(shape[2])
            Hb, Wb = (H + bh - 1) // bh, (W + bw - 1) // bw
            br, bc = torch.div(r, bh, rounding_mode="floor"), torch.div(c, bw,
                                                                        rounding_mode="floor")
            sr, sc = r - br * bh, c - bc * bw
            if meta.get("norm_mode") == 3:
                spatial = _torch_cell_centres(br, bc, Hb, Wb)
            else:
                spatial = spatial_coords(br, bc)
        times = torch.full((n_points, 1), float(t_val_f), dtype=torch.float32, device=device)
        width = bh * bw * B if block_mode else B
        out = torch.empty((n_points, width), dtype=torch.float32, device=device)
        model = cr.model
        model.eval()
        with torch.no_grad():
            for start in range(0, n_points, _TCNN_BATCH):
                end = min(n_points, start + _TCNN_BATCH)
                batch = torch.cat([spatial[start:end], times[start:end]], dim=1)
                result = model(batch)
                out[start:end] = result[0]
        if block_mode:
            out = out.view(n_points, bh, bw, B)[torch.arange(n_points, device=device), sr, sc]
        D = meta.get("data_range")
        if D is not None and len(D) > 0 and len(D) == B and isinstance(D[0], (list, tuple)):
            lo = torch.tensor([p[0] for p in D], device=device)
            hi = torch.tensor([p[1] for p in D], device=device)
            out = out * (hi - lo) + lo
        elif D is not None and len(D) == 2:
            lo, hi = float(D[0]), float(D[1])
            out = out * (hi - lo) + lo
        if meta.get("use_log", False):
            out = torch.expm1(out)
        values = out.float().cpu().numpy()
        return values.reshape(len(local_rows), len(local_cols), B)

    def render_decimated_window(self, t_norm, t_idx, row_idx_np, col_idx_np, *, apply_mask=True,
                                add_residuals=True, retain_readers=True):
        """(R, K, bands) float32 at the global rows x columns at one time, each chunk decoded
        at its own time, masked and corrected in its own grid, halos feather-blended; NaN where
        no chunk supplies a value. `retain_readers` false releases each chunk reader after its
        share (full-extent renders), and then a chunk whose mask or residuals cannot be read
        fails the call instead of being reported and shown uncorrected."""
        row_idx_np = np.asarray(row_idx_np)
        col_idx_np = np.asarray(col_idx_np)
        n_rows, n_cols, n_bands = len(row_idx_np), len(col_idx_np), self._ds.n_bands
        if n_rows == 0 or n_cols == 0:
            return np.zeros((0, 0, n_bands), dtype=np.float32)
        manifest, overlap = self._placement()
        feather = None
        if overlap > 0:
            from klvrkit.dataset.dataset import _feather_1d as feather

            acc, wsum = _zeros((n_rows, n_cols, n_bands)), _zeros((n_rows, n_cols))
        else:
            acc = wsum = None
            out = np.full((n_rows, n_cols, n_bands), np.nan, dtype=np.float32)
        t = None if t_idx is None else int(t_idx)
        shares = list(self._chunk_shares(manifest, overlap, t, row_idx_np, col_idx_np))
        ahead = None if retain_readers else _LookAhead(self._ds, [s[0] for s in shares])
        try:
            self._render_shares(shares, acc, wsum, None if overlap > 0 else out, feather,
                                t, t_idx, t_norm, row_idx_np, col_idx_np,
                                apply_mask, add_residuals, retain_readers, ahead)
        finally:
            if ahead is not None:
                ahead.close()
        if overlap > 0:
            _codec.blend_finish(acc.reshape(-1, n_bands), wsum.reshape(-1))
            cells = self._ds.covered_cells
            if not cells.complete:
                # as the dataset reads them: a neighbour's halo does not fill a cell without
                # a chunk
                acc[cells.nodata(t, row_idx_np[:, None], col_idx_np)] = np.nan
            return acc
        return out

    def _chunk_shares(self, manifest, overlap, t, row_idx_np, col_idx_np):
        """(entry, time bounds, y bounds, x bounds, sy0, sy1, sx0, sx1, sample rows, sample
        columns) of each chunk that holds frame `t` (any when None) and samples of the grid,
        in manifest order; s.. is the chunk's own grid in global pixels."""
        H, W = self._ds.height, self._ds.width
        for entry in manifest.chunks:
            bounds = entry.bounds
            tb = bounds.get("time", (0, self._ds.n_timestamps))
            yb, xb = bounds["y"], bounds["x"]
            if t is not None and not tb[0] <= t < tb[1]:
                continue
            if overlap > 0:
                sy0, sy1 = max(0, yb[0] - overlap), min(H, yb[1] + overlap)
                sx0, sx1 = max(0, xb[0] - overlap), min(W, xb[1] + overlap)
            else:
                sy0, sy1, sx0, sx1 = yb[0], yb[1], xb[0], xb[1]
            y_pos = np.flatnonzero((row_idx_np >= sy0) & (row_idx_np < sy1))
            x_pos = np.flatnonzero((col_idx_np >= sx0) & (col_idx_np < sx1))
            if y_pos.size == 0 or x_pos.size == 0:
                continue
            yield entry, tb, yb, xb, sy0, sy1, sx0, sx1, y_pos, x_pos

    def _render_shares(self, shares, acc, wsum, out, feather, t, t_idx, t_norm,
                       row_idx_np, col_idx_np, apply_mask, add_residuals, retain_readers, ahead):
        """Decode, correct and place each share of `_chunk_shares`: blended into acc and wsum
        by the halo weights of `feather` with a halo, else written into out."""
        for k, (entry, tb, yb, xb, sy0, sy1, sx0, sx1, y_pos, x_pos) in enumerate(shares):
            g_rows, g_cols = row_idx_np[y_pos], col_idx_np[x_pos]
            local_rows = (g_rows - sy0).astype(np.int64)
            local_cols = (g_cols - sx0).astype(np.int64)
            if ahead is not None:
                ahead.take(k)
            buf = self._ds._chunk_lease(entry, lambda cr: self._decode_share(
                entry, cr, t, t_idx, t_norm, tb, local_rows, local_cols, apply_mask,
                add_residuals, retain_readers))
            cells = _cells(y_pos, x_pos)
            if feather is not None:
                _blend(acc, wsum, cells, np.ascontiguousarray(buf, dtype=np.float32),
                       feather(g_rows, yb[0], yb[1], sy0, sy1),
                       feather(g_cols, xb[0], xb[1], sx0, sx1))
            else:
                out[cells] = buf
            if not retain_readers:
                cached = self._ds._chunk_readers.pop(tuple(entry.id), None)
                if cached is not None:
                    ahead.reset(cached)

    def _decode_share(self, entry, cr, t, t_idx, t_norm, tb, local_rows, local_cols,
                      apply_mask, add_residuals, retain_readers) -> np.ndarray:
        """One chunk's values on its local rows x columns, masked and corrected in its own
        grid, decoded by its reader `cr` while the caller holds its lease."""
        bs = (cr.model_config or {}).get("block_size", [1, 1])
        bh, bw = int(bs[0]), int(bs[1])
        t_val_f = self._chunk_t_val(cr, t_idx, t_norm, tb)
        backend = getattr(cr, "backend", None)
        if backend == "native":
            buf = self._decode_grid_native(cr, local_rows, local_cols, t_val_f, bh, bw)
        elif backend == "tcnn":
            buf = self._decode_grid_tcnn(cr, local_rows, local_cols, t_val_f, bh, bw)
        else:
            raise RuntimeError(f"Unsupported viewer decode backend: {backend!r}")
        if (buf.dtype != np.float32 or not buf.flags.c_contiguous
                or not buf.flags.writeable):
            buf = np.array(buf, dtype=np.float32, order="C")
        if t is not None:
            local_t = t - self._own_frames(tb)[0]
            self._correct(entry, cr, buf, local_t, local_rows, local_cols,
                          apply_mask, add_residuals, strict=not retain_readers,
                          mask_expected=(not retain_readers and apply_mask
                                         and self._stores_mask(entry)))
        return buf

    def _stores_mask(self, entry) -> bool:
        """Whether the container says the chunk carries a NoData mask (False when its
        headers cannot be read: the reader's own load reports that)."""
        try:
            return bool(self._ds._container.peek_chunk_flags(entry.file)["has_mask"])
        except Exception:  # noqa: BLE001 - unknown flags expect nothing
            return False

    @staticmethod
    def _correct(entry, cr, buf, local_t, local_rows, local_cols, apply_mask, add_residuals,
                 strict, mask_expected=False):
        """Blank the chunk's NoData cells of `buf` and add its residuals, in its own grid. A
        failure is one "[viewer] " line naming the chunk, the values shown without that
        correction; with `strict` it ends the call, the first failure raised with that line as
        its note, as does a reader without the mask that `mask_expected` says the chunk stores
        (its load skipped a mask it could not read)."""
        failures = []
        if mask_expected and cr.mask_vol is None:
            failures.append(("NoData mask", ValueError("the chunk stores a NoData mask that "
                                                       "its reader could not load")))
        nodata = frame = None
        if apply_mask and cr.mask_vol is not None:
            try:
                m_subset = cr.get_mask_decimated(local_t, local_rows, local_cols)
                if m_subset is not None:
                    nodata = np.ascontiguousarray(np.asarray(m_subset, dtype=bool).reshape(
                        buf.shape[0], buf.shape[1]))
            except Exception as e:  # noqa: BLE001 - reported below, or raised when strict
                failures.append(("NoData mask", e))
        if add_residuals and cr.has_residuals:
            try:
                res = cr.get_residual(local_t)
                if res is not None:
                    res = np.asarray(res)
                    if res.ndim == 2:
                        res = res[:, :, None]
                    frame = np.ascontiguousarray(res, dtype=np.float32)
            except Exception as e:  # noqa: BLE001 - reported below, or raised when strict
                failures.append(("residuals", e))
        if nodata is not None or frame is not None:
            # one pass: NaN where masked, else the residual (a masked cell stays NaN either way)
            try:
                _codec.correct_grid(buf, nodata, frame, local_rows, local_cols)
            except Exception as e:  # noqa: BLE001 - reported below, or raised when strict
                if frame is None:
                    failures.append(("NoData mask", e))
                else:
                    # a refused frame changes nothing: the mask goes on alone
                    failures.append(("residuals", e))
                    if nodata is not None:
                        _codec.correct_grid(buf, nodata, None, local_rows, local_cols)
        if not failures:
            return
        name = getattr(entry, "file", None) or list(getattr(entry, "id", []))
        what = "; ".join(f"{kind} failed ({type(e).__name__}: {e})" for kind, e in failures)
        if strict:
            # the first failure itself, so a fault raises its own kind on every route
            e = failures[0][1]
            e.add_note(f"chunk {name!r}, its frame {local_t}: {what}")
            raise e
        print(f"[viewer] chunk {name!r}, its frame {local_t}: {what}; shown without it")


class _LookAhead:
    """For a render that releases its chunk readers: on a thread of its own, the reader of
    the next chunk of `entries` (those the render decodes, in order) is loaded while the chunk
    in hand decodes, and each released reader is reset, so that the render waits on neither.
    A reader loaded ahead and not taken (the render failed first) is released on closing."""

    def __init__(self, ds, entries) -> None:
        from concurrent.futures import ThreadPoolExecutor

        self._ds, self._entries = ds, entries
        self._worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="klvr-lookahead")
        self._loads = {}  # index -> (future, whether the reader was cached before)
        self._resets = []

    def take(self, index: int) -> None:
        """The render is about to lease entry `index`: its load, when begun, has ended (a
        failed one is the render's own lease to report), and the next entry's begins."""
        begun = self._loads.pop(index, None)
        if begun is not None:
            try:
                begun[0].result()
            except Exception:  # noqa: BLE001 - the render's own lease loads and raises
                pass
        if index + 1 < len(self._entries):
            entry = self._entries[index + 1]
            cached = tuple(entry.id) in self._ds._chunk_readers
            self._loads[index + 1] = (self._worker.submit(self._load, entry), cached)

    def _load(self, entry) -> None:
        # a lease of its own, ended before the render takes the reader under its own
        self._ds._chunk_lease(entry, lambda reader: None)

    def reset(self, reader) -> None:
        self._resets.append(self._worker.submit(_reset_deferred, reader))

    def close(self) -> None:
        """Wait for the thread; release the readers loaded ahead and not taken; run the one
        garbage-collection pass that the resets left out; the first failure of a reset is
        raised."""
        self._worker.shutdown(wait=True)
        released = bool(self._resets)
        try:
            for index, (future, cached) in self._loads.items():
                if future.exception() is None and not cached:
                    left = self._ds._chunk_readers.pop(tuple(self._entries[index].id), None)
                    if left is not None:
                        released = True
                        _reset_deferred(left)
            self._loads.clear()
        finally:
            if released:
                collect_garbage(cuda_cache=True)
        for future in self._resets:
            future.result()


def _reset_deferred(reader) -> None:
    """`reader.reset()`, its garbage-collection pass left to the render's end: a pass holds
    the interpreter lock for tens of milliseconds, which the render thread would wait out."""
    with collection_deferred():
        reader.reset()


def _torch_cell_centres(rows, cols, n_rows: int, n_cols: int):
    """(N, 2) float32 (x, y) of cells at the centres of an n_rows x n_cols grid, clipped to
    [0, 1], in double precision before rounding (normalisation mode 3)."""
    import torch

    x = ((cols.double() + 0.5) / n_cols).clamp(0.0, 1.0)
    y = ((rows.double() + 0.5) / n_rows).clamp(0.0, 1.0)
    return torch.stack([x, y], dim=1).float()


def _torch_spatial_coords(torch, meta, rows, cols):
    """Network inputs of (row, col) cells of a chunk in its normalisation mode: (N, 2) or
    (N, 3) float32 at the cell centres, computed in double precision like the encoder's cell
    rule."""
    norm_mode = int(meta.get("norm_mode", 2))
    if norm_mode == 3:
        shape = meta["shape"]
        return _torch_cell_centres(rows, cols, int(shape[1]), int(shape[2]))
    r = rows.to(torch.float64)
    c = cols.to(torch.float64)
    transform = meta.get("transform")
    if transform is None:
        raise RuntimeError("GeoTransform is required for tcnn norm_mode 0, 1, or 2")
    a, c0, e, f = (float(transform[i]) for i in (0, 2, 4, 5))
    lon = c0 + (c + 0.5) * a
    lat = f + (r + 0.5) * e
    if norm_mode == 2:
        params = meta.get("local_planar_params")
        if params is None:
            raise RuntimeError("local_planar_params are required for norm_mode=2")
        x = ((lon - params["lon_min"]) / params["lon_span"]).clamp(0.0, 1.0)
        y = ((lat - params["lat_min"]) / params["lat_span"]).clamp(0.0, 1.0)
        return torch.stack([x, y], dim=1).float()
    lam, phi = torch.deg2rad(lon), torch.deg2rad(lat)
    X = torch.cos(phi) * torch.cos(lam)
    Y = torch.cos(phi) * torch.sin(lam)
    Z = torch.sin(phi)
    params = meta.get("local_xyz_params")
    if norm_mode == 1 and params is not None:
        x = ((X - params["x_min"]) / params["x_span"]).clamp(0.0, 1.0)
        y = ((Y - params["y_min"]) / params["y_span"]).clamp(0.0, 1.0)
        z = ((Z - params["z_min"]) / params["z_span"]).clamp(0.0, 1.0)
        return torch.stack([x, y, z], dim=1).float()
    return torch.stack([(X + 1) * 0.5, (Y + 1) * 0.5, (Z + 1) * 0.5], dim=1).float()
