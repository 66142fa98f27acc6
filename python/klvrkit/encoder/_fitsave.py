"""The machinery behind the back half of `KLVRCompressor`: evaluation of the trained network
against the prepared rows in physical units, error accumulators, the date rule of container
metadata, chunk metadata pieces, and the checks and file writes of the save operations."""

from __future__ import annotations

import contextlib
import math
import numbers

import numpy as np
import torch

from klvrkit.encoder._fitprep import SPAN_EPSILON, ParkedArray
from klvrkit.format.tempfiles import TempBeside

_MIB = 1048576


# --- shared set-up of the metrics passes -----------------------------------------------------

def block_shape(config):
    """(bh, bw) of the model configuration; (1, 1) without a configuration or entry."""
    if not config:
        return 1, 1
    bs = config.get("block_size", [1, 1])
    return int(bs[0]), int(bs[1])


def _per_band(values, n_bands, block_factor):
    if len(values) == 1 and n_bands > 1:
        values = values * n_bands
    return values * block_factor


def range_vectors(meta_info, n_bands, block_factor, device):
    """(minimum, span) of each output column's band, float32 rows on `device`."""
    dr = meta_info["data_range"]
    if len(dr) > 0 and isinstance(dr[0], (list, tuple)):
        dmins = [float(p[0]) for p in dr]
        dmaxs = [float(p[1]) for p in dr]
    else:
        dmins, dmaxs = [float(dr[0])], [float(dr[1])]
    dmins = _per_band(dmins, n_bands, block_factor)
    dmaxs = _per_band(dmaxs, n_bands, block_factor)
    dmin_t = torch.tensor(dmins, dtype=torch.float32, device=device).reshape(1, -1)
    scale_t = torch.tensor(dmaxs, dtype=torch.float32, device=device).reshape(1, -1) - dmin_t
    return dmin_t, scale_t


def threshold_vector(threshold, n_bands, block_factor, device):
    """The residual bound of each output column's band, the threshold taken as a float32
    number, as a float64 row on `device`: errors of the float32 values a reader returns are
    compared with it in float64."""
    if isinstance(threshold, (list, tuple, np.ndarray)):
        thr = [float(v) for v in threshold]
        if len(thr) == 1 and n_bands > 1:
            thr = thr * n_bands
    else:
        thr = [float(threshold)] * n_bands
    thr32 = np.asarray(thr * block_factor, dtype=np.float64).astype(np.float32)
    return torch.tensor(thr32.astype(np.float64), device=device).reshape(1, -1)


#: float32's unit roundoff.
_UNIT_ROUNDOFF = 2.0 ** -24


def blend_margin(n_chunks):
    """Relative room a read's blend of up to `n_chunks` chunk models at one pixel takes: the
    weighted mean in float32 lands within 2 * n_chunks unit roundoffs (of the largest value
    blended) of its exact value; the rest covers second-order terms. 0 for a single model."""
    n = int(n_chunks)
    return 0.0 if n <= 1 else (2 * n + 2) * _UNIT_ROUNDOFF


def residual_room(threshold, margin, target):
    """(blend room, kept room) of each value `target` under `threshold` (float64 tensors) when
    a read may blend it with relative rounding `margin`: the error that keeps a blended read
    within the threshold, and that floored at half the threshold, the most an error keeps
    without a residual. The C++ scan and residual writer apply the same rule
    (klvr::codec::residual_room)."""
    blend = threshold - margin * (target.double().abs() + threshold)
    return blend, torch.maximum(blend, 0.5 * threshold)


def source_of(enc):
    """The source's own values the passes compare with (`source_values`: float32, one row of
    bands per pixel and frame of the pixel grid, NaN where NoData, read back into memory when
    parked in a file), or None when the compressor keeps none and the targets are the
    prepared rows."""
    src = getattr(enc, "source_values", None)
    if src is None:
        return None
    if isinstance(src, ParkedArray):
        src = enc.source_values = src.load()
    mi = enc.meta_info
    n_bands = int(mi["n_bands"])
    bh, bw = block_shape(getattr(enc, "config", None))
    H, W = pixel_cube_shape(mi, bh, bw)
    want = (len(mi["timestamps"]) * H * W, n_bands)
    if not (isinstance(src, np.ndarray) and src.dtype == np.float32 and src.shape == want
            and src.flags.c_contiguous):
        raise ValueError(f"source_values must be a C-contiguous float32 array of shape {want} "
                         f"(pixels of every frame x bands), got "
                         f"{getattr(src, 'dtype', type(src).__name__)} {getattr(src, 'shape', '')}")
    return src


def require_rows(enc, operation):
    """Refuse a pass when neither the source's values nor the prepared rows are in memory (a
    streaming source, or released)."""
    if enc.cpu_mask is None or (source_of(enc) is None and enc.cpu_values is None
                                and getattr(enc, "_pooled_rows", None) is None):
        raise RuntimeError(
            f"{operation} needs the prepared training rows in memory (cpu_values and cpu_mask); "
            "they are not there (a streaming source, or released)")


class ErrorSums:
    """Per-band sums of squared and absolute errors and the largest absolute error, float64 on
    the device; a sample is one position (pixel, or pixel of a block) with its bands."""

    def __init__(self, n_bands, device):
        self.n_bands = n_bands
        self.sse = torch.zeros(n_bands, dtype=torch.float64, device=device)
        self.sae = torch.zeros(n_bands, dtype=torch.float64, device=device)
        self.max = torch.zeros(n_bands, dtype=torch.float64, device=device)

    def add_sums(self, sums):
        """Add the sums of a C++ error scan: float64 rows of squared, absolute and largest
        absolute errors per band."""
        sums = torch.from_numpy(np.asarray(sums[:3])).to(self.sse.device)
        self.sse += sums[0]
        self.sae += sums[1]
        self.max = torch.maximum(self.max, sums[2])

    def add(self, err):
        d = err.reshape(-1, self.n_bands).double()
        self.sse += d.square().sum(dim=0)
        a = d.abs()
        self.sae += a.sum(dim=0)
        self.max = torch.maximum(self.max, a.max(dim=0).values)


class MetricsScan:
    """One metrics pass over scan-order windows of the prepared rows: the set-up both passes
    share (bands, block shape, ranges, log flag, grid size, the source's values when kept) and
    the error sums of the network alone with their per-band counts, and per band the count of
    valid values that read back NaN or infinite (`non_finite_reads`).

    An error is the target minus the prediction as a reader decodes it (float32 products and
    sums in its order, expm1 for log values), taken in float64; the target is the source's own
    value when the compressor keeps it, else the prepared row mapped back to physical units."""

    def __init__(self, enc):
        mi = enc.meta_info
        self.enc = enc
        self.n_bands = int(mi["n_bands"])
        self.bh, self.bw = block_shape(getattr(enc, "config", None))
        self.block_factor = self.bh * self.bw
        self.dmin_t, self.scale_t = range_vectors(mi, self.n_bands, self.block_factor,
                                                  enc.device)
        self.use_log = bool(mi.get("use_log", False))
        self.n_frames = len(mi["timestamps"])
        self.height, self.width = mi["height"], mi["width"]
        self.spatial_size = self.height * self.width
        self.pixel_h, self.pixel_w = pixel_cube_shape(mi, self.bh, self.bw)
        self.source = source_of(enc)
        self.sums = ErrorSums(self.n_bands, enc.device)
        self.m_n = torch.zeros(self.n_bands, dtype=torch.float64, device=enc.device)
        self.non_finite_reads = np.zeros(self.n_bands, np.int64)
        self.flat_mask = None
        self.native = _native_scan_arrays(enc, self.source is not None)
        if (self.native is None and self.source is None
                and getattr(enc, "_pooled_rows", None) is not None):
            # the PyTorch passes read the rows themselves
            enc.rows_from_pool()
        self._pool_at = None
        self._pixels = None
        if self.native is not None:
            self.native["offset"] = _column_vector(self.dmin_t)
            self.native["pred_scale"] = _column_vector(self.scale_t)
            # the inverse of the normalisation, as physical_error takes it
            self.native["value_scale"] = _column_vector(self.scale_t + SPAN_EPSILON)

    @property
    def grid(self):
        return (int(self.pixel_h), int(self.pixel_w), self.bh, self.bw)

    def native_window(self, start, end, threshold=None, margin=0.0):
        """The marked rows of [start, end) scanned in C++ on every core (the network by the
        engine), their errors added to the sums. Without `threshold` (a float64 vector per
        output column) returns None; with it, (kept sums, kept errors beyond their blend room,
        outlier index, error, read, target): the sums of the errors inside the bound, how many
        of them a blended read may take beyond the threshold (see `residual_room`), and the
        others, not zero, by their flat pixel index with their errors, the reader's values
        without residual and the targets."""
        from klvrkit import _codec

        a = self.native
        rows, coords = _codec.scan_window(a["mask"], start, end, a["cells"], a["times"])
        if rows.size == 0:
            empty = np.zeros(0, np.float32)
            return None if threshold is None else (None, 0, rows, empty, empty, empty)
        values, compact = a["values"], False
        if values is None and self.source is None:
            values, compact = _pool_rows_of(self, start, end, rows), True
        pred = self.enc.model(torch.from_numpy(coords))[0]
        pred = np.ascontiguousarray(pred.detach().float().cpu().numpy())
        model, kept, idx, val, read, target, non_finite, blend_beyond = _codec.scan_errors(
            rows, pred, values, self.n_bands, a["offset"], a["pred_scale"],
            a["value_scale"], threshold, compact, self.use_log, self.source, self.grid,
            float(margin))
        self.sums.add_sums(model)
        self.m_n += torch.from_numpy(model[3])
        self.non_finite_reads += non_finite
        return None if threshold is None else (kept, blend_beyond, idx, val, read, target)

    def window(self, start, end):
        """(rows, errors, predictions, targets, pixels) of the marked rows in [start, end), the
        errors (float64, not finite ones 0) added to the sums; predictions and targets are
        float32 in physical units, pixels the flat pixel of each value (-1 in the padding of a
        block grid). None when the window has no marked row."""
        if self.flat_mask is None:
            self.flat_mask = self.enc.cpu_mask.view(-1)
        rel = torch.nonzero(self.flat_mask[start:end], as_tuple=False).reshape(-1)
        if rel.numel() == 0:
            return None
        rows = rel.to(torch.int64) + start
        pixels = self._pixel_index(rows)
        diff, finite, pred, target = physical_error(self.enc, rows, self.spatial_size,
                                                    self.dmin_t, self.scale_t, self.use_log,
                                                    self.source, pixels)
        self.sums.add(diff)
        self.m_n += finite.reshape(-1, self.n_bands).sum(dim=0).double()
        unreadable = (torch.isfinite(target) & ~torch.isfinite(pred)).cpu() & (pixels >= 0)
        self.non_finite_reads += unreadable.reshape(-1, self.n_bands).sum(dim=0).numpy()
        return rows, diff, pred, target, pixels

    def require_finite_reads(self, name):
        """Refuse, with `ValueError` naming `name` (a chunk or model), the bands where valid
        values read back NaN or infinite: no residual corrects them, so the bound fails."""
        bad = np.flatnonzero(self.non_finite_reads)
        if bad.size == 0:
            return
        counts = ", ".join(f"band {b}: {int(self.non_finite_reads[b])} values" for b in bad)
        raise ValueError(
            f"{name}: valid values read back as NaN or infinity ({counts}); no residual corrects "
            f"them, so the error bound does not hold. The network's output"
            f"{', or its expm1 with use_log,' if self.use_log else ''} is not finite there")

    def _pixel_index(self, rows):
        """(len(rows), output columns) int64: the flat pixel index of each value of the
        scan-order `rows` on the pixel grid, band included; -1 beyond the grid's edge."""
        nb, bh, bw = self.n_bands, self.bh, self.bw
        H, W = int(self.pixel_h), int(self.pixel_w)
        cells = self.spatial_size
        t = torch.div(rows, cells, rounding_mode="floor")
        s = rows - t * cells
        y0 = torch.div(s, self.width, rounding_mode="floor") * bh
        x0 = (s % self.width) * bw
        col = torch.arange(nb * bh * bw, dtype=torch.int64)
        at = torch.div(col, nb, rounding_mode="floor")
        y = y0[:, None] + torch.div(at, bw, rounding_mode="floor")[None, :]
        x = x0[:, None] + (at % bw)[None, :]
        pix = ((t[:, None] * H + y) * W + x) * nb + (col % nb)[None, :]
        return torch.where((y < H) & (x < W), pix, torch.full_like(pix, -1))


def _pool_rows_of(scan, start, end, rows):
    """The values of the marked `rows` of [start, end) from the training pool, which holds
    every marked row in scan order."""
    a = scan.native
    if scan._pool_at is not None and scan._pool_at[0] == start:
        first = scan._pool_at[1]
    else:
        first = int(np.count_nonzero(a["mask"][:start]))
    index, values = a["pool"].training_pool_samples(first, rows.size)
    if not np.array_equal(index, rows):
        raise RuntimeError("the training pool does not hold the marked rows of the scan")
    scan._pool_at = (end, first + rows.size)
    return values


def _column_vector(row):
    return np.ascontiguousarray(row.detach().cpu().reshape(-1).numpy(), dtype=np.float32)


def _host_tensor(t, dtypes, ndim):
    return (torch.is_tensor(t) and t.device.type == "cpu" and t.dtype in dtypes
            and t.dim() == ndim and t.is_contiguous())


def _native_scan_arrays(enc, has_source=False):
    """The host arrays the C++ error scan reads (mask, cells, times, values unless the targets
    are the source's), or None when the prepared rows are not all plain host tensors: the
    passes then run in PyTorch."""
    device = enc.device.type if isinstance(enc.device, torch.device) else str(enc.device)
    if device != "cpu":
        return None
    mask, cells = getattr(enc, "cpu_mask", None), getattr(enc, "xyz_cache", None)
    times, values = getattr(enc, "time_lut", None), getattr(enc, "cpu_values", None)
    pooled = getattr(enc, "_pooled_rows", None) if values is None else None
    if not (torch.is_tensor(mask) and mask.device.type == "cpu" and mask.dtype == torch.bool
            and mask.is_contiguous()
            and _host_tensor(cells, (torch.float32,), 2)
            and _host_tensor(times, (torch.float32,), 1)):
        return None
    if has_source:
        if mask.numel() != cells.shape[0] * times.shape[0]:
            return None
        return {"mask": mask.reshape(-1).numpy(), "cells": cells.numpy(), "times": times.numpy(),
                "values": None, "pool": None}
    if not (pooled is not None or _host_tensor(values, (torch.float16, torch.float32), 2)):
        return None
    n_rows = pooled[1][0] if pooled is not None else values.shape[0]
    if n_rows != mask.numel() or n_rows != cells.shape[0] * times.shape[0]:
        return None
    return {"mask": mask.reshape(-1).numpy(), "cells": cells.numpy(), "times": times.numpy(),
            "values": None if pooled is not None else values.numpy(),
            "pool": None if pooled is None else enc.model.trainer}


def physical_error(enc, rows, spatial_size, dmin_t, scale_t, use_log, source=None,
                   pixels=None):
    """Target minus prediction in physical units for the scan-order rows `rows` (an int64 host
    tensor): a (len(rows), output columns) float64 tensor with non-finite errors set to 0, the
    mask of the finite ones, and the float32 prediction (as a reader decodes it) and target.
    The targets are the `source` values at `pixels` (flat pixel indices, -1 for none) when
    given, else the prepared rows mapped back to physical units."""
    device = enc.device
    xyz = enc.xyz_cache[rows % spatial_size].to(device, non_blocking=True)
    t = enc.time_lut[torch.div(rows, spatial_size, rounding_mode="floor")]
    coords = torch.cat([xyz, t.reshape(-1, 1).to(device, non_blocking=True)], dim=-1)
    with torch.autocast(device_type="cuda", enabled=bool(enc.use_amp)):
        pred = enc.model(coords)[0]
    pred = pred.float()
    pp = pred * scale_t + dmin_t  # as the reader decodes it
    if use_log:
        pp = torch.expm1(pp)
    if source is not None:
        flat = torch.from_numpy(source).reshape(-1)
        tp = flat[pixels.clamp(min=0).cpu()].to(device, non_blocking=True)
        tp = torch.where(pixels.to(device) >= 0, tp, torch.full_like(tp, float("nan")))
    else:
        target = enc.cpu_values[rows].to(device, non_blocking=True).float()
        # the inverse of the normalisation, whose divisor is the span plus an epsilon: the value
        # as read, so that residuals and error figures are taken against the input itself
        tp = target * (scale_t + SPAN_EPSILON) + dmin_t
        if use_log:
            tp = torch.expm1(tp)
    diff = tp.double() - pp.double()
    finite = torch.isfinite(diff)
    diff = torch.where(finite, diff, torch.zeros_like(diff))
    return diff, finite, pp, tp


def sample_frames(n_frames, T):
    """`n_frames` frames spread evenly over 0 .. T - 1 (nearest, ties to even), ascending."""
    k = min(n_frames, T)
    return np.unique(np.rint(np.linspace(0, T - 1, k))).astype(np.int64)


# --- sections --------------------------------------------------------------------------------

def weight_components(model, config):
    """(tensors, names) of the network's weight components in flat-buffer order, the decoder
    last: its own export when it has one, else the tiny-cuda-nn modules the configuration
    names."""
    export = getattr(model, "export_weight_components", None)
    if export is not None:
        tensors, names = export()
        return list(tensors), list(names)
    from klvrkit.models import layout

    components = layout.flat_components(model, layout.describe(config))
    return [m.params for _, m in components], [name for name, _ in components]


def stored_flat_weights(weights_bytes, quant_info):
    """The flat float32 weight buffer a reader rebuilds from a weights section."""
    from klvrkit.format.weights import decode_weight_section
    from klvrkit.utils.compression import fast_decompress

    return decode_weight_section(fast_decompress(weights_bytes), quant_info)


@contextlib.contextmanager
def network_as_stored(model, weights_bytes, quant_info):
    """Within the block the network holds the weights as the section stores them; its own
    values come back afterwards, also on failure. A network that cannot load a flat buffer is
    left as it is."""
    load = getattr(model, "load_weights_from_flat_buffer", None)
    if load is None:
        yield
        return
    saved = {k: v.detach().clone() for k, v in model.state_dict().items()}
    try:
        with torch.no_grad():
            load(torch.from_numpy(np.array(stored_flat_weights(weights_bytes, quant_info))))
        yield
    finally:
        model.load_state_dict(saved)


def host_float32(tensor):
    return np.ascontiguousarray(tensor.detach().cpu().reshape(-1).float().numpy())


def host_bool(mask):
    flags = mask.detach().cpu().numpy() if torch.is_tensor(mask) else np.asarray(mask)
    flags = flags.reshape(-1)
    return flags if flags.dtype == np.bool_ else flags != 0


def native_band_scales(meta_info, config, n_bands):
    """The per-band scales of the source's integer units (float64), or None when residuals
    cannot be stored in them: no scales or source type, block prediction, a type that is not
    an integer, a scale count other than 1 or `n_bands`, or a scale that is not positive."""
    bs, sdt = meta_info.get("band_scales"), meta_info.get("src_dtype")
    bh, bw = block_shape(config)
    if bs is None or sdt is None or bh * bw != 1:
        return None
    try:
        kind = np.dtype(sdt).kind
    except TypeError:  # names no data type
        return None
    if kind not in "iu":
        return None
    scales = list(bs)
    if len(scales) == 1 and n_bands > 1:
        scales = scales * n_bands
    if len(scales) != n_bands or not all(
            isinstance(v, numbers.Real) and not isinstance(v, bool) and math.isfinite(v) and v > 0
            for v in scales):
        return None
    return np.array(scales, dtype=np.float64)


def threshold_record(threshold):
    if isinstance(threshold, (list, tuple, np.ndarray)):
        return [float(v) for v in threshold]
    return float(threshold)


# --- residual track --------------------------------------------------------------------------

def pixel_cube_shape(meta_info, bh, bw):
    """(H, W) of the pixel grid behind a block grid: the shape kept by the block reshape, else
    the padded grid."""
    shape = meta_info.get("original_shape")
    if shape is not None:
        return int(shape[1]), int(shape[2])
    return int(meta_info["height"]) * bh, int(meta_info["width"]) * bw


def read_back_record(enc, read_back, outlier_sums):
    """The after-correction quality record of values as a reader returns them: the errors the
    residual pass kept inside the bound and those its stored residuals leave."""
    sse, sae, mx, m_n = read_back["kept"]
    extra = [torch.from_numpy(np.asarray(v, dtype=np.float64)).to(sse.device)
             for v in outlier_sums]
    return enc._finalize_metrics(sse + extra[0], sae + extra[1], torch.maximum(mx, extra[2]),
                                 m_n, enc.meta_info["n_bands"], source="residual")


# --- dates and chunk metadata ----------------------------------------------------------------

def isoize(s):
    """The text form of a date in container metadata: "T" between date and time, and "Z"
    unless the text already names a zone."""
    text = s if isinstance(s, str) else str(s)
    if "T" not in text and " " in text:
        text = text.replace(" ", "T", 1)
    if text.endswith("Z") or text.find("+", 10) != -1 or text.find("-", 11) != -1:
        return text
    return text + "Z"


def train_data_range(meta_info):
    dr = meta_info.get("data_range")
    n = int(meta_info.get("n_bands", 1))
    if dr is None:
        return [[0.0, 1.0] for _ in range(n)]
    if len(dr) == 2 and not isinstance(dr[0], (list, tuple)):
        return [list(dr) for _ in range(n)]
    return [list(pair) for pair in dr]


def flat_band_records(meta_info, n, band_info):
    """`n` band records from the flat keys of `meta_info`: names, scale factors and offsets
    (one for all bands or one per band) and value ranges (one pair for all or one per band)."""
    names = meta_info.get("band_names") or [f"B{i + 1}" for i in range(n)]

    def per_band(key, default):
        value = meta_info.get(key, default)
        return value if isinstance(value, (list, tuple)) else [float(value)] * n

    scales = per_band("scale_factor", 1.0)
    offsets = per_band("add_offset", 0.0)
    dr = meta_info.get("data_range")
    if dr is not None and len(dr) == 2 and not isinstance(dr[0], (list, tuple)):
        dr = [list(dr) for _ in range(n)]
    return [band_info(name=str(names[i]),
                      scale_factor=float(scales[i]) if i < len(scales) else 1.0,
                      add_offset=float(offsets[i]) if i < len(offsets) else 0.0,
                      valid_range=list(dr[i]) if dr is not None else None)
            for i in range(n)]


_CHUNK_EXTRAS = ("norm_mode", "local_xyz_params", "local_planar_params")


def chunk_extras(meta_info):
    return {key: meta_info[key] for key in _CHUNK_EXTRAS if meta_info.get(key) is not None}


# --- save operations -------------------------------------------------------------------------

def save_artifacts(enc, operation, quantization_bit, mask_mode, save_residuals,
                   residual_threshold, residual_dtype):
    """The front end both save operations share: refuse a model the format cannot hold, map
    the removed mask mode "dynamic-xor" to "dynamic" (`save_klvr` says so), build the pieces."""
    check_savable(enc, operation)
    if mask_mode == "dynamic-xor":
        if operation == "save_klvr":
            print("Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.")
        mask_mode = "dynamic"
    return enc._build_v09_artifacts(
        quantization_bit=quantization_bit, mask_mode=mask_mode, save_residuals=save_residuals,
        residual_threshold=residual_threshold, residual_dtype=residual_dtype)


def check_savable(enc, operation):
    """Refuse a model the container cannot describe, before anything is built or written."""
    model = getattr(enc, "model", None)
    if model is None:
        raise AttributeError(f"{operation}: the compressor has no model; call build_klvr_model "
                             "and fit first")
    if getattr(model, "enable_deformation", False):
        raise ValueError(
            f"{operation}: the model was trained with a deformation branch "
            "(enable_deformation=True), which the weights section cannot hold; the saved field "
            "would differ from the trained one. Build the model with enable_deformation=False.")


def rectified_path(filename):
    if filename.lower().endswith(".klvr"):
        return filename[:-5] + "-rectified.klvr"
    return filename + "-rectified.klvr"


def write_file_replacing(path, data):
    """Write `data` to a temporary file beside `path`, then move it over `path`; a failed
    write leaves what was at `path` and no partial file."""
    with TempBeside(path) as tmp:
        tmp.file.write(data)
        tmp.commit()


def mb(n_bytes):
    return f"{n_bytes / _MIB:.2f}"

