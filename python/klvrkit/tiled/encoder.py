"""The tiled encoder: one multi-chunk container from a raster cube of any size.

`encode_tiled` splits the cube into time segments and spatial tiles with a halo, trains one
neural field per chunk, stages every chunk blob in a folder next to the output (the output path
with ".parts" appended) so that an interrupted run resumes where it stopped, and writes the
container with its "metrics.json" sidecar. The per-chunk machinery lives in
`klvrkit.tiled.chunkwork`; it is re-exported here and called through this module's globals.
"""

from __future__ import annotations

import contextlib
import json
import math
import numbers
import os
import shutil
import time
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any

import numpy as np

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
from klvrkit.format.tempfiles import TempBeside
from klvrkit.encoder.sources import open_source
from klvrkit.exceptions import KLVRError
from klvrkit.tiled.chunkwork import (  # noqa: F401 - re-exported
    _LATENT_KEYS,
    _MODEL_KEYS,
    _TRAIN_OPT_DEFAULTS,
    _aggregate_metrics_sidecar,
    _band_info_from_source,
    _chunk_seed,
    _prefetch_chunk_volumes,
    _read_chunk_volume,
    _resolve_chunk_model_params,
    _resolve_train_opts,
    _sensors_from_source,
    _split_axis,
    _train_chunk,
)

__all__ = ["StagingFolderError", "encode_tiled"]

_TAG = "[encode_tiled] "
_MB = 1048576
_AXES = ["time", "y", "x"]
_STAMP = "%Y-%m-%dT%H:%M:%SZ"
_BLOB_SUFFIX = ".klvrc"
# The staging folder's record of the run that filled it; blobs are only ever matched to a run
# with the same record.
SIGNATURE_FILE = "run-signature.json"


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


def _check_signature(parts_dir: Path, signature: dict, skip_existing: bool) -> None:
    """Refuse to resume from a staging folder filled by another run; record this run's
    signature in it."""
    sig_path = parts_dir / SIGNATURE_FILE
    signature = json.loads(_record_text(signature))
    stored: Any = None
    if sig_path.is_file():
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
        for blob in parts_dir.glob("*" + _BLOB_SUFFIX):
            with contextlib.suppress(OSError):
                blob.unlink()
    with TempBeside(sig_path) as tmp:
        tmp.file.write(json.dumps(signature, indent=2).encode("utf-8"))
        tmp.commit()


def _chunk_settings(params_override, gpu_mem_gb) -> dict:
    """What decides a chunk's model and its training, as the run record holds it: every model
    setting the overrides may carry (None where the planner sizes it), the training length and
    rate, every training option as resolved (the seed included) and the planner's memory."""
    have = params_override or {}
    names = (*_MODEL_KEYS, *_LATENT_KEYS, "enable_deformation", "ref_t_for_deformation",
             "temporal_mode", "epochs", "lr")
    settings = {k: _plain(have.get(k)) for k in names}
    opts = _resolve_train_opts(have)
    _chunk_seed(opts["seed"], None)  # a bad seed is refused before anything is staged
    settings.update((k, _plain(v)) for k, v in opts.items())
    settings["gpu_mem_gb"] = gpu_mem_gb
    return settings


def _remove_staged(parts_dir: Path, records: list, restricted: bool) -> None:
    """Remove the staging folder; a run restricted to some tiles removes only the blobs that
    went into the container and keeps the folder while other cells' blobs remain in it."""
    if not restricted:
        shutil.rmtree(parts_dir, ignore_errors=True)
        return
    for rec in records:
        with contextlib.suppress(OSError):
            os.remove(rec["blob_path"])
    with contextlib.suppress(OSError):
        left = [p for p in parts_dir.iterdir() if p.name != SIGNATURE_FILE]
        if not left:
            shutil.rmtree(parts_dir, ignore_errors=True)


def _stage_chunk(blob_path: Path, train) -> int:
    """Run `train(tmp_path)`, which writes a blob, and move the blob to `blob_path` once it is
    complete; a failed or interrupted write leaves nothing at `blob_path`."""
    with TempBeside(blob_path) as tmp:
        train(Path(tmp.path))
        tmp.commit()
    return os.path.getsize(blob_path)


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
    (`StagingFolderError`) a folder staged by a run with another input or any other setting
    that changes a chunk: grid, quantisation, mask, residuals, model parameters, training
    options and seed, value scale and range, band names. `params_override` carries per-chunk
    model parameters, training length and options (all 14 model keys skip the planner); its
    "seed" (default 0) seeds every chunk's training, each chunk from it and its place.

    `residual_threshold` is in the data's own units (the source's values times `data_scale`,
    as `klvrkit.open` reads them back), a number or one per band: with `save_residuals`, every
    valid value the network misses by that much or more is stored in the residual track, so it
    bounds the maximum error of every valid value.
    """
    # Conversions and type checks: nothing is resolved, created or opened before they pass.
    xy_tile_size = _int_arg(xy_tile_size, "xy_tile_size")
    overlap = _int_arg(overlap, "overlap")
    t_overlap = _int_arg(t_overlap, "t_overlap")
    quantization_bit = _int_arg(quantization_bit, "quantization_bit")
    t_tile_size = _int_arg(t_tile_size, "t_tile_size")
    cords_norm_mode = _int_arg(cords_norm_mode, "cords_norm_mode")
    preview_max_dim = _int_arg(preview_max_dim, "preview_max_dim")
    if tile_size is not None:
        tile_size = _int_arg(tile_size, "tile_size")
    if gpu_mem_gb is not None:
        gpu_mem_gb = _float_arg(gpu_mem_gb, "gpu_mem_gb")
    skip_existing = bool(skip_existing)
    save_residuals = bool(save_residuals)
    bands_as_time = bool(bands_as_time)
    bake_preview = bool(bake_preview)
    prefetch_chunks = bool(prefetch_chunks)
    _exact(block_size, (tuple,), "block_size")
    _exact(params_override, (dict, type(None)), "params_override")
    _exact(layout, (dict, type(None)), "layout")
    _exact(only_tiles, (list, type(None)), "only_tiles")
    _exact(residual_dtype, (str,), "residual_dtype")
    _exact(mask_mode, (str,), "mask_mode")
    _exact(dataset_mode, (str, type(None)), "dataset_mode")

    # Run set-up.
    in_path = Path(input_path).absolute().resolve()
    out_path = Path(output_path).absolute().resolve()
    out_path.parent.mkdir(parents=True, exist_ok=True)
    if tile_size is not None:
        xy_tile_size = tile_size
    if overlap < 0:
        raise ValueError("overlap must be >= 0")
    if t_overlap < 0:
        raise ValueError("t_overlap must be >= 0")
    src = open_source(
        in_path,
        bands_as_time=bands_as_time,
        dataset_mode=dataset_mode,
        layout=layout,
        global_start_date=global_start_date,
        global_end_date=global_end_date,
    )
    H, W, T, C = src.H, src.W, src.T, src.C

    # Geometry, time axis and value scales.
    transform = src.transform
    affine = Affine.from_iterable(transform) if transform is not None and len(transform) else None
    only_set = None if only_tiles is None else {tuple(t) for t in only_tiles}
    dates = _frame_dates(src.dates, T, global_start_date, global_end_date)
    g_start = global_start_date if global_start_date is not None else min(dates)
    g_end = global_end_date if global_end_date is not None else max(dates)
    if g_end <= g_start:
        g_end = g_start + timedelta(days=1)
    src_scales = getattr(src, "scales", None)
    if data_scale is None:
        if src_scales is not None:
            data_scale = 1.0
        else:
            from klvrkit.encoder.sizeplanner import DTYPE_SCALE

            data_scale = DTYPE_SCALE.get(str(src.dtype), 1.0)
    elif src_scales is not None and not _all_ones(data_scale):
        # the source's reads already deliver physical values; a second factor would scale twice
        raise ValueError(
            f"data_scale={data_scale!r} cannot be combined with a source that applies its own "
            f"scales {list(src_scales)!r}; leave data_scale unset (or 1)"
        )
    have_names = (params_override or {}).get("band_names")
    src_names = getattr(src, "band_names", None)
    if have_names:
        band_names = have_names
    elif src_names:
        band_names = src_names
    else:
        band_names = [f"B{i + 1}" for i in range(C)]
    band_scales = _band_scales(getattr(src, "scales", None), data_scale, C)
    src_dtype_str = src.dtype if isinstance(src.dtype, str) else str(src.dtype)

    # Chunk grid.
    tiled_xy = xy_tile_size is not None and xy_tile_size > 0
    row_bounds = _split_axis(H, xy_tile_size) if tiled_xy else [(0, H)]
    col_bounds = _split_axis(W, xy_tile_size) if tiled_xy else [(0, W)]
    t_bounds = _split_axis(T, t_tile_size) if t_tile_size > 0 and T > 1 else [(0, T)]
    n_r, n_c, n_t = len(row_bounds), len(col_bounds), len(t_bounds)
    n_chunks = n_t * n_r * n_c
    print(
        f"{_TAG}{src.name} input {T}x{H}x{W}x{C} ({src.dtype}) -> {n_t} t-seg x {n_r} row x "
        f"{n_c} col = {n_chunks} chunks"
    )
    print(f"{_TAG}  row sizes: {_sizes_text(row_bounds)}")
    print(f"{_TAG}  col sizes: {_sizes_text(col_bounds)}")
    if n_t > 1:
        print(f"{_TAG}  t  sizes: {_sizes_text(t_bounds)}")
    from klvrkit.encoder.scanlet import shared_time_note

    src_files = getattr(src, "files", None)
    shared = shared_time_note(
        dates, [Path(f).name for f in src_files] if src_files and len(src_files) == T else None
    )
    if shared:
        print(f"{_TAG}  WARNING: {shared}")

    parts_dir = out_path.with_suffix(out_path.suffix + ".parts")
    parts_dir.mkdir(parents=True, exist_ok=True)
    _check_signature(parts_dir, {
        "input_path": str(in_path),
        "shape": [T, H, W, C],
        "xy_tile_size": xy_tile_size,
        "t_tile_size": t_tile_size,
        "overlap": overlap,
        "t_overlap": t_overlap,
        "block_size": _plain(block_size),
        "quantization_bit": quantization_bit,
        "mask_mode": mask_mode,
        "save_residuals": save_residuals,
        "residual_threshold": _plain(residual_threshold),
        "residual_dtype": residual_dtype,
        **_chunk_settings(params_override, gpu_mem_gb),
        "data_scale": _plain(data_scale),
        "valid_range": _plain(valid_range),
        "band_names": _plain(band_names),
        "cords_norm_mode": cords_norm_mode,
        "dataset_mode": dataset_mode,
        "layout": _plain(layout),
        "bands_as_time": bands_as_time,
        "frame_dates": [str(d) for d in dates],
    }, skip_existing)
    records: list[dict] = []
    t0_all = time.perf_counter()

    def t_window(ts: int, te: int) -> tuple[int, int]:
        if n_t > 1:
            return max(ts - t_overlap, 0), min(te + t_overlap, T)
        return ts, te

    def xy_window(rs, re_, cs, ce_) -> tuple[int, int, int, int]:
        return (max(rs - overlap, 0), min(re_ + overlap, H),
                max(cs - overlap, 0), min(ce_ + overlap, W))

    def staged_path(cid: list) -> tuple[str, Path]:
        chunk_file = encode_chunk_filename(cid, list(_AXES))
        return chunk_file, parts_dir / chunk_file.rsplit("/", 1)[-1]

    def cells():
        for ti, (ts, te) in enumerate(t_bounds):
            for ri, (rs, re_) in enumerate(row_bounds):
                for ci, (cs, ce_) in enumerate(col_bounds):
                    if only_set is not None and (ri, ci) not in only_set:
                        continue
                    yield ti, ts, te, ri, rs, re_, ci, cs, ce_

    read_jobs = []
    for ti, ts, te, ri, rs, re_, ci, cs, ce_ in cells():
        _, blob_path = staged_path([ti, ri, ci])
        if skip_existing and _staged_blob_ok(blob_path):
            continue
        read_jobs.append(((ti, ri, ci), (*t_window(ts, te), *xy_window(rs, re_, cs, ce_))))

    # Chunk loop.
    run_opts = _resolve_train_opts(params_override or {})
    train_dtype = str(run_opts["train_dtype"])
    # a residual encode reads the input as it is: its residual pass compares what a reader
    # returns with these values, and float16 would round them
    read_dtype = np.float32 if train_dtype == "float32" or save_residuals else np.float16
    halo = (f"+{overlap}px" if overlap != 0 else "") + (
        f"+{t_overlap}f" if t_overlap != 0 and n_t > 1 else ""
    )
    halo_text = f"{halo} halo " if halo else ""
    volumes = _prefetch_chunk_volumes(
        read_jobs, src, data_scale, valid_range, prefetch_chunks, dtype=read_dtype
    )
    blended = _blend_depth(row_bounds, H, overlap) * _blend_depth(col_bounds, W, overlap)
    with contextlib.closing(volumes):
        seg = None
        for ti, ts, te, ri, rs, re_, ci, cs, ce_ in cells():
            if seg != ti:
                seg = ti
                tsh, teh = t_window(ts, te)
                dates_seg = dates[tsh:teh]
                seg_start, seg_end = dates_seg[0], dates_seg[-1]
                if not seg_end > seg_start:
                    seg_end = seg_start + timedelta(days=1)
            cid = [ti, ri, ci]
            chunk_file, blob_path = staged_path(cid)
            bounds = {"time": [ts, te], "y": [rs, re_], "x": [cs, ce_]}
            rs_h, re_h, cs_h, ce_h = xy_window(rs, re_, cs, ce_)
            if skip_existing and _staged_blob_ok(blob_path):
                sz = os.path.getsize(blob_path)
                print(f"{_TAG}chunk {_cid_text(cid)} skip existing ({sz / _MB:.1f} MB)")
                records.append({"id": cid, "bounds": bounds, "file": chunk_file,
                                "size_bytes": sz, "blob_path": blob_path})
                continue
            t0 = time.perf_counter()
            loaded_id, (vol, mask) = next(volumes)
            if tuple(loaded_id) != tuple(cid):
                raise RuntimeError("chunk prefetch order mismatch")
            window = f"{teh - tsh}x{re_h - rs_h}x{ce_h - cs_h}"
            if bool(np.all(mask)):
                print(f"{_TAG}chunk {_cid_text(cid)} {window} -> all nodata, skipped")
                continue
            mp, epochs, lr, train_opts = _resolve_chunk_model_params(
                teh - tsh, re_h - rs_h, ce_h - cs_h, C, params_override, gpu_mem_gb, block_size
            )
            if teh - tsh <= 1:
                mp["disable_temporal"] = True
            # reads blend up to this many chunk models at a pixel: the residual bound leaves
            # room for the blend's rounding
            train_opts = dict(train_opts, blend_chunks=blended)
            trans_list = (affine.translate_pixel(cs_h, rs_h).to_list()
                          if affine is not None else None)
            sensor_ids = getattr(src, "sensor_ids", None)
            sensor_seg = list(sensor_ids[tsh:teh]) if sensor_ids is not None else None

            # held by the training alone, which lets go of the slab once its rows are pooled
            slab = [vol, mask]
            del vol, mask

            def train(path, slab=slab):
                # Positional arguments plus twice the keywords stay within 30: past that
                # CPython passes the call's arguments as one tuple, which would hold the slab
                # for the whole training.
                return _train_chunk(
                    slab.pop(0), slab.pop(0), dates_seg, seg_start, seg_end, mp, epochs, lr,
                    quantization_bit, mask_mode, save_residuals, residual_threshold,
                    residual_dtype, block_size, trans_list, src.crs, band_names, path,
                    cords_norm_mode, train_opts, band_scales=band_scales,
                    src_dtype=src_dtype_str, sensor_ids=sensor_seg,
                    sensors=getattr(src, "sensors", None), chunk_id=cid,
                )

            sz = _stage_chunk(blob_path, train)
            dt = (time.perf_counter() - t0) / 60
            print(f"{_TAG}chunk {_cid_text(cid)} {window} {halo_text}-> {sz / _MB:.1f} MB / "
                  f"{dt:.1f} min")
            records.append({"id": cid, "bounds": bounds, "file": chunk_file,
                            "size_bytes": sz, "blob_path": blob_path})
            del slab, train
    src.close()
    dt_all = (time.perf_counter() - t0_all) / 60
    total_mb = sum(r["size_bytes"] for r in records) / _MB
    print()
    print(f"{_TAG}{len(records)} chunks trained, {total_mb:.1f} MB, {dt_all:.1f} min")

    # Container assembly.
    print(f"{_TAG}assembling -> {out_path}")
    bands = _band_info_from_source(src, band_names, C)
    src_sensor_ids = getattr(src, "sensor_ids", None)
    time_info = TimeInfo(
        values=[d.strftime(_STAMP) for d in dates],
        calendar="gregorian",
        global_start=g_start.strftime(_STAMP),
        global_end=g_end.strftime(_STAMP),
        sensor_id=[int(s) for s in src_sensor_ids] if src_sensor_ids is not None else None,
    )
    meta = Meta(
        shape=[T, H, W, C],
        axes=["time", "y", "x", "band"],
        dtype=src.dtype,
        bands=bands,
        crs=src.crs,
        transform=affine,
        time=time_info,
        sensors=_sensors_from_source(src),
        # the chunks' models give log1p values: readers take expm1 of them
        use_log=bool(run_opts["use_log"]),
    )
    chunk_grid = {
        axis: AxisChunking(n=len(b), regular=True, size=b[0][1] - b[0][0])
        for axis, b in (("time", t_bounds), ("y", row_bounds), ("x", col_bounds))
    }
    manifest = Manifest(
        chunk_grid=chunk_grid,
        chunks=[ChunkEntry(id=r["id"], bounds=r["bounds"], file=r["file"],
                           size_bytes=r["size_bytes"]) for r in records],
        overlap=int(overlap),
        t_overlap=int(t_overlap) if n_t > 1 else 0,
    )
    payload = [(r["file"], Path(r["blob_path"]).read_bytes()) for r in records]
    sidecars = _aggregate_metrics_sidecar(payload, band_names)
    write_container(out_path, meta, manifest, payload, sidecars=sidecars if sidecars else None)
    if sidecars:
        m = json.loads(sidecars["metrics.json"].decode("utf-8"))
        for bm in m.get("bands") or []:
            print(_quality_line(bm, m.get("source")))
    del payload
    _remove_staged(parts_dir, records, only_set is not None)
    print(f"{_TAG}done. {out_path}  ({os.path.getsize(out_path) / _MB:.1f} MB)")
    if bake_preview and len(records) > 1:
        try:
            from klvrkit.overview import bake_overview

            bake_overview(out_path, max_dim=preview_max_dim)
        except Exception as e:  # noqa: BLE001 - an overview never fails the encode
            print(f"{_TAG}overview bake skipped ({type(e).__name__}: {e})")
    return out_path
