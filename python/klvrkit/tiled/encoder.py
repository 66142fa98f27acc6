"""The tiled encoder: one multi-chunk container from a raster cube of any size.

`encode_tiled` splits the cube into time segments and spatial tiles with a halo, trains one
neural field per chunk, stages every chunk blob in a folder next to the output (the output path
with ".parts" appended) so that an interrupted run resumes where it stopped, and writes the
container with its "metrics.json" sidecar. The per-chunk machinery it drives comes first: axis
splitting, per-chunk model parameters and training options, chunk slab reading with one slab of
read-ahead, per-chunk training into a staged blob, the output band and sensor records, and the
"metrics.json" aggregation. Then the run record and the five phases of a run, each a function of
that record: arguments and source, grid, staging and resume, the chunk loop, assembly.
"""

from __future__ import annotations

import contextlib
import ctypes
import importlib
import json
import math
import numbers
import os
import shutil
import time
from collections.abc import Mapping
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any

import numpy as np
from tqdm import tqdm

from klvrkit._argcheck import as_int, range_bounds, refuse_empty_range
from klvrkit.format import (
    Affine,
    AxisChunking,
    ChunkEntry,
    Manifest,
    Meta,
    TimeInfo,
    encode_chunk_filename,
)
from klvrkit.format.blobcodec import read_chunk_bytes
from klvrkit.format.container import write_container
from klvrkit.format.tempfiles import TempBeside, lock_file_at
from klvrkit.encoder.loaders import SharedMaskLoss
from klvrkit.encoder.sources import open_source
from klvrkit.exceptions import KLVRError
from klvrkit.utils.gcpass import collect_garbage
from klvrkit.utils.timeaid import refuse_descending, refuse_reversed_range, stored_frame_norms

__all__ = ["StagingFolderError", "encode_tiled"]

_TAG = "[encode_tiled] "
_MB = 1048576
_AXES = ["time", "y", "x"]
_STAMP = "%Y-%m-%dT%H:%M:%SZ"
_BLOB_SUFFIX = ".klvrc"
# The staging folder's record of the run that filled it; blobs are only ever matched to a run
# with the same record.
SIGNATURE_FILE = "run-signature.json"


# ---- per-chunk machinery -------------------------------------------------------------------

def _split_axis(length, tile_size, merge_threshold=0.1) -> list[tuple[int, int]]:
    """Core extents [start, end) of one axis cut into tiles of ``tile_size``.

    A short remainder is folded into the last tile when it is shorter than ``merge_threshold``
    times the tile size (strictly), otherwise it becomes a tile of its own.
    """
    length = as_int(length, "length")
    tile_size = as_int(tile_size, "tile_size")
    if not isinstance(merge_threshold, numbers.Real):
        raise TypeError(
            f"merge_threshold must be a number, got {type(merge_threshold).__name__}"
        )
    if length <= 0:
        return []
    if tile_size <= 0 or tile_size >= length:
        return [(0, length)]
    n_full, rem = divmod(length, tile_size)
    extents = [(k * tile_size, (k + 1) * tile_size) for k in range(n_full)]
    if rem > 0:
        # a NaN threshold compares false, so the remainder stays a tile of its own
        if rem < float(merge_threshold) * float(tile_size):
            extents[-1] = (extents[-1][0], length)
        else:
            extents.append((n_full * tile_size, length))
    return extents


#: The model hyper-parameters every chunk's model builder receives, in builder-keyword order.
_MODEL_KEYS = (
    "xy_hash_size",
    "xy_base_resolution",
    "xy_n_levels",
    "xy_per_level_scale",
    "xy_features_per_level",
    "t_hash_size",
    "t_base_resolution",
    "t_n_levels",
    "t_per_level_scale",
    "t_features_per_level",
    "spatial_scale",
    "decoder_hidden",
    "n_hidden_layers",
    "disable_temporal",
)

#: Hyper-parameters of the latent temporal mode; passed on only when the overrides select it.
_LATENT_KEYS = (
    "code_hash_size",
    "code_base_resolution",
    "code_n_levels",
    "code_per_level_scale",
    "code_features_per_level",
    "t1d_hash_size",
    "t1d_base_resolution",
    "t1d_n_levels",
    "t1d_per_level_scale",
    "t1d_features_per_level",
)

#: The tiled encoder's own training defaults; every chunk passes all of them explicitly.
_TRAIN_OPT_DEFAULTS = {
    "lr_hash": 0.005,
    "train_loss_type": "MSE",
    "batch_size": 524288,
    "use_log": False,
    "force_zero_training": False,
    "train_dtype": "auto",
    "train_mode": "native_wgpu",
    "early_stop": True,
    "early_stop_patience": 8,
    "early_stop_min_delta_rel": 0.005,
    "early_stop_warmup_epochs": 20,
    "early_stop_ema_alpha": 0.3,
    "importance_sampling": False,
    "imp_warmup_frac": 0.4,
    "imp_alpha": 0.5,
    "imp_refresh_epochs": 3,
}

_DEFAULT_EPOCHS = 30
_DEFAULT_LR = 0.01


def _overrides(params_override) -> Mapping:
    if not params_override:
        return {}
    if not isinstance(params_override, Mapping):
        raise AttributeError(
            f"params_override must be a string-keyed map, got {type(params_override).__name__}"
        )
    return params_override


def _resolve_train_opts(have) -> dict:
    """`_TRAIN_OPT_DEFAULTS` with every option that ``have`` carries (a None value included)."""
    have = _overrides(have)
    return {k: (have[k] if k in have else v) for k, v in _TRAIN_OPT_DEFAULTS.items()}


def _extra_model_entries(have: Mapping) -> dict:
    extra = {
        "enable_deformation": bool(have.get("enable_deformation", False)),
        "ref_t_for_deformation": float(have.get("ref_t_for_deformation", -1.0)),
    }
    if have.get("temporal_mode", "hash3d") == "latent":
        extra["temporal_mode"] = "latent"
        for k in _LATENT_KEYS:
            if k in have:
                extra[k] = have[k]
    return extra


def _chunk_probe(Tseg: int, h: int, w: int, n_bands: int):
    """A probe of a one-file dataset with the chunk's dimensions, for the planner only."""
    from klvrkit.encoder.scanlet import ProbeResult

    day0 = datetime(2020, 1, 1)
    return ProbeResult(
        input_folder=Path("chunk"),
        input_files=[Path("chunk/a.tif")],
        H=h,
        W=w,
        T=Tseg,
        n_bands=n_bands,
        dtype="uint8",
        dates=[day0 + timedelta(days=i) for i in range(int(Tseg))],
        has_nodata=True,
    )


def _resolve_chunk_model_params(Tseg, h, w, n_bands, params_override, gpu_mem_gb, block_size):
    """(model hyper-parameters, epochs, lr, training options) of one chunk.

    The overrides' model set is used as it stands when it holds all of `_MODEL_KEYS`;
    otherwise the size planner sizes a model for the chunk and the overrides win over it.
    """
    have = _overrides(params_override)
    train_opts = _resolve_train_opts(have)
    extra = _extra_model_entries(have)

    if all(k in have for k in _MODEL_KEYS):
        mp = {k: have[k] for k in _MODEL_KEYS}
        mp.update(extra)
        return mp, have.get("epochs", _DEFAULT_EPOCHS), have.get("lr", _DEFAULT_LR), train_opts

    from klvrkit.encoder.sizeplanner import estimate_params

    plan = estimate_params(
        _chunk_probe(Tseg, h, w, n_bands), gpu_mem_gb=gpu_mem_gb, block_size_override=block_size
    )
    planned = plan.params
    mp = {k: planned[k] for k in _MODEL_KEYS}
    for k, v in have.items():
        if k in mp:
            mp[k] = v
    mp.update(extra)
    epochs = have["epochs"] if "epochs" in have else planned.get("epochs", _DEFAULT_EPOCHS)
    lr = have["lr"] if "lr" in have else planned.get("lr", _DEFAULT_LR)
    return mp, epochs, lr, train_opts


_HALF = np.dtype(np.float16)
_HALF_MAX = float(np.finfo(np.float16).max)


def _chunk_label(ident) -> str:
    return "chunk [" + ", ".join(str(int(v)) for v in ident) + "]"


def _slab_scale(data_scale, n_channels: int):
    if data_scale is None:
        return None
    scale = np.asarray(data_scale, dtype=np.float32).reshape(-1)
    if scale.size == 1:
        return scale[0]
    if scale.size != n_channels:
        raise ValueError(
            f"data_scale has {scale.size} factors for {n_channels} channels: "
            f"give one factor, or one per channel"
        )
    return scale


def _pixels(flags: np.ndarray, every_channel: bool) -> np.ndarray:
    """(h, w) reduction of (h, w, C) channel flags, one channel at a time (a reduction along
    the short channel axis is several times slower)."""
    out = flags[..., 0].copy()
    combine = np.logical_and if every_channel else np.logical_or
    for c in range(1, flags.shape[-1]):
        combine(out, flags[..., c], out=out)
    return out


def _read_chunk_volume(src, t0, t1, r0, r1, c0, c1, data_scale, valid_range,
                       progress_label=None, dtype=np.float16, *, lost=None):
    """(slab, NoData mask) of frames [t0, t1), rows [r0, r1), columns [c0, c1) of ``src``.

    The slab is (T, h, w, C) in physical units (source values times ``data_scale``, values
    outside ``valid_range`` made NaN); the mask is (T, h, w), true where a pixel equals the
    source's NoData value in every channel or where its values are NaN (any channel; every
    channel for a source with ``keep_channel_nan``). Without ``keep_channel_nan`` the slab's
    NaN read 0 and infinities the type's finite extremes.

    A half-precision slab cannot hold a valid value beyond ±65504: it would be stored as
    ±65504 and train as a valid sample. When a frame holds one, the slab is read in float32
    instead (a line says why); callers see it by the slab's dtype.

    ``lost``, a `_ChunkLoss`, counts the values valid on their own that the mask makes NoData
    because another channel is, over its core box alone.
    """
    names = ("t0", "t1", "r0", "r1", "c0", "c1")
    t0, t1, r0, r1, c0, c1 = (as_int(v, n) for v, n in zip((t0, t1, r0, r1, c0, c1), names))
    dtype = np.dtype(dtype)
    if dtype.kind != "f":
        raise ValueError(f"dtype must be a floating-point type, got {dtype}")
    n_t, h, w, n_c = t1 - t0, r1 - r0, c1 - c0, int(src.C)
    slab = np.zeros((n_t, h, w, n_c), dtype=dtype)
    mask = np.zeros((n_t, h, w), dtype=bool)
    scale = _slab_scale(data_scale, n_c)
    nodata = getattr(src, "nodata", None)
    nodata = None if nodata is None else np.float32(float(nodata))
    keep = bool(getattr(src, "keep_channel_nan", False))

    frames = range(t0, t1)
    if progress_label:
        frames = tqdm(frames, total=n_t, unit="frame", leave=False,
                      desc=f"Reading {src.name} {progress_label}")
    bounds = None
    for i, t in enumerate(frames):
        a = np.array(src.read_window(t, r0, r1, c0, c1), dtype=np.float32)
        if a.shape != (h, w, n_c):
            raise ValueError(
                f"read_window({t}, {r0}, {r1}, {c0}, {c1}) returned shape {a.shape}, "
                f"expected {(h, w, n_c)}"
            )
        if a.size == 0:
            continue
        # the NoData value is tested on the values as read, before scale and range
        equal = a == nodata if nodata is not None else None
        fill = _pixels(equal, every_channel=True) if equal is not None else None
        if scale is not None:
            a *= scale
        if valid_range is not None:
            if bounds is None:
                bounds = range_bounds(valid_range)
            outside = a < bounds[0]
            outside |= a > bounds[1]
            np.copyto(a, np.nan, where=outside)
        nan = np.isnan(a)
        mask[i] = _pixels(nan, every_channel=keep)
        if fill is not None:
            mask[i] |= fill
        if lost is not None:
            lost.add_frame(t, r0, c0, nan, equal, mask[i])
        if not keep:
            np.copyto(a, 0.0, where=nan)
        slab = _store_frame(slab, i, a, fill, keep, progress_label)
    return slab, mask


class _ChunkLoss(SharedMaskLoss):
    """`SharedMaskLoss` of one chunk, over its core box (t0, t1, r0, r1, c0, c1) alone: the
    halos of neighbouring chunks overlap, their cores do not."""

    def __init__(self, n_bands: int, core) -> None:
        super().__init__(n_bands)
        self.core = tuple(int(v) for v in core)

    def add_frame(self, t, r0, c0, nan, equal, mask) -> None:
        """Frame ``t`` of a window around the core whose top left is (``r0``, ``c0``): ``nan``
        and ``equal`` (the NoData value as read, or None) flag values, ``mask`` flags pixels."""
        t0, t1, y0, y1, x0, x1 = self.core
        if not t0 <= t < t1:
            return
        core = np.s_[y0 - r0:y1 - r0, x0 - c0:x1 - c0]
        self.add(nan[core] if equal is None else nan[core] | equal[core], mask[core])


def _store_frame(slab, i, frame, fill, keep, label):
    """Store ``frame`` (float32, in physical units) as frame ``i`` of ``slab``: the slab (or
    its float32 successor, see `_promote_on_overflow`) with
    infinities made the stored type's finite extremes unless ``keep``."""
    lo, hi = float(np.fmin.reduce(frame, axis=None)), float(np.fmax.reduce(frame, axis=None))
    limit = float(np.finfo(slab.dtype).max)
    beyond = hi > limit or lo < -limit  # NaN compares false: an all-NaN frame is no overflow
    if beyond and slab.dtype == _HALF:
        slab = _promote_on_overflow(slab, i, frame, fill, label)
        limit = float(np.finfo(slab.dtype).max)
    with np.errstate(over="ignore"):  # only NoData pixels can still overflow here
        slab[i] = frame
    if beyond and not keep:
        stored = slab[i]
        np.copyto(stored, limit, where=np.isposinf(stored))
        np.copyto(stored, -limit, where=np.isneginf(stored))
    return slab


def _promote_on_overflow(slab, i, frame, fill, label):
    """``slab`` as float32 (frames before ``i`` copied) when ``frame`` holds a value that is
    valid but infinite in half precision, else ``slab`` itself. NoData pixels (``fill``) do
    not count: a fill value beyond the range is masked whatever the slab holds."""
    with np.errstate(over="ignore"):
        over = np.isinf(frame.astype(np.float16))
    over &= np.isfinite(frame)
    if fill is not None:
        over &= ~fill[..., None]
    if not over.any():
        return slab
    peak = float(np.abs(frame[over]).max())
    where = f"{label}: " if label else ""
    tqdm.write(
        f"{where}values up to {peak:.6g} exceed the float16 range (±{_HALF_MAX:g}); "
        f"this slab is read in float32"
    )
    return _widened(slab, i)


def _widened(slab, i):
    wide = np.zeros(slab.shape, dtype=np.float32)
    wide[:i] = slab[:i]
    return wide


def _read_job(src, data_scale, valid_range, job, dtype, lost):
    """(slab, mask) of one read job (chunk id, extent), counting into the job's own entry of
    ``lost`` when there is one. A module function, so that a read running on the worker holds
    no reference to its sequence."""
    try:
        ident, extent = job
    except (TypeError, ValueError) as exc:
        raise ValueError(f"a read job must be a pair (chunk id, extent), got {job!r}") from exc
    return _read_chunk_volume(src, *extent, data_scale, valid_range,
                              progress_label=_chunk_label(ident), dtype=dtype,
                              lost=None if lost is None else lost.get(tuple(ident)))


class _ChunkPrefetch:
    """Ordered, pull-driven sequence of (chunk id, (slab, mask)) over read jobs.

    With ``enabled`` one worker thread reads the next job's slab while the consumer works on
    the current one; nothing runs before the first request. Once started, the sequence closes
    its source when it ends, fails or is closed.

    ``dtype`` is the element type the next reads use. When a half-precision slab had to be read
    in float32 (see `_read_chunk_volume`), ``promoted`` holds that chunk's id and every later
    slab of the sequence is read in float32 as well.

    ``lost`` maps a chunk id to the `_ChunkLoss` its read fills (see `_read_chunk_volume`):
    one per job, so the worker and the consumer never count into the same one.
    """

    def __init__(self, jobs, src, data_scale, valid_range, enabled=True, dtype=np.float16,
                 lost=None):
        self._jobs = jobs
        self._src = src
        self._data_scale = data_scale
        self._valid_range = valid_range
        self._lost = lost
        self._enabled = bool(enabled)
        self.dtype = np.dtype(dtype)
        self.promoted = None
        self._state = "new"
        self._pool = None
        self._pending = None
        self._job_iter = None
        self._job = None

    def _next_job(self):
        return next(self._job_iter, None)

    def _submit(self):
        if self._pool is not None and self._job is not None:
            self._pending = self._pool.submit(
                _read_job, self._src, self._data_scale, self._valid_range, self._job, self.dtype,
                self._lost,
            )

    def _start(self):
        self._state = "running"
        if self._enabled:
            self._pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="klvr-prefetch")
        self._job_iter = iter(self._jobs)
        self._job = self._next_job()
        self._submit()

    def __iter__(self):
        return self

    def __next__(self):
        if self._state == "done":
            raise StopIteration
        try:
            if self._state == "new":
                self._start()
            if self._job is None:
                self.close()
                raise StopIteration
            requested = self.dtype
            if self._pending is not None:
                pending, self._pending = self._pending, None
                result = pending.result()
            else:
                result = _read_job(
                    self._src, self._data_scale, self._valid_range, self._job, requested,
                    self._lost,
                )
            current, self._job = self._job, self._next_job()
            self._promote(current[0], requested, result)
            self._submit()
        except StopIteration:
            raise
        except BaseException:
            self.close()
            raise
        return current[0], result

    def _promote(self, ident, requested, result):
        """Read the rest in float32 once a half-precision read came back wider."""
        if requested != _HALF or result[0].dtype == _HALF:
            return
        self.dtype = np.dtype(np.float32)
        if self.promoted is None:
            self.promoted = ident
            print(
                f"[encode_tiled] float16 cannot hold the values of {_chunk_label(ident)}: "
                f"it and the remaining chunks are read in float32"
            )

    def close(self) -> None:
        """Finish early: drop a read that has not started, wait for a running one, stop the
        worker and close the source. Does nothing before the first request or a second time."""
        if self._state != "running":
            # closed before its first request: it never runs and leaves the source alone
            self._state = "done"
            return
        self._state = "done"
        pending, self._pending = self._pending, None
        if pending is not None:
            pending.cancel()
        pool, self._pool = self._pool, None
        try:
            if pool is not None:
                pool.shutdown(wait=True)
        finally:
            self._src.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def _prefetch_chunk_volumes(jobs, src, data_scale, valid_range, enabled=True, dtype=np.float16,
                            *, lost=None):
    """The lazy sequence of (chunk id, (slab, mask)) over ``jobs``, each job a pair (chunk id,
    (t0, t1, r0, r1, c0, c1)); see `_ChunkPrefetch`."""
    return _ChunkPrefetch(jobs, src, data_scale, valid_range, enabled, dtype, lost)


def _band_info_from_source(src, band_names, n_bands) -> list:
    """`BandInfo` records of the output: the HLS band table for an HLS tile source, else one
    bare record per band named from ``band_names``."""
    from klvrkit.format.meta import BandInfo

    if getattr(src, "name", "") == "hls":
        from klvrkit.encoder.hls import HLS_BANDS, HLS_SCALE

        return [
            BandInfo(
                name=b.name,
                common_name=b.common_name,
                unit=b.unit,
                scale_factor=HLS_SCALE,
                center_wavelength=b.center_wavelength,
            )
            for b in HLS_BANDS
        ]
    return [BandInfo(name=band_names[i]) for i in range(int(n_bands))]


def _sensors_from_source(src):
    """`SensorInfo` records of the sources that declare sensors; None for the others."""
    from klvrkit.format.meta import SensorInfo

    sensors = getattr(src, "sensors", None)
    if not sensors:
        return None
    return [s if isinstance(s, SensorInfo) else SensorInfo.from_dict(s) for s in sensors]


#: Compressor attributes holding a chunk's large arrays, released after its blob is written.
_CHUNK_DATA_ATTRS = (
    "volume",
    "nodata_mask_vol",
    "cpu_values",
    "cpu_mask",
    "xyz_cache",
    "time_lut",
    "streaming_source",
    "source_values",
)

_LR_HASH_NOTE = "Native mode: using one Adam learning rate (lr_hash ignored)."


def _return_free_heap() -> None:
    """Hand the heap a finished chunk freed back to the system. The engine's worker threads
    free into malloc arenas of their own, which the next chunk's allocations on other threads
    do not reuse: without this, every chunk adds its transients to the process's peak."""
    try:
        trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):  # not glibc
        return
    trim(0)


def _chunk_meta_info(vol, dates_seg, seg_start, seg_end, transform_list, crs, band_names,
                     band_scales, src_dtype, sensor_ids, sensors) -> dict:
    n_t, h, w, n_c = vol.shape
    # the frames' times as a reader derives them from what the container keeps (whole-second
    # stamps, the chunk's range), so that the residual pass judges the times it is read at
    t_norms = stored_frame_norms([d.strftime(_STAMP) for d in dates_seg], seg_start.isoformat(),
                                 seg_end.isoformat())
    return {
        "n_bands": n_c,
        "shape": (n_t, h, w, n_c),
        "height": h,
        "width": w,
        "trans_matrix": transform_list,
        "transform": transform_list,
        "crs": crs,
        "timestamps": [d.strftime("%Y-%m-%d %H:%M:%S") for d in dates_seg],
        "sensor_id": None if sensor_ids is None else [int(s) for s in sensor_ids],
        "t_norms": t_norms,
        "bounds": None,
        "band_names": band_names,
        "sensors": None if sensors is None else [
            s.to_dict() if hasattr(s, "to_dict") else dict(s) for s in sensors
        ],
        "data_scale": 1.0,  # the slab already is in physical units
        "band_scales": band_scales,
        "src_dtype": src_dtype,
    }


class _Slab:
    """One chunk's volume and mask on their way to the chunk's training: each is handed out
    once and not kept, so that the slab lives no longer than the training's own hold on it,
    whoever holds the holder."""

    __slots__ = ("_vol", "_mask")

    def __init__(self, vol, mask) -> None:
        self._vol, self._mask = vol, mask

    def all_nodata(self) -> bool:
        return bool(np.all(self._mask))

    def take_volume(self):
        vol, self._vol = self._vol, None
        return vol

    def take_mask(self):
        mask, self._mask = self._mask, None
        return mask


def _train_chunk(vol, mask, dates_seg, seg_start, seg_end, model_params, epochs, lr,
                 quantization_bit, mask_mode, save_residuals, residual_threshold, residual_dtype,
                 block_size, transform_list, crs, band_names, blob_path, cords_norm_mode=3,
                 train_opts=None, band_scales=None, src_dtype=None, sensor_ids=None,
                 sensors=None) -> int:
    """Train one chunk's model on its slab through the encoder front's compressor and write
    its blob at ``blob_path`` (the compressor's writer puts it there once it is complete);
    returns the blob's size in bytes. The compressor and its arrays are released before
    returning, so that the next chunk starts with free memory. The front seeds the chunk's
    training from its place, which the blob's name gives; the option "blend_chunks" (default
    1) says how many chunk models a read may blend at one pixel, for which the residual bound
    leaves room.

    The call lets go of ``vol`` and ``mask`` once the compressor holds them: when the caller
    keeps no reference either, the compressor frees the slab once its rows are pooled."""
    if getattr(vol, "ndim", None) != 4:
        raise ValueError(
            f"vol must be a 4-D (T, h, w, C) slab, got shape {getattr(vol, 'shape', None)}"
        )
    if model_params is None:
        raise TypeError("model_params must be a map of model hyper-parameters, got None")
    # looked up on every call: the front is an outside module, loaded only when a chunk trains
    front = importlib.import_module("klvrkit.encoder.compressor")

    topts = dict(_TRAIN_OPT_DEFAULTS)
    if train_opts:
        topts.update(train_opts)

    comp = front.KLVRCompressor(
        train_dtype=topts["train_dtype"],
        train_mode=topts["train_mode"],
        global_start_date=seg_start,
        global_end_date=seg_end,
    )
    comp.volume = vol
    comp.nodata_mask_vol = mask
    comp.trans_matrix = transform_list
    comp.meta_info = _chunk_meta_info(vol, dates_seg, seg_start, seg_end, transform_list, crs,
                                      band_names, band_scales, src_dtype, sensor_ids, sensors)
    # the slab is the compressor's now: preparation turns it into training arrays, and with a
    # residual track keeps the values as read, which the track bounds what a reader returns by
    comp.keep_source_values = bool(save_residuals)
    comp.blend_chunks = int(topts.get("blend_chunks", 1))
    # the front seeds the chunk from it ("t0000_y0001_x0002"), and the residual pass's errors
    # name the chunk by it
    comp.chunk_name = Path(blob_path).stem
    del vol, mask
    # the passes after training read the rows from the training pool; with the source values
    # they read those instead, and the pool goes when training ends
    comp.keep_rows_in_pool = not save_residuals
    block = block_size if isinstance(block_size, tuple) else tuple(block_size)
    comp.prepare_training_data_optimized(
        use_log=topts["use_log"],
        norm_mode=cords_norm_mode,
        force_zero_training=topts["force_zero_training"],
        block_size=block,
    )
    comp.build_klvr_model(block_size=block, **model_params)

    fit_lr_hash = topts["lr_hash"]
    fit_importance_sampling = topts["importance_sampling"]
    if (comp.train_backend == "native" and fit_lr_hash is not None
            and float(fit_lr_hash) != float(lr)):
        # the native engine trains every parameter with one optimiser rate
        print(_LR_HASH_NOTE)
        fit_lr_hash = lr
    comp.fit(
        epochs=epochs,
        lr=lr,
        lr_hash=fit_lr_hash,
        batch_size=int(topts["batch_size"]),
        loss_type=topts["train_loss_type"],
        force_zero_training=topts["force_zero_training"],
        early_stop=topts["early_stop"],
        early_stop_patience=topts["early_stop_patience"],
        early_stop_min_delta_rel=topts["early_stop_min_delta_rel"],
        early_stop_warmup_epochs=topts["early_stop_warmup_epochs"],
        early_stop_ema_alpha=topts["early_stop_ema_alpha"],
        importance_sampling=fit_importance_sampling,
        imp_warmup_frac=topts["imp_warmup_frac"],
        imp_alpha=topts["imp_alpha"],
        imp_refresh_epochs=topts["imp_refresh_epochs"],
    )
    comp.save_chunk_blob(
        filename=str(blob_path),
        quantization_bit=quantization_bit,
        mask_mode=mask_mode,
        save_residuals=save_residuals,
        residual_threshold=residual_threshold,
        residual_dtype=residual_dtype,
    )
    size = os.path.getsize(blob_path)

    comp.model = None
    for attr in _CHUNK_DATA_ATTRS:
        if hasattr(comp, attr):
            setattr(comp, attr, None)
    del comp
    collect_garbage()
    _return_free_heap()
    return size


class _BandSums:
    """Running error sums of one band over the chunks that counted it."""

    __slots__ = ("sse", "sae", "max", "n")

    def __init__(self):
        self.sse = 0.0
        self.sae = 0.0
        self.max = 0.0
        self.n = 0

    def add(self, row: Mapping, nv: int) -> None:
        rmse = float(row["rmse"])
        self.sse += rmse * rmse * nv
        self.sae += float(row["mae"]) * nv
        peak = float(row["max"])
        if peak > self.max:  # NaN never replaces the running maximum
            self.max = peak
        self.n += nv


def _widen_peaks(peaks: list | None, data_range) -> list | None:
    """Per-band PSNR peaks widened by one chunk's training range (upper bounds)."""
    highs = [float(r[1]) for r in data_range]
    if peaks is None:
        return highs
    for b, hi in enumerate(highs):
        if b >= len(peaks):
            peaks.append(hi)
        elif hi > peaks[b] or math.isnan(peaks[b]):
            peaks[b] = hi
    return peaks


def _band_row(b: int, acc: _BandSums, band_names, peaks) -> dict:
    n = max(acc.n, 1)
    rmse = math.sqrt(acc.sse / n)
    row = {
        "band": band_names[b] if b < len(band_names) else f"B{b + 1}",
        "rmse": rmse,
        "mae": acc.sae / n,
        "max": acc.max,
        "n_valid": acc.n,
    }
    if peaks is not None and b < len(peaks) and peaks[b] > 0 and rmse > 0:
        row["psnr"] = 20.0 * math.log10(peaks[b] / rmse)
    return row


def _aggregate_metrics_key(payload, band_names, key):
    """Cube-wide per-band metrics from the ``key`` quality maps of the chunk blobs:
    {"source", "bands"}, or None when no chunk carries the map.

    Each chunk's row counts with its valid-sample weight; the PSNR peak of a band is the
    highest upper bound of that band's training range over the contributing chunks. A blob
    that does not parse fails the aggregation: it would go into the container all the same.
    """
    sums = None
    peaks = None
    source = None
    for name, blob in payload:
        try:
            meta = read_chunk_bytes(blob).chunk_meta
        except Exception as exc:
            raise ValueError(f"metrics.json: chunk blob {name!s} does not parse: {exc}") from exc
        q = meta.extras.get(key)
        if not q:
            continue
        source = q.get("source")
        if meta.train_data_range:
            peaks = _widen_peaks(peaks, meta.train_data_range)
        rows = q["bands"]
        if sums is None:
            sums = [_BandSums() for _ in rows]
        for b, row in enumerate(rows):
            nv = int(row.get("n_valid", q["n_valid"]))
            rmse = row.get("rmse")
            if nv <= 0 or rmse is None or not math.isfinite(float(rmse)):
                continue
            sums[b].add(row, nv)
    if not sums:
        return None
    return {
        "source": source,
        "bands": [_band_row(b, acc, band_names, peaks) for b, acc in enumerate(sums)],
    }


_METRICS_MEMBER = "metrics.json"


def _aggregate_metrics_sidecar(payload, band_names) -> dict:
    """{"metrics.json": bytes} with the delivered per-band accuracy (and the model-only one
    under "pre_residual" when chunks stored residuals); empty when no chunk has metrics."""
    delivered = _aggregate_metrics_key(payload, band_names, "quality_metrics")
    if delivered is None:
        return {}
    metrics = {"unit": "physical", "source": delivered["source"], "bands": delivered["bands"]}
    pre = _aggregate_metrics_key(payload, band_names, "quality_metrics_pre_residual")
    if pre is not None:
        metrics["pre_residual"] = {"source": pre["source"], "bands": pre["bands"]}
    return {_METRICS_MEMBER: json.dumps(metrics, indent=2, ensure_ascii=True).encode("utf-8")}


# ---- arguments -----------------------------------------------------------------------------

def _int_arg(value: Any, name: str) -> int:
    if type(value) is int:
        return value
    if isinstance(value, numbers.Number) or hasattr(type(value), "__index__") or hasattr(
        type(value), "__int__"
    ):
        return int(value)
    raise TypeError(
        f"Argument '{name}' has incorrect type (expected int, got {type(value).__name__})"
    )


def _float_arg(value: Any, name: str) -> float:
    if type(value) is float:
        return value
    if isinstance(value, numbers.Number) or hasattr(type(value), "__float__"):
        return float(value)
    raise TypeError(
        f"Argument '{name}' has incorrect type (expected float, got {type(value).__name__})"
    )


def _exact(value: Any, types: tuple, name: str) -> None:
    if type(value) not in types:
        expected = " or ".join("None" if t is type(None) else t.__name__ for t in types)
        raise TypeError(
            f"Argument '{name}' has incorrect type (expected {expected}, "
            f"got {type(value).__name__})"
        )


def _plain(value: Any) -> Any:
    """A value as JSON can hold it (tuples and NumPy values to lists and numbers)."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


# ---- input geometry, time axis and value scales --------------------------------------------

def _frame_dates(src_dates, T: int, global_start_date, global_end_date) -> list:
    if src_dates is not None:
        return list(src_dates)
    gs = global_start_date if global_start_date is not None else datetime(2025, 1, 1)
    if T == 1:
        return [gs]
    ge = global_end_date if global_end_date is not None else gs + timedelta(days=T - 1)
    span = (ge - gs).total_seconds()
    # timedelta rounds its seconds to the nearest microsecond, ties to even
    return [gs + timedelta(seconds=span * i / max(T - 1, 1)) for i in range(T)]


def _all_ones(scale: Any) -> bool:
    values = np.atleast_1d(np.asarray(scale, dtype=np.float64))
    return bool(np.all(values == 1.0))


def _band_scales(src_scales, data_scale, C: int) -> list[float]:
    if src_scales is not None:
        scales = [float(s) for s in src_scales]
    elif isinstance(data_scale, (list, tuple, np.ndarray)):
        scales = [float(s) for s in np.atleast_1d(np.asarray(data_scale)).ravel()]
    else:
        scales = [float(data_scale)]
    if len(scales) == 1 and C > 1:
        scales = scales * C
    return scales


# ---- staging folder ------------------------------------------------------------------------

def _staged_blob_ok(path: Path) -> bool:
    """Whether a finished blob is staged at `path`: it exists and its sections parse."""
    if not path.is_file():
        return False
    try:
        read_chunk_bytes(path.read_bytes())
    except (ValueError, TypeError, KeyError, OSError):
        return False
    return True


class StagingFolderError(KLVRError, ValueError):
    """A staging folder that a resume cannot take over: it was filled by a run with other
    settings, or its record cannot be read. `parts_dir` is the folder, `reason` says why."""

    #: What to do, for a caller of `encode_tiled`.
    ADVICE = ("to resume it, run again with the settings it was staged with; to start over, "
              "remove that folder or pass skip_existing=False to train every chunk anew")

    def __init__(self, parts_dir, reason: str, advice: str = ADVICE) -> None:
        self.parts_dir = Path(parts_dir)
        self.reason = reason
        super().__init__(f"staging folder {str(parts_dir)!r} {reason}; {advice}")


def _record_text(value: Any) -> str:
    # compared as JSON text: a NaN setting equals itself, a tuple its list
    return json.dumps(value, sort_keys=True, default=str)


def lock_path(parts_dir: Path) -> Path:
    """The file beside the staging folder whose lock a running encode holds, removed as it ends:
    a folder itself cannot be locked on every file system (an NFS client locks only a file open
    for writing), and the folder is left as earlier runs left it."""
    return parts_dir.with_name(f".{parts_dir.name}.lock")


def _hold(parts_dir: Path):
    """Make the staging folder and hold it for this run through its lock file, so that no other
    encode of the same output works in it meanwhile; the lock, None where none can be taken."""
    while True:
        parts_dir.mkdir(parents=True, exist_ok=True)
        try:
            return lock_file_at(lock_path(parts_dir))
        except BlockingIOError:
            raise StagingFolderError(
                parts_dir, "is in use by a running encode",
                "let that encode finish, or write this one to another output path") from None
        except FileNotFoundError:
            pass  # an encode that ended removed its lock file meanwhile


def _check_signature(parts_dir: Path, signature: dict, skip_existing: bool,
                     held: bool) -> None:
    """Refuse to resume from a staging folder filled by another run; record this run's
    signature in it. A folder this run holds (`held`) and that holds no staged blob protects
    nothing: this run takes it over, whatever record it holds. Without the lock a run at work
    before its first blob cannot be told from one that failed, and its record refuses."""
    sig_path = parts_dir / SIGNATURE_FILE
    signature = json.loads(_record_text(signature))
    staged = list(parts_dir.glob("*" + _BLOB_SUFFIX))
    stored: Any = None
    if (staged or not held) and sig_path.is_file():
        try:
            stored = json.loads(sig_path.read_text(encoding="utf-8"))
        except (ValueError, OSError) as e:
            if skip_existing:
                raise StagingFolderError(
                    parts_dir, f"holds an unreadable {SIGNATURE_FILE} ({e})",
                    "remove that folder or pass skip_existing=False to train every chunk anew",
                ) from e
            stored = {"unreadable": True}
    same = stored is not None and _record_text(stored) == _record_text(signature)
    if skip_existing and stored is not None:
        if not same:
            keys = sorted(set(stored) | set(signature)) if isinstance(stored, dict) else []
            diffs = [
                f"{k}: staged {repr(stored[k]) if k in stored else '(not recorded)'}, "
                f"now {signature.get(k)!r}"
                for k in keys
                if k not in stored or _record_text(stored[k]) != _record_text(signature.get(k))
            ]
            text = "; ".join(diffs) or "unrecognised signature"
            raise StagingFolderError(parts_dir, f"was filled by another run ({text})")
        return
    if stored is not None and not same:
        # blobs of another run must not be taken over by a later resume of this one
        for blob in staged:
            with contextlib.suppress(OSError):
                blob.unlink()
    with TempBeside(sig_path) as tmp:
        tmp.file.write(json.dumps(signature, indent=2).encode("utf-8"))
        tmp.commit()


def _remove_staged(parts_dir: Path, records: list, restricted: bool) -> None:
    """Remove the staging folder; a run restricted to some tiles removes only the blobs that
    went into the container and keeps the folder while other cells' blobs remain in it."""
    if not restricted:
        shutil.rmtree(parts_dir, ignore_errors=True)
        return
    for rec in records:
        with contextlib.suppress(OSError):
            os.remove(rec.blob_path)
    with contextlib.suppress(OSError):
        left = [p for p in parts_dir.iterdir() if p.name != SIGNATURE_FILE]
        if not left:
            shutil.rmtree(parts_dir, ignore_errors=True)


# ---- console -------------------------------------------------------------------------------

def _cid_text(cid) -> str:
    return "[" + ", ".join(str(int(i)) for i in cid) + "]"


def _sizes_text(bounds) -> str:
    return "[" + ", ".join(str(e - s) for s, e in bounds) + "]"


def _quality_line(bm: dict, source: Any) -> str:
    rmse, psnr, n_valid = bm.get("rmse"), bm.get("psnr"), bm.get("n_valid")
    rmse_s = f"{rmse:.4f}" if rmse is not None and math.isfinite(rmse) else "nan"
    psnr_s = f"{psnr:.2f}dB" if psnr is not None and math.isfinite(psnr) else "nan"
    extra = "" if n_valid is None else f" n={int(n_valid)}"
    return f"{_TAG}  quality {bm.get('band')}: RMSE={rmse_s} PSNR={psnr_s}{extra} ({source})"


def _blend_depth(bounds, length, overlap) -> int:
    """How many chunk extents (core `bounds` widened by `overlap`, clipped to `length`) cover
    one position along an axis at the most."""
    cover = np.zeros(length + 1, dtype=np.int64)
    for start, end in bounds:
        cover[max(start - overlap, 0)] += 1
        cover[min(end + overlap, length)] -= 1
    return int(np.cumsum(cover).max()) if length > 0 else 1


# ---- the run record ------------------------------------------------------------------------

@dataclass(frozen=True)
class _Settings:
    """The arguments of one `encode_tiled` call, converted and checked: `xy_tile_size` with the
    `tile_size` alias applied, `data_scale` as the caller gave it."""

    input_path: Any
    output_path: Any
    xy_tile_size: int
    overlap: int
    t_overlap: int
    block_size: tuple
    params_override: dict | None
    gpu_mem_gb: float | None
    only_tiles: list | None
    skip_existing: bool
    save_residuals: bool
    residual_threshold: Any
    residual_dtype: str
    quantization_bit: int
    mask_mode: str
    t_tile_size: int
    bands_as_time: bool
    dataset_mode: str | None
    layout: dict | None
    data_scale: Any
    valid_range: Any
    global_start_date: datetime | None
    global_end_date: datetime | None
    tile_size: int | None
    cords_norm_mode: int
    bake_preview: bool
    preview_max_dim: int
    prefetch_chunks: bool


#: Arguments taken as integers, in the order they are checked.
_INT_ARGS = ("xy_tile_size", "overlap", "t_overlap", "quantization_bit", "t_tile_size",
             "cords_norm_mode", "preview_max_dim")
_TRUTH_ARGS = ("skip_existing", "save_residuals", "bands_as_time", "bake_preview",
               "prefetch_chunks")
#: Arguments of exactly these built-in types (a subclass is refused), in the order they are
#: checked.
_EXACT_ARGS = (
    ("block_size", (tuple,)),
    ("params_override", (dict, type(None))),
    ("layout", (dict, type(None))),
    ("only_tiles", (list, type(None))),
    ("residual_dtype", (str,)),
    ("mask_mode", (str,)),
    ("dataset_mode", (str, type(None))),
)


def _settings(args: Mapping) -> _Settings:
    """The `_Settings` of ``args``, every parameter of `encode_tiled` by name; an error names
    the first argument refused. Nothing is resolved, created or opened."""
    a = dict(args)
    for name in _INT_ARGS:
        a[name] = _int_arg(a[name], name)
    if a["tile_size"] is not None:
        a["tile_size"] = _int_arg(a["tile_size"], "tile_size")
    if a["gpu_mem_gb"] is not None:
        a["gpu_mem_gb"] = _float_arg(a["gpu_mem_gb"], "gpu_mem_gb")
    for name in _TRUTH_ARGS:
        a[name] = bool(a[name])
    for name, types in _EXACT_ARGS:
        _exact(a[name], types, name)
    refuse_empty_range(a["valid_range"])
    refuse_reversed_range(a["global_start_date"], a["global_end_date"])
    if a["tile_size"] is not None:
        a["xy_tile_size"] = a["tile_size"]
    return _Settings(**a)


@dataclass(frozen=True)
class _Segment:
    """One time segment: its index, core frames [ts, te), read frames [tsh, teh) and their
    dates, trained as running from ``start`` to ``end``."""

    ti: int
    ts: int
    te: int
    tsh: int
    teh: int
    dates: list
    start: datetime
    end: datetime


@dataclass(frozen=True)
class _ChunkRecord:
    """A chunk whose blob is staged: its manifest entry's fields and the staged file."""

    id: list
    bounds: dict
    file: str
    size_bytes: int
    blob_path: Path

    def entry(self) -> ChunkEntry:
        return ChunkEntry(id=self.id, bounds=self.bounds, file=self.file,
                          size_bytes=self.size_bytes)


@dataclass(frozen=True)
class _Cell:
    """One selected cell of the chunk grid: its segment and tile indices, core rows and
    columns, the rows and columns it is read and trained on (widened by the halo, clipped to
    the cube), its member name and its staged blob."""

    seg: _Segment
    ri: int
    ci: int
    rows: tuple[int, int]
    cols: tuple[int, int]
    rows_h: tuple[int, int]
    cols_h: tuple[int, int]
    chunk_file: str
    blob_path: Path

    @property
    def ident(self) -> tuple[int, int, int]:
        return self.seg.ti, self.ri, self.ci

    @property
    def core(self) -> tuple:
        return (self.seg.ts, self.seg.te, *self.rows, *self.cols)

    @property
    def window(self) -> tuple:
        """The read window (t0, t1, r0, r1, c0, c1)."""
        return (self.seg.tsh, self.seg.teh, *self.rows_h, *self.cols_h)

    @property
    def window_text(self) -> str:
        t0, t1, r0, r1, c0, c1 = self.window
        return f"{t1 - t0}x{r1 - r0}x{c1 - c0}"

    def record(self, size_bytes: int) -> _ChunkRecord:
        bounds = {"time": [self.seg.ts, self.seg.te], "y": list(self.rows), "x": list(self.cols)}
        return _ChunkRecord(list(self.ident), bounds, self.chunk_file, size_bytes,
                            self.blob_path)


@dataclass(frozen=True)
class _Run:
    """What the phases of one `encode_tiled` call share, fixed before the staging folder exists:
    settings, paths, the open source, the cube's extent, time axis, value scales, band names
    and chunk grid."""

    settings: _Settings
    in_path: Path
    out_path: Path
    src: Any
    T: int
    H: int
    W: int
    C: int
    affine: Affine | None
    only_set: frozenset | None
    dates: list
    g_start: datetime
    g_end: datetime
    data_scale: Any
    band_names: Any
    band_scales: list
    src_dtype_str: str
    t_bounds: list
    row_bounds: list
    col_bounds: list
    #: the training options of the run's overrides: the read type and log training follow them
    train_opts: dict
    #: how many chunk models a read blends at one pixel at the most
    blended: int

    @property
    def parts_dir(self) -> Path:
        return self.out_path.with_suffix(self.out_path.suffix + ".parts")

    @property
    def n_t(self) -> int:
        return len(self.t_bounds)

    @property
    def read_dtype(self):
        # a residual encode reads the input as it is: its residual pass compares what a reader
        # returns with these values, and float16 would round them
        if str(self.train_opts["train_dtype"]) == "float32" or self.settings.save_residuals:
            return np.float32
        return np.float16

    @property
    def halo_text(self) -> str:
        s = self.settings
        halo = (f"+{s.overlap}px" if s.overlap != 0 else "") + (
            f"+{s.t_overlap}f" if s.t_overlap != 0 and self.n_t > 1 else ""
        )
        return f"{halo} halo " if halo else ""

    def t_window(self, ts: int, te: int) -> tuple[int, int]:
        if self.n_t > 1:
            return max(ts - self.settings.t_overlap, 0), min(te + self.settings.t_overlap, self.T)
        return ts, te

    def xy_window(self, rows, cols) -> tuple[tuple[int, int], tuple[int, int]]:
        (rs, re_), (cs, ce_), ov = rows, cols, self.settings.overlap
        return (max(rs - ov, 0), min(re_ + ov, self.H)), (max(cs - ov, 0), min(ce_ + ov, self.W))

    def staged_path(self, cid: list) -> tuple[str, Path]:
        """The chunk's member name and its staged blob."""
        chunk_file = encode_chunk_filename(cid, list(_AXES))
        return chunk_file, self.parts_dir / chunk_file.rsplit("/", 1)[-1]

    def segment(self, ti: int, ts: int, te: int) -> _Segment:
        tsh, teh = self.t_window(ts, te)
        dates = self.dates[tsh:teh]
        start, end = dates[0], dates[-1]
        if not end > start:
            end = start + timedelta(days=1)
        return _Segment(ti, ts, te, tsh, teh, dates, start, end)

    def cells(self):
        """The selected cells, time segment outermost, column tile innermost."""
        for ti, (ts, te) in enumerate(self.t_bounds):
            seg = None
            for ri, rows in enumerate(self.row_bounds):
                for ci, cols in enumerate(self.col_bounds):
                    if self.only_set is not None and (ri, ci) not in self.only_set:
                        continue
                    if seg is None:  # a segment with no cell selected is never dated
                        seg = self.segment(ti, ts, te)
                    yield _Cell(seg, ri, ci, rows, cols, *self.xy_window(rows, cols),
                                *self.staged_path([ti, ri, ci]))

    def chunk_transform(self, cell: _Cell) -> list | None:
        """The geotransform of the cell's read window, as six coefficients."""
        if self.affine is None:
            return None
        return self.affine.translate_pixel(cell.cols_h[0], cell.rows_h[0]).to_list()

    def sensor_segment(self, seg: _Segment) -> list | None:
        sensor_ids = getattr(self.src, "sensor_ids", None)
        return list(sensor_ids[seg.tsh:seg.teh]) if sensor_ids is not None else None

    def signature(self) -> dict:
        """What a staging folder records of the run that fills it (see `_check_signature`)."""
        s = self.settings
        return {
            "input_path": str(self.in_path),
            "shape": [self.T, self.H, self.W, self.C],
            "xy_tile_size": s.xy_tile_size,
            "t_tile_size": s.t_tile_size,
            "overlap": s.overlap,
            "t_overlap": s.t_overlap,
            "block_size": _plain(s.block_size),
            "quantization_bit": s.quantization_bit,
            "mask_mode": s.mask_mode,
            "save_residuals": s.save_residuals,
            "residual_threshold": _plain(s.residual_threshold),
            "residual_dtype": s.residual_dtype,
            "data_scale": _plain(self.data_scale),
            "valid_range": _plain(s.valid_range),
            # readers take expm1 of every chunk when the container says log1p
            "use_log": bool(self.train_opts["use_log"]),
            "cords_norm_mode": s.cords_norm_mode,
            "dataset_mode": s.dataset_mode,
            "layout": _plain(s.layout),
            "bands_as_time": s.bands_as_time,
            "frame_dates": [str(d) for d in self.dates],
        }


# ---- phase 1: arguments and source ---------------------------------------------------------

def _open_input(s: _Settings) -> tuple[Path, Path, Any]:
    """(input path, output path, open source): both paths resolved, the output's folder made."""
    in_path = Path(s.input_path).absolute().resolve()
    out_path = Path(s.output_path).absolute().resolve()
    out_path.parent.mkdir(parents=True, exist_ok=True)
    if s.overlap < 0:
        raise ValueError("overlap must be >= 0")
    if s.t_overlap < 0:
        raise ValueError("t_overlap must be >= 0")
    src = open_source(
        in_path,
        bands_as_time=s.bands_as_time,
        dataset_mode=s.dataset_mode,
        layout=s.layout,
        global_start_date=s.global_start_date,
        global_end_date=s.global_end_date,
    )
    return in_path, out_path, src


# ---- phase 2: geometry, time axis, value scales, chunk grid ---------------------------------

def _time_axis(s: _Settings, src_dates, T: int, in_path: Path) -> tuple[list, datetime, datetime]:
    """(frame dates, global start, global end)."""
    dates = _frame_dates(src_dates, T, s.global_start_date, s.global_end_date)
    refuse_descending(dates, in_path)
    g_start = s.global_start_date if s.global_start_date is not None else min(dates)
    g_end = s.global_end_date if s.global_end_date is not None else max(dates)
    if g_end <= g_start:
        g_end = g_start + timedelta(days=1)
    return dates, g_start, g_end


def _read_multiplier(data_scale, src):
    """The factor the slab reads apply: the caller's, else none for a source that scales its
    own reads, else the planner's factor for the source's dtype."""
    src_scales = getattr(src, "scales", None)
    if data_scale is None:
        if src_scales is not None:
            return 1.0
        from klvrkit.encoder.sizeplanner import DTYPE_SCALE

        return DTYPE_SCALE.get(str(src.dtype), 1.0)
    if src_scales is not None and not _all_ones(data_scale):
        # the source's reads already deliver physical values; a second factor would scale twice
        raise ValueError(
            f"data_scale={data_scale!r} cannot be combined with a source that applies its own "
            f"scales {list(src_scales)!r}; leave data_scale unset (or 1)"
        )
    return data_scale


def _band_names(params_override, src, C: int):
    have_names = (params_override or {}).get("band_names")
    if have_names:
        return have_names
    src_names = getattr(src, "band_names", None)
    if src_names:
        return src_names
    return [f"B{i + 1}" for i in range(C)]


def _grid(s: _Settings, T: int, H: int, W: int) -> tuple[list, list, list]:
    """(time, row, column) core extents of the chunk grid."""
    tiled_xy = s.xy_tile_size is not None and s.xy_tile_size > 0
    row_bounds = _split_axis(H, s.xy_tile_size) if tiled_xy else [(0, H)]
    col_bounds = _split_axis(W, s.xy_tile_size) if tiled_xy else [(0, W)]
    t_bounds = _split_axis(T, s.t_tile_size) if s.t_tile_size > 0 and T > 1 else [(0, T)]
    return t_bounds, row_bounds, col_bounds


def _plan(s: _Settings, in_path: Path, out_path: Path, src) -> _Run:
    """The run record of the open source, its grid summary printed; no pixel is read."""
    H, W, T, C = src.H, src.W, src.T, src.C
    transform = src.transform
    affine = Affine.from_iterable(transform) if transform is not None and len(transform) else None
    only_set = None if s.only_tiles is None else frozenset(tuple(t) for t in s.only_tiles)
    dates, g_start, g_end = _time_axis(s, src.dates, T, in_path)
    data_scale = _read_multiplier(s.data_scale, src)
    band_names = _band_names(s.params_override, src, C)
    band_scales = _band_scales(getattr(src, "scales", None), data_scale, C)
    src_dtype_str = src.dtype if isinstance(src.dtype, str) else str(src.dtype)
    t_bounds, row_bounds, col_bounds = _grid(s, T, H, W)
    run = _Run(
        settings=s, in_path=in_path, out_path=out_path, src=src, T=T, H=H, W=W, C=C,
        affine=affine, only_set=only_set, dates=dates, g_start=g_start, g_end=g_end,
        data_scale=data_scale, band_names=band_names, band_scales=band_scales,
        src_dtype_str=src_dtype_str, t_bounds=t_bounds, row_bounds=row_bounds,
        col_bounds=col_bounds, train_opts=_resolve_train_opts(s.params_override),
        blended=_blend_depth(row_bounds, H, s.overlap) * _blend_depth(col_bounds, W, s.overlap),
    )
    _print_grid(run)
    return run


def _print_grid(run: _Run) -> None:
    src, n_t, n_r, n_c = run.src, run.n_t, len(run.row_bounds), len(run.col_bounds)
    print(
        f"{_TAG}{src.name} input {run.T}x{run.H}x{run.W}x{run.C} ({src.dtype}) -> {n_t} t-seg x "
        f"{n_r} row x {n_c} col = {n_t * n_r * n_c} chunks"
    )
    print(f"{_TAG}  row sizes: {_sizes_text(run.row_bounds)}")
    print(f"{_TAG}  col sizes: {_sizes_text(run.col_bounds)}")
    if n_t > 1:
        print(f"{_TAG}  t  sizes: {_sizes_text(run.t_bounds)}")
    from klvrkit.encoder.scanlet import shared_time_note

    src_files = getattr(src, "files", None)
    shared = shared_time_note(
        run.dates,
        [Path(f).name for f in src_files] if src_files and len(src_files) == run.T else None,
    )
    if shared:
        print(f"{_TAG}  WARNING: {shared}")


# ---- phase 3: staging and resume -----------------------------------------------------------

@dataclass(frozen=True)
class _Staging:
    """What staging leaves the chunk loop: the read jobs of the cells still to train, in grid
    order, the NoData-loss count each job's read fills, the ids of the cells whose staged
    blobs are taken over and the run's start time."""

    read_jobs: list
    losses: dict
    taken: frozenset
    t0_all: float


def _stage(run: _Run, held: bool) -> _Staging:
    """Refuse a staging folder of another run, record this one's (see `_check_signature`)
    and decide the resume: with `skip_existing`, a cell whose staged blob parses is taken
    over and gets no read job; every other cell gets one."""
    _check_signature(run.parts_dir, run.signature(), run.settings.skip_existing, held)
    t0_all = time.perf_counter()
    read_jobs, losses, taken = [], {}, set()
    for cell in run.cells():
        if run.settings.skip_existing and _staged_blob_ok(cell.blob_path):
            taken.add(cell.ident)
            continue
        read_jobs.append((cell.ident, cell.window))
        losses[cell.ident] = _ChunkLoss(run.C, cell.core)
    return _Staging(read_jobs, losses, frozenset(taken), t0_all)


# ---- phase 4: the chunk loop ---------------------------------------------------------------

def _chunk_loop(run: _Run, staging: _Staging) -> list[_ChunkRecord]:
    """Take over the staged cells, pass over the all-NoData ones and train the others, one slab
    read ahead; the records of the staged blobs, in grid order. Closes the source."""
    s = run.settings
    volumes = _prefetch_chunk_volumes(
        staging.read_jobs, run.src, run.data_scale, s.valid_range, s.prefetch_chunks,
        dtype=run.read_dtype, lost=staging.losses,
    )
    lost = SharedMaskLoss(run.C)
    records = []
    n_resumed = 0
    with contextlib.closing(volumes):
        for cell in run.cells():
            if cell.ident in staging.taken:
                records.append(_resumed(cell))
                n_resumed += 1
                continue
            t0 = time.perf_counter()
            slab = _next_slab(volumes, cell)
            lost.merge(staging.losses.pop(cell.ident))
            record = _train_cell(run, cell, slab, t0)
            if record is not None:
                records.append(record)
    run.src.close()
    dt_all = (time.perf_counter() - staging.t0_all) / 60
    total_mb = sum(r.size_bytes for r in records) / _MB
    print()
    print(f"{_TAG}{len(records)} chunks trained, {total_mb:.1f} MB, {dt_all:.1f} min")
    lost.warn(run.band_names, f" (counted over the chunks read in this run, not the {n_resumed} "
                              f"staged chunks taken over)" if n_resumed else "")
    return records


def _resumed(cell: _Cell) -> _ChunkRecord:
    """The record of a taken-over cell, sized from its staged blob. A blob gone since staging
    ends the run: the slabs are read for the jobs staging gave, in their order, and no other."""
    try:
        sz = os.path.getsize(cell.blob_path)
    except FileNotFoundError:
        raise RuntimeError(
            f"the staged blob {str(cell.blob_path)!r} this run took over is gone; the staging "
            f"folder {str(cell.blob_path.parent)!r} is kept for a resume, which trains chunk "
            f"{_cid_text(cell.ident)}") from None
    print(f"{_TAG}chunk {_cid_text(cell.ident)} skip existing ({sz / _MB:.1f} MB)")
    return cell.record(sz)


def _next_slab(volumes, cell: _Cell) -> _Slab:
    loaded_id, (vol, mask) = next(volumes)
    if tuple(loaded_id) != cell.ident:
        raise RuntimeError("chunk prefetch order mismatch")
    return _Slab(vol, mask)


def _train_cell(run: _Run, cell: _Cell, slab: _Slab, t0: float) -> _ChunkRecord | None:
    """Train the cell on its slab and stage its blob; None for a window without a valid
    pixel."""
    if slab.all_nodata():
        print(f"{_TAG}chunk {_cid_text(cell.ident)} {cell.window_text} -> all nodata, skipped")
        return None
    model = _chunk_model(run, cell)
    sz = _fit_chunk(run, cell, slab, model)
    dt = (time.perf_counter() - t0) / 60
    print(f"{_TAG}chunk {_cid_text(cell.ident)} {cell.window_text} {run.halo_text}-> "
          f"{sz / _MB:.1f} MB / {dt:.1f} min")
    return cell.record(sz)


def _chunk_model(run: _Run, cell: _Cell) -> tuple:
    """(model parameters, epochs, lr, training options) of the cell's chunk."""
    s = run.settings
    t0, t1, r0, r1, c0, c1 = cell.window
    mp, epochs, lr, train_opts = _resolve_chunk_model_params(
        t1 - t0, r1 - r0, c1 - c0, run.C, s.params_override, s.gpu_mem_gb, s.block_size
    )
    if t1 - t0 <= 1:
        mp["disable_temporal"] = True
    # reads blend up to this many chunk models at a pixel: the residual bound leaves room for
    # the blend's rounding
    return mp, epochs, lr, dict(train_opts, blend_chunks=run.blended)


def _fit_chunk(run: _Run, cell: _Cell, slab: _Slab, model: tuple) -> int:
    """`_train_chunk` of the cell into its staged blob; it takes the slab over."""
    s, seg = run.settings, cell.seg
    mp, epochs, lr, train_opts = model
    # the arrays go from the holder straight into the call's own frame: no frame here holds
    # them while the chunk trains
    return _train_chunk(
        slab.take_volume(), slab.take_mask(), seg.dates, seg.start, seg.end, mp, epochs, lr,
        s.quantization_bit, s.mask_mode, s.save_residuals, s.residual_threshold,
        s.residual_dtype, s.block_size, run.chunk_transform(cell), run.src.crs, run.band_names,
        cell.blob_path, s.cords_norm_mode,
        train_opts=train_opts, band_scales=run.band_scales, src_dtype=run.src_dtype_str,
        sensor_ids=run.sensor_segment(seg), sensors=getattr(run.src, "sensors", None),
    )


# ---- phase 5: assembly ---------------------------------------------------------------------

def _assemble(run: _Run, records: list[_ChunkRecord]) -> Path:
    """Write the container of the staged blobs, tell its quality, remove the staged blobs and
    bake the overview; the container's path."""
    print(f"{_TAG}assembling -> {run.out_path}")
    sidecars = _write(run, records)
    if sidecars:
        m = json.loads(sidecars[_METRICS_MEMBER].decode("utf-8"))
        for bm in m.get("bands") or []:
            print(_quality_line(bm, m.get("source")))
    _remove_staged(run.parts_dir, records, run.only_set is not None)
    print(f"{_TAG}done. {run.out_path}  ({os.path.getsize(run.out_path) / _MB:.1f} MB)")
    if run.settings.bake_preview and len(records) > 1:
        try:
            from klvrkit.overview import bake_overview

            bake_overview(run.out_path, max_dim=run.settings.preview_max_dim)
        except Exception as e:  # noqa: BLE001 - an overview never fails the encode
            print(f"{_TAG}overview bake skipped ({type(e).__name__}: {e})")
    return run.out_path


def _write(run: _Run, records: list[_ChunkRecord]) -> dict:
    """Write the container with every staged blob (all held at once); its sidecars."""
    meta = _container_meta(run)
    manifest = Manifest(
        chunk_grid={
            axis: AxisChunking(n=len(b), regular=True, size=b[0][1] - b[0][0])
            for axis, b in (("time", run.t_bounds), ("y", run.row_bounds), ("x", run.col_bounds))
        },
        chunks=[r.entry() for r in records],
        overlap=int(run.settings.overlap),
        t_overlap=int(run.settings.t_overlap) if run.n_t > 1 else 0,
    )
    payload = [(r.file, Path(r.blob_path).read_bytes()) for r in records]
    sidecars = _aggregate_metrics_sidecar(payload, run.band_names)
    write_container(run.out_path, meta, manifest, payload,
                    sidecars=sidecars if sidecars else None)
    return sidecars


def _container_meta(run: _Run) -> Meta:
    src = run.src
    bands = _band_info_from_source(src, run.band_names, run.C)
    src_sensor_ids = getattr(src, "sensor_ids", None)
    time_info = TimeInfo(
        values=[d.strftime(_STAMP) for d in run.dates],
        calendar="gregorian",
        global_start=run.g_start.strftime(_STAMP),
        global_end=run.g_end.strftime(_STAMP),
        sensor_id=[int(s) for s in src_sensor_ids] if src_sensor_ids is not None else None,
    )
    return Meta(
        shape=[run.T, run.H, run.W, run.C],
        axes=["time", "y", "x", "band"],
        dtype=src.dtype,
        bands=bands,
        crs=src.crs,
        transform=run.affine,
        time=time_info,
        sensors=_sensors_from_source(src),
        # the chunks' models give log1p values: readers take expm1 of them
        use_log=bool(run.train_opts["use_log"]),
    )


# ---- the entry -----------------------------------------------------------------------------

def encode_tiled(
    input_path,
    output_path,
    xy_tile_size=12288,
    overlap=0,
    t_overlap=0,
    block_size=(1, 1),
    params_override=None,
    gpu_mem_gb=None,
    only_tiles=None,
    skip_existing=True,
    save_residuals=False,
    residual_threshold=0.005,
    residual_dtype="int16",
    quantization_bit=8,
    mask_mode="dynamic",
    t_tile_size=-1,
    bands_as_time=False,
    dataset_mode=None,
    layout=None,
    data_scale=None,
    valid_range=None,
    global_start_date=None,
    global_end_date=None,
    tile_size=None,
    cords_norm_mode=3,
    bake_preview=True,
    preview_max_dim=2048,
    prefetch_chunks=True,
):
    """Encode a raster cube as one multi-chunk ".klvr" container; returns its resolved path.

    The cube is split into time segments of `t_tile_size` frames and square tiles of
    `xy_tile_size` pixels; each chunk is trained on its window widened by `overlap` pixels (and
    `t_overlap` frames when time is split). Blobs are staged in ``<output>.parts``: a rerun with
    `skip_existing` takes the staged chunks over and trains only the missing ones, and refuses
    (`StagingFolderError`) a folder staged by a run with another input, grid, quantisation,
    mask or residual settings, or any setting that changes a chunk's values or the time axis:
    value scale and range, log training, coordinate mode, dataset mode and layout, bands as
    time, frame dates. Other model and training settings do not refuse it: their staged chunks
    are valid, only trained differently. A run holds its staging folder until it returns or
    fails: another encode of the same output meanwhile is refused at once
    (`StagingFolderError`), with or without `skip_existing`. `params_override` carries
    per-chunk model parameters, training length and options (all 14 model keys skip the
    planner). Every chunk's training is seeded from its place in the grid, so identical runs
    write identical containers.

    `residual_threshold` is in the data's own units (the source's values times `data_scale`,
    as `klvrkit.open` reads them back), a number or one per band: with `save_residuals`, every
    valid value the network misses by that much or more is stored in the residual track, so it
    bounds the maximum error of every valid value.

    `valid_range` (low, high), in the same units, makes every value outside it NoData; an
    infinite or NaN end leaves that side open. A reversed range, which no value passes, is
    refused before anything happens.
    """
    # every parameter, by name: nothing else is bound yet
    settings = _settings(locals())
    run = _plan(settings, *_open_input(settings))
    held = _hold(run.parts_dir)
    try:
        staging = _stage(run, held is not None)
        records = _chunk_loop(run, staging)
        return _assemble(run, records)
    finally:
        # one compiled call, which no second Ctrl-C cuts short: the lock file goes with the run
        if held is not None:
            held.remove_and_close()
