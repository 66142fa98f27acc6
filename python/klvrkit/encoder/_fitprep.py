"""The work behind KLVRCompressor's data preparation and block reshape.

Kept out of fitforge's own namespace; every function takes the compressor and works on its
attributes. All per-pixel work is vectorised over whole tensors or chunks of rows.
"""

from __future__ import annotations

import atexit
import contextlib
import os
import shutil
import tempfile
import weakref

import numpy as np
import torch

from klvrkit.utils import cellcoords
from klvrkit.utils.gcpass import collect_garbage

GB = 1073741824
#: Rows per chunk of the range scan and of the non-finite screening.
RANGE_CHUNK_ROWS = 33554432
#: Mask entries per slice when counting used blocks.
COUNT_SLICE = 100000000
#: Rows per piece written when the source values are parked.
PARK_CHUNK_ROWS = 4194304
#: float32 rows above this many GB are halved to float16 before a block reshape.
DOWNCAST_ABOVE_GB = 8.0
#: Headroom, in GB, added to input and output when planning the block-reshape buffer.
PLAN_HEADROOM_GB = 4.0
#: Available memory assumed when it cannot be measured.
FALLBACK_AVAIL_GB = 64.0
SPAN_EPSILON = 1e-6


# --- value rows --------------------------------------------------------------------------------


def usable_array(arr: np.ndarray, kind: str) -> np.ndarray:
    """``arr`` itself when it can be wrapped as a tensor and written in place, else one copy.

    ``kind`` "values": floating point (integers become float32); "mask": any type. Always
    C-contiguous, native byte order and writeable, so in-place tensor writes never touch a
    read-only mapping.
    """
    dtype = arr.dtype
    if kind == "values" and dtype.kind != "f":
        dtype = np.dtype(np.float32)
    if not dtype.isnative:
        dtype = dtype.newbyteorder("=")
    if (
        dtype == arr.dtype
        and arr.flags["C_CONTIGUOUS"]
        and arr.flags["WRITEABLE"]
    ):
        return arr
    return np.array(arr, dtype=dtype, order="C", copy=True)


def _plain_rows(values: torch.Tensor, flags: torch.Tensor) -> bool:
    """Whether the C++ row passes take ``values`` and the per-row ``flags`` as they are:
    contiguous host rows of float16 or float32 and one bool flag per row."""
    return (values.device.type == "cpu" and values.dtype in (torch.float16, torch.float32)
            and values.dim() == 2 and values.is_contiguous()
            and flags.device.type == "cpu" and flags.dtype == torch.bool
            and flags.dim() == 1 and flags.is_contiguous() and flags.numel() == values.shape[0])


def _nonfinite_rows(rows: torch.Tensor) -> torch.Tensor:
    # NumPy's test: torch.isfinite holds several temporaries of the rows' full size
    return torch.from_numpy(~np.isfinite(rows.numpy()).all(axis=1))


def screen_nonfinite(values: torch.Tensor, nodata: torch.Tensor) -> None:
    """Rows holding a NaN or an infinity in any band join the NoData rows (``nodata`` true)."""
    n = values.shape[0]
    for i in range(0, n, RANGE_CHUNK_ROWS):
        end = min(i + RANGE_CHUNK_ROWS, n)
        nodata[i:end] |= _nonfinite_rows(values[i:end])


def log_rows(values: torch.Tensor, mask: torch.Tensor, force_zero_training) -> None:
    """log1p of every value in place; a row it makes non-finite becomes a NoData row."""
    n = values.shape[0]
    for i in range(0, n, RANGE_CHUNK_ROWS):
        end = min(i + RANGE_CHUNK_ROWS, n)
        chunk = values[i:end]
        # through NumPy: PyTorch has no CPU log1p for float16
        arr = chunk.numpy()
        with np.errstate(divide="ignore", invalid="ignore"):
            np.log1p(arr, out=arr)
        bad = _nonfinite_rows(chunk)
        if bool(bad.any()):
            chunk[bad] = 0
            if not force_zero_training:
                mask[i:end][bad] = False


def band_range(values: torch.Tensor, mask: torch.Tensor, c: int) -> tuple[float, float]:
    """Smallest and largest finite value of band ``c`` over used rows; (0.0, 1.0) without any."""
    lo, hi, found = float("inf"), float("-inf"), False
    n = values.shape[0]
    for i in range(0, n, RANGE_CHUNK_ROWS):
        end = min(i + RANGE_CHUNK_ROWS, n)
        used = mask[i:end]
        if not bool(used.any()):
            continue
        v = values[i:end, c].numpy()[used.numpy()]
        finite = np.isfinite(v)
        if not finite.all():
            v = v[finite]
        if v.size:
            cmin, cmax = float(v.min()), float(v.max())
            if cmin < lo:
                lo = cmin
            if cmax > hi:
                hi = cmax
            found = True
    if not found:
        return 0.0, 1.0
    return lo, hi


def range_line(c: int, lo: float, hi: float, suffix: str = "") -> str:
    return f"    Band {c}: Range [{lo:.4f}, {hi:.4f}]{suffix}"


def prepare_streaming(comp, use_log) -> None:
    if use_log:
        raise NotImplementedError("use_log is not yet supported in streaming mode.")
    comp.cpu_values = None
    comp.cpu_mask = None
    comp.meta_info["use_log"] = False
    vr = comp.streaming_source.valid_range
    if vr is None:
        raise ValueError(
            "Streaming mode requires input_valid_range to be specified in the config (it "
            "serves as the normalisation range when the full volume is not available)."
        )
    low, high = vr
    comp.channel_ranges = [[float(low), float(high)] for _ in range(comp.streaming_source.n_bands)]
    comp.meta_info["data_range"] = comp.channel_ranges
    for c, (lo, hi) in enumerate(comp.channel_ranges):
        print(range_line(c, lo, hi, " (from input_valid_range)"))


def prepare_prenormalised(comp, use_log) -> None:
    if use_log:
        raise NotImplementedError("use_log is not yet supported in zarr in-memory mode.")
    print("[Optimized] Step 1+2 skipped (pre-normalised zarr volume).")
    for c, (lo, hi) in enumerate(comp.channel_ranges):
        print(range_line(c, lo, hi, " (from input_valid_range)"))


def volume_to_rows(comp, force_zero_training) -> None:
    """Step 1: the cube becomes value rows and the used-row mask; the cube is released."""
    print(f"[Optimized] Step 1: Converting to Tensor (Force Zero Training: {force_zero_training})...")
    vol = comp.volume
    usable = usable_array(vol, "values")
    if usable is not vol:
        comp.volume = vol = usable
    T, H, W, C = vol.shape
    n = T * H * W
    values = torch.from_numpy(vol.reshape(n, C))

    flags = np.asarray(comp.nodata_mask_vol).reshape(-1)
    if flags.dtype != np.bool_:
        flags = flags != 0
    flags = usable_array(flags, "mask")
    if flags.shape[0] != n:
        raise ValueError(
            f"nodata_mask_vol has {flags.shape[0]} entries, expected one per pixel and frame "
            f"({T} x {H} x {W} = {n})"
        )
    nodata = torch.from_numpy(flags)
    # non-finite values are NoData: NaN, an infinity or a float16 overflow
    if _plain_rows(values, nodata):
        from klvrkit import _codec

        _codec.screen_rows(values.numpy(), nodata.numpy())  # on every core
    else:
        screen_nonfinite(values, nodata)
        values[nodata] = 0

    if getattr(comp, "keep_source_values", False):
        comp.source_values = park_source(values, nodata)
    if force_zero_training:
        print(" -> [Option] Enabled: NoData pixels are treated as 0.0 and INCLUDED in training.")
        comp.cpu_mask = torch.ones(n, dtype=torch.bool)
    else:
        print(" -> [Option] Disabled: NoData pixels are MASKED OUT (ignored during training).")
        comp.cpu_mask = nodata
        comp.cpu_mask.logical_not_()
    comp.cpu_values = values
    del vol, values, nodata, flags
    del comp.volume
    del comp.nodata_mask_vol
    collect_garbage()
    print(" -> Numpy volume released.")


def source_copy(values: torch.Tensor, nodata: torch.Tensor) -> np.ndarray:
    """The values as loaded, before log1p and normalisation: a float32 copy of the (n, C) rows
    with NoData rows NaN, which the residual pass compares what a reader returns with."""
    src = values.numpy().astype(np.float32)
    src[nodata.numpy()] = np.nan
    return src


class ParkedArray:
    """A float32 array held in an anonymous temporary file, which goes when it is closed;
    `load` reads the array back once."""

    def __init__(self, shape, file):
        self.shape = tuple(shape)
        self._file = file

    def load(self) -> np.ndarray:
        """The array; `OSError` when the file holds less than the array, rather than a
        shorter array."""
        out = np.empty(self.shape, np.float32)
        with self._file as f:
            f.seek(0)
            got = f.readinto(out.reshape(-1).view(np.uint8))
        if got != out.nbytes:
            raise OSError(f"the parked source values hold {got} of their {out.nbytes} bytes")
        return out


def park_source(values: torch.Tensor, nodata: torch.Tensor):
    """`source_copy` of the rows in a file of the spill folder (see `spill_candidates`), so
    that training does not hold it in memory, as a `ParkedArray`; the copy itself when no
    such file can be written whole (the folder is missing or fills up)."""
    rows, flags = values.numpy(), nodata.numpy()
    try:
        f = tempfile.TemporaryFile(dir=spill_candidates()[0])
    except OSError:
        return source_copy(values, nodata)
    try:
        for i in range(0, rows.shape[0], PARK_CHUNK_ROWS):
            part = rows[i:i + PARK_CHUNK_ROWS].astype(np.float32)
            part[flags[i:i + PARK_CHUNK_ROWS]] = np.nan
            # a file object's write raises on a short write, where NumPy's tofile may not
            f.write(part)
        f.flush()
        if os.fstat(f.fileno()).st_size != rows.size * 4:
            raise OSError("the spill file is short")
    except OSError:
        with contextlib.suppress(OSError):
            f.close()  # closed even where the rest of its buffer fails to go again
        return source_copy(values, nodata)
    return ParkedArray(rows.shape, f)


def normalise_rows(comp, use_log, force_zero_training) -> None:
    """Step 2: optional log1p, per-band range over used finite values, normalisation in place."""
    print("[Optimized] Step 2: Normalization (Channel-wise & Chunked)...")
    values, mask = comp.cpu_values, comp.cpu_mask
    if use_log:
        log_rows(values, mask, force_zero_training)
        comp.meta_info["use_log"] = True
    else:
        comp.meta_info["use_log"] = False
    _, C = values.shape
    comp.channel_ranges = []
    print(f" -> Computing Min/Max per channel (C={C}, ChunkSize={RANGE_CHUNK_ROWS})...")
    ranges = None
    if _plain_rows(values, mask):
        from klvrkit import _codec

        ranges = [r if r is not None else (0.0, 1.0)
                  for r in _codec.column_ranges(values.numpy(), mask.numpy())]
    for c in range(C):
        lo, hi = band_range(values, mask, c) if ranges is None else ranges[c]
        print(range_line(c, lo, hi))
        comp.channel_ranges.append([lo, hi])
        values[:, c].sub_(lo).div_((hi - lo) + SPAN_EPSILON)
    comp.meta_info["data_range"] = comp.channel_ranges
    if not force_zero_training:
        values[~mask] = 0
    if comp.source_values is not None and values.dtype != comp.dtype_torch:
        # the passes compare with the kept source values: the rows take the training type
        values = comp.cpu_values = values.to(comp.dtype_torch)
    # every row outside the training mask is zero: training may drop the rows and rebuild them
    comp._zeroed_rows = weakref.ref(values)


# --- time table and coordinate cache -----------------------------------------------------------


def block_hook(comp, block_size) -> None:
    comp._pixel_valid_mask = None
    if block_size != (1, 1) and comp.cpu_values is not None:
        zeroed = getattr(comp, "_zeroed_rows", None)
        zeroed = zeroed is not None and zeroed() is comp.cpu_values
        comp._apply_block_reshape(block_size)
        # blocks of zero rows and zero padding are zero
        comp._zeroed_rows = weakref.ref(comp.cpu_values) if zeroed else None
    meta = comp.meta_info
    meta["block_size"] = [block_size[0], block_size[1]]
    if "original_shape" not in meta:
        meta["original_shape"] = [
            len(meta.get("timestamps", [])),
            meta.get("height", 0),
            meta.get("width", 0),
            meta.get("n_bands", 1),
        ]


def build_time_lut(comp) -> None:
    comp.time_lut = torch.tensor(comp.meta_info["t_norms"], dtype=torch.float32, device=comp.device)


_MODE_LINES = {
    3: " -> [Mode] Pixel Coordinates Normalization (0-1)",
    2: " -> [Mode] 2D Plane Normalization",
    1: " -> [Mode] 3D Spherical",
    0: " -> [Mode] 3D Spherical",
}


def build_coord_cache(comp, norm_mode) -> None:
    """Step 3: one coordinate row per grid cell, by the shared cell rule, and its parameters."""
    print(f"[Optimized] Step 3: Pre-computing Spatial Coordinates Cache (Mode={norm_mode})...")
    mode = cellcoords.check_norm_mode(norm_mode)
    H = int(comp.meta_info["height"])
    W = int(comp.meta_info["width"])
    affine = None
    if mode != 3:
        affine = comp.trans_matrix
        cellcoords.grid_geo(affine)  # a missing or short geotransform fails before the mode line
    print(_MODE_LINES[mode])
    key, params = cellcoords.norm_params(mode, H, W, affine)
    cache = cellcoords.cell_coords(mode, H, W, affine, params)
    comp.xyz_cache = torch.from_numpy(cache)
    comp.meta_info[key] = params
    del cache
    collect_garbage()
    print(f" -> Spatial Cache Created: Shape {comp.xyz_cache.shape}")
    print("Ready for Training.")


# --- block reshape -----------------------------------------------------------------------------


def block_geometry(meta, block_size):
    bh, bw = block_size
    if bh < 0 or bw < 0:
        raise ValueError(f"block_size items must be positive, got {list(block_size)}")
    T = len(meta.get("timestamps", [])) or 1
    H = int(meta["height"])
    W = int(meta["width"])
    C = int(meta["n_bands"])
    H_pad = ((H + bh - 1) // bh) * bh
    W_pad = ((W + bw - 1) // bw) * bw
    return bh, bw, T, H, W, C, H_pad, W_pad, H_pad // bh, W_pad // bw


def _list_text(items) -> str:
    return "[" + ", ".join(str(v) for v in items) + "]"


def block_reshape(comp, block_size) -> None:
    """Regroup pixel rows into block rows of bh x bw pixels (pad at the bottom and right)."""
    bh, bw, T, H, W, C, H_pad, W_pad, H_blk, W_blk = block_geometry(comp.meta_info, block_size)
    meta = comp.meta_info
    meta["original_shape"] = [T, H, W, C]
    meta["padded_shape"] = [T, H_pad, W_pad, C]
    meta["height"] = H_blk
    meta["width"] = W_blk
    print(
        f"[block reshape] block={_list_text(block_size)}: ({T}, {H}, {W}, {C}) -> "
        f"({T}, {H_blk}, {W_blk}, {bh * bw * C})  (pad: +{H_pad - H} rows, +{W_pad - W} cols)"
    )
    output, use_mmap, output_np = block_buffer(comp, T, H_blk, W_blk, bh, bw, C)
    padded = H_pad != H or W_pad != W

    frames = comp.cpu_values.reshape(T, H, W, C)
    for t in range(T):
        frame = frames[t]
        if padded:
            full = torch.zeros((H_pad, W_pad, C), dtype=frames.dtype)
            full[:H, :W] = frame
            frame = full
        blocks = frame.view(H_blk, bh, W_blk, bw, C).permute(0, 2, 1, 3, 4)
        output[t].view(H_blk, W_blk, bh, bw, C).copy_(blocks)
    del frames, frame, blocks
    collect_garbage()
    if use_mmap:
        output_np.flush()
    comp.cpu_values = output.view(T * H_blk * W_blk, bh * bw * C)

    mask = comp.cpu_mask.reshape(T, H, W)
    # The NoData mask a container stores is per pixel; block flags would mark every pixel of a
    # partly valid block as valid.
    comp._pixel_valid_mask = mask if mask.dtype == torch.bool else mask != 0
    if padded:
        full = torch.zeros((T, H_pad, W_pad), dtype=torch.bool)
        full[:, :H, :W] = mask != 0
        mask = full
    elif mask.dtype != torch.bool:
        mask = mask != 0
    mask = (
        mask.view(T, H_blk, bh, W_blk, bw)
        .permute(0, 1, 3, 2, 4)
        .contiguous()
        .view(T, H_blk, W_blk, bh * bw)
        .any(dim=-1)
    )
    comp.cpu_mask = mask.view(-1)
    del mask
    collect_garbage()

    total = comp.cpu_mask.numel()
    n_valid = 0
    for i in range(0, total, COUNT_SLICE):
        n_valid += int(comp.cpu_mask[i : i + COUNT_SLICE].sum())
    print(
        f"[block reshape] cpu_values {tuple(comp.cpu_values.shape)}, "
        f"cpu_mask {tuple(comp.cpu_mask.shape)}, valid blocks {n_valid}/{total}"
    )


def needs_downcast(n_elems: int) -> bool:
    """float32 rows of more than 8 GB are halved before the regroup."""
    return n_elems * 4 / GB > DOWNCAST_ABOVE_GB


def memory_plan(in_elems: int, out_elems: int, bytes_per_elem: int, avail_gb: float):
    """(input_gb, out_gb, peak_gb, use_mmap) of a regroup: spill when the peak exceeds memory."""
    out_gb = out_elems * bytes_per_elem / GB
    input_gb = in_elems * bytes_per_elem / GB
    peak = input_gb + out_gb + PLAN_HEADROOM_GB
    return input_gb, out_gb, peak, peak > avail_gb


def available_gb() -> float:
    try:
        import psutil

        return psutil.virtual_memory().available / GB
    except Exception:
        return FALLBACK_AVAIL_GB


def spill_candidates() -> list[str]:
    """Folders tried for the spill file, in order: KLVRKIT_TMPDIR, the temporary folder, and on
    Windows the existing drive roots D to J."""
    out = []
    env = os.environ.get("KLVRKIT_TMPDIR")
    if env:
        out.append(env)
    out.append(tempfile.gettempdir())
    if os.name == "nt":
        for letter in "DEFGHIJ":
            root = f"{letter}:\\"
            if os.path.isdir(root):
                out.append(root)
    return out


def choose_spill_dir(need_bytes: int) -> str:
    for cand in spill_candidates():
        try:
            free = shutil.disk_usage(cand).free
        except OSError:
            continue
        ok = free >= need_bytes
        try:
            print(
                f"[block reshape]   candidate {cand} free = {free / GB:.1f} GB "
                + ("[OK]" if ok else "[too small]")
            )
        except OSError:
            continue
        if ok:
            return cand
    raise RuntimeError(
        f"No tmp dir found with {need_bytes / GB:.1f} GB free. "
        "Set KLVRKIT_TMPDIR=<path> to point at a drive with space."
    )


def spill_buffer(comp, chosen: str, shape: tuple, np_dtype) -> tuple[torch.Tensor, np.memmap]:
    """A new private file in ``chosen`` mapped as the buffer; removed when the buffer is freed,
    or at interpreter exit at the latest."""
    # exclusive creation, mode 0600: no other user can plant or read the file
    fd, path = tempfile.mkstemp(
        prefix=f"klvr_blk_{os.getpid()}_{id(comp)}_", suffix=".dat", dir=chosen
    )
    comp._block_mmap_path = path
    print(f"[block reshape] memmap path: {path}")
    try:
        with os.fdopen(fd, "r+b") as fh:
            os.ftruncate(fh.fileno(), int(np.prod(shape)) * np.dtype(np_dtype).itemsize)
            # the map keeps its own handle on the file
            output_np = np.memmap(fh, dtype=np_dtype, mode="r+", shape=shape)
        output = torch.from_numpy(output_np)
    except BaseException:
        try:
            os.remove(path)
        except OSError:
            pass
        raise

    _path = path

    def _cleanup():
        try:
            os.remove(_path)
        except OSError:
            pass

    def _release():
        _cleanup()
        if not os.path.exists(_path):
            atexit.unregister(_cleanup)

    atexit.register(_cleanup)
    weakref.finalize(output_np, _release).atexit = False
    return output, output_np


def block_buffer(comp, T, H_blk, W_blk, bh, bw, C):
    """The regroup's output (T, H_blk * W_blk, bh * bw * C): in memory, or a spill file when
    input, output and headroom exceed the available memory. Returns (output, use_mmap,
    output_np)."""
    if comp.cpu_values.dtype == torch.float32:
        n = comp.cpu_values.numel()
        if needs_downcast(n):
            gb_before = n * 4 / GB
            print(
                f"[block reshape] downcasting cpu_values float32 -> float16 ({gb_before:.1f} GB "
                f"-> {gb_before / 2:.1f} GB) to fit RAM"
            )
            comp.cpu_values = comp.cpu_values.half()
            collect_garbage()
    out_n = T * H_blk * W_blk * bh * bw * C
    bytes_per_elem = 2 if comp.cpu_values.dtype == torch.float16 else 4
    avail = available_gb()
    input_gb, out_gb, peak, use_mmap = memory_plan(
        comp.cpu_values.numel(), out_n, bytes_per_elem, avail
    )
    print(
        f"[block reshape] input {input_gb:.1f} GB, output {out_gb:.1f} GB, peak {peak:.1f} GB "
        f"vs avail {avail:.1f} GB => " + ("memmap" if use_mmap else "RAM") + " output buffer"
    )
    shape = (T, H_blk * W_blk, bh * bw * C)
    if not use_mmap:
        return torch.empty(shape, dtype=comp.cpu_values.dtype), False, None
    need_bytes = int(out_gb * GB * 1.1)
    chosen = choose_spill_dir(need_bytes)
    np_dtype = np.float16 if bytes_per_elem == 2 else np.float32
    output, output_np = spill_buffer(comp, chosen, shape, np_dtype)
    return output, True, output_np
